// HexToInt64.h — the parser of hexadecimal text through which every segment
// length is read.
#pragma once

#include <cstdint>
#include <string_view>

namespace karvex {

// Parses `text` as hexadecimal, case-insensitively: one trailing H (or h) is
// dropped, then each character multiplies the value by 16 and adds its digit;
// the first character that is not a hexadecimal digit makes the result 0.
// The empty text gives 0; arithmetic wraps at 64 bits.
//   "00ffh" -> 255, "1F2A" == "1f2ah", "12G4" -> 0, "" -> 0.
std::int64_t HexToInt64(std::string_view text);

}  // namespace karvex
