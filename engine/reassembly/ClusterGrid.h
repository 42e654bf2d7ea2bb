// ClusterGrid.h — the allocation unit around a picture, when the input does
// not say it, inferred from where pictures start.
//
// A file starts at a cluster boundary, so the pictures of one file system all
// start at the same offset modulo its cluster size: with 4 KiB clusters, at
// one residue modulo 4096, while modulo 8192 they split over two residues.
// The grid records the start of every picture the walk reports that is a
// whole number of sectors from the input's start (thumbnails and pictures
// inside other files seldom are), as counts per residue modulo 64 KiB for
// each megabyte of the input. Asked about a picture, it takes the pictures
// within kReach of it and answers the largest power of two, from 64 KiB down
// to 1 KiB, at which at least three others and three quarters of them share
// the picture's own residue; with fewer than three others, `fallback`.
// Memory: 512 bytes per megabyte that holds a start, dropped by Forget.
#pragma once

#include <array>
#include <cstdint>
#include <map>

namespace karvex {

class ClusterGrid {
 public:
  static constexpr std::int64_t kReach = std::int64_t{64} << 20;
  static constexpr std::int64_t kLargest = 65536;
  static constexpr std::int64_t kSmallest = 1024;

  explicit ClusterGrid(std::int64_t fallback) : fallback_(fallback) {}

  void PictureStart(std::int64_t start);
  // The cluster size for the picture that starts at `start`, whose start has
  // been recorded.
  std::int64_t ClusterBytesAt(std::int64_t start) const;
  // Drops the starts below `offset`.
  void Forget(std::int64_t offset);

 private:
  static constexpr std::int64_t kBucketBytes = std::int64_t{1} << 20;
  static constexpr int kResidues = static_cast<int>(kLargest / 512);
  using Counts = std::array<std::uint32_t, kResidues>;

  std::int64_t fallback_;
  std::map<std::int64_t, Counts> buckets_;  // by offset / kBucketBytes
};

}  // namespace karvex
