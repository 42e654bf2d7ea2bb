// StopSignals.h — the signals that would end the program turned into a stop
// request.
//
// While a StopSignals lives, the signals whose default action ends the
// program and that others send to it (SIGINT, SIGTERM, SIGHUP, SIGQUIT,
// SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGXCPU, SIGIO, SIGPWR, SIGSTKFLT) no
// longer end it: the first of them requests a stop through Token(), which the
// engine honours between candidates and between the blocks of a picture copy,
// so that the program can complete its report, leave no partial file behind
// and exit with 128 + the signal's number. Left alone: the faults a program
// raises on itself (SIGSEGV, SIGBUS, …), SIGPROF (profilers), SIGPIPE and
// SIGXFSZ (ignored by the program, their failures reported), and the
// real-time signals.
//
// Signals that follow the first within kGrace are the same request again
// (a key pressed twice, a supervisor that signals every process of a group)
// and change nothing. One that comes later, for when a stop takes too long,
// ends the program at once with the signal's default action.
//
// Make it before any other thread: the signals are blocked in the thread that
// makes it and in every thread started after, and taken by a watcher thread
// of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <stop_token>
#include <thread>

namespace karvex::cli {

class StopSignals {
 public:
  static constexpr std::chrono::seconds kGrace{5};

  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  std::stop_token Token() const { return source_.get_token(); }
  // The first signal taken, or 0.
  int Signal() const { return signal_.load(); }

 private:
  void Watch();

  std::stop_source source_;
  std::atomic<int> signal_{0};
  int signal_fd_ = -1;
  int wake_fds_[2] = {-1, -1};  // written to when the watcher must end
  std::thread watcher_;
};

}  // namespace karvex::cli
