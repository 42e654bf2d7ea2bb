// ReportOutput.h — where karvex-cli's report goes, and the proof it got there.
//
// The report is gathered here, handed to a C stream whole entries at a time
// and pushed out entry by entry (a text line, a picture of the JSON report):
// a reader at the other end of a pipe or a file sees each picture as soon as
// it is written, and a run that stops leaves whole entries only. When
// pictures are only listed, entries that come in quick succession (millions
// of tiny pictures) go out together, kBatchInterval apart at least, and none
// later than the next percent of the walk, which keeps a write per line from
// costing ten times the scan. Any
// failure to write (a full disk, /dev/full, a closed pipe) throws
// ReportWriteError at once, since a report with a gap is worse than none: the
// caller ends the program with an error.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace karvex::cli {

class ReportWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ReportOutput {
 public:
  enum class Pace {
    EveryEntry,  // each entry goes out when it ends
    Batched,     // entries in quick succession go out together
  };
  static constexpr std::chrono::milliseconds kBatchInterval{50};

  // `name` names the stream in messages, e.g. "stdout".
  ReportOutput(std::FILE* stream, std::string name, Pace pace = Pace::EveryEntry);
  ReportOutput(const ReportOutput&) = delete;
  ReportOutput& operator=(const ReportOutput&) = delete;

  // Runs before anything is handed to the stream, e.g. to erase a progress bar
  // that shares the terminal.
  void SetBeforeWrite(std::function<void()> before_write) {
    before_write_ = std::move(before_write);
  }

  void Write(std::string_view text);
  // Room for up to `bytes` characters of an entry, written in place: the
  // caller writes them at the pointer returned and passes the end of what it
  // wrote to Commit, before anything else is called.
  char* Reserve(std::size_t bytes) {
    if (pending_ && bytes <= held_capacity_ - held_size_) return held_.get() + held_size_;
    return ReserveSlow(bytes);
  }
  void Commit(const char* end) { held_size_ = static_cast<std::size_t>(end - held_.get()); }
  // Ends an entry: it goes out now, or soon when batched.
  void EndEntry();
  // Everything written so far goes out now.
  void Flush();
  // Sends out batched entries that have waited long enough.
  void FlushIfDue();
  // Sends out batched entries now, if any wait.
  void FlushIfPending() {
    if (pending_) Flush();
  }

 private:
  // Entries are gathered here and handed to the stream in one call when they
  // go out (or once this many bytes of whole entries wait): a call per line
  // costs more than formatting it.
  static constexpr std::size_t kHeldBytes = std::size_t{64} << 10;

  // Reserve when an entry begins or the buffer must grow.
  char* ReserveSlow(std::size_t bytes);
  // Hands what is held to the stream.
  void PassOn();
  [[noreturn]] void Fail(int error) const;

  std::FILE* stream_;
  std::string name_;
  Pace pace_;
  std::function<void()> before_write_;
  // What is held: held_size_ characters in a buffer of held_capacity_.
  std::unique_ptr<char[]> held_;
  std::size_t held_size_ = 0;
  std::size_t held_capacity_ = 0;
  bool pending_ = false;  // written but not yet flushed
  std::chrono::nanoseconds pending_since_{0};
};

}  // namespace karvex::cli
