// DecimalText.h — a number's decimal digits written straight into a buffer.
//
// The reports write two or three numbers for every picture, and a listing may
// hold millions of pictures: the digits are made four at a time from a table
// of digit pairs, with no division wider than 32 bits past the first split.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace karvex::cli {

// The most characters WriteDecimal writes: "-9223372036854775808".
inline constexpr std::size_t kMaxDecimalChars = 20;

namespace decimal_text {

constexpr std::array<char, 200> MakeDigitPairs() {
  std::array<char, 200> pairs{};
  for (std::size_t i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}
// "00", "01", …, "99" one after another.
inline constexpr std::array<char, 200> kDigitPairs = MakeDigitPairs();

inline char* WritePair(std::uint32_t pair, char* out) {
  std::memcpy(out, &kDigitPairs[std::size_t{2} * pair], 2);
  return out + 2;
}

// Exactly four digits of `value` < 10000, leading zeros included.
inline char* WriteFour(std::uint32_t value, char* out) {
  return WritePair(value % 100, WritePair(value / 100, out));
}

// Exactly eight digits of `value` < 10^8, leading zeros included.
inline char* WriteEight(std::uint32_t value, char* out) {
  return WriteFour(value % 10000, WriteFour(value / 10000, out));
}

// The digits of `value` < 10000, without leading zeros.
inline char* WriteUpToFour(std::uint32_t value, char* out) {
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
inline char* WriteUpToEight(std::uint32_t value, char* out) {
  if (value < 10000) return WriteUpToFour(value, out);
  return WriteFour(value % 10000, WriteUpToFour(value / 10000, out));
}

inline constexpr std::uint64_t kEightDigits = 100000000;

}  // namespace decimal_text

// Writes `value` in decimal at `out` ("-" first when negative, no leading
// zeros) and returns the end of what it wrote.
inline char* WriteDecimal(std::int64_t value, char* out) {
  std::uint64_t magnitude = static_cast<std::uint64_t>(value);
  if (value < 0) {
    *out++ = '-';
    magnitude = ~magnitude + 1;  // well defined for the most negative value too
  }
  if (magnitude < decimal_text::kEightDigits)
    return decimal_text::WriteUpToEight(static_cast<std::uint32_t>(magnitude), out);
  const auto low = static_cast<std::uint32_t>(magnitude % decimal_text::kEightDigits);
  const std::uint64_t high = magnitude / decimal_text::kEightDigits;
  if (high < decimal_text::kEightDigits) {
    out = decimal_text::WriteUpToEight(static_cast<std::uint32_t>(high), out);
  } else {
    // At most 1844: 2^64 has twenty digits.
    out = decimal_text::WriteUpToFour(static_cast<std::uint32_t>(high / decimal_text::kEightDigits),
                                      out);
    out = decimal_text::WriteEight(static_cast<std::uint32_t>(high % decimal_text::kEightDigits),
                                   out);
  }
  return decimal_text::WriteEight(low, out);
}

}  // namespace karvex::cli
