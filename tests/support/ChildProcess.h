// The one way tests run something in a child process: a program with its
// arguments as a vector (never a shell command line, so no path needs
// quoting), or a function of the test in a forked copy of it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace karvex::testing {

struct ProgramRun {
  int exit_status = -1;  // -1 when it did not exit normally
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
  // Where stdout (stderr) goes instead, e.g. /dev/full; `out` (`err`) then
  // stays empty. A file that does not exist is created.
  std::optional<std::filesystem::path> stdout_file;
  std::optional<std::filesystem::path> stderr_file;
  // stdout is a pipe whose reader has gone: every write fails with EPIPE.
  bool stdout_reader_gone = false;
  // stdout is closed: the program starts without descriptor 1.
  bool stdout_closed = false;
  // File permissions bind the program even when the tests run as root: the
  // capabilities that pass over them (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH)
  // leave its bounding set, so that it does not regain them when it starts.
  // It exits with kCannotDropPrivileges when they cannot be dropped.
  bool bound_by_permissions = false;
  // The program may run on this many of the test's processors at most (its
  // affinity mask), as on a small machine; 0: on all of them.
  int processors = 0;
};

// The exit status of a program started with bound_by_permissions as root
// without the right to drop those capabilities (CAP_SETPCAP).
inline constexpr int kCannotDropPrivileges = 126;

// A program started by StartProgram. Ends it with SIGKILL when destroyed
// before it was finished.
class RunningProgram {
 public:
  RunningProgram(pid_t pid, int out_fd, int err_fd);
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;
  RunningProgram(RunningProgram&& other) noexcept;
  RunningProgram& operator=(RunningProgram&&) = delete;

  pid_t Pid() const { return pid_; }
  // Whether it has ended, without waiting.
  bool HasEnded();
  // Sends it `signal`.
  void Signal(int signal) const;
  // Waits until it is stopped (SIGSTOP and the like have taken hold of all
  // its threads) or has ended; returns whether it is stopped.
  bool WaitUntilStopped();
  // Reads what it says until it closes its outputs, and waits for its end.
  ProgramRun Finish();

 private:
  pid_t pid_;
  int out_fd_;
  int err_fd_;
  std::optional<int> status_;  // once it has been waited for
};

// Starts `program` (looked up on PATH when it holds no slash) with
// `arguments` in `working_folder` (empty: this process's), stdin from
// /dev/null and every signal at its default action. Throws std::system_error
// when no child can be made; a program that cannot be started exits with 127.
RunningProgram StartProgram(const std::string& program, const std::vector<std::string>& arguments,
                            const std::filesystem::path& working_folder = {},
                            const RunOptions& options = {});

// StartProgram, then Finish.
ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                      const std::filesystem::path& working_folder = {},
                      const RunOptions& options = {});

// Whether `program` is an executable file in a folder of PATH.
bool IsInstalled(const std::string& program);

// For a body run by RunInChild: makes every write past `bytes` in a file fail
// with EFBIG (rather than end the process with SIGXFSZ). Returns false when
// the limit cannot be set.
bool LimitFileSize(std::uint64_t bytes);

// Runs `body` in a forked copy of this process. What it writes in `text`
// comes back in `out`, its return value is the exit status; an exception it
// throws is told in `out` with status 1, and a signal that ends it with
// " [killed by signal N]" and status -1.
inline constexpr int kChildSkipped = 77;  // a status a body may use to ask to skip
ProgramRun RunInChild(const std::function<int(std::string& text)>& body);

// The address space of this process in bytes (VmSize of /proc/self/status),
// for a body that limits how far it may grow; 0 when it cannot be read.
std::uint64_t AddressSpaceInUse();

}  // namespace karvex::testing
