/*
 * Turns signals into a stop request by way of one watcher thread. The constructor blocks the set,
 * opens a signalfd and a pipe, then starts Watch, which polls both: the first signal is recorded
 * and requests the stop, and a late one ends the program through DieOf. The destructor writes to
 * the pipe to make Watch return, then joins it.
 */
#include "StopSignals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <system_error>

namespace karvex::cli {
namespace {

sigset_t StopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
                           SIGXCPU, SIGIO, SIGPWR, SIGSTKFLT}) {
    sigaddset(&set, signal);
  }
  return set;
}

// Ends the program as `signal` would have, had it not been taken.
[[noreturn]] void DieOf(int signal) {
  // The default action is restored before the signal is unblocked; while blocked, a raised signal
  // would just stay pending.
  std::signal(signal, SIG_DFL);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);
}

}  // namespace

StopSignals::StopSignals() {
  const sigset_t set = StopSignalSet();
  // Blocking comes before the thread starts, so that the watcher inherits the mask and the signals
  // stay pending for signalfd to read.
  if (const int error = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); error != 0) {
    throw std::system_error(error, std::generic_category(), "block stop signals");
  }
  signal_fd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (signal_fd_ < 0 || ::pipe2(wake_fds_, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "watch stop signals");
  }
  try {
    watcher_ = std::thread([this] { Watch(); });
  } catch (const std::system_error& error) {
    ::close(signal_fd_);
    ::close(wake_fds_[0]);
    ::close(wake_fds_[1]);
    throw std::system_error(error.code(), "start a thread to watch for stop signals");
  }
}

StopSignals::~StopSignals() {
  const char wake = 0;
  while (::write(wake_fds_[1], &wake, 1) < 0 && errno == EINTR) {
  }
  watcher_.join();
  ::close(signal_fd_);
  ::close(wake_fds_[0]);
  ::close(wake_fds_[1]);
  // The signals stay blocked: one that comes now finds the report complete.
}

void StopSignals::Watch() {
  pollfd watched[2] = {{signal_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
  std::chrono::steady_clock::time_point first_taken;
  while (true) {
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (watched[1].revents != 0) return;
    signalfd_siginfo info;
    if (::read(signal_fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    const int signal = static_cast<int>(info.ssi_signo);
    int none = 0;
    // Succeeds only while signal_ is 0, so the first signal is kept. With a grace of 5 s, a repeat
    // after 2 s is ignored and one after 6 s ends the program.
    if (!signal_.compare_exchange_strong(none, signal)) {
      if (std::chrono::steady_clock::now() - first_taken >= kGrace) DieOf(signal);
      continue;
    }
    first_taken = std::chrono::steady_clock::now();
    // Requested after signal_ is set, so code that sees the stop finds the number in Signal().
    source_.request_stop();
  }
}

}  // namespace karvex::cli
