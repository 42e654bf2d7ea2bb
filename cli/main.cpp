// karvex-cli — carves the JPEG pictures stored inside files, without a window.
//
//   karvex-cli [OPTIONS] FILE...
//
// Each FILE is its own run of the engine, in the order given, numbered from 1.
// Exit status: 0 when every input was carved, 1 when any failed (the others
// are still carved) or the report could not be written, 2 for bad usage,
// 128 + the signal's number when a signal stopped the run (see StopSignals).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "CarveInput.h"
#include "CommandLine.h"
#include "JsonReport.h"
#include "NewFile.h"
#include "ReportFanOut.h"
#include "ReportOutput.h"
#include "StopSignals.h"
#include "TerminalProgress.h"
#include "TextReport.h"
#include "UtcTime.h"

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

std::unique_ptr<ReportWriter> MakeWriter(const CommandLine& command_line, ReportOutput& out,
                                         const RunRecord& record) {
  if (command_line.json) return std::make_unique<JsonReportWriter>(out, record);
  return std::make_unique<TextReportWriter>(out, command_line.files.size() > 1);
}

CarveSettings CarveSettingsOf(const CommandLine& command_line, const StopSignals& signals) {
  CarveSettings settings;
  settings.stop = signals.Token();
  settings.recognition = command_line.extended ? Recognition::Extended : Recognition::Classic;
  settings.intact_only = command_line.intact_only;
  settings.structure_only = command_line.structure_only;
  settings.min_size = command_line.min_size;
  settings.checks = {command_line.verify, command_line.hash};
  settings.check_workers = PictureCheckQueue::DefaultWorkers();
  settings.reassemble = command_line.reassemble;
  settings.cluster_bytes = command_line.cluster_bytes;
  settings.map_input = command_line.map_input;
  settings.file_systems = command_line.file_systems;
  settings.original_names = command_line.original_names;
  // Only the JSON report tells of the layout.
  settings.read_volume = command_line.json || command_line.report_file.has_value();
  return settings;
}

// The file named by --report, created new (never over another) and written
// through the descriptor it was created with; or the device or named pipe it
// names. Closed when the run is over.
class ReportFile {
 public:
  // Prints the error and leaves the file unopened when it cannot be made.
  explicit ReportFile(const std::filesystem::path& wanted) {
    OpenedFile opened;
    try {
      opened = OpenReportTarget(wanted);
    } catch (const ExtractionError& error) {
      PrintError(error.what());
      return;
    }
    path_ = std::move(opened.path);
    stream_ = ::fdopen(opened.descriptor, "w");
    if (stream_ == nullptr) {
      const int error = errno;
      ::close(opened.descriptor);
      PrintError(ExtractionError::FromErrno("open report file", path_, error).what());
    }
  }
  // A run that ends normally closes the file through Close(), which reports a
  // failure; here only a run already ending on an error lets go of it.
  ~ReportFile() {
    if (stream_ != nullptr) std::fclose(stream_);
  }
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;

  std::FILE* Stream() const { return stream_; }
  std::string Name() const { return "report file '" + path_.string() + "'"; }
  // Throws ReportWriteError when what was written cannot be put on disk.
  void Close() {
    if (stream_ == nullptr) return;
    std::FILE* stream = std::exchange(stream_, nullptr);
    if (std::fclose(stream) != 0) {
      throw ReportWriteError("write " + Name() + ": " + std::strerror(errno));
    }
  }

 private:
  std::filesystem::path path_;
  std::FILE* stream_ = nullptr;
};

int Run(const CommandLine& command_line, const StopSignals& signals) {
  RunRecord record;
  // Reassembly works on the extended recognition.
  record.mode = command_line.extended || command_line.reassemble ? "extended" : "classic";
  record.arguments = command_line.arguments;
  record.started = UtcIso8601(std::chrono::system_clock::now());
  CarveSettings settings = CarveSettingsOf(command_line, signals);
  // Opened once: every input writes into the folder found now.
  std::optional<OutputFolder> output_folder;
  if (!command_line.list) {
    if (!PrepareOutputFolder(command_line.output_folder)) return kExitInputFailed;
    try {
      output_folder.emplace(command_line.output_folder);
    } catch (const ExtractionError& error) {
      PrintError(error.what());
      return kExitInputFailed;
    }
    settings.output_folder = &*output_folder;
  }

  TerminalProgress progress(TerminalProgress::WantedOnStderr(command_line.quiet), stderr);
  // Listing may find millions of tiny pictures: their lines go out in batches.
  ReportOutput out(
      stdout, "stdout",
      command_line.list ? ReportOutput::Pace::Batched : ReportOutput::Pace::EveryEntry);
  out.SetBeforeWrite([&progress] { progress.Clear(); });
  const std::unique_ptr<ReportWriter> main_writer = MakeWriter(command_line, out, record);
  // A report that fails beside the report file is given up, said at once;
  // the run goes on for the file, and ends with status 1.
  ReportFanOut writers([&progress](const ReportWriteError& error) {
    progress.Clear();
    PrintError(error.what());
  });
  writers.Add(*main_writer);
  std::optional<ReportFile> report_file;
  std::optional<ReportOutput> file_out;
  std::optional<JsonReportWriter> file_writer;
  if (command_line.report_file) {
    report_file.emplace(*command_line.report_file);
    if (report_file->Stream() == nullptr) return kExitInputFailed;
    file_out.emplace(
        report_file->Stream(), report_file->Name(),
        command_line.list ? ReportOutput::Pace::Batched : ReportOutput::Pace::EveryEntry);
    file_writer.emplace(*file_out, record);
    writers.Add(*file_writer);
  }
  // One writer is told directly: a listing tells it of millions of pictures.
  ReportWriter* const writer = file_writer ? &writers : main_writer.get();
  const RunProgress run_progress{[&progress](std::int64_t total) { progress.Start(total); },
                                 [&progress](int percent) { progress.Update(percent); },
                                 [&progress](std::int64_t bytes) { progress.Walked(bytes); }};

  bool any_failed = false;
  bool interrupted = false;  // an input was stopped, or left out
  InputReport last;
  try {
    for (const std::string& path : command_line.files) {
      if (settings.stop.stop_requested()) {
        interrupted = true;
        break;
      }
      last = CarveInput(path, settings, run_progress, *writer);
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
    if (report_file) report_file->Close();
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
  return any_failed || writers.AnyDropped() ? kExitInputFailed : kExitSuccess;
}

// Descriptors 0, 1 and 2 left closed by whoever started the program would be
// taken by the first files it opens (the signal descriptor, a picture), and
// the report or the messages would go into those. Each closed one is taken
// here by /dev/null opened for reading only, so that writing to it fails as
// writing to a closed descriptor does.
void HoldStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int held = ::open("/dev/null", O_RDONLY);
    if (held >= 0 && held != fd) ::close(held);
  }
}

}  // namespace
}  // namespace karvex::cli

int main(int argc, char** argv) {
  using namespace karvex::cli;
  HoldStandardDescriptors();
  // A picture larger than the file size limit is an error to report, like a
  // full disk, not a reason to die; so is a reader that went away.
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  try {
    std::variant<CommandLine, int> parsed = ParseCommandLine(argc, argv);
    if (const int* exit_status = std::get_if<int>(&parsed)) return *exit_status;
    const StopSignals signals;
    return Run(std::get<CommandLine>(parsed), signals);
  } catch (const std::exception& error) {
    // Whatever escaped the run is still reported, not an abort.
    std::fprintf(stderr, "karvex-cli: %s\n", error.what());
    return kExitInputFailed;
  } catch (...) {
    std::fputs("karvex-cli: unexpected failure\n", stderr);
    return kExitInputFailed;
  }
}
