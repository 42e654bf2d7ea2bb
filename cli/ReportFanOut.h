// ReportFanOut.h — one report told to several writers, e.g. the text lines
// on stdout and the JSON report in a file. Each call goes to every writer in
// the order they were added.
//
// A writer that fails (ReportWriteError) while another still works is
// dropped: `dropped` hears its error at once, and the others go on, so that a
// reader of stdout that goes away, or a full /dev/full, leaves the report
// file complete. The failure of the last writer left ends the call.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ReportOutput.h"
#include "ReportWriter.h"

namespace karvex::cli {

class ReportFanOut final : public ReportWriter {
 public:
  using Dropped = std::function<void(const ReportWriteError& error)>;

  explicit ReportFanOut(Dropped dropped = {}) : dropped_(std::move(dropped)) {}

  void Add(ReportWriter& writer) { writers_.push_back(&writer); }
  // Whether a writer has been dropped.
  bool AnyDropped() const { return any_dropped_; }

  void InputStarted(const InputReport& report) override {
    Each([&](ReportWriter& writer) { writer.InputStarted(report); });
  }
  void Picture(const PictureEntry& entry) override {
    Each([&](ReportWriter& writer) { writer.Picture(entry); });
  }
  void PicturesRepeated(const PictureEntry& told, std::span<const std::int64_t> later) override {
    Each([&](ReportWriter& writer) { writer.PicturesRepeated(told, later); });
  }
  void Advanced() override {
    Each([](ReportWriter& writer) { writer.Advanced(); });
  }
  void InputEnded(const InputReport& report) override {
    Each([&](ReportWriter& writer) { writer.InputEnded(report); });
  }
  void Finished(bool interrupted) override {
    Each([&](ReportWriter& writer) { writer.Finished(interrupted); });
  }

 private:
  template <typename Call>
  void Each(const Call& call) {
    for (std::size_t i = 0; i < writers_.size();) {
      try {
        call(*writers_[i]);
        ++i;
      } catch (const ReportWriteError& error) {
        if (writers_.size() == 1) throw;
        writers_.erase(writers_.begin() + static_cast<std::ptrdiff_t>(i));
        any_dropped_ = true;
        if (dropped_) dropped_(error);
      }
    }
  }

  Dropped dropped_;
  std::vector<ReportWriter*> writers_;
  bool any_dropped_ = false;
};

}  // namespace karvex::cli
