// RunProgram.h — runs a program as a child process and captures what it says.
#pragma once

#include <filesystem>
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

// Runs `program` with `arguments` in `working_folder`, stdin from /dev/null,
// and waits for it to end. A pseudo-terminal is `terminal_columns` wide (0:
// width unknown).
ProgramRun RunProgram(const std::filesystem::path& program,
                      const std::vector<std::string>& arguments,
                      const std::filesystem::path& working_folder, Streams streams = Streams::Pipes,
                      int terminal_columns = 0);

}  // namespace karvex::testing
