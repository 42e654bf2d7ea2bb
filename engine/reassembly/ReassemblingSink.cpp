#include "reassembly/ReassemblingSink.h"

#include <algorithm>
#include <array>

#include "reassembly/BootSector.h"

namespace karvex {

std::size_t InputFileByteSource::ReadAt(std::int64_t offset, std::span<std::uint8_t> out) {
  if (offset < 0 || offset >= size_) return 0;
  const std::int64_t want =
      std::min<std::int64_t>(static_cast<std::int64_t>(out.size()), size_ - offset);
  return static_cast<std::size_t>(input_.ReadAt(out.data(), want, offset));
}

std::int64_t ReassemblingSink::ChooseClusterBytes(ByteSource& source, std::int64_t asked) {
  if (asked > 0) return asked;
  std::array<std::uint8_t, 512> sector{};
  const std::size_t got = source.ReadAt(0, sector);
  return ClusterSizeFromBootSector(std::span(sector).first(got));
}

ReassemblingSink::ReassemblingSink(ByteSource& source, const WalkOptions& options, WalkSink& next)
    : source_(source),
      next_(next),
      cluster_bytes_(ChooseClusterBytes(source, options.cluster_bytes)),
      search_bytes_(options.search_bytes),
      index_(source),
      grid_(kDefaultClusterBytes),
      reassembler_(source, index_,
                   {.cluster_bytes = cluster_bytes_ > 0 ? cluster_bytes_ : kDefaultClusterBytes,
                    .search_bytes = search_bytes_,
                    .backward_bytes = search_bytes_}) {
  // Stretches already accounted for (a file system's intact recorded
  // pictures) offer no continuation.
  for (const Fragment& stretch : options.taken) {
    reassembler_.Take(stretch.offset, stretch.offset + stretch.length);
  }
}

void ReassemblingSink::PictureFound(const Picture& picture) {
  latest_start_ = std::max(latest_start_, picture.start);
  grid_.PictureStart(picture.start);
  // Its verdict comes from the full check: a damaged one is held to be put
  // back together, and passed on as it came (damaged, with why) if it cannot
  // be; a coding the check does not read is taken as it is.
  Held held{picture, true, picture.verdict != Verdict::Damaged};
  // A picture that is a file of its own starts at a sector boundary and owns
  // its sectors; one that starts inside a sector lies inside another file (a
  // thumbnail inside a photo's Exif segment), whose clusters it does not own.
  if (held.settled && picture.start % SectorIndex::kSectorBytes == 0) {
    index_.Take(picture.start, picture.end + 2);
  }
  Hold(std::move(held));
}

void ReassemblingSink::BrokenStream(std::int64_t start) {
  latest_start_ = std::max(latest_start_, start);
  grid_.PictureStart(start);
  Held held;
  held.picture.start = start;
  held.reported = false;
  Hold(std::move(held));
}

void ReassemblingSink::Hold(Held held) {
  held_.push_back(std::move(held));
  Release(false);
  // Beyond the bound, the oldest waiting picture is settled with what the
  // walk has passed.
  while (held_.size() > kMaxHeld) {
    Settle(held_.front(), true);
    Release(false);
  }
  ForgetBehind();
}

ReassemblingSink::Region ReassemblingSink::RegionOf(std::int64_t start) const {
  Region region{cluster_bytes_, 0, source_.Size()};
  for (const Partition& partition : partitions_) {
    if (start < partition.offset || start >= partition.offset + partition.length) continue;
    region.low = partition.offset;
    region.high = std::min(region.high, partition.offset + partition.length);
    const std::int64_t cluster = partition.cluster_bytes;
    if (cluster_bytes_ == 0 && cluster > 0 && (start - partition.grid_origin) % cluster == 0) {
      region.cluster_bytes = cluster;
    }
    break;
  }
  if (region.cluster_bytes <= 0) region.cluster_bytes = grid_.ClusterBytesAt(start);
  return region;
}

// Puts the held picture back together, or leaves it as the walk gave it.
void ReassemblingSink::Settle(Held& held, bool early) {
  const std::int64_t start = held.picture.start;
  const Region region = RegionOf(start);
  const std::int64_t high = early ? std::min(region.high, latest_start_) : region.high;
  const auto fragments =
      reassembler_.Reassemble(start, region.cluster_bytes, region.low, high).fragments;
  held.settled = true;  // settled: passed on (or dropped) as it now stands
  if (fragments.empty()) return;
  Picture& picture = held.picture;
  const Fragment& last = fragments.back();
  picture.end = last.offset + last.length - 2;
  picture.fragments = fragments.size() > 1 ? fragments : std::vector<Fragment>{};
  picture.layout = Layout::Stream;
  picture.verdict = Verdict::Intact;
  picture.problem.clear();
  picture.problem_offset = -1;
  held.reported = true;
  for (const Fragment& fragment : fragments) {
    index_.Take(fragment.offset, fragment.offset + fragment.length);
  }
}

void ReassemblingSink::Release(bool all) {
  while (!held_.empty()) {
    Held& front = held_.front();
    if (!front.settled) {
      const std::int64_t reach = search_bytes_ + std::max<std::int64_t>(cluster_bytes_, 65536);
      const bool in_reach = latest_start_ <= front.picture.start + reach;
      if (!all && in_reach) return;  // intact pictures in its reach may still come
      Settle(front, false);
    }
    if (front.reported) {
      next_.PictureFound(front.picture);
      ++passed_on_;
    }
    held_.pop_front();
  }
}

void ReassemblingSink::ForgetBehind() {
  // Nothing below the oldest picture still to be settled, or the latest one,
  // less the farthest a search reaches back, is asked for again.
  std::int64_t oldest = latest_start_;
  if (!held_.empty()) oldest = std::min(oldest, held_.front().picture.start);
  const ReassemblyLimits limits;
  const std::int64_t keep_from = oldest - limits.backward_bytes;
  if (keep_from > 0) index_.Forget(keep_from);
  if (oldest - ClusterGrid::kReach > 0) grid_.Forget(oldest - ClusterGrid::kReach);
}

std::int64_t ReassemblingSink::Finish() {
  Release(true);
  return passed_on_;
}

}  // namespace karvex
