// karvex-cli — carves the JPEG pictures stored inside files, without a window.
//
//   karvex-cli [OPTIONS] FILE...
//
// Each FILE is its own run of the engine, in the order given, numbered from 1.
// Exit status: 0 when every input was carved, 1 when any failed (the others
// are still carved) or the report could not be written, 2 for bad usage,
// 128 + the signal's number when SIGINT, SIGTERM or SIGHUP stopped the run.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <variant>

#include "CarveInput.h"
#include "CommandLine.h"
#include "JsonReport.h"
#include "ReportOutput.h"
#include "StopSignals.h"
#include "TerminalProgress.h"
#include "TextReport.h"

namespace karvex::cli {
namespace {

void PrintError(const std::string& message) {
  std::fprintf(stderr, "karvex-cli: %s\n", message.c_str());
  std::fflush(stderr);
}

// What stands at `folder` when it is no folder: "a file", "a symbolic link to
// something that does not exist", …; empty when it is a folder or missing.
std::string NotAFolder(const std::filesystem::path& folder) {
  std::error_code error;
  const auto link_status = std::filesystem::symlink_status(folder, error);
  if (error || !std::filesystem::exists(link_status)) return "";
  const auto status = std::filesystem::status(folder, error);
  if (std::filesystem::is_directory(status)) return "";
  if (std::filesystem::is_symlink(link_status) && !std::filesystem::exists(status)) {
    return "a symbolic link to something that does not exist";
  }
  return std::filesystem::is_regular_file(status) ? "a file" : "something other than a folder";
}

// Creates the output folder if it is missing; false (and an error printed)
// when that fails or the path names something else.
bool PrepareOutputFolder(const std::filesystem::path& folder) {
  if (const std::string what = NotAFolder(folder); !what.empty()) {
    PrintError("output folder '" + folder.string() + "' is not a folder: it is " + what);
    return false;
  }
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    PrintError("create output folder '" + folder.string() + "': " + error.message());
    return false;
  }
  return true;
}

std::unique_ptr<ReportWriter> MakeWriter(const CommandLine& command_line, ReportOutput& out) {
  if (command_line.json) return std::make_unique<JsonReportWriter>(out);
  return std::make_unique<TextReportWriter>(out, command_line.files.size() > 1);
}

int Run(const CommandLine& command_line, const StopSignals& signals) {
  CarveSettings settings;
  if (!command_line.list) {
    if (!PrepareOutputFolder(command_line.output_folder)) return kExitInputFailed;
    settings.output_folder = command_line.output_folder;
  }
  settings.stop = signals.Token();
  settings.reassemble = command_line.reassemble;
  settings.cluster_bytes = command_line.cluster_bytes;

  TerminalProgress progress(TerminalProgress::WantedOnStderr(command_line.quiet), stderr);
  // Listing may find millions of tiny pictures: their lines go out in batches.
  ReportOutput out(
      stdout, "stdout",
      command_line.list ? ReportOutput::Pace::Batched : ReportOutput::Pace::EveryEntry);
  out.SetBeforeWrite([&progress] { progress.Clear(); });
  const std::unique_ptr<ReportWriter> writer = MakeWriter(command_line, out);

  bool any_failed = false;
  bool interrupted = false;  // an input was stopped, or left out
  InputReport last;
  try {
    for (const std::string& path : command_line.files) {
      if (settings.stop.stop_requested()) {
        interrupted = true;
        break;
      }
      last = CarveInput(path, settings, progress, *writer);
      progress.Clear();
      if (last.error) {
        any_failed = true;
        PrintError(*last.error);
      }
      if (last.interrupted) {
        interrupted = true;
        break;
      }
    }
    writer->Finished(interrupted);
  } catch (const ReportWriteError& error) {
    progress.Clear();
    PrintError(error.what());
    return kExitInputFailed;
  }
  if (interrupted) {
    const int signal = signals.Signal();
    const std::string name = std::string("SIG") + sigabbrev_np(signal);
    if (last.interrupted) {
      PrintError("'" + last.path + "': stopped by " + name + " after " +
                 std::to_string(last.count) + " pictures");
    } else {
      PrintError("stopped by " + name);
    }
    return 128 + signal;
  }
  return any_failed ? kExitInputFailed : kExitSuccess;
}

}  // namespace
}  // namespace karvex::cli

int main(int argc, char** argv) {
  using namespace karvex::cli;
  // A picture larger than the file size limit is an error to report, like a
  // full disk, not a reason to die; so is a reader that went away.
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  std::variant<CommandLine, int> parsed = ParseCommandLine(argc, argv);
  if (const int* exit_status = std::get_if<int>(&parsed)) return *exit_status;
  const StopSignals signals;
  return Run(std::get<CommandLine>(parsed), signals);
}
