/*
 * Tallies picture starts per megabyte and per sector within 64 KiB, then tests cluster sizes
 * against the tallies near a picture. PictureStart must have recorded a start before
 * ClusterBytesAt is asked about it, because one count is subtracted as the picture's own.
 */
#include "reassembly/ClusterGrid.h"

namespace karvex {

void ClusterGrid::PictureStart(std::int64_t start) {
  if (start < 0 || start % 512 != 0) return;
  buckets_[start / kBucketBytes][static_cast<std::size_t>(start % kLargest / 512)] += 1;
}

std::int64_t ClusterGrid::ClusterBytesAt(std::int64_t start) const {
  if (start < 0 || start % 512 != 0) return fallback_;
  Counts counts{};
  std::int64_t total = 0;
  const auto first = buckets_.lower_bound((start - kReach) / kBucketBytes);
  const auto last = buckets_.upper_bound((start + kReach) / kBucketBytes);
  for (auto bucket = first; bucket != last; ++bucket) {
    for (int r = 0; r < kResidues; ++r) {
      counts[static_cast<std::size_t>(r)] += bucket->second[static_cast<std::size_t>(r)];
      total += bucket->second[static_cast<std::size_t>(r)];
    }
  }
  const std::int64_t own = start % kLargest / 512;
  const std::int64_t others = total - 1;  // the picture itself is among them
  if (others < 3) return fallback_;
  for (std::int64_t cluster = kLargest; cluster >= kSmallest; cluster /= 2) {
    const std::int64_t period = cluster / 512;
    std::int64_t same = 0;
    // For 4096-byte clusters the period is 8, so a picture at residue 9 sums residues 1, 9, 17 and
    // so on.
    for (std::int64_t r = own % period; r < kResidues; r += period) {
      same += counts[static_cast<std::size_t>(r)];
    }
    --same;
    if (same >= 3 && 4 * same >= 3 * others) return cluster;
  }
  return 512;
}

void ClusterGrid::Forget(std::int64_t offset) {
  // The bucket that holds `offset` stays whole, so starts just below it can remain.
  buckets_.erase(buckets_.begin(), buckets_.lower_bound(offset / kBucketBytes));
}

}  // namespace karvex
