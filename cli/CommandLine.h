// CommandLine.h — what the user asked karvex-cli to do.
//
// ParseCommandLine turns argv into a CommandLine, or into the exit status the
// program must end with at once: 0 after --help or --version (printed on
// stdout), 2 for bad usage (the complaint and the usage printed on stderr).
#pragma once

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace karvex::cli {

struct CommandLine {
  std::vector<std::string> files;  // in the order given
  std::filesystem::path output_folder = ".";
  bool list = false;   // find the pictures but write nothing
  bool json = false;   // one JSON report instead of text lines
  bool quiet = false;  // no progress bar
};

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitInputFailed = 1;
inline constexpr int kExitBadUsage = 2;

std::variant<CommandLine, int> ParseCommandLine(int argc, char** argv);

}  // namespace karvex::cli
