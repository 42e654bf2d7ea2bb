#include "Probes.h"

namespace karvex {
// The length is the value of the four upper-case hexadecimal digits of the
// two bytes, high byte first — which is the bytes' big-endian value. It is
// computed directly; a test holds it to HexToInt64 of those digits for every
// pair of bytes.
std::optional<std::int64_t> SegmentLength(ScanData& data, std::int64_t offset) {
  const int high = ByteAt(data, offset);
  if (high < 0) return std::nullopt;
  const int low = ByteAt(data, offset + 1);
  if (low < 0) return std::nullopt;
  return (high << 8) | low;
}

std::optional<std::int64_t> Skip(ScanData& data, std::int64_t marker_at) {
  const auto length = SegmentLength(data, marker_at + 2);
  if (!length) return std::nullopt;
  return marker_at + 2 + *length;
}

}  // namespace karvex
