/*
 * Stores run ends with linear probing and removes entries only by rebuilding the whole array, so
 * no probe chain is ever broken by a hole. Forget notes how far entries may go, and either it or a
 * full Insert does the sweep.
 */
#include "memo/RunEndTable.h"

#include <algorithm>

namespace karvex {

std::size_t RunEndTable::SlotOf(std::int64_t position) const {
  // Positions within 64 bytes of each other share a group of eight slots, so
  // that walking a run touches few cache lines; the groups themselves are
  // scattered, so that no spacing of positions piles them into one place.
  const auto value = static_cast<std::uint64_t>(position);
  const std::uint64_t group = ((value >> 6) * 0x9E3779B97F4A7C15ull) >> 16;
  // The mask needs a power of two, which holds because the array starts at 1024 slots and only
  // doubles.
  return static_cast<std::size_t>(group * 8 + ((value >> 3) & 7)) & (slots_.size() - 1);
}

std::optional<std::int64_t> RunEndTable::Find(std::int64_t position) const {
  if (size_ == 0) return std::nullopt;
  for (std::size_t slot = SlotOf(position);; slot = (slot + 1) & (slots_.size() - 1)) {
    if (slots_[slot].position == position) return slots_[slot].run_end;
    if (slots_[slot].position == kEmpty) return std::nullopt;
  }
}

bool RunEndTable::Insert(std::int64_t position, std::int64_t run_end) {
  if (size_ + 1 > max_entries_ && forgettable_below_ > swept_below_) {
    Rebuild(slots_.size(), forgettable_below_);
  }
  // At most half the slots are filled, so a probe always meets an empty one and stops. With 1024
  // slots, the 513th entry doubles the array.
  if (2 * (size_ + 1) > slots_.size()) {
    if (size_ + 1 > max_entries_) return false;
    Rebuild(slots_.empty() ? 1024 : 2 * slots_.size(), 0);
  }
  for (std::size_t slot = SlotOf(position);; slot = (slot + 1) & (slots_.size() - 1)) {
    if (slots_[slot].position == position) {
      slots_[slot].run_end = run_end;
      return true;
    }
    if (slots_[slot].position == kEmpty) {
      if (size_ + 1 > max_entries_) return false;
      slots_[slot] = {position, run_end};
      ++size_;
      return true;
    }
  }
}

void RunEndTable::Forget(std::int64_t position) {
  forgettable_below_ = position;
  // With the default threshold and 1000 entries left by the last sweep, the next one waits for
  // 6096.
  if (size_ < 2 * size_after_sweep_ + sweep_threshold_) return;
  Rebuild(slots_.size(), position);
  size_after_sweep_ = size_;
}

void RunEndTable::Rebuild(std::size_t capacity, std::int64_t keep_from) {
  // Without this mark, each Insert into a full table would sweep again with nothing new to drop.
  swept_below_ = std::max(swept_below_, keep_from);
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(capacity, Slot{});
  size_ = 0;
  for (const Slot& slot : old) {
    if (slot.position != kEmpty && slot.position >= keep_from) Insert(slot.position, slot.run_end);
  }
}

}  // namespace karvex
