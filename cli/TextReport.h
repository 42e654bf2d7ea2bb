// TextReport.h — the text lines karvex-cli prints on stdout.
//
// One line per picture, its fields separated by tabs:
//   <file written, or "-" when listing>  <offset>  <length>  <layout name>
//   <"intact"; "damaged@" and the input offset of the first byte at which
//    the stream can no longer be valid; or "unchecked" (a coding the check
//    does not read, or --structure-only)>
// followed, when asked for, by <"decodes", or "undecodable: " and the
// decoder's message> and by <the SHA-256>;
// then the run's result line exactly as the window shows it (none when the
// run failed or was interrupted). When several inputs are given, each
// input's lines follow a heading "==> <path> <==".
//
// Paths and messages are escaped so that every picture keeps one line of
// tab-separated fields: a
// backslash is written "\\", a tab "\t", a newline "\n", a carriage return
// "\r" and any other control byte "\xHH".
#pragma once

#include <string>
#include <string_view>

#include "ReportOutput.h"
#include "ReportWriter.h"

namespace karvex::cli {

std::string EscapeField(std::string_view text);
// Appends `text` escaped to `out`.
void AppendEscapedField(std::string_view text, std::string& out);
// The picture's line, without its newline.
std::string PictureLine(const PictureEntry& entry);
// Appends the picture's line, without its newline, to `out`.
void AppendPictureLine(const PictureEntry& entry, std::string& out);

class TextReportWriter final : public ReportWriter {
 public:
  TextReportWriter(ReportOutput& out, bool headings) : out_(out), headings_(headings) {}

  void InputStarted(const InputReport& report) override;
  void Picture(const PictureEntry& entry) override;
  // The repeats' lines differ from told's in their offsets alone: what
  // stands between those is written once for them all.
  void PicturesRepeated(const PictureEntry& told, std::span<const std::int64_t> later) override;
  void Advanced() override { out_.FlushIfPending(); }
  void InputEnded(const InputReport& report) override;
  void Finished(bool) override {}

 private:
  void Line(const std::string& line);

  ReportOutput& out_;
  bool headings_;
  std::string run_middle_;  // a repeat's line after its offset, up to the problem's offset
};

}  // namespace karvex::cli
