/*
 * Turns picture entries into tab-separated text lines and hands them to the report output. Raw
 * writers put characters at a pointer and return the new end, checking no space themselves, so a
 * caller first makes room for an upper bound and afterwards keeps only what was used. The string
 * functions do this by growing and cutting a string, the report writer by Reserve and Commit on
 * the shared output. Runs of repeated plain pictures take a shorter path that must produce the
 * same text as the single-line path.
 */
#include "TextReport.h"

#include <cstring>

#include "DecimalText.h"

namespace karvex::cli {

namespace {

// What WriteEscapedField writes for a field of `size` bytes at most.
constexpr std::size_t EscapedBound(std::size_t size) { return 4 * size; }

// Writes `text` escaped at `out`; returns the end.
char* WriteEscapedField(std::string_view text, char* out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // The four named escapes are chosen before the control-byte test, which would otherwise turn a
    // tab into "\x09". A byte such as 0x1F gets no letter here and becomes "\x1F", four characters
    // for one, hence the factor in EscapedBound. Bytes from 0x80 up pass unchanged, so UTF-8 text
    // survives.
    const char escape = c == '\\' ? '\\' : c == '\t' ? 't' : c == '\n' ? 'n' : c == '\r' ? 'r' : 0;
    if (escape != 0) {
      *out++ = '\\';
      *out++ = escape;
    } else if (byte < 0x20 || byte == 0x7F) {
      *out++ = '\\';
      *out++ = 'x';
      *out++ = kHex[byte >> 4];
      *out++ = kHex[byte & 15];
    } else {
      *out++ = c;
    }
  }
  return out;
}

char* WriteText(std::string_view text, char* out) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

// The most characters WritePictureLine writes for `entry`.
std::size_t PictureLineBound(const PictureEntry& entry) {
  // The layout name is not measured here, so it has to fit in this allowance too. A new fixed word
  // or number in WritePictureLine must also stay within it.
  constexpr std::size_t kFixed = 128;  // numbers, names, tabs and words
  return kFixed + EscapedBound(entry.file ? entry.file->size() : 0) +
         EscapedBound(entry.decode_error ? entry.decode_error->size() : 0) +
         (entry.sha256 ? entry.sha256->size() : 0) +
         (entry.picture.recorded ? EscapedBound(entry.picture.recorded->path.size()) : 0);
}

// Writes the picture's line, without its newline, at `out`; returns the end.
char* WritePictureLine(const PictureEntry& entry, char* out) {
  if (entry.file) {
    out = WriteEscapedField(*entry.file, out);
  } else {
    *out++ = '-';
  }
  *out++ = '\t';
  out = WriteDecimal(entry.picture.start, out);
  *out++ = '\t';
  out = WriteDecimal(entry.picture.Length(), out);
  *out++ = '\t';
  out = WriteText(LayoutName(entry.picture.layout), out);
  *out++ = '\t';
  // Tested before Intact() so that an unchecked picture is never reported as damaged;
  // PicturesRepeated makes the same distinction.
  if (entry.picture.verdict == Verdict::NotChecked) {
    out = WriteText("unchecked", out);
  } else if (entry.picture.Intact()) {
    out = WriteText("intact", out);
    const std::size_t fragments = entry.picture.fragments.size();
    if (fragments > 0) {
      out = WriteText(" (", out);
      out = WriteDecimal(static_cast<std::int64_t>(fragments), out);
      out = WriteText(" fragments)", out);
    }
  } else {
    out = WriteText("damaged@", out);
    out = WriteDecimal(entry.picture.problem_offset, out);
  }
  // An optional field that is absent leaves no empty column: without this one, the hash or the
  // source follows the verdict directly.
  if (entry.decodes) {
    *out++ = '\t';
    if (*entry.decodes) {
      out = WriteText("decodes", out);
    } else {
      out = WriteText("undecodable: ", out);
      if (entry.decode_error) out = WriteEscapedField(*entry.decode_error, out);
    }
  }
  if (entry.sha256) {
    *out++ = '\t';
    out = WriteText(*entry.sha256, out);
  }
  if (entry.source_known) {
    *out++ = '\t';
    if (const auto& recorded = entry.picture.recorded) {
      out = WriteText(recorded->deleted ? "deleted:" : "recorded:", out);
      out = WriteEscapedField(recorded->path, out);
    } else {
      out = WriteText("carved", out);
    }
  }
  return out;
}

// Appends what `write` writes, at most `bound` characters, to `out`.
template <typename Write>
void AppendWritten(std::size_t bound, std::string& out, Write write) {
  // The pointer is taken after the resize, which may move the storage; for the same reason the
  // text being written must not be a view into `out`. With 10 characters present, a bound of 20
  // and 12 written, the string grows to 30 and is cut to 22.
  const std::size_t size = out.size();
  out.resize(size + bound);
  char* const end = write(out.data() + size);
  out.resize(static_cast<std::size_t>(end - out.data()));
}

}  // namespace

void AppendEscapedField(std::string_view text, std::string& out) {
  AppendWritten(EscapedBound(text.size()), out,
                [text](char* at) { return WriteEscapedField(text, at); });
}

std::string EscapeField(std::string_view text) {
  std::string escaped;
  AppendEscapedField(text, escaped);
  return escaped;
}

std::string PictureLine(const PictureEntry& entry) {
  std::string line;
  AppendPictureLine(entry, line);
  return line;
}

void AppendPictureLine(const PictureEntry& entry, std::string& out) {
  AppendWritten(PictureLineBound(entry), out,
                [&entry](char* at) { return WritePictureLine(entry, at); });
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
  // Written straight into the output, newline included.
  char* end = WritePictureLine(entry, out_.Reserve(PictureLineBound(entry) + 1));
  *end++ = '\n';
  // Only the part up to `end` counts as written; the rest of the reserved bound is dropped.
  out_.Commit(end);
  out_.EndEntry();
}

void TextReportWriter::PicturesRepeated(const PictureEntry& told,
                                        std::span<const std::int64_t> later) {
  const karvex::Picture& picture = told.picture;
  // Each of these adds or changes a field that the short path below does not write, so such
  // entries go through Picture one by one.
  if (told.file || told.decodes || told.sha256 || picture.recorded || !picture.fragments.empty()) {
    ReportWriter::PicturesRepeated(told, later);
    return;
  }
  // later.front() below needs at least one element.
  if (later.empty()) return;
  // As WritePictureLine writes it: "-", the offset, then the length, the
  // layout and the verdict, the problem's offset when damaged, the source.
  const bool damaged = picture.verdict != Verdict::NotChecked && !picture.Intact();
  // The 32 covers three tabs and the longest verdict word. The string is cut to its real length
  // once filled.
  run_middle_.resize(kMaxDecimalChars + 32 + LayoutName(picture.layout).size());
  char* out = run_middle_.data();
  *out++ = '\t';
  out = WriteDecimal(picture.Length(), out);
  *out++ = '\t';
  out = WriteText(LayoutName(picture.layout), out);
  *out++ = '\t';
  out = WriteText(picture.verdict == Verdict::NotChecked ? "unchecked"
                  : damaged                              ? "damaged@"
                                                         : "intact",
                  out);
  run_middle_.resize(static_cast<std::size_t>(out - run_middle_.data()));
  const std::string_view source = told.source_known ? "\tcarved" : "";
  // The problem's offset moves with the picture's.
  const auto problem_at = [&picture](std::int64_t start) {
    // With a picture at 1000 and its problem at 1500, a repeat at 9000 gives 1500 - 1000 + 9000 =
    // 9500. A negative offset means there is none to move and stays -1, as this is also called for
    // undamaged pictures.
    return picture.problem_offset < 0 ? -1 : picture.problem_offset - picture.start + start;
  };
  RisingDecimal offset(later.front());
  RisingDecimal problem_offset(problem_at(later.front()));
  // Room for "-" and its tab, two numbers, the shared middle, the source and the newline; it holds
  // for every repeat, so it is computed once.
  const std::size_t bound = 2 + 2 * kMaxDecimalChars + run_middle_.size() + source.size() + 1;
  for (const std::int64_t start : later) {
    char* end = out_.Reserve(bound);
    *end++ = '-';
    *end++ = '\t';
    end = offset.WriteMovedTo(start, end);
    end = WriteText(run_middle_, end);
    if (damaged) {
      end = problem_offset.WriteMovedTo(problem_at(start), end);
    }
    end = WriteText(source, end);
    *end++ = '\n';
    out_.Commit(end);
  }
  // The repeats' lines end as one entry: they go out together.
  out_.EndEntry();
}

// Flushes even when there is no result line, so the picture lines of a failed or interrupted input
// are not held back.
void TextReportWriter::InputEnded(const InputReport& report) {
  if (!report.result_text.empty()) Line(report.result_text);
  out_.Flush();
}

}  // namespace karvex::cli
