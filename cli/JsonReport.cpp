#include "JsonReport.h"

#include <charconv>
#include <chrono>
#include <iterator>
#include <string>
#include <type_traits>

#include "UtcTime.h"

namespace karvex::cli {
namespace {

using json = nlohmann::ordered_json;  // keys in the order written

// Indentation of the document's levels: an input's keys stand at level 3, a
// picture's object at level 4.
constexpr int kIndentStep = 2;

std::string Indent(int level) {
  return std::string(static_cast<std::size_t>(level * kIndentStep), ' ');
}

// `value` as JSON text, nested `level` levels deep (its inner lines indented
// to match).
std::string Dump(const json& value, int level) {
  const std::string text = value.dump(kIndentStep, ' ', false, json::error_handler_t::replace);
  std::string nested;
  nested.reserve(text.size());
  for (const char c : text) {
    nested += c;
    if (c == '\n') nested += Indent(level);
  }
  return nested;
}

template <typename T>
json OrNull(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

// What broke the stream and where, or null for an intact picture.
json ProblemJson(const Picture& picture) {
  if (picture.intact) return nullptr;
  return {{"what", picture.problem}, {"offset", picture.problem_offset}};
}

}  // namespace

json PictureJson(const PictureEntry& entry) {
  json picture = {
      {"file", OrNull(entry.file)},       {"offset", entry.picture.start},
      {"length", entry.picture.Length()}, {"layout", std::string(LayoutName(entry.picture.layout))},
      {"intact", entry.picture.intact},   {"problem", ProblemJson(entry.picture)},
      {"decodes", OrNull(entry.decodes)}, {"decode_error", OrNull(entry.decode_error)},
      {"sha256", OrNull(entry.sha256)}};
  // A reassembled picture: its runs of bytes in the input, in order.
  if (!entry.picture.fragments.empty()) {
    json fragments = json::array();
    for (const Fragment& fragment : entry.picture.fragments) {
      fragments.push_back({fragment.offset, fragment.length});
    }
    picture["fragments"] = std::move(fragments);
  }
  return picture;
}

namespace {

void AppendNumber(std::int64_t value, std::string& out) {
  char digits[24];
  const auto result = std::to_chars(std::begin(digits), std::end(digits), value);
  out.append(digits, result.ptr);
}

// Text that JSON writes between quotes as it is: printable ASCII but for the
// quote and the backslash.
bool Plain(std::string_view text) {
  for (const char c : text) {
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return false;
  }
  return true;
}

void AppendString(std::string_view text, std::string& out) {
  if (Plain(text)) {
    out += '"';
    out += text;
    out += '"';
  } else {
    out += json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
  }
}

template <typename T>
void AppendOrNull(const std::optional<T>& value, std::string& out) {
  if (!value) {
    out += "null";
  } else if constexpr (std::is_same_v<T, bool>) {
    out += *value ? "true" : "false";
  } else {
    AppendString(*value, out);
  }
}

// Starts the line of `key` at `level`.
void AppendKey(std::string_view key, int level, std::string& out) {
  out += '\n';
  out.append(static_cast<std::size_t>(level) * static_cast<std::size_t>(kIndentStep), ' ');
  out += '"';
  out += key;
  out += "\": ";
}

}  // namespace

void AppendPictureJson(const PictureEntry& entry, int level, std::string& out) {
  if (!entry.picture.fragments.empty()) {
    out += Dump(PictureJson(entry), level);
    return;
  }
  const Picture& picture = entry.picture;
  const int inner = level + 1;
  out += '{';
  AppendKey("file", inner, out);
  AppendOrNull(entry.file, out);
  out += ',';
  AppendKey("offset", inner, out);
  AppendNumber(picture.start, out);
  out += ',';
  AppendKey("length", inner, out);
  AppendNumber(picture.Length(), out);
  out += ',';
  AppendKey("layout", inner, out);
  AppendString(LayoutName(picture.layout), out);
  out += ',';
  AppendKey("intact", inner, out);
  out += picture.intact ? "true" : "false";
  out += ',';
  AppendKey("problem", inner, out);
  if (picture.intact) {
    out += "null";
  } else {
    out += '{';
    AppendKey("what", inner + 1, out);
    AppendString(picture.problem, out);
    out += ',';
    AppendKey("offset", inner + 1, out);
    AppendNumber(picture.problem_offset, out);
    out += '\n';
    out += Indent(inner);
    out += '}';
  }
  out += ',';
  AppendKey("decodes", inner, out);
  AppendOrNull(entry.decodes, out);
  out += ',';
  AppendKey("decode_error", inner, out);
  AppendOrNull(entry.decode_error, out);
  out += ',';
  AppendKey("sha256", inner, out);
  AppendOrNull(entry.sha256, out);
  out += '\n';
  out += Indent(level);
  out += '}';
}

std::string_view Version() { return KARVEX_VERSION; }

void JsonReportWriter::Begin() {
  if (begun_) return;
  const json header = {{"tool", "karvex-cli"},
                       {"version", Version()},
                       {"mode", record_.mode},
                       {"arguments", record_.arguments},
                       {"started", record_.started}};
  std::string text = "{";
  for (const auto& [key, value] : header.items()) {
    text += '\n';
    text += Indent(1) + Dump(key, 1) + ": " + Dump(value, 1) + ",";
  }
  text += '\n';
  text += Indent(1) + "\"inputs\": [";
  out_.Write(text);
  begun_ = true;
}

void JsonReportWriter::InputStarted(const InputReport& report) {
  Begin();
  out_.Write((any_input_ ? ",\n" : "\n") + Indent(2) + "{\n" + Indent(3) +
             "\"path\": " + Dump(report.path, 3) + ",\n" + Indent(3) +
             "\"size\": " + Dump(OrNull(report.size), 3) + ",\n" + Indent(3) + "\"pictures\": [");
  any_input_ = true;
  any_picture_ = false;
  out_.EndEntry();
}

void JsonReportWriter::Picture(const PictureEntry& entry) {
  text_.assign(any_picture_ ? ",\n" : "\n");
  text_.append(std::size_t{4} * static_cast<std::size_t>(kIndentStep), ' ');
  AppendPictureJson(entry, 4, text_);
  out_.Write(text_);
  any_picture_ = true;
  out_.EndEntry();
}

// Closes an array of `level` that holds any entry on a line of its own.
std::string CloseArray(bool any_entry, int level) {
  std::string text;
  if (any_entry) {
    text += '\n';
    text += Indent(level);
  }
  text += "],\n";
  return text;
}

void JsonReportWriter::InputEnded(const InputReport& report) {
  std::string text = CloseArray(any_picture_, 3);
  text += Indent(3) + "\"count\": " + std::to_string(report.count) + ",\n";
  text += Indent(3) + "\"skipped\": " + std::to_string(report.skipped) + ",\n";
  text += Indent(3) + "\"error\": " + Dump(OrNull(report.error), 3) + "\n";
  text += Indent(2) + "}";
  out_.Write(text);
  out_.Flush();
}

void JsonReportWriter::Finished(bool interrupted) {
  Begin();
  std::string text = CloseArray(any_input_, 1);
  text +=
      Indent(1) + "\"finished\": " + Dump(UtcIso8601(std::chrono::system_clock::now()), 1) + ",\n";
  text += Indent(1) + "\"interrupted\": " + (interrupted ? "true" : "false") + "\n}\n";
  out_.Write(text);
  out_.Flush();
}

}  // namespace karvex::cli
