// RunEndTable.h — a compact map from segment positions to where their run of
// APPn/COM segments ends, for the memoised run skipper.
//
// Open addressing over one flat array: no allocation per entry, so that even a
// run millions of segments long is remembered cheaply. Positions are >= 0.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace karvex {

class RunEndTable {
 public:
  static constexpr std::size_t kDefaultSweepThreshold = 4096;

  // Forget sweeps once `sweep_threshold` positions or more were added since
  // the last sweep, and the table has at least doubled since.
  explicit RunEndTable(std::size_t sweep_threshold = kDefaultSweepThreshold)
      : sweep_threshold_(sweep_threshold) {}

  std::optional<std::int64_t> Find(std::int64_t position) const;
  void Insert(std::int64_t position, std::int64_t run_end);
  // Drops the positions below `position` once the table has grown enough for
  // the sweep to pay for itself; until then they may still be found.
  void Forget(std::int64_t position);
  std::size_t Size() const { return size_; }

 private:
  struct Slot {
    std::int64_t position = kEmpty;
    std::int64_t run_end = 0;
  };
  static constexpr std::int64_t kEmpty = -1;

  std::size_t SlotOf(std::int64_t position) const;
  void Rebuild(std::size_t capacity, std::int64_t keep_from);

  std::size_t sweep_threshold_;
  std::vector<Slot> slots_;
  std::size_t size_ = 0;
  std::size_t size_after_sweep_ = 0;
};

}  // namespace karvex
