// JsonReport.h — the one JSON report karvex-cli prints with --json:
//   {"inputs":[{"path":…,"size":…,"pictures":[{"file":…,"offset":…,
//     "length":…,"layout":…}],"count":…,"error":null}]}
// `file` is null when listing, `size` when the file could not be sized and
// `error` when the run ended well. Offsets, lengths and sizes are exact 64-bit
// integers; keys keep the order shown. Text that is not valid UTF-8 (a path, say) has the bad bytes
// replaced by U+FFFD.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "InputReport.h"

namespace karvex::cli {

// The invocation the report is the record of.
struct RunRecord {
  std::string mode;                    // "classic" or "extended"
  std::vector<std::string> arguments;  // the command line as given
  std::string started;                 // UTC, ISO 8601
  std::string finished;
  bool interrupted = false;
};

// The version karvex-cli reports, e.g. "2.0".
std::string_view Version();

std::string JsonReport(const RunRecord& run, const std::vector<InputReport>& inputs);

}  // namespace karvex::cli
