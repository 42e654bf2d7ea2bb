// SegmentRunSkipper.h — stepping over the run of APPn and COM segments that
// follows a marker position.
//
// A run starts at a position and follows segments by their length fields for
// as long as the marker standing there is APPn (E0–EF) or COM (FE). It ends at
// the first position that holds no such marker, which is the answer, or fails
// (none) when a length field lies beyond the data.
//
// Plain skips walk every segment of the run. Memoised skips give the same
// answers while walking each long run about once, however many candidates
// lead into it. They rely on three facts:
//   * A run is a function of where it stands: every run that reaches segment s
//     goes on exactly as the run from s does and ends where it ends, so an
//     answer learnt for s holds for every later run through s.
//   * Segments along a run strictly increase: each step moves at least the
//     two marker bytes, so a run from `from` never visits a position before
//     `from`, and the segments of one walk form a sorted list.
//   * Forget(offset) promises that no run will start before `offset` again,
//     so what is known about positions before it can be dropped.
// Runs that leap far ahead, interleaved by the thousand, would still each be
// walked to their end once, reading a little of the data at every step: once
// a few walks have gone far, the skipper learns RunEndBands and walks each run
// only to the next band.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "input/ScanData.h"
#include "karvex/Extraction.h"
#include "memo/RunEndBands.h"
#include "memo/RunEndTable.h"

namespace karvex {

// When the memoised skipper learns RunEndBands: once more than `far_walks`
// walks went further than `far_bytes`, beyond the windows near the walk's
// position, where every step reads a little of the data.
struct FarRunTuning {
  RunBandSpacing spacing;
  int far_walks = 16;
  std::int64_t far_bytes = std::int64_t{2} << 20;
};

class SegmentRunSkipper {
 public:
  // Fast mode memoises into `memo` and learns bands as `far` says (tests give
  // both small limits).
  SegmentRunSkipper(ScanData& data, WalkMode mode, RunEndTable memo = RunEndTable(),
                    FarRunTuning far = {})
      : data_(data),
        memoised_(mode == WalkMode::Fast),
        run_end_(std::move(memo)),
        far_(far),
        far_walks_left_(far.far_walks) {}

  // The position at which the run from `from` ends; none when a length field
  // lies beyond the data.
  std::optional<std::int64_t> SkipRun(std::int64_t from);

  // No run will start before `offset` again.
  void Forget(std::int64_t offset);

 private:
  static constexpr std::int64_t kFails = -1;
  // The memo holds every sixteenth segment a walk passed: a run that meets a
  // walked one stops within sixteen steps, in a sixteenth of the memory. A
  // walk longer than the memo can hold remembers more sparsely as it goes.
  static constexpr std::size_t kRememberEvery = 16;
  // Candidates close together usually lead into the run just walked; its
  // first segments are kept in order to answer them at once.
  static constexpr std::size_t kRecentSegments = 64;

  std::optional<std::int64_t> SkipRunPlain(std::int64_t from);
  std::optional<std::int64_t> SkipRunMemoised(std::int64_t from);
  // Whether `from` is one of the first segments of the latest walk.
  bool OnRecentRun(std::int64_t from) const;

  ScanData& data_;
  bool memoised_;
  RunEndTable run_end_;  // segment -> where its run ends, or kFails
  std::vector<std::int64_t> remembered_;
  std::vector<std::int64_t> recent_;  // sorted, by the second fact above
  std::int64_t recent_end_ = kFails;
  FarRunTuning far_;
  int far_walks_left_;
  std::optional<RunEndBands> bands_;
};

}  // namespace karvex
