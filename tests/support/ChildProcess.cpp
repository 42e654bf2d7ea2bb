/*
 * Runs programs and test functions in forked children and gathers their output and exit status.
 * StartProgram sets up pipes or a pseudo-terminal and forks; the child rearranges its descriptors
 * and limits in BecomeProgram before exec, while the parent keeps the reading ends in a
 * RunningProgram. Finish drains both streams first and reaps the child afterwards. Once status_ is
 * set the child has been reaped, so the methods that wait check it first. RunInChild forks without
 * exec and brings the body's text back through a single pipe.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace karvex::testing {
namespace {

// Takes the reason from errno, so it has to follow the failed call before anything else can change
// errno.
[[noreturn]] void ThrowErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Reads from both descriptors until each reports its end (EOF, or EIO from a
// terminal whose other side is closed), then closes them.
void DrainBoth(int out_fd, std::string& out, int err_fd, std::string& err) {
  // Both streams are polled together because a child blocked on a full stderr pipe would never
  // finish the stdout being read, and the other way round.
  std::array<pollfd, 2> fds = {pollfd{out_fd, POLLIN, 0}, pollfd{err_fd, POLLIN, 0}};
  const std::array<std::string*, 2> sinks = {&out, &err};
  int open_count = 2;
  while (open_count > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      ThrowErrno("poll");
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // Any event leads to a read, not only POLLIN: a hang-up can arrive alone, and the read then
      // returns the end that closes this stream.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      std::array<char, 4096> buffer;
      const ssize_t got = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (got > 0) {
        sinks[i]->append(buffer.data(), static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll ignores negative descriptors, so a finished stream keeps its slot and the indexes
        // into `sinks` stay valid.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

// Waits for `pid`, through interruptions.
int WaitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) ThrowErrno("waitpid");
  }
  return status;
}

// The child's side of StartProgram: only async-signal-safe calls.
[[noreturn]] void BecomeProgram(char** argv, int out_fd, int err_fd,
                                const std::filesystem::path& working_folder,
                                const RunOptions& options) {
  const int null_fd = ::open("/dev/null", O_RDONLY);
  // dup2 leaves close-on-exec off on its copies, so descriptors 0 to 2 survive exec while the
  // originals close.
  if (null_fd < 0 || ::dup2(null_fd, STDIN_FILENO) < 0 || ::dup2(out_fd, STDOUT_FILENO) < 0 ||
      ::dup2(err_fd, STDERR_FILENO) < 0) {
    ::_exit(127);
  }
  // Comes before the redirections, so relative names of output files are resolved in the working
  // folder.
  if (!working_folder.empty() && ::chdir(working_folder.c_str()) != 0) ::_exit(127);
  const auto redirect = [](const std::filesystem::path& file, int to) {
    const int file_fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (file_fd < 0 || ::dup2(file_fd, to) < 0) ::_exit(127);
  };
  // Replaces the pipe's copy on descriptor 1. With no writer left after exec, the parent reads an
  // immediate end and `out` stays empty.
  if (options.stdout_file) redirect(*options.stdout_file, STDOUT_FILENO);
  if (options.stderr_file) redirect(*options.stderr_file, STDERR_FILENO);
  if (options.stdout_reader_gone) {
    int gone[2];
    if (::pipe(gone) != 0 || ::close(gone[0]) != 0 || ::dup2(gone[1], STDOUT_FILENO) < 0) {
      ::_exit(127);
    }
  }
  if (options.stdout_closed) ::close(STDOUT_FILENO);
  if (options.file_size_limit) {
    const rlimit limit = {*options.file_size_limit, *options.file_size_limit};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(127);
  }
  if (options.bound_by_permissions && ::geteuid() == 0) {
    for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
      if (::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) ::_exit(kCannotDropPrivileges);
    }
  }
  if (options.processors > 0) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) ::_exit(127);
    // Keeps the lowest-numbered processors already allowed: from {2, 3, 6, 7} with `processors` 2,
    // {2, 3} remain. A request for more than are allowed keeps them all.
    int kept = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &allowed)) continue;
      if (kept < options.processors) {
        ++kept;
      } else {
        CPU_CLR(cpu, &allowed);
      }
    }
    if (::sched_setaffinity(0, sizeof allowed, &allowed) != 0) ::_exit(127);
  }
  // An ignored signal stays ignored across exec, so what the test process ignores would otherwise
  // carry over into the program.
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ}) ::signal(signal, SIG_DFL);
  ::execvp(argv[0], argv);
  ::_exit(127);
}

}  // namespace

RunningProgram::RunningProgram(pid_t pid, int out_fd, int err_fd)
    : pid_(pid), out_fd_(out_fd), err_fd_(err_fd) {}

// Leaves the source without a process or descriptors, so its destructor neither closes nor kills
// what now belongs to this object.
RunningProgram::RunningProgram(RunningProgram&& other) noexcept
    : pid_(other.pid_), out_fd_(other.out_fd_), err_fd_(other.err_fd_), status_(other.status_) {
  other.pid_ = -1;
  other.out_fd_ = -1;
  other.err_fd_ = -1;
}

RunningProgram::~RunningProgram() {
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
  // A child already waited for is left alone, since the system may have given its pid to another
  // process.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

bool RunningProgram::HasEnded() {
  if (status_) return true;
  int status = 0;
  // WNOHANG gives 0 while the child runs. An end is reported only once, so it is stored for
  // Finish.
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
  status_ = status;
  return true;
}

void RunningProgram::Signal(int signal) const { ::kill(pid_, signal); }

bool RunningProgram::WaitUntilStopped() {
  if (status_) return false;
  int status = 0;
  // WUNTRACED makes waitpid return for a stop as well as for an end. If the child ended instead,
  // its status is kept, as it cannot be collected again.
  while (::waitpid(pid_, &status, WUNTRACED) < 0) {
    if (errno != EINTR) ThrowErrno("waitpid");
  }
  if (WIFSTOPPED(status)) return true;
  status_ = status;
  return false;
}

ProgramRun RunningProgram::Finish() {
  ProgramRun run;
  // Draining precedes waiting: a child with more to say than a pipe holds would block in write and
  // never exit.
  DrainBoth(out_fd_, run.out, err_fd_, run.err);
  // DrainBoth has closed both; -1 keeps the destructor from closing numbers that may since have
  // been reused.
  out_fd_ = err_fd_ = -1;
  if (!status_) status_ = WaitFor(pid_);
  if (WIFEXITED(*status_)) run.exit_status = WEXITSTATUS(*status_);
  return run;
}

RunningProgram StartProgram(const std::string& program, const std::vector<std::string>& arguments,
                            const std::filesystem::path& working_folder,
                            const RunOptions& options) {
  const Streams streams = options.streams;
  // [0] is read here, [1] is given to the child.
  int out_fds[2];
  int err_fds[2];
  if (streams == Streams::Pipes) {
    // Close-on-exec keeps these ends out of other programs the tests start, where a stray writing
    // end would hold back the end of the stream.
    if (::pipe2(out_fds, O_CLOEXEC) != 0 || ::pipe2(err_fds, O_CLOEXEC) != 0) ThrowErrno("pipe");
  } else {
    // The terminal takes the place of one pair: stdout's when shared, otherwise stderr's.
    int* terminal_fds = streams == Streams::SharedTerminal ? out_fds : err_fds;
    winsize size{};
    size.ws_row = 24;
    size.ws_col = static_cast<unsigned short>(options.terminal_columns);
    if (::openpty(&terminal_fds[0], &terminal_fds[1], nullptr, nullptr, &size) != 0) {
      ThrowErrno("openpty");
    }
    ::fcntl(terminal_fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(terminal_fds[1], F_SETFD, FD_CLOEXEC);
    if (streams == Streams::SharedTerminal) {
      // stderr goes to the same terminal; its own pipe only reports the end.
      err_fds[1] = ::fcntl(out_fds[1], F_DUPFD_CLOEXEC, 0);
      // Reading /dev/null ends at once, so DrainBoth finishes this side immediately and `err`
      // stays empty.
      err_fds[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (err_fds[0] < 0 || err_fds[1] < 0) ThrowErrno("dup");
    } else if (::pipe2(out_fds, O_CLOEXEC) != 0) {
      ThrowErrno("pipe");
    }
  }

  // Built before the fork because allocating memory is not async-signal-safe in the child. `argv`
  // points into these strings, so they must not change afterwards.
  std::vector<std::string> argv_strings;
  argv_strings.reserve(arguments.size() + 1);
  argv_strings.push_back(program);
  argv_strings.insert(argv_strings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  argv.reserve(argv_strings.size() + 1);
  for (std::string& argument : argv_strings) argv.push_back(argument.data());
  argv.push_back(nullptr);

  const pid_t child = ::fork();
  if (child < 0) ThrowErrno("fork");
  // Does not return in the child. The parent then closes its writing ends, without which it would
  // never see the streams end.
  if (child == 0) BecomeProgram(argv.data(), out_fds[1], err_fds[1], working_folder, options);
  ::close(out_fds[1]);
  ::close(err_fds[1]);
  return RunningProgram(child, out_fds[0], err_fds[0]);
}

ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                      const std::filesystem::path& working_folder, const RunOptions& options) {
  return StartProgram(program, arguments, working_folder, options).Finish();
}

bool IsInstalled(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path == nullptr ? "/usr/bin:/bin" : path);
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    // An empty PATH entry means the current folder.
    const std::string candidate = (folder.empty() ? "." : folder) + "/" + program;
    struct stat status {};
    // The regular-file test is needed because X_OK also succeeds on folders that may be searched.
    if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return true;
    }
  }
  return false;
}

bool LimitFileSize(std::uint64_t bytes) {
  std::signal(SIGXFSZ, SIG_IGN);
  // The hard limit drops too, and an unprivileged process cannot raise it again, so the setting
  // lasts as long as the process.
  const rlimit limit = {bytes, bytes};
  return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

// The body works on a copy of the test's memory: changes to captured variables are lost, and only
// the text and status come back. The child leaves through _exit, which skips the exit handlers and
// stdio buffers copied from the parent.
ProgramRun RunInChild(const std::function<int(std::string& text)>& body) {
  int text_fds[2];
  if (::pipe2(text_fds, O_CLOEXEC) != 0) ThrowErrno("pipe");
  const pid_t child = ::fork();
  if (child < 0) ThrowErrno("fork");
  if (child == 0) {
    ::close(text_fds[0]);
    std::string text;
    int status = 1;
    try {
      status = body(text);
    } catch (const std::exception& error) {
      text += std::string("unexpected exception: ") + error.what();
    }
    // One write may take only part of the text, so the rest is sent in further rounds.
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(text_fds[1], text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(status);
  }
  ::close(text_fds[1]);
  ProgramRun run;
  std::array<char, 4096> buffer;
  // Reads to the end before waiting, so text larger than the pipe's capacity cannot block the
  // child.
  for (;;) {
    const ssize_t n = ::read(text_fds[0], buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.out.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(text_fds[0]);
  const int status = WaitFor(child);
  if (WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) {
    run.out += " [killed by signal " + std::to_string(WTERMSIG(status)) + "]";
  }
  return run;
}

std::uint64_t AddressSpaceInUse() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The label is 7 characters long and the figure is in kB: "VmSize: 2048 kB" gives 2048 * 1024
    // = 2097152. stoull skips the leading blanks and stops at the unit.
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

}  // namespace karvex::testing
