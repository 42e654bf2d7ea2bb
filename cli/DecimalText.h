// DecimalText.h — a number's decimal digits written straight into a buffer.
//
// The reports write two or three numbers for every picture, and a listing may
// hold millions of pictures: the digits are made four at a time from a table
// of digit pairs, with no division wider than 32 bits past the first split.
#pragma once

#include <cstddef>
#include <cstdint>

namespace karvex::cli {

// The most characters WriteDecimal writes: "-9223372036854775808".
inline constexpr std::size_t kMaxDecimalChars = 20;

// Writes `value` in decimal at `out` ("-" first when negative, no leading
// zeros) and returns the end of what it wrote.
char* WriteDecimal(std::int64_t value, char* out);

}  // namespace karvex::cli
