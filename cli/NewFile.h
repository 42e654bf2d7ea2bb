// NewFile.h — opening the file a report goes to without ever replacing one.
#pragma once

#include <filesystem>

namespace karvex::cli {

// A file opened for writing; the caller owns (and closes) the descriptor.
struct OpenedFile {
  std::filesystem::path path;
  int descriptor = -1;
};

// Creates an empty file at `wanted`, or, when a directory entry of that name
// exists, at the first free of its numbered siblings: "report.json" gives
// "report-2.json", "report-3.json", …; a name without extension gets the
// number at its end ("log" gives "log-2"). Returns the path created with the
// descriptor it was created through, so that what is written goes to that
// very file whatever later takes its name. Throws ExtractionError naming
// `wanted` when it cannot be created for another reason (a missing folder,
// no permission).
OpenedFile CreateNewFile(const std::filesystem::path& wanted);

// Opens `wanted` for writing when it is a character device or a named pipe
// (/dev/null, a terminal, a shell's >(…)): nothing stored there can be
// overwritten, and a numbered sibling beside a device is never what is meant.
// Anything else is created new as by CreateNewFile. A named pipe without a
// reader is an error, not a wait. Throws ExtractionError naming `wanted`.
OpenedFile OpenReportTarget(const std::filesystem::path& wanted);

}  // namespace karvex::cli
