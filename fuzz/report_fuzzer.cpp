// report_fuzzer.cpp — the text and JSON reports over fuzzed pictures, paths
// and messages.
//
// Each input makes one input report with one to four pictures, every text in
// them (paths, problems, decoder messages, the arguments) taken from the
// fuzzed bytes, valid UTF-8 or not, with control bytes, quotes and
// backslashes. The JSON report must parse as JSON (which also demands valid
// UTF-8) and give back every number exactly and every text that was valid
// UTF-8; the fast writing of a picture's object must be the library's own
// dump of it. The text report must keep one line per picture, with the
// fields its header names, and give back every path through its escapes.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdio.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "JsonReport.h"
#include "ReportOutput.h"
#include "TextReport.h"

namespace {

using karvex::cli::InputReport;
using karvex::cli::PictureEntry;

// Aborts rather than using assert, so a breach stops the fuzzer in builds with NDEBUG too. The
// message goes out first because abort does not return.
void Require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "report_fuzzer: %s\n", what);
  std::abort();
}

// A report written into memory.
class Captured {
 public:
  // open_memstream stores the addresses of buffer_ and size_ and updates both on each flush. They
  // must therefore be declared before stream_: their initialisers would otherwise run after the
  // open and overwrite what it set.
  Captured() : stream_(open_memstream(&buffer_, &size_)), out_(stream_, "memory") {}
  // The close comes before the free, since fclose still writes pending bytes into the buffer and
  // may move it. The buffer belongs to the caller of open_memstream, hence the free.
  ~Captured() {
    std::fclose(stream_);
    std::free(buffer_);
  }
  karvex::cli::ReportOutput& Out() { return out_; }
  // Until a flush, buffer_ and size_ may lag behind what was written. The text is copied by
  // length, so zero bytes in it survive, and it stays valid when later writes move the buffer.
  std::string Text() {
    std::fflush(stream_);
    return std::string(buffer_, size_);
  }

 private:
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* stream_;
  karvex::cli::ReportOutput out_;
};

// Relies on the strict default of dump(), which throws type_error on a malformed sequence. The
// checks thus share the library's own notion of valid UTF-8.
bool ValidUtf8(const std::string& text) {
  try {
    (void)nlohmann::json(text).dump();
    return true;
  } catch (const nlohmann::json::type_error&) {
    return false;
  }
}

// Undoes the text report's escapes.
std::string Unescape(const std::string& field) {
  std::string text;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\') {
      text += field[i];
      continue;
    }
    Require(i + 1 < field.size(), "a field ends in a lone backslash");
    const char what = field[++i];
    if (what == '\\') {
      text += '\\';
    } else if (what == 't') {
      text += '\t';
    } else if (what == 'n') {
      text += '\n';
    } else if (what == 'r') {
      text += '\r';
    } else {
      Require(what == 'x' && i + 2 < field.size(), "an unknown escape");
      // Here i stands on the x and its two hex digits follow: \x1f reads "1f", gives byte 31, and
      // i moves on to the f.
      text += static_cast<char>(std::stoi(field.substr(i + 1, 2), nullptr, 16));
      i += 2;
    }
  }
  return text;
}

// Keeps empty parts, so the result has one part more than there are separators: "a", two tabs and
// "b" give three parts, and an empty text gives one empty part. Field counts in CheckText depend
// on this.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts(1);
  for (const char c : text) {
    if (c == separator) {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  return parts;
}

// Draws one picture entry whose numbers may be huge but stay consistent. Once the fuzzed bytes run
// out, the provider returns the low end of a range or an empty string, so every loop here still
// ends.
PictureEntry MakeEntry(FuzzedDataProvider& fuzzed) {
  PictureEntry entry;
  if (fuzzed.ConsumeBool()) entry.file = fuzzed.ConsumeRandomLengthString(64);
  karvex::Picture& picture = entry.picture;
  picture.start = fuzzed.ConsumeIntegralInRange<std::int64_t>(0, INT64_MAX / 4);
  // Start and end each take at most a quarter of the 64-bit range, so their sum cannot overflow,
  // and the end lies at least 2 bytes after the start.
  picture.end = picture.start + fuzzed.ConsumeIntegralInRange<std::int64_t>(2, INT64_MAX / 4);
  picture.layout = static_cast<karvex::Layout>(fuzzed.ConsumeIntegralInRange<int>(1, 12));
  picture.verdict = static_cast<karvex::Verdict>(fuzzed.ConsumeIntegralInRange<int>(0, 2));
  if (!picture.Intact()) {
    // The problem text may come out empty even for a picture that is not intact; CheckJson then
    // expects nothing of the problem object.
    picture.problem = fuzzed.ConsumeRandomLengthString(48);
    // A value of -1 means no known offset, which the JSON report must show as null.
    picture.problem_offset = fuzzed.ConsumeIntegralInRange<std::int64_t>(-1, INT64_MAX);
  }
  const int fragments = fuzzed.ConsumeIntegralInRange<int>(0, 3);
  for (int i = 0; i < fragments; ++i) {
    picture.fragments.push_back({fuzzed.ConsumeIntegralInRange<std::int64_t>(0, INT64_MAX / 8),
                                 fuzzed.ConsumeIntegralInRange<std::int64_t>(1, INT64_MAX / 8)});
  }
  if (fuzzed.ConsumeBool()) {
    // Leaves three states: not tried, decodes, and fails with a message. The message is drawn for
    // a failure alone.
    entry.decodes = fuzzed.ConsumeBool();
    if (!*entry.decodes) entry.decode_error = fuzzed.ConsumeRandomLengthString(48);
  }
  if (fuzzed.ConsumeBool()) {
    static constexpr char kDigits[] = "0123456789abcdef";
    entry.sha256.emplace();
    for (int i = 0; i < 64; ++i)
      *entry.sha256 += kDigits[fuzzed.ConsumeIntegral<std::uint8_t>() & 15];
  }
  return entry;
}

// Checks each picture's object by itself, then writes a whole report, parses it and compares it
// with the entries.
void CheckJson(const InputReport& input, const std::vector<PictureEntry>& entries,
               const karvex::cli::RunRecord& record, bool interrupted) {
  for (const PictureEntry& entry : entries) {
    std::string fast;
    karvex::cli::AppendPictureJson(entry, 0, fast);
    // The replace handler substitutes malformed UTF-8 where the strict one would throw, so the
    // fast writer must make the same substitutions, besides matching key order and indentation.
    const std::string library = karvex::cli::PictureJson(entry).dump(
        2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    Require(fast == library, "a picture's object differs from the library's dump");
  }

  Captured captured;
  karvex::cli::JsonReportWriter writer(captured.Out(), record);
  writer.InputStarted(input);
  for (const PictureEntry& entry : entries) writer.Picture(entry);
  writer.InputEnded(input);
  writer.Finished(interrupted);
  nlohmann::json report;
  try {
    report = nlohmann::json::parse(captured.Text());
  } catch (const nlohmann::json::exception& error) {
    std::fprintf(stderr, "%s\n%s\n", error.what(), captured.Text().c_str());
    Require(false, "the JSON report does not parse");
  }
  Require(report["interrupted"] == interrupted, "interrupted lost");
  const nlohmann::json& reported = report["inputs"][0];
  // Text that is not valid UTF-8 cannot come back unchanged from JSON, so it is compared just when
  // it was valid.
  if (ValidUtf8(input.path)) Require(reported["path"] == input.path, "input path changed");
  const nlohmann::json& pictures = reported["pictures"];
  // Must hold before the loop below indexes both lists in step.
  Require(pictures.size() == entries.size(), "pictures lost");
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const PictureEntry& entry = entries[i];
    const nlohmann::json& picture = pictures[i];
    Require(picture["offset"].get<std::int64_t>() == entry.picture.start &&
                picture["length"].get<std::int64_t>() == entry.picture.Length(),
            "a number changed");
    if (entry.file && ValidUtf8(*entry.file))
      Require(picture["file"] == *entry.file, "path changed");
    const nlohmann::json& intact = picture["intact"];
    switch (entry.picture.verdict) {
      case karvex::Verdict::Intact:
        Require(intact == true, "intact changed");
        break;
      case karvex::Verdict::Damaged:
        Require(intact == false, "damaged changed");
        break;
      case karvex::Verdict::NotChecked:
        Require(intact.is_null(), "not checked changed");
        break;
    }
    if (!entry.picture.problem.empty()) {
      const nlohmann::json& offset = picture["problem"]["offset"];
      Require(entry.picture.problem_offset < 0
                  ? offset.is_null()
                  : offset.get<std::int64_t>() == entry.picture.problem_offset,
              "problem offset changed");
      if (ValidUtf8(entry.picture.problem)) {
        Require(picture["problem"]["what"] == entry.picture.problem, "problem changed");
      }
    }
  }
}

void CheckText(const InputReport& input, const std::vector<PictureEntry>& entries) {
  Captured captured;
  karvex::cli::TextReportWriter writer(captured.Out(), /*headings=*/true);
  writer.InputStarted(input);
  for (const PictureEntry& entry : entries) writer.Picture(entry);
  writer.InputEnded(input);
  writer.Finished(false);
  const std::string text = captured.Text();
  Require(!text.empty() && text.back() == '\n', "the text report does not end a line");
  // The final newline is dropped first, or Split would add an empty last line.
  std::vector<std::string> lines = Split(text.substr(0, text.size() - 1), '\n');
  // One heading and one line per picture are the minimum; lines after those are allowed and not
  // examined.
  Require(lines.size() >= entries.size() + 1, "lines lost");
  Require(lines[0] == "==> " + karvex::cli::EscapeField(input.path) + " <==", "heading changed");
  // The heading adds four characters on each side: "==> a <==" has 9, so 1 is taken from position
  // 4, giving "a".
  Require(Unescape(lines[0].substr(4, lines[0].size() - 8)) == input.path,
          "input path changed by its escapes");
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const PictureEntry& entry = entries[i];
    const std::string& line = lines[i + 1];
    Require(line.find('\r') == std::string::npos, "a carriage return in a line");
    const std::vector<std::string> fields = Split(line, '\t');
    // Counts whether decodes holds a value, not whether it is true: a failed decode adds a field
    // as well. With a hash too, the line has 7 fields. A raw tab left in any text would raise the
    // count.
    const std::size_t expected = 5 + (entry.decodes ? 1 : 0) + (entry.sha256 ? 1 : 0);
    Require(fields.size() == expected, "a line with the wrong number of fields");
    Require(entry.file ? Unescape(fields[0]) == *entry.file : fields[0] == "-",
            "path changed by its escapes");
    Require(fields[1] == std::to_string(entry.picture.start), "offset changed");
    Require(fields[2] == std::to_string(entry.picture.Length()), "length changed");
  }
}

}  // namespace

// The order of the Consume calls is in effect the input format: moving or adding one makes saved
// inputs produce different reports.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  FuzzedDataProvider fuzzed(bytes, size);
  InputReport input;
  input.path = fuzzed.ConsumeRandomLengthString(64);
  if (fuzzed.ConsumeBool()) input.size = fuzzed.ConsumeIntegralInRange<std::int64_t>(0, INT64_MAX);
  karvex::cli::RunRecord record;
  record.arguments = {"karvex-cli", fuzzed.ConsumeRandomLengthString(32), input.path};
  const bool interrupted = fuzzed.ConsumeBool();
  std::vector<PictureEntry> entries;
  const int count = fuzzed.ConsumeIntegralInRange<int>(1, 4);
  for (int i = 0; i < count; ++i) entries.push_back(MakeEntry(fuzzed));
  input.count = count;
  input.skipped = fuzzed.ConsumeIntegralInRange<std::int64_t>(0, INT64_MAX);
  if (fuzzed.ConsumeBool()) {
    input.error = fuzzed.ConsumeRandomLengthString(64);
  } else if (!interrupted) {
    // A result text is set just for an input that ended with neither an error nor an interruption.
    input.result_text = karvex::ResultText(count);
  }
  input.interrupted = interrupted;

  CheckJson(input, entries, record, interrupted);
  CheckText(input, entries);
  return 0;
}
