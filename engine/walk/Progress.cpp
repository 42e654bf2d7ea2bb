/*
 * Works out percentages in 128-bit whole numbers and remembers the first position that raises the
 * current one, so a long leap moves from change to change instead of testing each offset.
 */
#include "walk/Progress.h"

namespace karvex {
namespace {

// Wide enough for a 64-bit offset times 100.
__extension__ typedef __int128 Wide;

}  // namespace

int Percent(std::int64_t position, std::int64_t data_size) {
  return static_cast<int>(static_cast<Wide>(position) * 100 / data_size);
}

int ProgressReporter::PercentAt(std::int64_t position) const {
  return Percent(position, data_size_);
}

std::int64_t ProgressReporter::FirstPositionAbove(int percent) const {
  const Wide product = static_cast<Wide>(percent + 1) * data_size_;
  // Rounds up: for data_size 250 and percent 0, (250 + 99) / 100 is 3; position 3 gives 1 percent,
  // position 2 still 0.
  return static_cast<std::int64_t>((product + 99) / 100);
}

void ProgressReporter::Report(std::int64_t first, std::int64_t last) {
  std::int64_t position = first < next_change_ ? next_change_ : first;
  while (position <= last) {
    const int percent = PercentAt(position);
    next_change_ = FirstPositionAbove(percent);
    position = next_change_;
    if (percent != last_reported_) {
      last_reported_ = percent;
      sink_.Progress(percent);
      pacer_.Look();
    }
  }
}

}  // namespace karvex
