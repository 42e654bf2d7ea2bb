// Reassembly.h — puts back together a picture whose clusters are not
// contiguous.
//
// On a file system a file starts at a cluster boundary and is stored in runs
// of whole clusters (fragments). A picture whose stream breaks may be such a
// file: its first fragment ends at a cluster boundary at or before the break,
// and the next one starts at a cluster boundary further on. The reassembler
// follows the picture's entropy-coded data with a ScanValidator and, where it
// stops being valid, looks for the continuation:
//   * the fragment's end is tried at the cluster boundaries at or before the
//     break, latest first (at most kBoundariesTried of them);
//   * continuations are the cluster boundaries after that end, nearest first,
//     at most `search_bytes` away; clusters already taken by a recovered
//     picture are not offered, nor clusters that cannot be entropy-coded data
//     (text, a run of one byte value);
//   * a continuation is accepted when the decoder state at the fragment's end
//     goes on validly through the whole candidate cluster, or reaches the
//     picture's end marker in it; then the same is repeated from there, up to
//     `max_fragments` fragments, until the end marker. A path that leads
//     nowhere is given up for the next candidate, within a bounded number of
//     trials per picture.
// Clusters are counted from the picture's own start (a file's first byte is
// at a cluster boundary), so the image's layout need not be known.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "jpeg/ScanValidator.h"
#include "karvex/Extraction.h"

namespace karvex {

// Where the reassembler reads the input: any stretch, at any offset.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::int64_t Size() const = 0;
  // Reads the bytes at `offset` into `out`; returns how many were read (fewer
  // only at the end of the input).
  virtual std::size_t ReadAt(std::int64_t offset, std::span<std::uint8_t> out) = 0;
};

class MemoryByteSource : public ByteSource {
 public:
  explicit MemoryByteSource(std::span<const std::uint8_t> data) : data_(data) {}
  std::int64_t Size() const override { return static_cast<std::int64_t>(data_.size()); }
  std::size_t ReadAt(std::int64_t offset, std::span<std::uint8_t> out) override;

 private:
  std::span<const std::uint8_t> data_;
};

struct ReassemblyLimits {
  std::int64_t cluster_bytes = 4096;
  std::int64_t search_bytes = 16 << 20;
  int max_fragments = 16;
  int max_trials = 4000;  // candidate clusters tried per picture
  // Bytes decoded per picture, all paths together.
  std::int64_t max_fed_bytes = std::int64_t{256} << 20;
};

class Reassembler {
 public:
  Reassembler(ByteSource& source, ReassemblyLimits limits);

  // Marks the bytes [start, end) as belonging to a recovered picture: the
  // clusters they touch are not offered as continuations.
  void Take(std::int64_t start, std::int64_t end);
  bool Taken(std::int64_t offset) const;

  // The fragments of the picture that starts at `start`, in stream order,
  // the last ending just after its end marker; empty when the picture cannot
  // be completed within the limits (or is not fragmented: then one fragment).
  std::vector<Fragment> Reassemble(std::int64_t start);

  static constexpr int kBoundariesTried = 4;

 private:
  bool Follow(ScanValidator state, std::int64_t from, std::vector<Fragment>& fragments);
  bool Plausible(std::span<const std::uint8_t> cluster) const;
  static bool HoldsEndMarker(std::span<const std::uint8_t> cluster);
  std::span<const std::uint8_t> Read(std::int64_t offset, std::vector<std::uint8_t>& buffer);

  ByteSource& source_;
  ReassemblyLimits limits_;
  std::map<std::int64_t, std::int64_t> taken_;  // start → end, disjoint
  std::int64_t origin_ = 0;                     // the current picture's start
  int trials_ = 0;
  std::int64_t fed_ = 0;
};

}  // namespace karvex
