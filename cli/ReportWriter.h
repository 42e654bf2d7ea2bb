// ReportWriter.h — what karvex-cli reports, told as it happens.
//
// A run over several inputs calls, in this order: for each input
// InputStarted, then Picture once per picture as it is written (or found),
// then InputEnded; at the very end Finished. Nothing is kept between calls
// beyond what the report's shape needs, so a report of millions of pictures
// takes no more memory than one of a few. Any call may throw
// ReportWriteError.
#pragma once

#include <cstdint>
#include <span>

#include "InputReport.h"

namespace karvex::cli {

class ReportWriter {
 public:
  virtual ~ReportWriter() = default;
  // `report` holds the path and, when the input could be sized, the size.
  virtual void InputStarted(const InputReport& report) = 0;
  virtual void Picture(const PictureEntry& entry) = 0;
  // `told`, the entry last passed to Picture, with its picture moved to each
  // of `later` (WalkSink::PicturesRepeated): Picture for each, unless
  // overridden.
  virtual void PicturesRepeated(const PictureEntry& told, std::span<const std::int64_t> later) {
    PictureEntry repeat = told;
    for (const std::int64_t start : later) {
      MoveRepeatTo(repeat.picture, told.picture, start);
      Picture(repeat);
    }
  }
  // The walk has advanced by a percent: a writer sends out what it holds back.
  virtual void Advanced() = 0;
  // `report` is complete: count, result text, error, whether interrupted.
  virtual void InputEnded(const InputReport& report) = 0;
  // `interrupted`: a stop signal ended the run before every input was done.
  virtual void Finished(bool interrupted) = 0;
};

}  // namespace karvex::cli
