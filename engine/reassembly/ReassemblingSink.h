// ReassemblingSink.h — the walk's pictures, with fragmented ones put back
// together, passed on in order of offset.
//
// It stands between the walk's VerdictStage and the front end's sink when
// reassembly is asked for; every picture reaches it with the verdict of the
// full check of its entropy-coded data:
//   * one that decodes to its end marker (or whose coding the check does not
//     read) is passed on as it is, and the
//     sectors it touches are taken: no other picture's fragment can lie
//     there;
//   * one that does not (its stream broke, or it is spliced with foreign data
//     that the stream's structure does not show), and every broken stream that
//     no layout confirmed, is held back until the walk is `search_bytes` past
//     it, so that every intact picture in its reach has taken its clusters;
//     then it is reassembled. Found: it is passed on with its fragments,
//     intact, in layout Stream, and its clusters are taken. Not found: a
//     picture the walk reported is passed on damaged, with the first problem
//     of its stream (the validator's, when the walk's reading found none); a
//     broken stream no layout confirmed is dropped, as without reassembly.
// Pictures behind a held-back one wait with it, so the order stays that of
// offsets. At most kMaxHeld pictures wait: beyond that the oldest held one is
// reassembled at once, with its continuations looked for only where the walk
// has been. Finish passes on everything still held back.
//
// The cluster size around a picture is the one asked for; else, in a
// partition whose file system is known (UsePartitions) and on its cluster
// grid, the file system's; else the one the boot sector at the start of the
// input declares; else the one inferred from where the pictures near it
// start (ClusterGrid), else 4096. Its fragments are looked for within its
// partition.
//
// Memory is bounded whatever the number of pictures: what is known of the
// input (taken sectors, what each sector holds, where pictures start) is kept
// only as far back as a search can reach, in one byte per sector.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "karvex/Extraction.h"
#include "reassembly/ClusterGrid.h"
#include "reassembly/Reassembly.h"
#include "reassembly/SectorIndex.h"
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
  static constexpr std::size_t kMaxHeld = 1 << 16;

  // `options` gives the cluster size (0: from the boot sector at the start of
  // `source`, else inferred) and the search distance.
  ReassemblingSink(ByteSource& source, const WalkOptions& options, WalkSink& next);

  // The input's partitions and their file systems (see ReadVolume).
  void UsePartitions(std::vector<Partition> partitions) { partitions_ = std::move(partitions); }

  void PictureFound(const Picture& picture) override;
  void BrokenStream(std::int64_t start) override;
  void Progress(int percent) override { next_.Progress(percent); }
  void Walked(std::int64_t bytes) override { next_.Walked(bytes); }

  // Passes on every picture still held back. Returns the number passed on in all.
  std::int64_t Finish();
  std::int64_t PassedOn() const { return passed_on_; }

  // What is held in memory, for tests of the bound.
  std::size_t HeldPictures() const { return held_.size(); }
  const SectorIndex& Index() const { return index_; }

 private:
  struct Held {
    Picture picture;
    bool reported = true;  // false: a broken stream no layout confirmed
    bool settled = false;  // whole as it is, or reassembled or given up
  };
  static std::int64_t ChooseClusterBytes(ByteSource& source, std::int64_t asked);
  void Hold(Held held);
  void Release(bool all);
  void Settle(Held& held, bool early);
  void ForgetBehind();

  struct Region {
    std::int64_t cluster_bytes;
    std::int64_t low;
    std::int64_t high;
  };
  Region RegionOf(std::int64_t start) const;

  ByteSource& source_;
  WalkSink& next_;
  std::vector<Partition> partitions_;
  std::int64_t cluster_bytes_;
  std::int64_t search_bytes_;
  SectorIndex index_;
  ClusterGrid grid_;
  Reassembler reassembler_;
  std::deque<Held> held_;
  std::int64_t latest_start_ = 0;
  std::int64_t passed_on_ = 0;
};

}  // namespace karvex
