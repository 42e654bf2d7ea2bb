// JsonReport.h — the one JSON report karvex-cli prints with --json:
//   {"inputs":[{"path":…,"size":…,"pictures":[{"file":…,"offset":…,
//     "length":…,"layout":…}],"count":…,"error":null}],"interrupted":false}
// `file` is null when listing, `size` when the file could not be sized and
// `error` when the run ended well. `interrupted` is true when a stop signal
// ended the run: the inputs then end with the one it stopped. Offsets,
// lengths and sizes are exact 64-bit integers; keys keep the order shown.
// Text that is not valid UTF-8 (a path, say) has the bad bytes replaced by
// U+FFFD.
//
// The document is written as the run goes, one picture at a time, indented
// by two spaces per level; whatever has been written of it is a prefix of the
// whole, and an interrupted run still completes it.
#pragma once

#include <nlohmann/json.hpp>

#include "ReportOutput.h"
#include "ReportWriter.h"

namespace karvex::cli {

// One picture's object; keys in the order of the report.
nlohmann::ordered_json PictureJson(const PictureEntry& entry);

class JsonReportWriter final : public ReportWriter {
 public:
  explicit JsonReportWriter(ReportOutput& out) : out_(out) {}

  void InputStarted(const InputReport& report) override;
  void Picture(const PictureEntry& entry) override;
  void Advanced() override { out_.FlushIfPending(); }
  void InputEnded(const InputReport& report) override;
  void Finished(bool interrupted) override;

 private:
  // Opens the document when nothing of it is written yet.
  void Begin();

  ReportOutput& out_;
  bool begun_ = false;
  bool any_input_ = false;
  bool any_picture_ = false;  // in the current input
};

}  // namespace karvex::cli
