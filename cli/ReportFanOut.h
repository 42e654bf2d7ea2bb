// ReportFanOut.h — one report told to several writers, e.g. the text lines
// on stdout and the JSON report in a file. Each call goes to every writer in
// the order they were added; the first that throws ends the call.
#pragma once

#include <vector>

#include "ReportWriter.h"

namespace karvex::cli {

class ReportFanOut final : public ReportWriter {
 public:
  void Add(ReportWriter& writer) { writers_.push_back(&writer); }

  void InputStarted(const InputReport& report) override {
    for (ReportWriter* writer : writers_) writer->InputStarted(report);
  }
  void Picture(const PictureEntry& entry) override {
    for (ReportWriter* writer : writers_) writer->Picture(entry);
  }
  void Advanced() override {
    for (ReportWriter* writer : writers_) writer->Advanced();
  }
  void InputEnded(const InputReport& report) override {
    for (ReportWriter* writer : writers_) writer->InputEnded(report);
  }
  void Finished(bool interrupted) override {
    for (ReportWriter* writer : writers_) writer->Finished(interrupted);
  }

 private:
  std::vector<ReportWriter*> writers_;
};

}  // namespace karvex::cli
