// Probes.h — the small vocabulary every layout is written in: a byte of the
// data, a marker test, a segment's length and the step over a segment.
//
// A marker is FF followed by its code byte; a marker position is the offset of
// the FF. A segment whose marker stands at m carries its big-endian length at
// m + 2 and m + 3; the length counts itself and the contents, so the next
// marker stands at m + 2 + length. Missing bytes (before 0 or at or beyond the
// data's limit) equal no value, so every test involving one fails.
#pragma once

#include <cstdint>
#include <optional>

#include "input/ScanData.h"
#include "jpeg/Markers.h"

namespace karvex {

// The byte at `offset`, or -1 when there is none.
inline int ByteAt(ScanData& data, std::int64_t offset) { return data.ByteAt(offset); }

// True when ByteAt(offset) is FF and ByteAt(offset + 1) is `code`; the second
// byte is read only when the first is FF.
inline bool IsMarker(ScanData& data, std::int64_t offset, std::uint8_t code) {
  return ByteAt(data, offset) == marker::kPrefix && ByteAt(data, offset + 1) == code;
}

// The big-endian 16-bit value of the bytes at `offset` and `offset + 1`
// (0 to 65535), computed directly; none when either byte is missing. It is
// the value HexToInt64 gives for the bytes' four upper-case hexadecimal
// digits; HexToInt64 itself is now used only by the test that holds the two
// to each other for every pair of bytes, and by the probes fuzzer.
//
// Layouts step over segments with Skip, below.
inline std::optional<std::int64_t> SegmentLength(ScanData& data, std::int64_t offset) {
  const int high = ByteAt(data, offset);
  if (high < 0) return std::nullopt;
  const int low = ByteAt(data, offset + 1);
  if (low < 0) return std::nullopt;
  return (high << 8) | low;
}

// The position of the marker after the segment whose marker stands at
// `marker_at`: marker_at + 2 + SegmentLength(marker_at + 2); none when a length
// byte is missing (the layout that asked fails).
inline std::optional<std::int64_t> Skip(ScanData& data, std::int64_t marker_at) {
  const auto length = SegmentLength(data, marker_at + 2);
  if (!length) return std::nullopt;
  return marker_at + 2 + *length;
}

}  // namespace karvex
