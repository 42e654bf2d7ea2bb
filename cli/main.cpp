// karvex-cli — carves the JPEG pictures stored inside files, without a window.
//
//   karvex-cli [OPTIONS] FILE...
//
// Each FILE is its own run of the engine, in the order given, numbered from 1.
// Exit status: 0 when every input was carved, 1 when any failed (the others
// are still carved), 2 for bad usage.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <system_error>
#include <variant>
#include <vector>

#include "CarveInput.h"
#include "CommandLine.h"
#include "JsonReport.h"
#include "NewFile.h"
#include "TerminalProgress.h"
#include "TextReport.h"
#include "UtcTime.h"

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

// How every input of one invocation is carved and shown.
struct Session {
  CarveSettings carve;
  bool text = true;       // text lines; else one JSON report at the end
  bool headings = false;  // a heading before each input's lines
  bool show_progress = false;
};

// Carves one input, printing its text lines (if wanted) and its error.
InputReport CarveAndPrint(const std::string& path, const Session& session) {
  TerminalProgress progress(session.show_progress, stderr);
  // stdout is flushed line by line while a bar shares the terminal.
  auto print_line = [&](auto print) {
    progress.Clear();
    print(std::cout);
    if (session.show_progress) std::cout.flush();
  };
  if (session.headings) print_line([&](std::ostream& out) { PrintInputHeading(out, path); });

  InputReport report = CarveInput(path, session.carve, progress, [&](const PictureEntry& entry) {
    if (session.text) print_line([&](std::ostream& out) { PrintPictureLine(out, entry); });
  });
  progress.Clear();
  if (report.error) {
    std::cout.flush();  // the error comes after the lines before it
    PrintError(*report.error);
  } else if (session.text) {
    print_line([&](std::ostream& out) { PrintResultLine(out, report); });
  }
  return report;
}

// The JSON report also goes into a new file; false (and an error printed)
// when that fails.
bool WriteReportFile(const std::filesystem::path& wanted, const std::string& json) {
  try {
    const std::filesystem::path path = CreateNewFile(wanted);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << json << '\n';
    out.flush();
    if (!out) throw ExtractionError("write report file", path, "write failed");
    return true;
  } catch (const ExtractionError& error) {
    PrintError(error.what());
    return false;
  }
}

CarveSettings CarveSettingsOf(const CommandLine& command_line) {
  CarveSettings settings;
  if (!command_line.list) settings.output_folder = command_line.output_folder;
  settings.recognition = command_line.extended ? Recognition::Extended : Recognition::Classic;
  settings.intact_only = command_line.intact_only;
  settings.min_size = command_line.min_size;
  settings.checks = {command_line.verify, command_line.hash};
  settings.check_workers = PictureCheckQueue::DefaultWorkers();
  return settings;
}

int Run(const CommandLine& command_line) {
  RunRecord record;
  record.mode = command_line.extended ? "extended" : "classic";
  record.arguments = command_line.arguments;
  record.started = UtcIso8601(std::chrono::system_clock::now());
  Session session;
  session.carve = CarveSettingsOf(command_line);
  if (session.carve.output_folder && !PrepareOutputFolder(*session.carve.output_folder)) {
    return kExitInputFailed;
  }
  session.text = !command_line.json;
  session.headings = session.text && command_line.files.size() > 1;
  session.show_progress = TerminalProgress::WantedOnStderr(command_line.quiet);

  const bool json_wanted = command_line.json || command_line.report_file;
  std::vector<InputReport> reports;
  bool any_failed = false;
  for (const std::string& path : command_line.files) {
    InputReport report = CarveAndPrint(path, session);
    any_failed = any_failed || report.error.has_value();
    if (json_wanted) reports.push_back(std::move(report));
  }
  record.finished = UtcIso8601(std::chrono::system_clock::now());
  if (json_wanted) {
    const std::string json = JsonReport(record, reports);
    if (command_line.json) std::cout << json << '\n';
    if (command_line.report_file && !WriteReportFile(*command_line.report_file, json)) {
      any_failed = true;
    }
  }
  std::cout.flush();
  return any_failed ? kExitInputFailed : kExitSuccess;
}

}  // namespace
}  // namespace karvex::cli

int main(int argc, char** argv) {
  using namespace karvex::cli;
  // A picture larger than the file size limit is an error to report, like a
  // full disk, not a reason to die.
  std::signal(SIGXFSZ, SIG_IGN);
  std::variant<CommandLine, int> parsed = ParseCommandLine(argc, argv);
  if (const int* exit_status = std::get_if<int>(&parsed)) return *exit_status;
  return Run(std::get<CommandLine>(parsed));
}
