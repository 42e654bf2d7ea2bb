// JsonReport.h — the JSON report karvex-cli prints with --json (or writes
// with --report), an audit record of the run:
//   {"tool":"karvex-cli","version":"2.0","mode":"classic"|"extended",
//    "arguments":[argv as given],"started":"2024-05-01T10:00:00Z",
//    "inputs":[{"path":…,"size":…,"volume":{"scheme":…,"partitions":[
//      {"offset":…,"length":…,"description":…,"file_system":…,
//       "cluster_bytes":…,"grid_origin":…}]},"pictures":[{"file":…,"offset":…,
//      "length":…,"layout":…,"intact":…,"problem":…,"decodes":…,
//      "decode_error":…,"sha256":…}],"count":…,"skipped":…,"error":null}],
//    "finished":"2024-05-01T10:00:07Z","interrupted":false}
// Times are UTC, ISO 8601, to the second. `file` is null when listing,
// `size` when the file could not be sized and `error` when the run ended
// well. `volume` is the input's layout (see ReadVolume in Extraction.h), null
// when the input could not be read: `scheme` is "mbr", "gpt", … or null when
// there is no partition table; `partitions` lists what the table allocates
// (logical partitions included), or with no table the whole input when it
// holds a file system; `description` is the table's name for the type (null
// without a table); `file_system` ("fat32", "exfat", "ntfs", "ext4", …),
// `cluster_bytes` (the allocation unit) and `grid_origin` (an input offset
// where a cluster starts: clusters start every `cluster_bytes` from it) are
// null when no file system is recognised. `intact` is true when the picture
// decodes from its start marker to its end marker, false when it is damaged,
// and null when it was not checked (a coding the check does not read, or
// --structure-only). `problem` is null for an intact picture, else
// {"what":…,"offset":…}: what broke and the offset in the input of the first
// byte at which its stream can no longer be valid, or why it was not checked
// ("not checked: arithmetic coding"; the offset null when no byte is
// meant); `decodes`, `decode_error`
// and `sha256` are null unless asked for (`decode_error` also when it decodes). `skipped` counts
// the pictures found but turned away
// (--min-size, --intact-only). `interrupted` is true when a stop signal ended
// the run: the inputs then end with the one it stopped. Offsets, lengths and
// sizes are exact 64-bit integers; keys keep the order shown. Text that is
// not valid UTF-8 (a path, say) has the bad bytes replaced by U+FFFD.
//
// The document is written as the run goes, one picture at a time, indented
// by two spaces per level; whatever has been written of it is a prefix of the
// whole, and an interrupted run still completes it. That is why `finished`
// and `interrupted` come after the inputs.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "ReportOutput.h"
#include "ReportWriter.h"

namespace karvex::cli {

// One picture's object; keys in the order of the report.
nlohmann::ordered_json PictureJson(const PictureEntry& entry);

// An input's layout; keys in the order of the report.
nlohmann::ordered_json VolumeJson(const Volume& volume);

// Appends to `out` the text of PictureJson(entry) as the report writes it,
// nested `level` levels deep (inner lines indented to match), without building
// the object: it is what keeps a listing of millions of pictures fast.
void AppendPictureJson(const PictureEntry& entry, int level, std::string& out);

// The version karvex-cli reports, e.g. "2.0".
std::string_view Version();

// The invocation a report is the record of.
struct RunRecord {
  std::string mode = "classic";        // "classic" or "extended"
  std::vector<std::string> arguments;  // the command line as given
  std::string started;                 // UTC, ISO 8601
};

class JsonReportWriter final : public ReportWriter {
 public:
  JsonReportWriter(ReportOutput& out, RunRecord record) : out_(out), record_(std::move(record)) {}

  void InputStarted(const InputReport& report) override;
  void Picture(const PictureEntry& entry) override;
  void Advanced() override { out_.FlushIfPending(); }
  void InputEnded(const InputReport& report) override;
  void Finished(bool interrupted) override;

 private:
  // Opens the document when nothing of it is written yet.
  void Begin();

  ReportOutput& out_;
  const RunRecord record_;
  bool begun_ = false;
  bool any_input_ = false;
  bool any_picture_ = false;  // in the current input
  // Each picture's text is built here: its storage serves every picture.
  std::string text_;
};

}  // namespace karvex::cli
