// BytePairSearch.h — finding two given bytes side by side in memory, at the
// speed of the machine's vector unit.
#pragma once

#include <cstddef>
#include <cstdint>

namespace karvex {

// The smallest i with i + 1 < size, bytes[i] == first and bytes[i + 1] ==
// second; `size` when there is none. A pair that straddles the end of `bytes`
// is the caller's to check.
std::size_t FindBytePair(const std::uint8_t* bytes, std::size_t size, std::uint8_t first,
                         std::uint8_t second);

}  // namespace karvex
