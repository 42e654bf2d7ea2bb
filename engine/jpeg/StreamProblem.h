// StreamProblem.h — what broke a JPEG stream read by its structure.
#pragma once

#include <cstdint>

namespace karvex {

// What broke a stream.
enum class StreamProblem : std::uint8_t {
  kNone,
  kNoStartMarker,     // no FF D8 where the stream starts
  kNotAMarker,        // a byte other than FF where a marker must stand
  kUnexpectedMarker,  // a marker that cannot stand where it stands
  kBadLength,         // a segment length below 2
  kBadFrameHeader,    // SOFn length disagrees with its component count
  kBadScanHeader,     // SOS length disagrees with its component count
  kScanBeforeFrame,   // SOS before any SOFn
  kLengthPastEnd,     // a segment's length runs past the end of the data
  kEndOfData,         // the data ends before the end marker
  kDataAfterEnd,      // the end marker stands before the last bytes given
  kHeadersTooLong,    // no scan begins within kMaxHeaderBytes of the start (breaks there)
};

}  // namespace karvex
