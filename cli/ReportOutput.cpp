#include "ReportOutput.h"

#include <cerrno>
#include <cstring>

namespace karvex::cli {

ReportOutput::ReportOutput(std::FILE* stream, std::string name, Pace pace)
    : stream_(stream), name_(std::move(name)), pace_(pace) {}

void ReportOutput::Write(std::string_view text) {
  if (before_write_) before_write_();
  if (!pending_) {
    pending_ = true;
    pending_since_ = std::chrono::steady_clock::now();
  }
  if (std::fwrite(text.data(), 1, text.size(), stream_) != text.size()) Fail(errno);
}

void ReportOutput::EndEntry() {
  if (pace_ == Pace::EveryEntry) {
    Flush();
  } else {
    FlushIfDue();
  }
}

void ReportOutput::Flush() {
  pending_ = false;
  if (std::fflush(stream_) != 0) Fail(errno);
}

void ReportOutput::FlushIfDue() {
  if (pending_ && std::chrono::steady_clock::now() - pending_since_ >= kBatchInterval) Flush();
}

void ReportOutput::Fail(int error) const {
  std::clearerr(stream_);
  throw ReportWriteError("write report to " + name_ + ": " + std::strerror(error));
}

}  // namespace karvex::cli
