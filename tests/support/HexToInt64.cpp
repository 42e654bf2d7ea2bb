/*
 * Folds hexadecimal digits from left to right into one unsigned number and returns its bits as a
 * signed one.
 */
#include "HexToInt64.h"

namespace karvex {

std::int64_t HexToInt64(std::string_view text) {
  // Just one suffix goes: "H" alone leaves nothing and gives 0, and "1HH" still holds an H and
  // gives 0.
  if (!text.empty() && (text.back() == 'H' || text.back() == 'h')) {
    text.remove_suffix(1);
  }
  std::uint64_t value = 0;  // unsigned, so that long texts wrap instead of overflowing
  for (char character : text) {
    value *= 16;
    if (character >= '0' && character <= '9') {
      value += static_cast<std::uint64_t>(character - '0');
    } else if (character >= 'A' && character <= 'F') {
      value += static_cast<std::uint64_t>(character - 'A' + 10);
    } else if (character >= 'a' && character <= 'f') {
      value += static_cast<std::uint64_t>(character - 'a' + 10);
    } else {
      return 0;
    }
  }
  // Sixteen digits can reach the sign bit: "FFFFFFFFFFFFFFFF" gives -1.
  return static_cast<std::int64_t>(value);
}

}  // namespace karvex
