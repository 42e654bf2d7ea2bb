#include "TextReport.h"

#include <charconv>
#include <cstdio>
#include <iterator>

namespace karvex::cli {

namespace {

void AppendNumber(std::int64_t value, std::string& out) {
  char digits[24];
  const auto result = std::to_chars(std::begin(digits), std::end(digits), value);
  out.append(digits, result.ptr);
}

}  // namespace

void AppendEscapedField(std::string_view text, std::string& out) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (byte < 0x20 || byte == 0x7F) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      out += hex;
    } else {
      out += c;
    }
  }
}

std::string EscapeField(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  AppendEscapedField(text, escaped);
  return escaped;
}

std::string PictureLine(const PictureEntry& entry) {
  std::string line;
  AppendPictureLine(entry, line);
  return line;
}

void AppendPictureLine(const PictureEntry& entry, std::string& out) {
  if (entry.file) {
    AppendEscapedField(*entry.file, out);
  } else {
    out += '-';
  }
  out += '\t';
  AppendNumber(entry.picture.start, out);
  out += '\t';
  AppendNumber(entry.picture.Length(), out);
  out += '\t';
  out += LayoutName(entry.picture.layout);
  out += '\t';
  if (entry.picture.intact) {
    out += "intact";
    const std::size_t fragments = entry.picture.fragments.size();
    if (fragments > 0) {
      out += " (";
      AppendNumber(static_cast<std::int64_t>(fragments), out);
      out += " fragments)";
    }
  } else {
    out += "damaged@";
    AppendNumber(entry.picture.problem_offset, out);
  }
  if (entry.decodes) {
    out += '\t';
    if (*entry.decodes) {
      out += "decodes";
    } else {
      out += "undecodable: ";
      AppendEscapedField(entry.decode_error.value_or(""), out);
    }
  }
  if (entry.sha256) {
    out += '\t';
    out += *entry.sha256;
  }
}

void TextReportWriter::Line(const std::string& line) {
  out_.Write(line);
  out_.Write("\n");
  out_.EndEntry();
}

void TextReportWriter::InputStarted(const InputReport& report) {
  if (headings_) Line("==> " + EscapeField(report.path) + " <==");
}

void TextReportWriter::Picture(const PictureEntry& entry) {
  line_.clear();
  AppendPictureLine(entry, line_);
  line_ += '\n';
  out_.Write(line_);
  out_.EndEntry();
}

void TextReportWriter::InputEnded(const InputReport& report) {
  if (!report.result_text.empty()) Line(report.result_text);
  out_.Flush();
}

}  // namespace karvex::cli
