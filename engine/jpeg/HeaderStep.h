// HeaderStep.h — one step of a stream's headers before its first scan: what
// the marker at a given offset does to the stream.
//
// Shared by the stream reader, which takes the steps one by one from a start
// marker, and by the header chain bands, which take them backwards over the
// whole data; both must agree to the byte, so the rule is written once here.
//
// Before the first scan only table and miscellaneous segments (IsTableOrMisc),
// one frame header and the first scan header may stand; any other marker
// breaks the stream where it stands: SOI, EOI, RSTn, TEM, DNL, a second frame
// header, and the codes every reader refuses (marker::IsRefused).
#pragma once

#include <cstdint>

#include "jpeg/Markers.h"
#include "jpeg/SegmentRules.h"
#include "jpeg/StreamProblem.h"

namespace karvex {

// What the reader has seen so far. The stream's future depends on nothing else
// but where it stands.
enum class Phase : std::uint8_t { kBeforeFrame, kBeforeScan, kInScans };

struct HeaderStep {
  enum class Kind : std::uint8_t {
    kNext,   // a segment stepped over: the next marker must stand at `offset`
    kScan,   // a well-formed scan header at `offset`: the first scan begins
    kBreak,  // the stream breaks at `offset`
  };
  Kind kind = Kind::kBreak;
  std::int64_t offset = 0;
  Phase phase = Phase::kBeforeFrame;  // kNext: the phase at `offset`
  StreamProblem problem = StreamProblem::kNone;
  int found = -1;       // kBreak: as StreamReading::found
  int code = -1;        // kNext, kScan: the segment's marker code
  std::int64_t length;  // kNext, kScan: its length field
};

// The step taken at the marker whose FF (the last of any fill bytes) stands at
// `m`, in `phase` (before the first scan), looking at no byte at or beyond
// `limit`. `byte_at(offset)` gives the byte at an offset below `limit`; the
// step asks for none beyond m + 9, and none at or beyond the next marker's
// offset.
// Inlined: the sweeps take it at every FF of the data.
template <typename ByteAt>
[[gnu::always_inline]] inline HeaderStep StepOverMarker(std::int64_t m, Phase phase,
                                                        std::int64_t limit, ByteAt&& byte_at) {
  using namespace marker;
  HeaderStep step;
  const auto broken = [&](std::int64_t offset, StreamProblem problem, int found = -1) {
    step.kind = HeaderStep::Kind::kBreak;
    step.offset = offset;
    step.problem = problem;
    step.found = found;
    return step;
  };
  if (m + 1 >= limit) return broken(limit, StreamProblem::kEndOfData);
  const int code = byte_at(m + 1);
  const bool allowed =
      IsTableOrMisc(code) || code == kSOS || (IsFrameHeader(code) && phase == Phase::kBeforeFrame);
  if (!allowed) return broken(m, StreamProblem::kUnexpectedMarker, code);
  if (m + 4 > limit) return broken(limit, StreamProblem::kEndOfData);
  const std::int64_t length = (byte_at(m + 2) << 8) | byte_at(m + 3);
  if (length < 2) return broken(m, StreamProblem::kBadLength);
  const std::int64_t next = m + 2 + length;
  if (next > limit) return broken(m, StreamProblem::kLengthPastEnd);
  step.code = code;
  step.length = length;
  step.phase = phase;
  if (IsFrameHeader(code)) {
    if (!segment::HeaderFits(segment::kFrameHeader, m, length, byte_at)) {
      return broken(m, StreamProblem::kBadFrameHeader);
    }
    step.phase = Phase::kBeforeScan;
  }
  if (code == kSOS) {
    if (phase == Phase::kBeforeFrame) return broken(m, StreamProblem::kScanBeforeFrame);
    if (!segment::HeaderFits(segment::kScanHeader, m, length, byte_at)) {
      return broken(m, StreamProblem::kBadScanHeader);
    }
    step.kind = HeaderStep::Kind::kScan;
    step.offset = m;
    return step;
  }
  step.kind = HeaderStep::Kind::kNext;
  step.offset = next;
  return step;
}

// Where a header chain ends, whatever its length, as one number: the break
// (offset, problem, found byte) or the offset of its first scan header. The
// bound on the headers' length (kMaxHeaderBytes) depends on the start marker
// and is applied by the reader, not kept here.
struct ChainEnd {
  bool scan = false;  // the chain reaches a well-formed scan header at `offset`
  std::int64_t offset = 0;
  StreamProblem problem = StreamProblem::kNone;
  int found = -1;

  std::int64_t Encode() const {
    return (offset << 14) | (std::int64_t{scan} << 13) | (static_cast<std::int64_t>(problem) << 9) |
           (found + 1);
  }
  static ChainEnd Decode(std::int64_t value) {
    return {.scan = ((value >> 13) & 1) != 0,
            .offset = value >> 14,
            .problem = static_cast<StreamProblem>((value >> 9) & 15),
            .found = static_cast<int>(value & 511) - 1};
  }
  static ChainEnd Of(const HeaderStep& step) {
    return {.scan = step.kind == HeaderStep::Kind::kScan,
            .offset = step.offset,
            .problem = step.problem,
            .found = step.found};
  }
};

}  // namespace karvex
