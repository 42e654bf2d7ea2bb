// RunProgram.h — runs a program as a child process and captures what it says.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace karvex::testing {

struct ProgramRun {
  int exit_status = -1;  // -1 when the program did not exit normally
  std::string out;       // everything written on stdout (or on the shared terminal)
  std::string err;       // everything written on stderr (when not shared)
};

// Where the program's stdout and stderr go.
enum class Streams {
  Pipes,             // each into a pipe of its own
  StderrOnTerminal,  // stdout into a pipe, stderr onto a pseudo-terminal
  SharedTerminal,    // both onto one pseudo-terminal, read back into `out`
};

struct RunOptions {
  Streams streams = Streams::Pipes;
  int terminal_columns = 0;  // of a pseudo-terminal; 0: width unknown
  // The largest file the program may write (RLIMIT_FSIZE); none: no limit.
  std::optional<std::uint64_t> file_size_limit;
  // Where stdout goes instead (e.g. /dev/full); `out` then stays empty.
  std::optional<std::filesystem::path> stdout_file;
  // stdout is a pipe whose reader has gone: every write fails with EPIPE.
  bool stdout_reader_gone = false;
};

// Runs `program` with `arguments` in `working_folder`, stdin from /dev/null
// and every signal at its default action, and waits for it to end.
ProgramRun RunProgram(const std::filesystem::path& program,
                      const std::vector<std::string>& arguments,
                      const std::filesystem::path& working_folder, const RunOptions& options = {});

}  // namespace karvex::testing
