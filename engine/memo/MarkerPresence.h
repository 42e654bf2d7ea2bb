// MarkerPresence.h — whether a marker still stands anywhere at or after the
// fast walk's position.
//
// Answers come from the memoised marker search and are kept as the offset of
// the next such marker, so that asking again from a position up to it costs
// one comparison. The walk only moves forward: a marker absent from one
// position on is absent from every later one.
#pragma once

#include <array>
#include <cstdint>

#include "memo/MarkerSearch.h"

namespace karvex {

class MarkerPresence {
 public:
  explicit MarkerPresence(MarkerSearch& search) : search_(search) { next_.fill(kUnknown); }

  // Whether FF `code` stands at some offset >= `from`. For each code, `from`
  // must not decrease from one call to the next.
  bool PresentFrom(std::int64_t from, std::uint8_t code) {
    const std::int64_t next = next_[code];
    if (from <= next) return true;
    if (next == kAbsent) return false;
    const auto found = search_.FindMarker(from, code);
    next_[code] = found ? *found : kAbsent;
    return found.has_value();
  }

 private:
  static constexpr std::int64_t kUnknown = -1;
  static constexpr std::int64_t kAbsent = -2;

  MarkerSearch& search_;
  std::array<std::int64_t, 256> next_;  // the next marker of each code, or the above
};

}  // namespace karvex
