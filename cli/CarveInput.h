// CarveInput.h — one run of the engine over one input file.
//
// With an output folder the pictures are written there, numbered from 1 and
// named as the engine names them; without one the file is only walked and
// nothing is written. Each picture is handed to `on_picture` as soon as it is
// written (or found), and the percentage walked goes to `progress`. Failures do
// not escape: they end the run and are recorded in the report's `error`, and
// the pictures written before stay listed.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "InputReport.h"
#include "TerminalProgress.h"

namespace karvex::cli {

InputReport CarveInput(const std::string& path,
                       const std::optional<std::filesystem::path>& output_folder,
                       TerminalProgress& progress,
                       const std::function<void(const PictureEntry&)>& on_picture);

}  // namespace karvex::cli
