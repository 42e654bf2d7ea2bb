#include "DecimalText.h"

#include <array>
#include <cstring>

namespace karvex::cli {
namespace {

constexpr std::array<char, 200> MakeDigitPairs() {
  std::array<char, 200> pairs{};
  for (std::size_t i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}
// "00", "01", …, "99" one after another.
constexpr std::array<char, 200> kDigitPairs = MakeDigitPairs();

char* WritePair(std::uint32_t pair, char* out) {
  std::memcpy(out, &kDigitPairs[std::size_t{2} * pair], 2);
  return out + 2;
}

// Exactly four digits of `value` < 10000, leading zeros included.
char* WriteFour(std::uint32_t value, char* out) {
  return WritePair(value % 100, WritePair(value / 100, out));
}

// Exactly eight digits of `value` < 10^8, leading zeros included.
char* WriteEight(std::uint32_t value, char* out) {
  return WriteFour(value % 10000, WriteFour(value / 10000, out));
}

// The digits of `value` < 10000, without leading zeros.
char* WriteUpToFour(std::uint32_t value, char* out) {
  if (value < 10) {
    *out = static_cast<char>('0' + value);
    return out + 1;
  }
  if (value < 100) return WritePair(value, out);
  if (value < 1000) {
    *out = static_cast<char>('0' + value / 100);
    return WritePair(value % 100, out + 1);
  }
  return WriteFour(value, out);
}

// The digits of `value` < 10^8, without leading zeros.
char* WriteUpToEight(std::uint32_t value, char* out) {
  if (value < 10000) return WriteUpToFour(value, out);
  return WriteFour(value % 10000, WriteUpToFour(value / 10000, out));
}

constexpr std::uint64_t kEightDigits = 100000000;

}  // namespace

char* WriteDecimal(std::int64_t value, char* out) {
  std::uint64_t magnitude = static_cast<std::uint64_t>(value);
  if (value < 0) {
    *out++ = '-';
    magnitude = ~magnitude + 1;  // well defined for the most negative value too
  }
  if (magnitude < kEightDigits) return WriteUpToEight(static_cast<std::uint32_t>(magnitude), out);
  const auto low = static_cast<std::uint32_t>(magnitude % kEightDigits);
  const std::uint64_t high = magnitude / kEightDigits;
  if (high < kEightDigits) {
    out = WriteUpToEight(static_cast<std::uint32_t>(high), out);
  } else {
    // At most 1844: 2^64 has twenty digits.
    out = WriteUpToFour(static_cast<std::uint32_t>(high / kEightDigits), out);
    out = WriteEight(static_cast<std::uint32_t>(high % kEightDigits), out);
  }
  return WriteEight(low, out);
}

}  // namespace karvex::cli
