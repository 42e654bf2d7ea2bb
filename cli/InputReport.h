// InputReport.h — what one run over one input file found, wrote and suffered.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "karvex/Extraction.h"

namespace karvex::cli {

// One picture of the report.
struct PictureEntry {
  std::optional<std::string> file;  // the file written; none when listing
  Picture picture;
  // The checks, each set only when asked for.
  std::optional<bool> decodes;
  std::optional<std::string> decode_error;  // when it does not decode
  std::optional<std::string> sha256;
  // The run read the input's file systems (--file-systems): the report says
  // where each picture comes from, a file system's record
  // (picture.recorded) or carving.
  bool source_known = false;
};

// One input of the report. The pictures themselves are not kept: they are
// reported one by one as they come.
struct InputReport {
  std::string path;                  // as the user gave it
  std::optional<std::int64_t> size;  // none when the file could not be sized
  std::optional<Volume> volume;      // its layout, when asked for and read
  std::int64_t count = 0;            // pictures written (or found when listing)
  std::int64_t skipped = 0;          // found, but turned away by the settings
  std::string result_text;           // set only when the run ended well
  std::optional<std::string> error;  // names the file and the reason
  bool interrupted = false;          // a stop signal ended the run early
};

}  // namespace karvex::cli
