/*
 * Answers a skip from the cheapest source that knows it: the latest walk's first segments, then at
 * each step the memo, the bands and at last the data. What a walk learns is stored only after it
 * ends, when its answer is known for all the segments it passed, failure included.
 */
#include "memo/SegmentRunSkipper.h"

#include <algorithm>

#include "jpeg/Probes.h"

namespace karvex {
namespace {

bool IsAppOrComment(ScanData& data, std::int64_t offset) {
  return ByteAt(data, offset) == marker::kPrefix &&
         marker::IsAppOrComment(ByteAt(data, offset + 1));
}

}  // namespace

std::optional<std::int64_t> SegmentRunSkipper::SkipRun(std::int64_t from) {
  return memoised_ ? SkipRunMemoised(from) : SkipRunPlain(from);
}

std::optional<std::int64_t> SegmentRunSkipper::SkipRunPlain(std::int64_t from) {
  Pacer& pace = data_.Pace();
  std::int64_t at = from;
  while (IsAppOrComment(data_, at)) {
    pace.Advance(Pacer::kStepCost);
    const auto next = Skip(data_, at);
    if (!next) return std::nullopt;
    at = *next;
  }
  return at;
}

bool SegmentRunSkipper::OnRecentRun(std::int64_t from) const {
  return !recent_.empty() && from >= recent_.front() && from <= recent_.back() &&
         std::binary_search(recent_.begin(), recent_.end(), from);
}

std::optional<std::int64_t> SegmentRunSkipper::SkipRunMemoised(std::int64_t from) {
  // Asked before CheckpointFrom, which may have to sweep a whole stretch of data.
  if (OnRecentRun(from)) {
    if (recent_end_ == kFails) return std::nullopt;
    return recent_end_;
  }
  // The walk stops at the first band it reaches, when bands are known.
  const std::int64_t checkpoint = bands_ ? bands_->CheckpointFrom(from) : INT64_MAX;
  std::int64_t at = from;
  std::int64_t end = kFails;
  std::vector<std::int64_t> walked;
  remembered_.clear();
  std::size_t remember_every = kRememberEvery;
  const std::size_t most_remembered = std::max<std::size_t>(run_end_.MaxEntries(), 2);
  Pacer& pace = data_.Pace();
  for (std::size_t step = 0;; ++step) {
    pace.Advance(Pacer::kStepCost);
    if (const auto known = run_end_.Find(at)) {
      end = *known;
      break;
    }
    // The step before stood below the checkpoint, so this position cannot have leapt over the
    // band.
    if (at >= checkpoint) {
      end = bands_->RunEnd(checkpoint, at);
      break;
    }
    if (!IsAppOrComment(data_, at)) {
      end = at;
      break;
    }
    const auto next = Skip(data_, at);
    if (!next) break;  // end stays kFails
    if (step % remember_every == remember_every - 1) {
      remembered_.push_back(at);
      // Steps 15, 31, 47 and 63 thin out to 31 and 63, as a spacing of 32 would choose. The limit
      // is at least 2 so that thinning leaves something.
      if (remembered_.size() >= most_remembered) {
        // Keep the segments at the steps a doubled spacing would have chosen.
        std::size_t kept = 0;
        for (std::size_t i = 1; i < remembered_.size(); i += 2)
          remembered_[kept++] = remembered_[i];
        remembered_.resize(kept);
        remember_every *= 2;
      }
    }
    if (step < kRecentSegments) walked.push_back(at);
    at = *next;
  }
  for (const std::int64_t segment : remembered_) run_end_.Insert(segment, end);
  // The count drops only on far walks: with 16 allowed, the seventeenth creates the bands, and the
  // next walk is the first to use them.
  if (!bands_ && at - from > far_.far_bytes && far_walks_left_-- <= 0) {
    bands_.emplace(data_, far_.spacing);
  }
  // A walk answered at its first position has no segments to offer, so the earlier list stays.
  if (!walked.empty()) {
    recent_ = std::move(walked);
    recent_end_ = end;
  }
  if (end == kFails) return std::nullopt;
  return end;
}

// The latest walk's list is kept, as its answers stay true.
void SegmentRunSkipper::Forget(std::int64_t offset) {
  if (!memoised_) return;
  run_end_.Forget(offset);
  if (bands_) bands_->Forget(offset);
}

}  // namespace karvex
