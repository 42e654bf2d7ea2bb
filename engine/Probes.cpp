#include "Probes.h"

#include "HexToInt64.h"

namespace karvex {
namespace {

// Appends `byte` as two upper-case hexadecimal digits.
void AppendHex(char* into, int byte) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  into[0] = kDigits[(byte >> 4) & 0xF];
  into[1] = kDigits[byte & 0xF];
}

}  // namespace

std::optional<std::int64_t> SegmentLength(ScanData& data, std::int64_t offset) {
  const int high = ByteAt(data, offset);
  if (high < 0) return std::nullopt;
  const int low = ByteAt(data, offset + 1);
  if (low < 0) return std::nullopt;
  char digits[4];
  AppendHex(digits, high);
  AppendHex(digits + 2, low);
  return HexToInt64(std::string_view(digits, 4));
}

std::optional<std::int64_t> Skip(ScanData& data, std::int64_t marker_at) {
  const auto length = SegmentLength(data, marker_at + 2);
  if (!length) return std::nullopt;
  return marker_at + 2 + *length;
}

}  // namespace karvex
