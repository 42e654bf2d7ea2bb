// CarveInput.h — one run of the engine over one input file.
//
// With an output folder the pictures are written there, numbered from 1 and
// named as the engine names them; without one the file is only walked and
// nothing is written. Pictures the settings turn away (too short, or damaged
// when only intact ones are wanted) are neither written nor listed, only
// counted in `skipped`. The checks asked for run on each picture that is
// written (its file) or listed (its stretch of the input), and the report
// hears of each picture once it and those before it are checked, in order of
// offset. The report hears of the input once it is sized, of
// each picture as soon as it is written (or found), and of the end; the
// percentage walked goes to `progress`. Failures of the run do not escape:
// they end it and are recorded in the returned report's `error`. A failure
// to write the report (ReportWriteError) does escape, ending the run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "InputReport.h"
#include "PictureCheckQueue.h"
#include "ReportWriter.h"
#include "TerminalProgress.h"

namespace karvex::cli {

// How every input of one invocation is carved.
struct CarveSettings {
  std::optional<std::filesystem::path> output_folder;  // none when listing
  std::stop_token stop;                                // ends the run early
  Recognition recognition = Recognition::Classic;
  bool intact_only = false;
  std::int64_t min_size = 0;  // in bytes
  CheckRequest checks;
  int check_workers = 1;
  bool reassemble = false;         // fragmented pictures put back together
  std::int64_t cluster_bytes = 0;  // their allocation unit; 0: from the boot sector
};

InputReport CarveInput(const std::string& path, const CarveSettings& settings,
                       TerminalProgress& progress, ReportWriter& writer);

}  // namespace karvex::cli
