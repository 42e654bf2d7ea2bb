/*
 * Runs a program with its output connected to pipes or a pseudo-terminal and returns the captured
 * text with the exit status. Descriptors and arguments are prepared first, then the child rewires
 * its standard streams and executes the program. The parent closes its copies of the write ends,
 * without which the end of output would never be seen, drains both streams and only then waits.
 * Failures in the parent are thrown as std::system_error; a child that cannot set itself up exits
 * with 127.
 */
#include "RunProgram.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <system_error>

namespace karvex::testing {
namespace {

[[noreturn]] void ThrowErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Reads from both descriptors until each reports its end (EOF, or EIO from a
// terminal whose other side is closed), then closes them.
void DrainBoth(int out_fd, std::string& out, int err_fd, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_count = 2;
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      ThrowErrno("poll");
    }
    for (int i = 0; i < 2; ++i) {
      // A descriptor with no event is skipped because reading it could block while the other
      // stream fills up.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll ignores negative descriptors, so a finished stream stays in its slot without waking
        // the loop.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

}  // namespace

ProgramRun RunProgram(const std::filesystem::path& program,
                      const std::vector<std::string>& arguments,
                      const std::filesystem::path& working_folder, const RunOptions& options) {
  const Streams streams = options.streams;
  // [0] is read here, [1] is given to the child.
  int out_fds[2];
  int err_fds[2];
  if (streams == Streams::Pipes) {
    if (::pipe2(out_fds, O_CLOEXEC) != 0 || ::pipe2(err_fds, O_CLOEXEC) != 0) ThrowErrno("pipe");
  } else {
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
      // Reading /dev/null ends at once, so err stays empty and the drain depends on the terminal
      // alone.
      err_fds[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (err_fds[0] < 0 || err_fds[1] < 0) ThrowErrno("dup");
    } else if (::pipe2(out_fds, O_CLOEXEC) != 0) {
      ThrowErrno("pipe");
    }
  }

  // argv points into these strings, so they must stay unchanged until exec. Both are built before
  // the fork because the child must not allocate.
  std::vector<std::string> argv_strings = {program.string()};
  argv_strings.insert(argv_strings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& argument : argv_strings) argv.push_back(argument.data());
  argv.push_back(nullptr);

  const pid_t child = ::fork();
  if (child < 0) ThrowErrno("fork");
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    const int null_fd = ::open("/dev/null", O_RDONLY);
    // dup2 clears close-on-exec on the copies, while the original descriptors vanish at exec.
    if (null_fd < 0 || ::dup2(null_fd, STDIN_FILENO) < 0 || ::dup2(out_fds[1], STDOUT_FILENO) < 0 ||
        ::dup2(err_fds[1], STDERR_FILENO) < 0 || ::chdir(working_folder.c_str()) != 0) {
      ::_exit(127);
    }
    if (options.stdout_file) {
      // This runs after chdir, so a relative path counts from the working folder. The file is not
      // created and must exist.
      const int file_fd = ::open(options.stdout_file->c_str(), O_WRONLY);
      if (file_fd < 0 || ::dup2(file_fd, STDOUT_FILENO) < 0) ::_exit(127);
    }
    if (options.stdout_reader_gone) {
      int gone[2];
      if (::pipe(gone) != 0 || ::close(gone[0]) != 0 || ::dup2(gone[1], STDOUT_FILENO) < 0) {
        ::_exit(127);
      }
    }
    if (options.file_size_limit) {
      const rlimit limit = {*options.file_size_limit, *options.file_size_limit};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(127);
    }
    ::signal(SIGXFSZ, SIG_DFL);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out_fds[1]);
  ::close(err_fds[1]);

  ProgramRun run;
  // Waiting first could hang: a child blocked on a full pipe never exits.
  DrainBoth(out_fds[0], run.out, err_fds[0], run.err);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) ThrowErrno("waitpid");
  }
  // A child killed by a signal leaves the status at -1.
  if (WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
  return run;
}

}  // namespace karvex::testing
