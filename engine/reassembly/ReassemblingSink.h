// ReassemblingSink.h — the walk's pictures, with fragmented ones put back
// together, passed on in order of offset.
//
// It stands between the walk and the front end's sink when reassembly is
// asked for. Every picture is checked down to its entropy-coded data with a
// ScanValidator:
//   * one that decodes to its end marker is passed on as it is, and its
//     clusters are taken: no other picture's fragment can lie there;
//   * one that does not (its stream broke, or it is spliced with foreign data
//     that the stream's structure does not show), and every broken stream that
//     no layout confirmed, is held back until the walk is `search_bytes` past
//     it, so that every intact picture in its reach has taken its clusters;
//     then it is reassembled. Found: it is passed on with its fragments,
//     intact, in layout Stream, and its clusters are taken. Not found: a
//     picture the walk reported is passed on as the walk reported it, but
//     damaged, with the validator's problem and offset, when its data does
//     not decode; a broken stream no layout confirmed is dropped, as without
//     reassembly.
// Pictures behind a held-back one wait with it, so the order stays that of
// offsets. Finish passes on everything still held back.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "karvex/Extraction.h"
#include "reassembly/Reassembly.h"
#include "walk/Walk.h"

namespace karvex {

// Reads an input file through its one descriptor.
class InputFileByteSource : public ByteSource {
 public:
  InputFileByteSource(const InputFile& input, std::int64_t size) : input_(input), size_(size) {}
  std::int64_t Size() const override { return size_; }
  std::size_t ReadAt(std::int64_t offset, std::span<std::uint8_t> out) override;

 private:
  const InputFile& input_;
  std::int64_t size_;
};

class ReassemblingSink : public WalkSink, public BrokenStreamSink {
 public:
  // `options` gives the cluster size (0: from the boot sector at the start of
  // `source`, else 4096) and the search distance.
  ReassemblingSink(ByteSource& source, const WalkOptions& options, WalkSink& next);

  void PictureFound(const Picture& picture) override;
  void BrokenStream(std::int64_t start) override;
  void Progress(int percent) override { next_.Progress(percent); }
  void Walked(std::int64_t bytes) override { next_.Walked(bytes); }

  // Passes on every picture still held back. Returns the number passed on in all.
  std::int64_t Finish();
  std::int64_t PassedOn() const { return passed_on_; }

  std::int64_t ClusterBytes() const { return cluster_bytes_; }

 private:
  struct Held {
    Picture picture;
    bool reported = true;  // false: a broken stream no layout confirmed
    bool whole = false;    // decodes to its end marker as it is
    // Why a picture the walk called intact does not decode, and where in
    // the input: empty when it does, or was not read.
    std::string problem;
    std::int64_t problem_offset = -1;
  };
  static std::int64_t ChooseClusterBytes(ByteSource& source, std::int64_t asked);
  // Reads the held picture with a ScanValidator; when it does not decode,
  // keeps why in `held`.
  bool DecodesWhole(Held& held);
  void Release(bool all);
  void Settle(Held& held);

  ByteSource& source_;
  WalkSink& next_;
  std::int64_t cluster_bytes_;
  std::int64_t search_bytes_;
  Reassembler reassembler_;
  std::deque<Held> held_;
  std::int64_t latest_start_ = 0;
  std::int64_t passed_on_ = 0;
};

}  // namespace karvex
