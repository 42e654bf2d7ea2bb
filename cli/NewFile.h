// NewFile.h — creating a file without ever replacing one.
#pragma once

#include <filesystem>

namespace karvex::cli {

// Creates an empty file at `wanted`, or, when a directory entry of that name
// exists, at the first free of its numbered siblings: "report.json" gives
// "report-2.json", "report-3.json", …; a name without extension gets the
// number at its end ("log" gives "log-2"). Returns the path created. Throws
// ExtractionError naming `wanted` when it cannot be created for another
// reason (a missing folder, no permission).
std::filesystem::path CreateNewFile(const std::filesystem::path& wanted);

}  // namespace karvex::cli
