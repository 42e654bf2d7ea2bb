// The text and JSON reports: offsets, lengths and sizes of files larger than
// 4 GiB stay exact (carving such a file end to end takes too long for a
// test), paths with tabs and newlines keep one line per picture, and the JSON
// document written piece by piece parses in every shape.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "DecimalText.h"
#include "JsonReport.h"
#include "TextReport.h"

namespace karvex::cli {
namespace {

// 5 * 2^30 + 123 = 5368709243, which needs 33 bits. Cut to 32 bits it would read 1073741947, so
// the tests that expect the full number notice any narrowing on the way to the report.
constexpr std::int64_t kBeyondFourGiB = (std::int64_t{5} << 30) + 123;
// 9007199254740993. The nearest doubles are 9007199254740992 and 9007199254740994, so a size that
// passed through a double would come out with a different last digit.
constexpr std::int64_t kHugeSize = (std::int64_t{1} << 53) + 1;  // no double holds it

// A report written into memory.
class Captured {
 public:
  // open_memstream keeps the addresses of buffer_ and size_ and updates them at each flush, so the
  // object has to stay where it was built. The order of the members matters too: buffer_ and size_
  // get their initial values before the stream is opened, and out_ is built from a stream_ that is
  // already set.
  Captured() : stream_(::open_memstream(&buffer_, &size_)), out_(stream_, "memory") {}
  ~Captured() {
    // Closing comes first because fclose may still write to the buffer and settles its final
    // address. The buffer then belongs to the caller, who releases it with free.
    std::fclose(stream_);
    std::free(buffer_);
  }
  ReportOutput& Out() { return out_; }
  std::string Text() {
    // buffer_ and size_ are only sure to be current after a flush or a close of the stream. This
    // flushes the stream alone; the tests that use TextReportWriter call Out().Flush() before they
    // ask for the text.
    std::fflush(stream_);
    return std::string(buffer_, size_);
  }

 private:
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* stream_;
  ReportOutput out_;
};

// Serves both as the report at the start of the input and as the one at its end. Its count of 1
// matches the single picture written between the two.
InputReport LargeInput() {
  InputReport report;
  report.path = "disk.img";
  report.size = kHugeSize;
  report.count = 1;
  report.result_text = "Извлечено 1 картинок формата jpg";
  return report;
}

// A reported length is the second position minus the first, plus 2. Here that is 2^32 + 2 =
// 4294967298, which would shrink to 2 in 32 bits.
PictureEntry LargePicture() {
  return {"image1.jpg", Picture{kBeyondFourGiB, kBeyondFourGiB + (std::int64_t{1} << 32),
                                Layout::App1Quant, Verdict::Intact}};
}

TEST(ReportTest, TextLineKeepsLargeOffsetsAndLengthsExact) {
  EXPECT_EQ(PictureLine(LargePicture()), "image1.jpg\t5368709243\t4294967298\tApp1Quant\tintact");
}

TEST(ReportTest, JsonKeepsLargeOffsetsLengthsAndSizesExact) {
  Captured captured;
  JsonReportWriter writer(captured.Out(), RunRecord{});
  writer.InputStarted(LargeInput());
  writer.Picture(LargePicture());
  writer.InputEnded(LargeInput());
  writer.Finished(false);
  const std::string text = captured.Text();

  // The digits are looked for in the raw text before parsing, so that what is tested is the number
  // as written and not as a parser understood it.
  EXPECT_NE(text.find("\"size\": 9007199254740993"), std::string::npos) << text;
  const nlohmann::json report = nlohmann::json::parse(text);
  const nlohmann::json& input = report["inputs"][0];
  EXPECT_EQ(input["size"].get<std::int64_t>(), kHugeSize);
  EXPECT_EQ(input["pictures"][0]["offset"].get<std::int64_t>(), kBeyondFourGiB);
  EXPECT_EQ(input["pictures"][0]["length"].get<std::int64_t>(), (std::int64_t{1} << 32) + 2);
}

// Every field a line can hold, each at its widest.
TEST(ReportTest, TextLineHoldsEveryFieldInItsPlace) {
  // An entry without a file shows "-" in the first field. The length is 4 + 2 = 6, and the problem
  // offset set below has 19 digits, the longest a 64-bit signed number can have.
  PictureEntry damaged{std::nullopt,
                       Picture{kBeyondFourGiB, kBeyondFourGiB + 4, Layout::BareQuant}};
  damaged.picture.verdict = Verdict::Damaged;
  damaged.picture.problem_offset = INT64_MAX;
  // The tab in the name must come out as a backslash and a t, or it would split the field, while
  // the Cyrillic letters stay as they are. Equal positions give the smallest length here, 0 - 0 +
  // 2 = 2, which is also the sum of the two one-byte fragments set below.
  PictureEntry checked{"out/Картинка\t1.jpg",
                       Picture{0, 0, Layout::App0PhotoshopQuant, Verdict::Intact}};
  checked.picture.fragments = {{0, 1}, {10, 1}};
  checked.decodes = false;
  checked.decode_error = "Premature end\x01\n";
  checked.sha256 = std::string(64, 'a');
  // 99999999 - 9 + 2 = 99999992. With no hash set, the line ends after the decoding field, with no
  // tab left over.
  PictureEntry decodes{"a", Picture{9, 99999999, Layout::Stream, Verdict::Intact}};
  // The length is 40 - 3 + 2 = 39. The reason and the problem offset 7 are filled in to show that
  // an unchecked picture's line carries neither: it says only "unchecked".
  PictureEntry unchecked{"b", Picture{3, 40, Layout::Stream, Verdict::NotChecked,
                                      "not checked: arithmetic coding", 7}};
  decodes.decodes = true;
  const struct {
    PictureEntry entry;
    std::string line;
  } cases[] = {
      {damaged, "-\t5368709243\t6\tBareQuant\tdamaged@9223372036854775807"},
      {checked,
       "out/Картинка\\t1.jpg\t0\t2\tApp0PhotoshopQuant\tintact (2 fragments)\t"
       "undecodable: Premature end\\x01\\n\t" +
           std::string(64, 'a')},
      {decodes, "a\t9\t99999992\tStream\tintact\tdecodes"},
      {unchecked, "b\t3\t39\tStream\tunchecked"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PictureLine(c.entry), c.line);
    // Text already in the string must survive, since the function adds to it instead of replacing
    // it.
    std::string appended = "before ";
    AppendPictureLine(c.entry, appended);
    EXPECT_EQ(appended, "before " + c.line);
  }
}

TEST(ReportTest, NumbersAreWrittenInDecimal) {
  // The values sit on both sides of the points where a digit is added, with most attention to 8
  // and 16 digits, and include numbers with zeros inside, such as 100000001, where a dropped zero
  // would show. INT64_MIN is there because its negation does not fit in 64 bits.
  for (const std::int64_t value : {std::int64_t{0},
                                   std::int64_t{7},
                                   std::int64_t{10},
                                   std::int64_t{99},
                                   std::int64_t{100},
                                   std::int64_t{999},
                                   std::int64_t{1000},
                                   std::int64_t{9999},
                                   std::int64_t{10000},
                                   std::int64_t{12345678},
                                   std::int64_t{99999999},
                                   std::int64_t{100000000},
                                   std::int64_t{100000001},
                                   std::int64_t{1234567890123456},
                                   std::int64_t{9999999999999999},
                                   std::int64_t{10000000000000000},
                                   std::int64_t{10000000000000001},
                                   INT64_MAX,
                                   std::int64_t{-1},
                                   std::int64_t{-100000000},
                                   INT64_MIN}) {
    char text[kMaxDecimalChars];
    // The result is the end of the written characters, and the test relies on no terminating zero.
    // The cast below gives both ends the same type, which the string's iterator constructor
    // requires.
    const char* const end = WriteDecimal(value, text);
    EXPECT_EQ(std::string(static_cast<const char*>(text), end), std::to_string(value));
  }
}

// Numbers that rise by a little or a lot, across added digits, from and to
// negative values.
TEST(ReportTest, RisingNumbersAreWrittenInDecimal) {
  // Steps of up to 99 are mixed with larger ones. 99 to 198 and 1000 to 1099 move by exactly 99,
  // 99999993 to 100000000 adds a digit with a step of only 7, and the last sequence ends on the
  // largest value. The fifth also stays at 5 and then falls to 3, so a value that does not rise
  // must be written correctly too.
  const std::vector<std::vector<std::int64_t>> sequences = {
      {0, 7, 14, 21, 99, 100, 101, 199, 200},
      {9, 10, 99, 198, 1000, 1099, 1100},
      {99999993, 100000000, 100000099, 999999999, 1000000000},
      {-5, -1, 0, 3, 102},
      {5, 5, 3, 1234567, 1234567 + 99},
      {INT64_MAX - 150, INT64_MAX - 51, INT64_MAX},
  };
  for (const auto& sequence : sequences) {
    // The object carries the number from call to call, so one serves a whole sequence. It starts
    // at the first value, which makes the first move a move by zero.
    RisingDecimal rising(sequence.front());
    for (const std::int64_t value : sequence) {
      // A fresh, uninitialized buffer each time: the whole number has to be written, not just the
      // digits that changed since the last call.
      char text[kMaxDecimalChars];
      const char* const end = rising.WriteMovedTo(value, text);
      EXPECT_EQ(std::string(static_cast<const char*>(text), end), std::to_string(value));
    }
  }
}

// Repeats' lines are those of the pictures written one by one.
TEST(ReportTest, RepeatedPicturesWriteEachPicturesLine) {
  PictureEntry damaged{std::nullopt, Picture{7, 11, Layout::BareQuant, Verdict::Damaged,
                                             "segment runs past the end of the data", 9}};
  PictureEntry intact{std::nullopt, Picture{3, 30, Layout::App0Quant, Verdict::Intact}};
  PictureEntry unchecked{std::nullopt, Picture{3, 30, Layout::BareQuant, Verdict::NotChecked,
                                               "not checked: entropy-coded data", -1}};
  // This and the entries below are copies of damaged or intact with one field changed, so a
  // mismatch points to that field.
  PictureEntry carved = damaged;
  carved.source_known = true;
  PictureEntry no_offset = damaged;
  no_offset.picture.problem_offset = -1;
  PictureEntry hashed = intact;
  hashed.sha256 = std::string(64, 'b');
  PictureEntry written = damaged;
  written.file = "image1.jpg";
  // The starts gain digits on the way, with small steps (95 to 102, 9999 to 10006) and with one of
  // 101 (99999999 to 100000100).
  const std::vector<std::int64_t> later = {14, 21, 95, 102, 9999, 10006, 99999999, 100000100};
  for (const PictureEntry& first :
       {damaged, intact, unchecked, carved, no_offset, hashed, written}) {
    Captured run;
    TextReportWriter run_writer(run.Out(), false);
    // The first picture is written on its own; PicturesRepeated then gets it again only as the
    // pattern, and later holds just the starts that follow.
    run_writer.Picture(first);
    run_writer.PicturesRepeated(first, later);
    run.Out().Flush();
    Captured each;
    TextReportWriter each_writer(each.Out(), false);
    each_writer.Picture(first);
    for (const std::int64_t start : later) {
      PictureEntry moved = first;
      // Each repeat is moved from the first picture, not from the one before it, so no error can
      // add up along the list.
      MoveRepeatTo(moved.picture, first.picture, start);
      each_writer.Picture(moved);
    }
    each.Out().Flush();
    EXPECT_EQ(run.Text(), each.Text()) << PictureLine(first);
  }
}

// Whatever is escaped stays on its line and can be read back unambiguously.
TEST(ReportTest, PathsAreEscapedToOneField) {
  const struct {
    std::string raw, escaped;
  } cases[] = {
      {"plain/image1.jpg", "plain/image1.jpg"},
      {"tab\there/image1.jpg", "tab\\there/image1.jpg"},
      {"new\nline/image1.jpg", "new\\nline/image1.jpg"},
      {"back\\slash\r/image1.jpg", "back\\\\slash\\r/image1.jpg"},
      {std::string("bell\x07\x7F/", 7), "bell\\x07\\x7F/"},
      {"Картинки/image1.jpg", "Картинки/image1.jpg"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeField(c.raw), c.escaped);
    const std::string line = PictureLine({c.raw, Picture{1, 10, Layout::BareQuant}});
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    // Four tabs separate the five fields of a plain line: file, offset, length, layout and
    // verdict. An unescaped tab in the path would make it five.
    EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 4) << line;
  }
}

// The document the writer builds piece by piece is the one a JSON library
// would build, whatever the number of inputs and pictures, interrupted or not.
TEST(ReportTest, StreamedJsonIsTheDocumentInEveryShape) {
  using Json = nlohmann::ordered_json;
  const struct {
    const char* name;
    std::vector<int> pictures_per_input;
    bool interrupted;
  } cases[] = {{"NoInput", {}, true},
               {"OneEmptyInput", {0}, false},
               {"OneInputTwoPictures", {2}, false},
               {"ThreeInputs", {1, 0, 3}, true}};
  for (const auto& c : cases) {
    Captured captured;
    const RunRecord record{"extended", {"karvex-cli", "-x", "a\tb"}, "2024-05-01T10:00:00Z"};
    JsonReportWriter writer(captured.Out(), record);
    Json inputs = Json::array();
    for (std::size_t i = 0; i < c.pictures_per_input.size(); ++i) {
      InputReport report;
      // The byte FF is not valid UTF-8, so JSON cannot hold it. The expected path below has
      // U+FFFD, the bytes EF BF BD, in its place, while the tab must survive as an escape.
      report.path = "in\t" + std::to_string(i) + "\xFF.bin";
      // The second input has no size, which must appear as null and not as 0 or a missing key. The
      // same input gets the error further down.
      if (i != 1) report.size = 1000;
      // The first input lies in two partitions, one with a file system.
      if (i == 0) {
        report.volume = Volume{"mbr",
                               {{1024, 512, "Win95 FAT32 (0x0c)", "fat32", 512, 1536},
                                {1536, 256, "Linux (0x83)", "", 0, 0}}};
      }
      writer.InputStarted(report);
      Json pictures = Json::array();
      for (int k = 0; k < c.pictures_per_input[i]; ++k) {
        const PictureEntry entry{
            std::nullopt, Picture{std::int64_t{10} * k, std::int64_t{10} * k + 5, Layout::App0Any}};
        writer.Picture(entry);
        // The expected picture comes from PictureJson itself, so this test covers how pictures are
        // joined into the document, not the fields inside them.
        pictures.push_back(PictureJson(entry));
      }
      // The count, the skipped number and the error are set only after InputStarted, as they are
      // known only at the end; the writer has to take them from the report given to InputEnded.
      report.count = c.pictures_per_input[i];
      report.skipped = static_cast<std::int64_t>(i);
      if (i == 1) report.error = "open input file 'x': No such file or directory";
      writer.InputEnded(report);
      inputs.push_back({{"path", "in\t" + std::to_string(i) + "\xEF\xBF\xBD.bin"},
                        {"size", i != 1 ? Json(1000) : Json(nullptr)},
                        {"volume", i == 0 ? Json{{"scheme", "mbr"},
                                                 {"partitions",
                                                  {{{"offset", 1024},
                                                    {"length", 512},
                                                    {"description", "Win95 FAT32 (0x0c)"},
                                                    {"file_system", "fat32"},
                                                    {"cluster_bytes", 512},
                                                    {"grid_origin", 1536}},
                                                   {{"offset", 1536},
                                                    {"length", 256},
                                                    {"description", "Linux (0x83)"},
                                                    {"file_system", nullptr},
                                                    {"cluster_bytes", nullptr},
                                                    {"grid_origin", nullptr}}}}}
                                          : Json(nullptr)},
                        {"pictures", pictures},
                        {"count", report.count},
                        {"skipped", report.skipped},
                        {"error", report.error ? Json(*report.error) : Json(nullptr)}});
    }
    writer.Finished(c.interrupted);
    // The comparison is of text, so the order of the keys counts, and ordered_json keeps them as
    // listed here. Indentation by two and the final newline are part of what is checked.
    const Json expected = {{"tool", "karvex-cli"},      {"version", "2.0"},
                           {"mode", "extended"},        {"arguments", record.arguments},
                           {"started", record.started}, {"inputs", inputs},
                           {"finished", "<now>"},       {"interrupted", c.interrupted}};
    // The moment the report was finished is now: it is checked, then set aside.
    const std::regex finished(R"("finished": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")");
    const std::string text = captured.Text();
    EXPECT_TRUE(std::regex_search(text, finished)) << text;
    EXPECT_EQ(std::regex_replace(text, finished, R"("finished": "<now>")"), expected.dump(2) + "\n")
        << c.name;
  }
}

}  // namespace
}  // namespace karvex::cli
