// RunEndTable.h — a compact map from segment positions to where their run of
// APPn/COM segments ends, for the memoised run skipper.
//
// Open addressing over one flat array: no allocation per entry, so that even a
// run millions of segments long is remembered cheaply. Positions are >= 0.
// The table holds at most `max_entries` positions (8 MiB of slots by default):
// when full it first drops what Forget allowed it to, and then declines new
// positions. It is a memo, so what it declines only costs a longer walk.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace karvex {

class RunEndTable {
 public:
  static constexpr std::size_t kDefaultSweepThreshold = 4096;
  static constexpr std::size_t kDefaultMaxEntries = std::size_t{1} << 18;

  // Forget sweeps once `sweep_threshold` positions or more were added since
  // the last sweep, and the table has at least doubled since.
  explicit RunEndTable(std::size_t sweep_threshold = kDefaultSweepThreshold,
                       std::size_t max_entries = kDefaultMaxEntries)
      : sweep_threshold_(sweep_threshold), max_entries_(max_entries) {}

  std::optional<std::int64_t> Find(std::int64_t position) const;
  // False when the table is full and declined the position.
  bool Insert(std::int64_t position, std::int64_t run_end);
  // Drops the positions below `position` once the table has grown enough for
  // the sweep to pay for itself; until then they may still be found.
  void Forget(std::int64_t position);
  std::size_t Size() const { return size_; }
  std::size_t MaxEntries() const { return max_entries_; }

 private:
  struct Slot {
    std::int64_t position = kEmpty;
    std::int64_t run_end = 0;
  };
  static constexpr std::int64_t kEmpty = -1;

  std::size_t SlotOf(std::int64_t position) const;
  void Rebuild(std::size_t capacity, std::int64_t keep_from);

  std::size_t sweep_threshold_;
  std::size_t max_entries_;
  std::int64_t forgettable_below_ = 0;  // from Forget: positions below it may go
  std::int64_t swept_below_ = 0;        // the latest sweep dropped positions below it
  std::vector<Slot> slots_;
  std::size_t size_ = 0;
  std::size_t size_after_sweep_ = 0;
};

}  // namespace karvex
