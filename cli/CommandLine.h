// CommandLine.h — what the user asked karvex-cli to do.
//
// ParseCommandLine turns argv into a CommandLine, or into the exit status the
// program must end with at once: 0 after --help or --version (printed on
// stdout), 2 for bad usage (the complaint and the usage printed on stderr).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace karvex::cli {

struct CommandLine {
  std::vector<std::string> files;  // in the order given
  std::filesystem::path output_folder = ".";
  bool list = false;               // find the pictures but write nothing
  bool json = false;               // one JSON report instead of text lines
  bool quiet = false;              // no progress bar
  bool extended = false;           // every well-formed stream, not only the classic layouts
  bool intact_only = false;        // write and list only intact pictures
  bool structure_only = false;     // check markers and segments only (never intact)
  bool verify = false;             // decode every picture
  bool hash = false;               // the SHA-256 of every picture
  std::int64_t min_size = 0;       // shorter pictures are skipped
  bool reassemble = false;         // put fragmented pictures back together (with extended)
  std::int64_t cluster_bytes = 0;  // the allocation unit; 0: from the input's boot sector
  bool map_input = true;           // map each input and look for starts on two more threads
  bool file_systems = false;       // the pictures the file systems record first (with extended)
  bool original_names = false;     // recorded pictures under their recorded paths
  // The JSON report is also written to this file (never over an existing one).
  std::optional<std::filesystem::path> report_file;
  std::vector<std::string> arguments;  // argv as given, for the report
};

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitInputFailed = 1;
inline constexpr int kExitBadUsage = 2;

std::variant<CommandLine, int> ParseCommandLine(int argc, char** argv);

}  // namespace karvex::cli
