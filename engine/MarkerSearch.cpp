/*
 * Finds the next FF and code pair at or after an offset, by a plain scan or with a memo of earlier
 * scans. For each code the memo keeps intervals from a start to its answer; any offset between the
 * two has the same answer, so FindMemoised scans only the gap before the next interval. An
 * interval new at the upper end waits in latest_ until a later miss stores it, and Forget drops
 * those whose answer lies behind the walk. All this needs kNone to compare above every offset.
 */
#include "MarkerSearch.h"

#include <algorithm>
#include <iterator>

#include "BytePairSearch.h"
#include "Probes.h"

namespace karvex {

std::int64_t MarkerSearch::FindPlain(std::int64_t from, std::uint8_t code) {
  for (std::int64_t offset = std::max<std::int64_t>(from, 0); offset < data_.DataSize(); ++offset) {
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
  // Has to come before latest_ is overwritten below, since a held-back interval is stored nowhere
  // else.
  StoreHeldBack(code);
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
  // With 100 to 180 known, a question at 40 scans only 40 to 99. If that finds nothing, the old
  // entry is taken out and 40 to 180 takes its place.
  const std::int64_t stop = next == known.end() ? data_.Limit() : next->first;
  std::int64_t answer = Scan(from, stop, code);
  if (answer == kNone && next != known.end()) {
    // Nothing before the next known interval: its answer is ours too.
    answer = next->second;
    const auto merged = next++;
    Recycle(known.extract(merged));
  }
  latest = {from, answer};
  if (next == known.end()) {
    held_back_[code] = true;
    return answer;
  }
  if (spare_.empty()) {
    known.emplace_hint(next, from, answer);
  } else {
    spare_.key() = from;
    spare_.mapped() = answer;
    known.insert(next, std::move(spare_));
  }
  return answer;
}

void MarkerSearch::Recycle(Intervals::node_type node) {
  if (spare_.empty()) spare_ = std::move(node);
}

// Only an interval above all stored ones is held back, so adding it at the end keeps the map in
// order.
void MarkerSearch::StoreHeldBack(std::uint8_t code) {
  if (!held_back_[code]) return;
  held_back_[code] = false;
  auto& known = known_[code];
  const Known& latest = latest_[code];
  if (spare_.empty()) {
    known.emplace_hint(known.end(), latest.start, latest.answer);
  } else {
    spare_.key() = latest.start;
    spare_.mapped() = latest.answer;
    known.insert(known.end(), std::move(spare_));
  }
}

std::int64_t MarkerSearch::Scan(std::int64_t from, std::int64_t stop, std::uint8_t code) {
  std::int64_t offset = from;
  while (offset < stop) {
    const auto view = data_.View(offset);
    if (view.empty()) break;
    const auto size = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(view.size()), stop - offset));
    const std::size_t found = FindBytePair(view.data(), size, 0xFF, code);
    if (found < size) return offset + static_cast<std::int64_t>(found);
    // A pair whose FF is the last byte looked at has its code beyond the view.
    const bool ends_with_ff = view[size - 1] == 0xFF;
    offset += static_cast<std::int64_t>(size);
    // This byte may lie at `stop` itself: a pair that begins at stop - 1 still belongs to this
    // scan.
    if (ends_with_ff && data_.ByteAt(offset) == code) return offset - 1;
  }
  return kNone;
}

// A held-back interval is the highest one known, so it alone decides. kNone here means that no
// absence is known.
std::int64_t MarkerSearch::KnownAbsentFrom(std::uint8_t code) const {
  if (held_back_[code]) {
    const Known& latest = latest_[code];
    return latest.answer == kNone ? latest.start : kNone;
  }
  const auto& known = known_[code];
  if (known.empty() || known.rbegin()->second != kNone) return kNone;
  return known.rbegin()->first;
}

void MarkerSearch::Forget(std::int64_t offset) {
  for (const std::uint8_t code : codes_in_use_) {
    if (held_back_[code] && latest_[code].answer < offset) held_back_[code] = false;
    // Answers rise with their starts, so the loop can stop at the first interval that reaches
    // `offset`.
    auto& known = known_[code];
    while (!known.empty() && known.begin()->second < offset) Recycle(known.extract(known.begin()));
  }
}

}  // namespace karvex
