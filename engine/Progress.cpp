/*
 * Turns positions passed by a walk into percentage reports, calling the sink when the whole
 * percentage changes; next_change_ is the first position where that can happen, so ranges ending
 * before it return at once.
 */
#include "Progress.h"

namespace karvex {

int ProgressReporter::PercentAt(std::int64_t position) const {
  return static_cast<int>(static_cast<__int128>(position) * 100 / data_size_);
}

std::int64_t ProgressReporter::FirstPositionAbove(int percent) const {
  const __int128 product = static_cast<__int128>(percent + 1) * data_size_;
  // Rounds up: for 250 bytes and 0 percent, (250 + 99) / 100 gives 3, the first position PercentAt
  // puts at 1.
  return static_cast<std::int64_t>((product + 99) / 100);
}

void ProgressReporter::PassedThrough(std::int64_t first, std::int64_t last) {
  if (last < first || last < next_change_) return;  // nothing new to say
  std::int64_t position = first < next_change_ ? next_change_ : first;
  while (position <= last) {
    const int percent = PercentAt(position);
    if (percent != last_reported_) {
      last_reported_ = percent;
      sink_.Progress(percent);
    }
    next_change_ = FirstPositionAbove(percent);
    position = next_change_;
  }
}

}  // namespace karvex
