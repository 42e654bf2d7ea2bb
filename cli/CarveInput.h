// CarveInput.h — one run of the engine over one input file.
//
// With an output folder the pictures are written there, numbered from 1 and
// named as the engine names them; without one the file is only walked and
// nothing is written. Pictures the settings turn away (too short, or damaged
// when only intact ones are wanted) are neither written nor listed, and are
// counted in the report's `skipped`. Each picture is handed to `on_picture`,
// with the checks asked for, as soon as it is written (or found) and checked,
// in order of offset; the percentage walked goes to `progress`. Failures do
// not escape: they end the run and are recorded in the report's `error`, and
// the pictures written before stay listed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "InputReport.h"
#include "PictureCheckQueue.h"
#include "TerminalProgress.h"
#include "karvex/Extraction.h"

namespace karvex::cli {

struct CarveSettings {
  std::optional<std::filesystem::path> output_folder;  // none when listing
  Recognition recognition = Recognition::Classic;
  bool intact_only = false;
  std::int64_t min_size = 0;  // in bytes
  CheckRequest checks;
  int check_workers = 1;
};

InputReport CarveInput(const std::string& path, const CarveSettings& settings,
                       TerminalProgress& progress,
                       const std::function<void(const PictureEntry&)>& on_picture);

}  // namespace karvex::cli
