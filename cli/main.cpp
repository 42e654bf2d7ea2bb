// karvex-cli — carves the JPEG pictures stored inside files, without a window.
//
//   karvex-cli [OPTIONS] FILE...
//
// Each FILE is its own run of the engine, in the order given, numbered from 1.
// Exit status: 0 when every input was carved, 1 when any failed (the others
// are still carved), 2 for bad usage.
#include <filesystem>
#include <iostream>
#include <optional>
#include <system_error>
#include <variant>
#include <vector>

#include "CarveInput.h"
#include "CommandLine.h"
#include "JsonReport.h"
#include "TerminalProgress.h"
#include "TextReport.h"

namespace karvex::cli {
namespace {

void PrintError(const std::string& message) {
  std::cerr << "karvex-cli: " << message << '\n' << std::flush;
}

// Creates the output folder if it is missing; false (and an error printed)
// when that fails.
bool PrepareOutputFolder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    PrintError("create output folder '" + folder.string() + "': " + error.message());
    return false;
  }
  return true;
}

int Run(const CommandLine& command_line) {
  std::optional<std::filesystem::path> output_folder;
  if (!command_line.list) {
    if (!PrepareOutputFolder(command_line.output_folder)) return kExitInputFailed;
    output_folder = command_line.output_folder;
  }
  const bool text = !command_line.json;
  const bool headings = text && command_line.files.size() > 1;
  const bool show_progress = TerminalProgress::WantedOnStderr(command_line.quiet);

  std::vector<InputReport> reports;
  bool any_failed = false;
  for (const std::string& path : command_line.files) {
    TerminalProgress progress(show_progress, stderr);
    // stdout is flushed line by line while a bar shares the terminal.
    auto print_line = [&](auto print) {
      progress.Clear();
      print(std::cout);
      if (show_progress) std::cout.flush();
    };
    if (headings) print_line([&](std::ostream& out) { PrintInputHeading(out, path); });

    InputReport report = CarveInput(path, output_folder, progress, [&](const PictureEntry& entry) {
      if (text) print_line([&](std::ostream& out) { PrintPictureLine(out, entry); });
    });
    progress.Clear();
    if (report.error) {
      any_failed = true;
      std::cout.flush();  // keep the error after the lines that came before it
      PrintError(*report.error);
    } else if (text) {
      print_line([&](std::ostream& out) { PrintResultLine(out, report); });
    }
    if (command_line.json) reports.push_back(std::move(report));
  }
  if (command_line.json) std::cout << JsonReport(reports) << '\n';
  std::cout.flush();
  return any_failed ? kExitInputFailed : kExitSuccess;
}

}  // namespace
}  // namespace karvex::cli

int main(int argc, char** argv) {
  using namespace karvex::cli;
  std::variant<CommandLine, int> parsed = ParseCommandLine(argc, argv);
  if (const int* exit_status = std::get_if<int>(&parsed)) return *exit_status;
  return Run(std::get<CommandLine>(parsed));
}
