// Progress.h — the percentage a walk reports.
//
// After examining the candidate at ScanPos the walk stands at ScanPos + 1 (or
// just past a picture it found) and the percentage is
// (position * 100) div DataSize. A walk that leaps over offsets it need not
// probe reports, for the positions it leapt over, exactly the distinct
// percentages that probing each of them would have reported, in order; it
// tells of them as it goes, so that a long leap shows every percentage on the
// way. Beside the percentage it keeps the furthest position passed, the bytes
// walked that the walk's pacer beats to WalkSink::Walked.
#pragma once

#include <cstdint>

#include "input/Pacer.h"
#include "karvex/Extraction.h"

namespace karvex {

// (position * 100) div data_size, exact for every 64-bit position and size
// (data_size > 0).
int Percent(std::int64_t position, std::int64_t data_size);

class ProgressReporter {
 public:
  // After each percentage it reports, it looks at `pacer`'s stop request
  // (RunStopped), so that a sink slow to take the percentages of a long leap
  // does not hold a stop back.
  ProgressReporter(std::int64_t data_size, WalkSink& sink, Pacer& pacer)
      : data_size_(data_size), sink_(sink), pacer_(pacer) {}

  // The walk has stood at every position from `first` to `last`, in order.
  void PassedThrough(std::int64_t first, std::int64_t last) {
    if (last > walked_) walked_ = last;
    if (last < first || last < next_change_) return;  // nothing new to say
    Report(first, last);
  }
  // The walk stands at `position`.
  void StandsAt(std::int64_t position) { PassedThrough(position, position); }

  // The furthest position passed so far.
  std::int64_t Walked() const { return walked_; }

 private:
  // PassedThrough when a percentage may change between `first` and `last`.
  void Report(std::int64_t first, std::int64_t last);
  int PercentAt(std::int64_t position) const;
  // The smallest position whose percentage exceeds `percent`.
  std::int64_t FirstPositionAbove(int percent) const;

  std::int64_t data_size_;
  WalkSink& sink_;
  Pacer& pacer_;
  int last_reported_ = -1;
  std::int64_t next_change_ = 0;  // below it the percentage is last_reported_
  std::int64_t walked_ = 0;
};

}  // namespace karvex
