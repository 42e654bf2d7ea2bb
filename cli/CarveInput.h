// CarveInput.h — one run of the engine over one input file.
//
// With an output folder the pictures are written there, numbered from 1 and
// named as the engine names them; without one the file is only walked and
// nothing is written. The report hears of the input once it is sized, of
// each picture as soon as it is written (or found), and of the end; the
// percentage walked goes to `progress`. Failures of the run do not escape:
// they end it and are recorded in the returned report's `error`. A failure
// to write the report (ReportWriteError) does escape, ending the run.
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "InputReport.h"
#include "ReportWriter.h"
#include "TerminalProgress.h"

namespace karvex::cli {

// How every input of one invocation is carved.
struct CarveSettings {
  std::optional<std::filesystem::path> output_folder;  // none when listing
  std::stop_token stop;                                // ends the run early
  bool reassemble = false;                             // fragmented pictures put back together
  std::int64_t cluster_bytes = 0;  // their allocation unit; 0: from the boot sector
};

InputReport CarveInput(const std::string& path, const CarveSettings& settings,
                       TerminalProgress& progress, ReportWriter& writer);

}  // namespace karvex::cli
