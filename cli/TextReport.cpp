#include "TextReport.h"

#include <cstdio>

namespace karvex::cli {

std::string EscapeField(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '\t') {
      escaped += "\\t";
    } else if (c == '\n') {
      escaped += "\\n";
    } else if (c == '\r') {
      escaped += "\\r";
    } else if (byte < 0x20 || byte == 0x7F) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      escaped += hex;
    } else {
      escaped += c;
    }
  }
  return escaped;
}

std::string PictureLine(const PictureEntry& entry) {
  std::string line = (entry.file ? EscapeField(*entry.file) : "-") + '\t' +
                     std::to_string(entry.picture.start) + '\t' +
                     std::to_string(entry.picture.Length()) + '\t' +
                     std::string(LayoutName(entry.picture.layout)) + '\t';
  if (entry.picture.intact) {
    line += "intact";
    const std::size_t fragments = entry.picture.fragments.size();
    if (fragments > 0) line += " (" + std::to_string(fragments) + " fragments)";
  } else {
    line += "damaged@" + std::to_string(entry.picture.problem_offset);
  }
  if (entry.decodes) {
    line += '\t';
    line +=
        *entry.decodes ? "decodes" : "undecodable: " + EscapeField(entry.decode_error.value_or(""));
  }
  if (entry.sha256) line += '\t' + *entry.sha256;
  return line;
}

void TextReportWriter::Line(const std::string& line) {
  out_.Write(line);
  out_.Write("\n");
  out_.EndEntry();
}

void TextReportWriter::InputStarted(const InputReport& report) {
  if (headings_) Line("==> " + EscapeField(report.path) + " <==");
}

void TextReportWriter::Picture(const PictureEntry& entry) { Line(PictureLine(entry)); }

void TextReportWriter::InputEnded(const InputReport& report) {
  if (!report.result_text.empty()) Line(report.result_text);
  out_.Flush();
}

}  // namespace karvex::cli
