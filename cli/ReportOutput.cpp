#include "ReportOutput.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace karvex::cli {
namespace {

// A monotonic clock read at a few nanoseconds a call, to the nearest few
// milliseconds: ample for batches kBatchInterval apart, and cheap enough to
// ask after every entry.
std::chrono::nanoseconds CoarseNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace

ReportOutput::ReportOutput(std::FILE* stream, std::string name, Pace pace)
    : stream_(stream), name_(std::move(name)), pace_(pace) {}

void ReportOutput::Write(std::string_view text) {
  char* at = Reserve(text.size());
  if (!text.empty()) std::memcpy(at, text.data(), text.size());
  Commit(at + text.size());
}

char* ReportOutput::ReserveSlow(std::size_t bytes) {
  if (!pending_) {
    pending_ = true;
    pending_since_ = CoarseNow();
  }
  if (bytes > held_capacity_ - held_size_) {
    const std::size_t capacity = std::max({held_size_ + bytes, 2 * held_capacity_, kHeldBytes});
    auto grown = std::make_unique_for_overwrite<char[]>(capacity);
    if (held_size_ > 0) std::memcpy(grown.get(), held_.get(), held_size_);
    held_ = std::move(grown);
    held_capacity_ = capacity;
  }
  return held_.get() + held_size_;
}

void ReportOutput::PassOn() {
  if (held_size_ == 0) return;
  if (before_write_) before_write_();
  const std::size_t written = std::fwrite(held_.get(), 1, held_size_, stream_);
  const bool complete = written == held_size_;
  held_size_ = 0;
  if (!complete) Fail(errno);
}

void ReportOutput::EndEntry() {
  if (pace_ == Pace::EveryEntry) {
    Flush();
  } else {
    // Whole entries only are handed on, a block at a time.
    if (held_size_ >= kHeldBytes) PassOn();
    FlushIfDue();
  }
}

void ReportOutput::Flush() {
  pending_ = false;
  PassOn();
  if (std::fflush(stream_) != 0) Fail(errno);
}

void ReportOutput::FlushIfDue() {
  if (pending_ && CoarseNow() - pending_since_ >= kBatchInterval) Flush();
}

void ReportOutput::Fail(int error) const {
  std::clearerr(stream_);
  throw ReportWriteError("write report to " + name_ + ": " + std::strerror(error));
}

}  // namespace karvex::cli
