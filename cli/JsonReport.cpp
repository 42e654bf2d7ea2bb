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

json OffsetJson(std::int64_t offset) { return offset < 0 ? json(nullptr) : json(offset); }

// true, false, or null when the picture was not checked.
json IntactJson(const Picture& picture) {
  if (picture.verdict == Verdict::NotChecked) return nullptr;
  return picture.Intact();
}

// What broke the stream and where, or why it was not checked; null for an
// intact picture and when no check was asked for.
json ProblemJson(const Picture& picture) {
  if (picture.problem.empty()) return nullptr;
  return {{"what", picture.problem}, {"offset", OffsetJson(picture.problem_offset)}};
}

}  // namespace

json PictureJson(const PictureEntry& entry) {
  json picture = {{"file", OrNull(entry.file)},
                  {"offset", entry.picture.start},
                  {"length", entry.picture.Length()},
                  {"layout", std::string(LayoutName(entry.picture.layout))},
                  {"intact", IntactJson(entry.picture)},
                  {"problem", ProblemJson(entry.picture)},
                  {"decodes", OrNull(entry.decodes)},
                  {"decode_error", OrNull(entry.decode_error)},
                  {"sha256", OrNull(entry.sha256)}};
  // With --file-systems: where it comes from, and what its file system
  // records of it.
  if (entry.source_known) {
    const std::optional<RecordedFile>& recorded = entry.picture.recorded;
    picture["source"] = recorded ? "file system" : "carved";
    const auto time = [&](std::optional<std::int64_t> RecordedFile::*field) {
      if (!recorded || !((*recorded).*field)) return json(nullptr);
      return json(RecordedTime(*((*recorded).*field), recorded->local_times));
    };
    picture["path"] = recorded ? json(recorded->path) : json(nullptr);
    picture["partition"] = recorded ? json(recorded->partition + 1) : json(nullptr);
    picture["deleted"] = recorded ? json(recorded->deleted) : json(nullptr);
    picture["size"] = recorded ? json(recorded->size) : json(nullptr);
    picture["modified"] = time(&RecordedFile::modified);
    picture["accessed"] = time(&RecordedFile::accessed);
    picture["created"] = time(&RecordedFile::created);
    picture["changed"] = time(&RecordedFile::changed);
  }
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

json VolumeJson(const Volume& volume) {
  const auto text_or_null = [](const std::string& text) {
    return text.empty() ? json(nullptr) : json(text);
  };
  json partitions = json::array();
  for (const Partition& partition : volume.partitions) {
    const bool known = !partition.file_system.empty();
    partitions.push_back({{"offset", partition.offset},
                          {"length", partition.length},
                          {"description", text_or_null(partition.description)},
                          {"file_system", text_or_null(partition.file_system)},
                          {"cluster_bytes", known ? json(partition.cluster_bytes) : json(nullptr)},
                          {"grid_origin", known ? json(partition.grid_origin) : json(nullptr)}});
  }
  return {{"scheme", text_or_null(volume.scheme)}, {"partitions", std::move(partitions)}};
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

// Appends `level` steps of indentation.
void AppendIndent(int level, std::string& out) {
  out.append(static_cast<std::size_t>(level) * static_cast<std::size_t>(kIndentStep), ' ');
}

// One JSON object written member by member in the layout of the library's
// indented dump: each member on a line of its own at `level` + 1.
class ObjectText {
 public:
  ObjectText(int level, std::string& out) : level_(level), out_(out) { out_ += '{'; }

  // Starts the member `key`; its value is appended to the returned text.
  std::string& Member(std::string_view key) {
    if (members_++ > 0) out_ += ',';
    out_ += '\n';
    AppendIndent(level_ + 1, out_);
    out_ += '"';
    out_ += key;
    out_ += "\": ";
    return out_;
  }
  void Close() {
    out_ += '\n';
    AppendIndent(level_, out_);
    out_ += '}';
  }

 private:
  int level_;
  std::string& out_;
  int members_ = 0;
};

}  // namespace

void AppendPictureJson(const PictureEntry& entry, int level, std::string& out) {
  if (!entry.picture.fragments.empty() || entry.source_known) {
    out += Dump(PictureJson(entry), level);
    return;
  }
  const Picture& picture = entry.picture;
  ObjectText object(level, out);
  AppendOrNull(entry.file, object.Member("file"));
  AppendNumber(picture.start, object.Member("offset"));
  AppendNumber(picture.Length(), object.Member("length"));
  AppendString(LayoutName(picture.layout), object.Member("layout"));
  object.Member("intact") += picture.verdict == Verdict::NotChecked ? "null"
                             : picture.Intact()                     ? "true"
                                                                    : "false";
  if (picture.problem.empty()) {
    object.Member("problem") += "null";
  } else {
    ObjectText problem(level + 1, object.Member("problem"));
    AppendString(picture.problem, problem.Member("what"));
    if (picture.problem_offset < 0) {
      problem.Member("offset") += "null";
    } else {
      AppendNumber(picture.problem_offset, problem.Member("offset"));
    }
    problem.Close();
  }
  AppendOrNull(entry.decodes, object.Member("decodes"));
  AppendOrNull(entry.decode_error, object.Member("decode_error"));
  AppendOrNull(entry.sha256, object.Member("sha256"));
  object.Close();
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
             "\"size\": " + Dump(OrNull(report.size), 3) + ",\n" + Indent(3) +
             "\"volume\": " + Dump(report.volume ? VolumeJson(*report.volume) : json(nullptr), 3) +
             ",\n" + Indent(3) + "\"pictures\": [");
  any_input_ = true;
  any_picture_ = false;
  out_.EndEntry();
}

void JsonReportWriter::Picture(const PictureEntry& entry) {
  text_.assign(any_picture_ ? ",\n" : "\n");
  AppendIndent(4, text_);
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
