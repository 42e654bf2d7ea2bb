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

// The digits of a number that rises a little at a time, as the offsets of a
// run of tiny pictures do: a rise below 100 changes only the digits it
// carries into, with no division wider than a digit's.
class RisingDecimal {
 public:
  explicit RisingDecimal(std::int64_t value) { Set(value); }

  // Writes `value` in decimal, as WriteDecimal does, at `out`, which has
  // room for kMaxDecimalChars; returns the end. The digits last written are
  // copied first and then carried into where they change in both places, so
  // that nothing just stored is read back.
  char* WriteMovedTo(std::int64_t value, char* out) {
    const std::int64_t rise = value - value_;
    if (value_ < 0 || rise < 0 || rise >= 100 || value < 0) return WriteSet(value, out);
    std::memcpy(out, digits_.data(), kMaxDecimalChars);
    auto carry = static_cast<unsigned>(rise);
    std::size_t at = size_;
    while (carry != 0) {
      if (at == 0) return WriteSet(value, out);  // one more digit
      --at;
      const unsigned digit = static_cast<unsigned>(digits_[at] - '0') + carry;
      const auto written = static_cast<char>('0' + digit % 10);
      digits_[at] = written;
      out[at] = written;
      carry = digit / 10;
    }
    value_ = value;
    return out + size_;
  }

 private:
  char* WriteSet(std::int64_t value, char* out) {
    Set(value);
    std::memcpy(out, digits_.data(), kMaxDecimalChars);
    return out + size_;
  }

  void Set(std::int64_t value) {
    value_ = value;
    size_ = static_cast<std::size_t>(WriteDecimal(value, digits_.data()) - digits_.data());
  }

  std::int64_t value_ = 0;
  std::array<char, kMaxDecimalChars> digits_{};
  std::size_t size_ = 0;
};

}  // namespace karvex::cli
