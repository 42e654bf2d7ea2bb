#include "ReportOutput.h"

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
  if (!pending_) {
    pending_ = true;
    pending_since_ = CoarseNow();
  }
  held_.append(text);
}

void ReportOutput::PassOn() {
  if (held_.empty()) return;
  if (before_write_) before_write_();
  const std::size_t written = std::fwrite(held_.data(), 1, held_.size(), stream_);
  const bool complete = written == held_.size();
  held_.clear();
  if (!complete) Fail(errno);
}

void ReportOutput::EndEntry() {
  if (pace_ == Pace::EveryEntry) {
    Flush();
  } else {
    // Whole entries only are handed on, a block at a time.
    if (held_.size() >= kHeldBytes) PassOn();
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
