#include "reassembly/Reassembly.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>

#include "jpeg/Markers.h"

namespace karvex {

std::size_t MemoryByteSource::ReadAt(std::int64_t offset, std::span<std::uint8_t> out) {
  if (offset < 0 || offset >= Size()) return 0;
  const auto count = std::min<std::size_t>(out.size(), static_cast<std::size_t>(Size() - offset));
  std::memcpy(out.data(), data_.data() + offset, count);
  return count;
}

Reassembler::Reassembler(ByteSource& source, ReassemblyLimits limits)
    : source_(source), limits_(limits) {
  limits_.cluster_bytes = std::max<std::int64_t>(limits_.cluster_bytes, 512);
}

void Reassembler::Take(std::int64_t start, std::int64_t end) {
  if (end <= start) return;
  // Merge with every interval it touches, so the intervals stay disjoint.
  auto it = taken_.upper_bound(start);
  if (it != taken_.begin() && std::prev(it)->second >= start) --it;
  while (it != taken_.end() && it->first <= end) {
    start = std::min(start, it->first);
    end = std::max(end, it->second);
    it = taken_.erase(it);
  }
  taken_.emplace(start, end);
}

bool Reassembler::Taken(std::int64_t offset) const {
  // Does the cluster [offset, offset + cluster) overlap a taken interval?
  auto it = taken_.lower_bound(offset + limits_.cluster_bytes);
  if (it == taken_.begin()) return false;
  return std::prev(it)->second > offset;
}

std::span<const std::uint8_t> Reassembler::Read(std::int64_t offset,
                                                std::vector<std::uint8_t>& buffer) {
  buffer.resize(static_cast<std::size_t>(limits_.cluster_bytes));
  const std::size_t count = source_.ReadAt(offset, buffer);
  return std::span<const std::uint8_t>(buffer).first(count);
}

// Entropy-coded data looks random: about half its bytes have the high bit
// set and most byte values occur. Text, runs of one value and sparse records
// do not.
bool Reassembler::Plausible(std::span<const std::uint8_t> cluster) const {
  if (cluster.empty()) return false;
  std::array<bool, 256> seen{};
  std::size_t high = 0;
  int distinct = 0;
  for (const std::uint8_t byte : cluster) {
    high += byte >> 7;
    if (!seen[byte]) {
      seen[byte] = true;
      ++distinct;
    }
  }
  const double share = static_cast<double>(high) / static_cast<double>(cluster.size());
  const int enough = cluster.size() >= 2048 ? 160 : static_cast<int>(cluster.size() / 16);
  return share > 0.2 && share < 0.8 && distinct >= enough;
}

bool Reassembler::HoldsEndMarker(std::span<const std::uint8_t> cluster) {
  for (std::size_t i = 0; i + 1 < cluster.size(); ++i) {
    if (cluster[i] == marker::kPrefix && cluster[i + 1] == marker::kEOI) return true;
  }
  return false;
}

std::vector<Fragment> Reassembler::Reassemble(std::int64_t start) {
  origin_ = start;
  trials_ = 0;
  fed_ = 0;
  std::vector<Fragment> fragments;
  if (!Follow(ScanValidator{}, start, fragments)) return {};
  return fragments;
}

bool Reassembler::Follow(ScanValidator state, std::int64_t from, std::vector<Fragment>& fragments) {
  struct Snapshot {
    std::int64_t boundary;
    ScanValidator state;
  };
  std::deque<Snapshot> recent;  // the latest cluster boundaries passed, oldest first
  const std::int64_t base = state.Consumed();
  std::vector<std::uint8_t> buffer;
  std::int64_t at = from;
  std::int64_t stop;
  while (true) {
    if (at > from && Taken(at)) {  // another picture's cluster: ours ended before
      stop = at;
      recent.push_back({at, state});
      break;
    }
    const auto cluster = Read(at, buffer);
    if (cluster.empty()) {
      stop = at;
      recent.push_back({at, state});
      break;
    }
    if (at > from) recent.push_back({at, state});
    if (recent.size() > kBoundariesTried + 1) recent.pop_front();
    const bool in_scan = state.InScanData();
    state.Feed(cluster);
    fed_ += static_cast<std::int64_t>(cluster.size());
    if (fed_ > limits_.max_fed_bytes) return false;
    if (state.verdict() == ScanValidator::Verdict::Complete) {
      fragments.push_back({from, state.Consumed() - base});
      return true;
    }
    if (state.verdict() == ScanValidator::Verdict::Unsupported) return false;
    if (state.verdict() == ScanValidator::Verdict::Invalid) {
      stop = from + (state.ProblemOffset() - base);
      break;
    }
    if (at > from && in_scan && cluster.size() == buffer.size() && !Plausible(cluster)) {
      stop = at;
      break;
    }
    at += static_cast<std::int64_t>(cluster.size());
  }
  if (static_cast<int>(fragments.size()) + 1 >= limits_.max_fragments) return false;

  // The fragment ends at one of the latest boundaries at or before the
  // break; its continuation starts at a cluster boundary after that end.
  for (auto snapshot = recent.rbegin(); snapshot != recent.rend(); ++snapshot) {
    const std::int64_t end = snapshot->boundary;
    if (end > stop) continue;
    const std::int64_t last = std::min(end + limits_.search_bytes, source_.Size() - 1);
    for (std::int64_t candidate = end + limits_.cluster_bytes; candidate <= last;
         candidate += limits_.cluster_bytes) {
      if (Taken(candidate)) continue;
      if (++trials_ > limits_.max_trials) return false;
      const auto cluster = Read(candidate, buffer);
      // A cluster that cannot be entropy-coded data can still end the picture
      // (its end marker, then slack); one without an end marker cannot.
      const bool plausible = cluster.size() == buffer.size() && Plausible(cluster);
      if (!plausible && !HoldsEndMarker(cluster)) continue;
      ScanValidator trial = snapshot->state;
      trial.Feed(cluster);
      const bool goes_on = trial.verdict() == ScanValidator::Verdict::Complete ||
                           (trial.verdict() == ScanValidator::Verdict::Going &&
                            cluster.size() == buffer.size() && Plausible(cluster));
      if (!goes_on) continue;
      fragments.push_back({from, end - from});
      if (Follow(snapshot->state, candidate, fragments)) return true;
      fragments.pop_back();
      if (trials_ > limits_.max_trials || fed_ > limits_.max_fed_bytes) return false;
    }
  }
  return false;
}

}  // namespace karvex
