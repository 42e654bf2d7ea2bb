// MarkerSearch.h — FindMarker and FindEnd: the forward searches for a marker
// that every layout ends with.
//
// FindMarker(from, code) is the smallest offset o >= from holding FF followed
// by `code`, or none. Plain searches walk byte by byte. Memoised searches give
// the same answers in linear total time however often they are asked: each
// answer found from f to r holds for every start in [f, r] (and "none" from f
// holds for every start after f), so the searches keep these disjoint known
// intervals per code and scan only bytes no interval covers yet, with the
// vectorised pair search.
//
// The memo's lookups rely on what the intervals of one code always are:
//   * disjoint and ordered by start, and so are their answers: an interval
//     [f, r] lies wholly before the next one's start, whose answer is beyond r
//     (Forget drops a prefix of them by their answers alone);
//   * at most one of them answers "none", and it is the last: it covers every
//     start after its own, so nothing can begin after it (KnownAbsentFrom
//     reads it off the end).
// An interval learnt beyond all the others is held in `latest_` alone until
// the next search of its code needs the intervals: a walk that learns one per
// candidate and forgets it at the next one (millions of tiny pictures) then
// never touches the intervals' tree.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "input/ScanData.h"
#include "jpeg/Markers.h"
#include "karvex/Extraction.h"

namespace karvex {

class MarkerSearch {
 public:
  MarkerSearch(ScanData& data, WalkMode mode) : data_(data), memoised_(mode == WalkMode::Fast) {}

  std::optional<std::int64_t> FindMarker(std::int64_t from, std::uint8_t code) {
    std::int64_t answer;
    // Most questions of a walk are answered by the interval learnt last.
    if (!memoised_) {
      answer = FindPlain(from, code);
    } else if (latest_[code].Covers(from)) {
      answer = latest_[code].answer;
    } else if (const std::int64_t near = FindNear(from, code); near != kUnknown) {
      answer = near;
    } else {
      answer = FindMemoised(from, code);
    }
    if (answer == kNone) return std::nullopt;
    return answer;
  }
  // The first end-of-image marker at or after `from`.
  std::optional<std::int64_t> FindEnd(std::int64_t from) { return FindMarker(from, marker::kEOI); }

  // The smallest f from which the memo knows there is no marker `code` at or
  // after f; INT64_MAX when it knows no such f.
  std::int64_t KnownAbsentFrom(std::uint8_t code) const {
    if (!held_back_[code]) return KnownAbsentInTree(code);
    const Known& latest = latest_[code];
    return latest.answer == kNone ? latest.start : kNone;
  }

  // Drops what is known about offsets before `offset`: no search will start
  // there again.
  void Forget(std::int64_t offset) {
    if (offset > forgotten_below_) forgotten_below_ = offset;
    if (offset > lowest_stored_answer_) DropStoredBefore(offset);
  }

 private:
  static constexpr std::int64_t kNone = INT64_MAX;
  static constexpr std::int64_t kUnknown = -1;
  // Pairs starting among this many bytes are looked for by FindNear.
  static constexpr std::size_t kNearBytes = 16;

  // What FindMemoised answers, when it would learn nothing but the interval
  // it finds (the one learnt last is held back and forgotten already, and
  // none is stored); kUnknown otherwise. Among millions of tiny pictures the
  // end marker of each stands a few bytes on: the first kNearBytes bytes
  // from `from` in the walk's window are looked at in place, without the
  // memo's calls, and the search goes on past them only if the marker is
  // not there.
  std::int64_t FindNear(std::int64_t from, std::uint8_t code) {
    Known& latest = latest_[code];
    if (!held_back_[code] || latest.answer >= forgotten_below_ || from < 0 ||
        !known_[code].empty()) {
      return kUnknown;
    }
    std::int64_t offset = from;
    const auto view = data_.SearchView(offset, data_.Limit());
    if (offset != from) return kUnknown;  // holes first
    const std::size_t pairs = std::min(view.size(), kNearBytes + 1);
    std::size_t i = 0;
    for (; i + 1 < pairs; ++i) {
      if (view[i] == marker::kPrefix && view[i + 1] == code) {
        latest = {from, from + static_cast<std::int64_t>(i)};
        return latest.answer;
      }
    }
    // No pair starts before from + i.
    latest = {from, Scan(from + static_cast<std::int64_t>(i), data_.Limit(), code)};
    return latest.answer;
  }

  // The first marker `code` at or after `from`, or kNone.
  std::int64_t FindPlain(std::int64_t from, std::uint8_t code);
  std::int64_t FindMemoised(std::int64_t from, std::uint8_t code);
  using Intervals = std::map<std::int64_t, std::int64_t>;
  // Keeps a dropped interval's node for the next one learnt: a walk that
  // learns and drops one interval per candidate allocates nothing.
  void Recycle(Intervals::node_type node);
  // Puts the interval held back for `code` among its known ones, unless
  // Forget has dropped it already.
  void StoreHeldBack(std::uint8_t code);
  // Adds the interval start … answer to the known ones of `code`, before
  // `next`.
  void Store(std::uint8_t code, Intervals::iterator next, std::int64_t start, std::int64_t answer);
  std::int64_t KnownAbsentInTree(std::uint8_t code) const;
  // Forget, for the intervals stored among the known ones.
  void DropStoredBefore(std::int64_t offset);
  // The first marker `code` at o in [from, stop), or kNone.
  std::int64_t Scan(std::int64_t from, std::int64_t stop, std::uint8_t code);

  // An answer learnt for starts `start` … `answer` (every start after `start`
  // when the answer is none).
  struct Known {
    std::int64_t start = kNone;
    std::int64_t answer = kNone;
    bool Covers(std::int64_t from) const { return from >= start && from <= answer; }
  };

  ScanData& data_;
  bool memoised_;
  // Per code: the interval that answered or was learnt last, asked first.
  // Answers are facts about the data, so it stays true whatever Forget drops.
  std::array<Known, 256> latest_{};
  // Per code: latest_ holds an interval that lies beyond every known one and
  // is not among them yet; it is dropped, as Forget would drop it, when its
  // answer lies before forgotten_below_.
  std::array<bool, 256> held_back_{};
  std::int64_t forgotten_below_ = 0;  // the largest offset Forget was given
  // At most the smallest answer among the known intervals (kNone for none):
  // a Forget up to it has nothing to drop.
  std::int64_t lowest_stored_answer_ = kNone;
  // Per code: start of a known interval -> the answer for every start in it
  // (kNone for no marker). Intervals never overlap.
  std::array<Intervals, 256> known_;
  Intervals::node_type spare_;
  std::array<bool, 256> in_use_{};
  std::vector<std::uint8_t> codes_in_use_;
};

}  // namespace karvex
