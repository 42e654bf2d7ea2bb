/*
 * Finds the next FF-and-code pair at or after an offset, either byte by byte or through a memo
 * kept per code. The memo maps a start to its answer: every offset from start through answer has
 * that same answer. A memoised query tries the latest interval, then the ordered map, and scans
 * only the gap up to the next known interval.
 */
#include "memo/MarkerSearch.h"

#include <algorithm>
#include <iterator>

#include "input/BytePairSearch.h"
#include "jpeg/Probes.h"

namespace karvex {

std::int64_t MarkerSearch::FindPlain(std::int64_t from, std::uint8_t code) {
  Pacer& pace = data_.Pace();
  for (std::int64_t offset = std::max<std::int64_t>(from, 0); offset < data_.DataSize(); ++offset) {
    pace.Advance(1);
    if (IsMarker(data_, offset, code)) return offset;
  }
  return kNone;
}

std::int64_t MarkerSearch::FindMemoised(std::int64_t from, std::uint8_t code) {
  from = std::max<std::int64_t>(from, 0);
  Known& latest = latest_[code];
  if (latest.Covers(from)) return latest.answer;
  if (!in_use_[code]) {
    in_use_[code] = true;
    codes_in_use_.push_back(code);
  }
  // Must come before the look-up: latest_ holds the only copy of a held-back interval and is
  // overwritten below.
  if (held_back_[code]) StoreHeldBack(code);
  auto& known = known_[code];
  // A walk mostly asks beyond everything it has learnt.
  auto next =
      !known.empty() && from > known.rbegin()->second ? known.end() : known.upper_bound(from);
  if (next != known.begin()) {
    const auto previous = std::prev(next);
    if (from <= previous->second) {
      latest = {previous->first, previous->second};
      return previous->second;
    }
  }
  const std::int64_t stop = next == known.end() ? data_.Limit() : next->first;
  std::int64_t answer = Scan(from, stop, code);
  if (answer == kNone && next != known.end()) {
    // Nothing before the next known interval: its answer is ours too.
    answer = next->second;
    // The new interval swallows this one. With 100→150 known, a query from 40 that finds nothing
    // in [40, 100) becomes 40→150.
    const auto merged = next++;
    Recycle(known.extract(merged));
  }
  latest = {from, answer};
  // An interval beyond all stored ones stays in latest_ alone, so a forward walk whose queries it
  // covers never touches the map.
  if (next == known.end()) {
    held_back_[code] = true;
    return answer;
  }
  Store(code, next, from, answer);
  return answer;
}

void MarkerSearch::Recycle(Intervals::node_type node) {
  // Keeps at most one node for Store to reuse; any other is freed here.
  if (spare_.empty()) spare_ = std::move(node);
}

void MarkerSearch::StoreHeldBack(std::uint8_t code) {
  held_back_[code] = false;
  const Known& latest = latest_[code];
  // An answer below the forgotten offset is dropped instead of stored.
  if (latest.answer < forgotten_below_) return;
  Store(code, known_[code].end(), latest.start, latest.answer);
}

void MarkerSearch::Store(std::uint8_t code, Intervals::iterator next, std::int64_t start,
                         std::int64_t answer) {
  auto& known = known_[code];
  if (spare_.empty()) {
    known.emplace_hint(next, start, answer);
  } else {
    spare_.key() = start;
    spare_.mapped() = answer;
    known.insert(next, std::move(spare_));
  }
  lowest_stored_answer_ = std::min(lowest_stored_answer_, answer);
}

std::int64_t MarkerSearch::Scan(std::int64_t from, std::int64_t stop, std::uint8_t code) {
  std::int64_t offset = from;
  while (offset < stop) {
    // Holes are leapt over: no FF stands in them.
    const auto view = data_.SearchView(offset, stop);
    if (view.empty()) break;
    const std::size_t found = FindBytePair(view.data(), view.size(), marker::kPrefix, code);
    if (found < view.size()) return offset + static_cast<std::int64_t>(found);
    // A pair whose FF is the last byte looked at has its code beyond the view.
    const bool ends_with_ff = view.back() == marker::kPrefix;
    offset += static_cast<std::int64_t>(view.size());
    data_.Pace().Advance(static_cast<std::int64_t>(view.size()));
    // With a view of [10, 20) ending in FF, offset is now 20, and a match there puts the marker at
    // 19.
    if (ends_with_ff && data_.ByteAt(offset) == code) return offset - 1;
  }
  return kNone;
}

std::int64_t MarkerSearch::KnownAbsentInTree(std::uint8_t code) const {
  const auto& known = known_[code];
  // Intervals are ordered and disjoint, so only the last can answer kNone; its start is the lowest
  // offset known to have no marker after it.
  if (known.empty() || known.rbegin()->second != kNone) return kNone;
  return known.rbegin()->first;
}

// Intervals reaching `offset` or beyond stay whole. Each code's first remaining interval has its
// lowest answer, so the minimum needs no full pass.
void MarkerSearch::DropStoredBefore(std::int64_t offset) {
  lowest_stored_answer_ = kNone;
  for (const std::uint8_t code : codes_in_use_) {
    auto& known = known_[code];
    while (!known.empty() && known.begin()->second < offset) Recycle(known.extract(known.begin()));
    if (!known.empty()) {
      lowest_stored_answer_ = std::min(lowest_stored_answer_, known.begin()->second);
    }
  }
}

}  // namespace karvex
