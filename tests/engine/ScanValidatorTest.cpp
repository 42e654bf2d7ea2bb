// The entropy-coded-data validator on real pictures from cjpeg: whole streams
// in every coding the validator reads, streams fed in pieces and resumed from
// copies, and streams cut and spliced with foreign data.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "EncodedPictures.h"
#include "Files.h"
#include "RecordingSinks.h"
#include "Stream.h"
#include "TempFolder.h"
#include "ToolCache.h"
#include "jpeg/ScanValidator.h"
#include "karvex/PictureChecks.h"

namespace karvex {
namespace {

using testing::Bytes;
using testing::EncodePicture;
using Verdict = ScanValidator::Verdict;

struct Coding {
  const char* name;
  const char* options;
  bool grayscale;
};

// The codings the validator checks, then one it does not: it stops at an
// arithmetic-coded picture's frame header.
const Coding kCodings[] = {
    {"Baseline", "-quality 85", false},
    {"Optimized", "-optimize -quality 90", false},
    {"NoSubsampling", "-sample 1x1 -quality 75", false},
    {"Grayscale", "-quality 80", true},
    {"Progressive", "-progressive", false},
    {"ProgressiveGray", "-progressive", true},
    {"RestartEveryRow", "-restart 1", false},
    {"RestartEvery3Mcus", "-restart 3B", false},
    {"ProgressiveRestart", "-progressive -restart 2B", false},
    {"Arithmetic", "-arithmetic", false},
};
const auto kCheckedCodings = std::span(kCodings).first(std::size(kCodings) - 1);

Verdict FeedInPieces(ScanValidator& validator, const Bytes& bytes, std::size_t piece) {
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    const std::size_t n = std::min(piece, bytes.size() - at);
    validator.Feed(std::span(bytes).subspan(at, n));
  }
  return validator.verdict();
}

void PrintTo(const Coding& c, std::ostream* out) { *out << c.name; }

class CodingTest : public ::testing::TestWithParam<Coding> {};

TEST_P(CodingTest, WholeStreamReadsToItsEndMarker) {
  const Coding& coding = GetParam();
  const Bytes jpeg = EncodePicture(203, 131, 1, coding.options, coding.grayscale);
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, jpeg.size()}) {
    SCOPED_TRACE(piece);
    ScanValidator validator;
    const Verdict verdict = FeedInPieces(validator, jpeg, piece);
    if (std::string(coding.name) == "Arithmetic") {
      EXPECT_EQ(verdict, Verdict::Unsupported);
      continue;
    }
    EXPECT_EQ(verdict, Verdict::Complete)
        << validator.Problem() << " at " << validator.ProblemOffset();
    EXPECT_EQ(validator.Consumed(), static_cast<std::int64_t>(jpeg.size()));
  }
}

INSTANTIATE_TEST_SUITE_P(Cjpeg, CodingTest, ::testing::ValuesIn(kCodings),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

class CheckedCodingTest : public ::testing::TestWithParam<Coding> {};

// A copy taken anywhere goes on exactly as the original would: the state a
// candidate continuation is tried from.
TEST_P(CheckedCodingTest, CopyTakenMidwayResumes) {
  const Coding& coding = GetParam();
  const Bytes jpeg = EncodePicture(203, 131, 2, coding.options, coding.grayscale);
  for (std::size_t cut : {jpeg.size() / 3, jpeg.size() / 2, jpeg.size() - 3}) {
    ScanValidator first;
    first.Feed(std::span(jpeg).first(cut));
    ASSERT_EQ(first.verdict(), Verdict::Going);
    ScanValidator copy = first;
    // The original is led astray; the copy must not notice.
    Bytes noise(3000);
    std::mt19937 random(static_cast<unsigned>(cut));
    for (auto& byte : noise) byte = static_cast<std::uint8_t>(random());
    first.Feed(noise);
    EXPECT_EQ(copy.Feed(std::span(jpeg).subspan(cut)), Verdict::Complete) << copy.Problem();
  }
}

INSTANTIATE_TEST_SUITE_P(Cjpeg, CheckedCodingTest,
                         ::testing::ValuesIn(kCheckedCodings.begin(), kCheckedCodings.end()),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// Each fault is put into an intact picture; the validator must report it
// with its reason, not just stop.
struct Fault {
  const char* name;
  const char* options;
  // Changes the picture; returns the offset of the first byte at which it can
  // no longer be valid.
  std::int64_t (*apply)(Bytes&);
  const char* problem;
};

std::int64_t FindMarker(const Bytes& bytes, std::uint8_t code, int occurrence = 1) {
  for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
    if (bytes[i] == 0xFF && bytes[i + 1] == code && --occurrence == 0) {
      return static_cast<std::int64_t>(i);
    }
  }
  return -1;
}

const Fault kFaults[] = {
    {"WrongRestartNumber", "-restart 1",
     [](Bytes& b) {
       const auto at = FindMarker(b, 0xD1);
       b[static_cast<std::size_t>(at) + 1] = 0xD3;
       return at + 1;  // the marker's code
     },
     "restart marker 3 where 1 is due"},
    {"MissingRestartMarker", "-restart 1",
     [](Bytes& b) {
       const auto at = FindMarker(b, 0xD2);
       b.erase(b.begin() + at, b.begin() + at + 2);
       return at;
     },
     "data where a marker must stand"},
    {"ScanCutShort", "",
     [](Bytes& b) {
       const std::int64_t at = static_cast<std::int64_t>(b.size()) * 2 / 3;
       b.erase(b.begin() + at, b.end() - 2);
       return at + 1;  // the end marker's code
     },
     "scan ends before its last MCU"},
    {"DataAfterLastMcu", "",
     [](Bytes& b) {
       const std::int64_t at = static_cast<std::int64_t>(b.size()) - 2;
       b.insert(b.end() - 2, {0x12, 0x34, 0x56});
       return at;
     },
     "data where a marker must stand"},
    {"StartMarkerInScan", "",
     [](Bytes& b) {
       const std::int64_t at = static_cast<std::int64_t>(b.size()) / 2;
       b.insert(b.begin() + at, {0xFF, 0xD8, 0xFF, 0xE0});
       return at + 1;
     },
     "start marker inside the stream"},
    {"SecondFrameHeader", "-progressive",
     [](Bytes& b) {
       const auto at = FindMarker(b, 0xDA, 2);
       const auto sof = FindMarker(b, 0xC2);
       const std::size_t length = std::size_t{b[sof + 2]} << 8 | b[sof + 3];
       b.insert(b.begin() + at, b.begin() + sof, b.begin() + sof + 2 + length);
       return at + 1;
     },
     "second frame header"},
    {"ScanWithoutTables", "",
     [](Bytes& b) {
       const auto at = FindMarker(b, 0xC4);
       b[static_cast<std::size_t>(at) + 1] = 0xFE;  // the tables become a comment
       const auto sos = FindMarker(b, 0xDA);
       return sos + 1 + (std::int64_t{b[sos + 2]} << 8 | b[sos + 3]);  // its last byte
     },
     "scan uses an undefined Huffman table"},
};

void PrintTo(const Fault& c, std::ostream* out) { *out << c.name; }

class FaultTest : public ::testing::TestWithParam<Fault> {};

TEST_P(FaultTest, IsRejectedWithItsReason) {
  const Fault& fault = GetParam();
  Bytes jpeg = EncodePicture(160, 120, 3, fault.options);
  const std::int64_t at = fault.apply(jpeg);
  ScanValidator validator;
  EXPECT_EQ(validator.Feed(jpeg), Verdict::Invalid);
  EXPECT_NE(validator.Problem().find(fault.problem), std::string::npos) << validator.Problem();
  EXPECT_EQ(validator.ProblemOffset(), at);
}

INSTANTIATE_TEST_SUITE_P(Cjpeg, FaultTest, ::testing::ValuesIn(kFaults),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// A validator reset after another stream reads the next one exactly as one
// just built: tables, frame, scan state and buffered data from before must
// not leak into it (a picture without Huffman tables after one with them is
// the telling case), whether the stream before completed, broke or stopped
// midway through a progressive scan.
TEST(ScanValidatorResetTest, ReadsTheNextStreamAsANewOne) {
  std::vector<std::pair<std::string, Bytes>> streams;
  for (const Coding& coding : kCodings) {
    streams.emplace_back(coding.name, EncodePicture(96, 64, 5, coding.options, coding.grayscale));
  }
  for (const Fault& fault : kFaults) {
    Bytes jpeg = EncodePicture(160, 120, 3, fault.options);
    fault.apply(jpeg);
    streams.emplace_back(fault.name, jpeg);
  }
  streams.emplace_back("TinyTable", Bytes{0xFF, 0xD8, 0xFF, 0xDB, 0xFF, 0xD9});
  streams.emplace_back("TinyComment", Bytes{0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x03, 0x41, 0xFF, 0xD9});
  const Bytes progressive = EncodePicture(203, 131, 6, "-progressive -restart 2B");
  const std::vector<std::pair<std::string, Bytes>> befores = {
      {"whole progressive", progressive},
      {"progressive cut in a scan",
       testing::Slice(progressive, 0, static_cast<std::int64_t>(progressive.size() * 2 / 3))},
      {"tiny", Bytes{0xFF, 0xD8, 0xFF, 0xDB, 0xFF, 0xD9}},
  };
  ScanValidator reused;
  for (const auto& [before_name, before] : befores) {
    for (const auto& [name, stream] : streams) {
      std::string what = name;
      what += " after ";
      what += before_name;
      SCOPED_TRACE(what);
      reused.Reset();
      reused.Feed(before);
      reused.Reset();
      ScanValidator fresh;
      EXPECT_EQ(reused.Feed(stream), fresh.Feed(stream));
      EXPECT_EQ(reused.Consumed(), fresh.Consumed());
      EXPECT_EQ(reused.Problem(), fresh.Problem());
      EXPECT_EQ(reused.ProblemOffset(), fresh.ProblemOffset());
      EXPECT_EQ(reused.InScanData(), fresh.InScanData());
    }
  }
}

// A segment's body is read in one step where it lies within the piece fed,
// and byte by byte where it does not: the verdict, the bytes read and the
// problem's offset must not depend on where the pieces end. Each case puts
// segments with long bodies (holding FF bytes) before a picture's frame, and
// the stream is fed split at every offset of its headers, with a one-byte
// piece at every offset, and in pieces of a few sizes.
struct SegmentCase {
  const char* name;
  void (*apply)(Bytes&);
  Verdict verdict;
};

// `code`'s segment of `length` body bytes, the bytes following a seeded
// pattern with FF bytes among them.
Bytes Segment(std::uint8_t code, std::size_t length, unsigned seed) {
  Bytes segment = {0xFF, code, static_cast<std::uint8_t>((length + 2) >> 8),
                   static_cast<std::uint8_t>((length + 2) & 0xFF)};
  std::mt19937 random(seed);
  for (std::size_t i = 0; i < length; ++i) {
    segment.push_back(i % 37 == 5 ? 0xFF : static_cast<std::uint8_t>(random()));
  }
  return segment;
}

void InsertAfterStart(Bytes& jpeg, const Bytes& segment) {
  jpeg.insert(jpeg.begin() + 2, segment.begin(), segment.end());
}

const SegmentCase kSegmentCases[] = {
    {"LongApp1AndComment",
     [](Bytes& b) {
       InsertAfterStart(b, Segment(0xFE, 700, 2));
       InsertAfterStart(b, Segment(0xE1, 3000, 1));
     },
     Verdict::Complete},
    {"JfifVersion2WithThumbnail",  // only its start is kept; the fault is at its last byte
     [](Bytes& b) {
       Bytes app0 = Segment(0xE0, 900, 3);
       const std::uint8_t jfif[] = {'J', 'F', 'I', 'F', 0, 2, 1};
       std::copy(std::begin(jfif), std::end(jfif), app0.begin() + 4);
       InsertAfterStart(b, app0);
     },
     Verdict::Invalid},
    {"MalformedQuantisationTable",  // kept whole, found wrong at its last byte
     [](Bytes& b) {
       Bytes dqt = Segment(0xDB, 65 + 30, 4);
       dqt[4] = 0x01;
       InsertAfterStart(b, dqt);
       InsertAfterStart(b, Segment(0xE1, 1500, 5));
     },
     Verdict::Invalid},
    {"SegmentLengthZero",
     [](Bytes& b) {
       InsertAfterStart(b, Bytes{0xFF, 0xE2, 0x00, 0x00});
       InsertAfterStart(b, Segment(0xE1, 1200, 6));
     },
     Verdict::Invalid},
    {"CutInsideALongSegment",
     [](Bytes& b) {
       const Bytes app1 = Segment(0xE1, 5000, 7);
       b.assign(b.begin(), b.begin() + 2);
       b.insert(b.end(), app1.begin(), app1.begin() + 3100);
     },
     Verdict::Going},
    {"LengthRunsPastTheStream",  // swallows the picture after it
     [](Bytes& b) {
       InsertAfterStart(b, {0xFF, 0xE1, 0xFF, 0xF0, 'E', 'x', 'i', 'f', 0, 0});
     },
     Verdict::Going},
    {"DataAfterALongSegment",
     [](Bytes& b) {
       const Bytes app1 = Segment(0xE1, 2000, 8);
       b.insert(b.begin() + 2, {0x12, 0x34});
       b.insert(b.begin() + 2, app1.begin(), app1.end());
     },
     Verdict::Invalid},
};

void PrintTo(const SegmentCase& c, std::ostream* out) { *out << c.name; }

class SegmentPiecesTest : public ::testing::TestWithParam<SegmentCase> {};

TEST_P(SegmentPiecesTest, VerdictDoesNotDependOnWhereThePiecesEnd) {
  const SegmentCase& segment_case = GetParam();
  Bytes jpeg = EncodePicture(64, 48, 9, "-quality 85");
  segment_case.apply(jpeg);
  ScanValidator whole;
  ASSERT_EQ(whole.Feed(jpeg), segment_case.verdict) << whole.Problem();
  if (segment_case.verdict == Verdict::Complete) {
    EXPECT_EQ(whole.Consumed(), static_cast<std::int64_t>(jpeg.size()));
  }
  auto expect_as_whole = [&](const ScanValidator& pieces) {
    EXPECT_EQ(pieces.verdict(), whole.verdict());
    EXPECT_EQ(pieces.Consumed(), whole.Consumed());
    EXPECT_EQ(pieces.Problem(), whole.Problem());
    EXPECT_EQ(pieces.ProblemOffset(), whole.ProblemOffset());
    EXPECT_EQ(pieces.InScanData(), whole.InScanData());
  };
  // The headers: everything up to the first scan's data, or all of it.
  const std::int64_t sos = FindMarker(jpeg, 0xDA);
  const std::size_t headers = sos < 0 ? jpeg.size() : static_cast<std::size_t>(sos) + 16;
  const auto span = std::span<const std::uint8_t>(jpeg);
  for (std::size_t at = 0; at <= std::min(headers, jpeg.size()); ++at) {
    SCOPED_TRACE("split at " + std::to_string(at));
    ScanValidator two;
    two.Feed(span.first(at));
    two.Feed(span.subspan(at));
    expect_as_whole(two);
    if (at < jpeg.size()) {
      ScanValidator three;
      three.Feed(span.first(at));
      three.Feed(span.subspan(at, 1));
      three.Feed(span.subspan(at + 1));
      expect_as_whole(three);
    }
    if (::testing::Test::HasFailure()) return;
  }
  for (const std::size_t piece : {1, 2, 3, 7, 64, 1000}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    ScanValidator pieces;
    FeedInPieces(pieces, jpeg, piece);
    expect_as_whole(pieces);
  }
}

INSTANTIATE_TEST_SUITE_P(Segments, SegmentPiecesTest, ::testing::ValuesIn(kSegmentCases),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// A picture cut at a 4096-byte boundary inside its scan data and followed by
// other data must be rejected soon after the seam.
struct Splice {
  const char* name;
  const char* options;
  Bytes (*filler)();
  std::int64_t within;  // bytes after the seam by which it must be rejected
};

Bytes Random() {
  Bytes bytes(std::size_t{64} * 1024);
  std::mt19937 random(7);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

Bytes Text() {
  std::string text;
  while (text.size() < std::size_t{64} * 1024) {
    text += "Lorem ipsum dolor sit amet, consectetur adipiscing elit, 1234567890;\n";
  }
  return Bytes(text.begin(), text.end());
}

// The middle of another picture's scan data, coded with the same tables.
Bytes OtherPicture() {
  const Bytes other = EncodePicture(640, 480, 11, "-quality 85");
  return Bytes(other.begin() + static_cast<std::ptrdiff_t>(other.size() / 3), other.end());
}

Bytes OtherProgressive() {
  const Bytes other = EncodePicture(640, 480, 12, "-progressive");
  return Bytes(other.begin() + static_cast<std::ptrdiff_t>(other.size() / 3), other.end());
}

const Splice kSplices[] = {
    {"BaselineThenRandom", "-quality 85", Random, 1024},
    // Text is mostly short codes and small values: it takes a few KiB.
    {"BaselineThenText", "-quality 85", Text, 8192},
    // Caught at the next restart marker due, one MCU row (about 5 KiB) on.
    {"RestartThenOtherPicture", "-quality 85 -restart 1", OtherPicture, 8192},
    {"ProgressiveThenRandom", "-progressive", Random, 1024},
    {"ProgressiveThenOtherPicture", "-progressive", OtherProgressive, 4096},
};

void PrintTo(const Splice& c, std::ostream* out) { *out << c.name; }

class SpliceTest : public ::testing::TestWithParam<Splice> {};

TEST_P(SpliceTest, RejectedWithinAFewKibOfTheSeam) {
  const Splice& splice = GetParam();
  const Bytes jpeg = EncodePicture(800, 600, 5, splice.options);
  const Bytes filler = splice.filler();
  for (std::int64_t seam = 8192; seam < static_cast<std::int64_t>(jpeg.size()) - 4096;
       seam += 12288) {
    SCOPED_TRACE(seam);
    Bytes spliced(jpeg.begin(), jpeg.begin() + seam);
    spliced.insert(spliced.end(), filler.begin(), filler.end());
    ScanValidator validator;
    EXPECT_EQ(validator.Feed(spliced), Verdict::Invalid);
    EXPECT_GE(validator.ProblemOffset(), seam);
    EXPECT_LT(validator.ProblemOffset(), seam + splice.within) << validator.Problem();
  }
}

// Another picture's scan data coded with the same tables and no restart
// markers decodes as well as the original would; its end marker, where the
// MCU count does not match, is where it is caught at the latest.
TEST(SpliceTest, OtherPictureWithSameTablesIsCaughtAtItsEnd) {
  const Bytes jpeg = EncodePicture(800, 600, 5, "-quality 85");
  const Bytes other = OtherPicture();
  Bytes spliced(jpeg.begin(), jpeg.begin() + 32768);
  spliced.insert(spliced.end(), other.begin(), other.end());
  ScanValidator validator;
  EXPECT_EQ(validator.Feed(spliced), Verdict::Invalid);
}

INSTANTIATE_TEST_SUITE_P(Cjpeg, SpliceTest, ::testing::ValuesIn(kSplices),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// A Huffman table whose code counts do not fit the code space is refused at
// its own segment, before any code is filled in, and so is one that needs the
// code of all one bits. The first row once overflowed the look-up table.
TEST(HuffmanTableTest, CountsBeyondTheCodeSpaceAreRefused) {
  struct Case {
    const char* name;
    std::array<std::uint8_t, 16> counts;  // codes of 1 … 16 bits
    bool refused;
  };
  const Case cases[] = {
      {"255 codes of one bit", {255}, true},
      {"two codes of one bit", {2}, true},
      {"eight codes of three bits", {0, 0, 8}, true},
      {"full at 16 bits", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2}, true},
      {"three codes of two bits", {0, 3}, false},
      {"one short of full at 16 bits", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Stream stream;
    stream.Soi();
    Bytes table{0x00};  // DC table 0
    table.insert(table.end(), c.counts.begin(), c.counts.end());
    int total = 0;
    for (const std::uint8_t count : c.counts) total += count;
    for (int i = 0; i < total; ++i) table.push_back(static_cast<std::uint8_t>(i % 12));
    const std::int64_t dht = stream.Segment(0xC4, table);
    stream.Frame();
    stream.ScanHeader();
    stream.Raw({0x00});
    stream.Eoi();
    ScanValidator validator;
    validator.Feed(stream.Get());
    const bool refused = validator.verdict() == Verdict::Invalid &&
                         validator.Problem().find("more codes than") != std::string::npos;
    EXPECT_EQ(refused, c.refused) << validator.Problem();
    if (c.refused) {
      EXPECT_LT(validator.ProblemOffset(), dht + 4 + static_cast<std::int64_t>(table.size()));
    }
  }
}

// Changes to a real picture after which libjpeg fails: the check must never
// call such a stream complete. Codes libjpeg refuses wherever they stand break
// the stream; what it does not decode although the format allows it is not
// checked. Each row is held against libjpeg's own decode.
TEST(LibjpegRefusesTest, NeverCompleteWhereLibjpegFails) {
  const Bytes jpeg = EncodePicture(64, 48, 4, "-quality 85");
  // The frame header's offset (its FF).
  std::size_t sof = 2;
  while (jpeg[sof + 1] != 0xC0) sof += 2 + (std::size_t{jpeg[sof + 2]} << 8 | jpeg[sof + 3]);
  auto segment_before_frame = [&](std::uint8_t code) {
    Bytes b = jpeg;
    b.insert(b.begin() + static_cast<std::ptrdiff_t>(sof), {0xFF, code, 0x00, 0x04, 0x12, 0x34});
    return b;
  };
  auto frame_byte = [&](std::size_t at, std::uint8_t value) {
    Bytes b = jpeg;
    b[sof + at] = value;
    return b;
  };
  // A DAC segment of these (table, value) bytes before the frame header:
  // libjpeg reads it even in a Huffman-coded picture.
  auto conditioning = [&](std::initializer_list<std::uint8_t> body) {
    Bytes b = jpeg;
    Bytes segment = {0xFF, 0xCC, 0x00, static_cast<std::uint8_t>(2 + body.size())};
    segment.insert(segment.end(), body);
    b.insert(b.begin() + static_cast<std::ptrdiff_t>(sof), segment.begin(), segment.end());
    return b;
  };
  const struct {
    const char* name;
    Bytes bytes;
    Verdict verdict;
  } cases[] = {
      {"JPG", segment_before_frame(0xC8), Verdict::Invalid},
      {"DHP", segment_before_frame(0xDE), Verdict::Invalid},
      {"EXP", segment_before_frame(0xDF), Verdict::Invalid},
      {"JPG0", segment_before_frame(0xF0), Verdict::Invalid},
      {"JPG13", segment_before_frame(0xFD), Verdict::Invalid},
      {"HeightLeftToDnl",
       [&] {
         Bytes b = frame_byte(5, 0);
         b[sof + 6] = 0;
         return b;
       }(),
       Verdict::Unsupported},
      {"TwelveBitSamples",
       [&] {
         Bytes b = frame_byte(4, 12);
         b[sof + 1] = 0xC1;
         return b;
       }(),
       Verdict::Unsupported},
      {"DacDcBoundsReversed", conditioning({0x00, 0x01}), Verdict::Invalid},
      {"DacSecondPairBad", conditioning({0x10, 0x05, 0x03, 0x12}), Verdict::Invalid},
      {"DacTableThirtyTwo", conditioning({0x20, 0x05}), Verdict::Invalid},
      {"DacOddLength", conditioning({0x00, 0x10, 0x05}), Verdict::Invalid},
      {"DcTableValueOverFifteen",
       [&] {
         // The first table, DC 0 with cjpeg's twelve categories: its last
         // value, the longest code's, made 145.
         Bytes b = jpeg;
         std::size_t dht = 2;
         while (b[dht + 1] != 0xC4) dht += 2 + (std::size_t{b[dht + 2]} << 8 | b[dht + 3]);
         b[dht + 5 + 16 + 11] = 145;
         return b;
       }(),
       Verdict::Invalid},
      {"JfifMajorVersionTwo",
       [&] {
         Bytes b = jpeg;  // cjpeg's JFIF segment stands right after the start marker
         b[2 + 4 + 5] = 2;
         return b;
       }(),
       Verdict::Invalid},
      {"AdobeTransformUnknown",
       [&] {
         Bytes b = jpeg;
         b[3] = 0xFE;  // the JFIF segment becomes a comment
         const std::uint8_t adobe[] = {0xFF, 0xEE, 0x00, 0x0E, 'A',  'd',  'o',  'b',
                                       'e',  0x00, 0x64, 0x00, 0x00, 0x00, 0x00, 5};
         b.insert(b.begin() + static_cast<std::ptrdiff_t>(sof), std::begin(adobe), std::end(adobe));
         return b;
       }(),
       Verdict::Invalid},
      {"ProgressionOutOfSequence",
       [&] {
         // cjpeg's second scan, an AC band, made to refine a bit no scan
         // has sent.
         Bytes b = EncodePicture(64, 48, 4, "-progressive");
         std::size_t sos = 2;
         for (int seen = 0; seen < 2; sos += 1) {
           if (b[sos] == 0xFF && b[sos + 1] == 0xDA) ++seen;
         }
         --sos;
         const std::size_t length = std::size_t{b[sos + 2]} << 8 | b[sos + 3];
         b[sos + 2 + length - 1] = static_cast<std::uint8_t>(0x30 | (b[sos + 2 + length - 1] & 15));
         return b;
       }(),
       Verdict::Invalid},
      {"RefinementNotOneBitBelow",
       [&] {
         // cjpeg's first refinement scan (Ah 1, Al 0) made to refine to a
         // bit it does not send (Al 1): libjpeg takes only Al = Ah - 1.
         Bytes b = EncodePicture(64, 48, 4, "-progressive");
         for (std::size_t at = 2; at + 3 < b.size(); ++at) {
           if (b[at] != 0xFF || b[at + 1] != 0xDA) continue;
           const std::size_t length = std::size_t{b[at + 2]} << 8 | b[at + 3];
           std::uint8_t& approximation = b[at + 2 + length - 1];
           if (approximation == 0x10) {
             approximation = 0x11;
             break;
           }
         }
         return b;
       }(),
       Verdict::Invalid},
      {"QuantisationTableUndefined", frame_byte(12, 3), Verdict::Invalid},
      {"FractionalSampling",
       [&] {
         Bytes b = frame_byte(11, 0x31);
         b[sof + 14] = 0x21;
         return b;
       }(),
       Verdict::Unsupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScanValidator validator;
    validator.Feed(c.bytes);
    EXPECT_FALSE(CheckDecoding(c.bytes).decodes);
    EXPECT_NE(validator.verdict(), Verdict::Complete) << validator.Problem();
    EXPECT_EQ(validator.verdict(), c.verdict) << validator.Problem();
  }
}

// DAC segments libjpeg takes without a word in a Huffman-coded picture: the
// picture stays intact.
TEST(LibjpegAcceptsTest, ArithmeticConditioningInAHuffmanPicture) {
  const Bytes jpeg = EncodePicture(64, 48, 4, "-quality 85");
  const std::initializer_list<std::uint8_t> bodies[] = {
      {}, {0x00, 0x10}, {0x03, 0x33}, {0x10, 0x00}, {0x1F, 0xFF}, {0x00, 0xF0, 0x1F, 0x05}};
  for (const auto& body : bodies) {
    Bytes b = jpeg;
    Bytes segment = {0xFF, 0xCC, 0x00, static_cast<std::uint8_t>(2 + body.size())};
    segment.insert(segment.end(), body);
    b.insert(b.begin() + 2, segment.begin(), segment.end());
    SCOPED_TRACE(::testing::PrintToString(segment));
    ASSERT_TRUE(CheckDecoding(b).decodes);
    ScanValidator validator;
    EXPECT_EQ(validator.Feed(b), Verdict::Complete) << validator.Problem();
  }
}

// What a plain decoder, reading a one-component baseline picture a bit at a
// time straight from the stream's bytes, finds first: the offset of the byte
// holding the first bit of the code that cannot stand, and why; nullopt when
// every MCU decodes. Written apart from the validator, to hold its offsets
// against.
struct PlainFinding {
  std::int64_t offset;
  std::string problem;
};

std::optional<PlainFinding> DecodePlainly(const Bytes& jpeg) {
  // Tables as (length, code) to symbol.
  std::array<std::map<std::pair<int, int>, int>, 4> dc;
  std::array<std::map<std::pair<int, int>, int>, 4> ac;
  int width = 0;
  int height = 0;
  int interval = 0;
  int dc_table = 0;
  int ac_table = 0;
  std::size_t at = 2;
  while (true) {
    const std::uint8_t code = jpeg.at(at + 1);
    const std::size_t length = std::size_t{jpeg.at(at + 2)} << 8 | jpeg.at(at + 3);
    const std::size_t body = at + 4;
    if (code == 0xC4) {
      for (std::size_t t = body; t < at + 2 + length;) {
        auto& table = (jpeg[t] >> 4) == 0 ? dc[jpeg[t] & 3] : ac[jpeg[t] & 3];
        std::size_t value = t + 17;
        int next = 0;
        for (int bits = 1; bits <= 16; ++bits, next <<= 1) {
          for (int n = 0; n < jpeg[t + bits]; ++n) table[{bits, next++}] = jpeg[value++];
        }
        t = value;
      }
    } else if (code == 0xC0) {
      height = jpeg[body + 1] << 8 | jpeg[body + 2];
      width = jpeg[body + 3] << 8 | jpeg[body + 4];
    } else if (code == 0xDD) {
      interval = jpeg[body] << 8 | jpeg[body + 1];
    } else if (code == 0xDA) {
      dc_table = jpeg[body + 2] >> 4;
      ac_table = jpeg[body + 2] & 15;
    }
    at += 2 + length;
    if (code == 0xDA) break;
  }
  // The bits, each with the offset of the byte it stands in; FF 00 is one
  // byte of data, its FF's offset.
  std::size_t next = at;
  std::int64_t byte_at = -1;
  int byte = 0;
  int left = 0;
  auto next_bit_offset = [&] { return left > 0 ? byte_at : static_cast<std::int64_t>(next); };
  auto bit = [&] {
    if (left == 0) {
      if (jpeg.at(next) == 0xFF && jpeg.at(next + 1) != 0x00) return -1;  // a marker
      byte_at = static_cast<std::int64_t>(next);
      byte = jpeg[next];
      next += jpeg[next] == 0xFF ? 2 : 1;
      left = 8;
    }
    return byte >> --left & 1;
  };
  // A symbol of `table`: -1 for no code, -2 when a marker comes first.
  auto symbol = [&](const std::map<std::pair<int, int>, int>& table) {
    int code = 0;
    for (int bits = 1; bits <= 16; ++bits) {
      const int b = bit();
      if (b < 0) return -2;
      code = code << 1 | b;
      const auto found = table.find({bits, code});
      if (found != table.end()) return found->second;
    }
    return -1;
  };
  auto value_bits = [&](int count) {
    int value = 0;
    for (int i = 0; i < count; ++i) value = value << 1 | std::max(bit(), 0);
    return count == 0 || value >= 1 << (count - 1) ? value : value - (1 << count) + 1;
  };
  const std::int64_t blocks = std::int64_t{(width + 7) / 8} * ((height + 7) / 8);
  int predictor = 0;
  for (std::int64_t block = 0; block < blocks; ++block) {
    if (interval != 0 && block != 0 && block % interval == 0) {
      left = 0;  // the fill bits, then the restart marker
      while (jpeg.at(next) == 0xFF && jpeg.at(next + 1) == 0xFF) ++next;
      if (jpeg.at(next) != 0xFF || (jpeg.at(next + 1) & 0xF8) != 0xD0) {
        return PlainFinding{static_cast<std::int64_t>(next), "data where a marker must stand"};
      }
      next += 2;
      predictor = 0;
    }
    std::int64_t start = next_bit_offset();
    const int category = symbol(dc[dc_table]);
    if (category == -2) return std::nullopt;  // not a fault of the data's own
    if (category < 0) return PlainFinding{start, "invalid Huffman code"};
    if (category > 11) return PlainFinding{start, "DC category out of range"};
    predictor += value_bits(category);
    if (predictor < -1024 || predictor > 1024) return PlainFinding{start, "DC value out of range"};
    for (int k = 1; k < 64;) {
      start = next_bit_offset();
      const int s = symbol(ac[ac_table]);
      if (s == -2) return std::nullopt;
      if (s < 0) return PlainFinding{start, "invalid Huffman code"};
      const int run = s >> 4;
      const int size = s & 15;
      if (size == 0 && run != 15) break;
      k += size == 0 ? 16 : run;
      if (k > (size == 0 ? 64 : 63)) return PlainFinding{start, "more than 64 coefficients"};
      if (size > 10) return PlainFinding{start, "AC category out of range"};
      value_bits(size);
      if (size != 0) ++k;
    }
  }
  return std::nullopt;
}

// A gray picture of fine checks, every pixel against its neighbours: its
// blocks code long runs of one bits (zero runs and the last coefficients),
// so that its scan data is dense with stuffed FF 00 pairs.
Bytes StuffedPicture(const std::string& options) {
  const int width = 256;
  const int height = 96;
  std::string image = "P5 " + std::to_string(width) + " " + std::to_string(height) + " 255\n";
  std::mt19937 random(9);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int shade = static_cast<int>(random() % 24);
      image.push_back(static_cast<char>(((x + y) & 1) != 0 ? 230 - shade : 20 + shade));
    }
  }
  testing::TempFolder folder;
  std::vector<std::string> arguments;
  std::istringstream words(options);
  for (std::string word; words >> word;) arguments.push_back(word);
  arguments.insert(arguments.end(), {"-outfile", (folder / "checks.jpg").string(),
                                     (folder / "checks.pgm").string()});
  return testing::RunPictureTool("cjpeg", arguments, {{folder / "checks.pgm", image}},
                                 folder / "checks.jpg", folder.Path());
}

// An observer that takes nothing in: with one, every block decodes the plain
// way.
class IgnoringObserver : public BlockObserver {
 public:
  void Frame(std::span<const BlockGrid> /*components*/) override {}
  void Block(int /*component*/, std::int64_t /*row*/, std::int64_t /*column*/, int /*first*/,
             int /*last*/, const std::array<int, 64>& /*values*/) override {}
  void Refined(int /*component*/, std::int64_t /*row*/, std::int64_t /*column*/, int /*first*/,
               int /*last*/, const std::array<int, 64>& /*values*/) override {}
};

// Bits flipped in scan data dense with stuffing, each a stream that breaks:
// the stream and what the plain decoder finds in it. The flips stand after
// many stuffed pairs, mid-interval and in the last blocks before a restart
// marker; never on an FF or the 00 after one, nor where the flip makes an FF.
struct Flipped {
  std::string name;
  Bytes bytes;
  PlainFinding found;
};

std::vector<Flipped> FlippedBits(const std::string& options) {
  const Bytes jpeg = StuffedPicture(options);
  EXPECT_FALSE(DecodePlainly(jpeg).has_value());
  const std::int64_t data = testing::FirstScanData(jpeg);
  // Every 499th byte of the scan data and the six before each restart marker.
  std::vector<std::int64_t> places;
  for (std::int64_t i = data + 700; i + 4 < std::ssize(jpeg); ++i) {
    if ((i - data) % 499 == 0) places.push_back(i);
    if (jpeg[i + 1] == 0xFF && (jpeg[i + 2] & 0xF8) == 0xD0) {
      for (std::int64_t back = 0; back < 6; ++back) places.push_back(i - back);
    }
  }
  std::vector<Flipped> flipped;
  for (const std::int64_t place : places) {
    for (const int flip : {0, 3, 7}) {
      Bytes damaged = jpeg;
      auto& byte = damaged[static_cast<std::size_t>(place)];
      if (byte == 0xFF || damaged[place - 1] == 0xFF) continue;
      byte ^= static_cast<std::uint8_t>(1 << flip);
      if (byte == 0xFF) continue;
      const auto found = DecodePlainly(damaged);
      if (!found.has_value()) continue;  // decodes still, or met a marker first
      flipped.push_back(
          {options + ", bit " + std::to_string(flip) + " of byte " + std::to_string(place),
           std::move(damaged), *found});
    }
  }
  EXPECT_FALSE(flipped.empty());
  return flipped;
}

const char* const kStuffedCodings[] = {"-quality 100", "-quality 100 -restart 2"};

// Such a stream breaks at the byte the plain decoder finds, whatever the
// pieces it comes in, with or without a block observer (which makes every
// block decode the plain way).
TEST(ProblemOffsetTest, FlippedBitIsFoundAtItsByteHoweverTheStreamIsFed) {
  for (const char* options : kStuffedCodings) {
    for (const Flipped& flipped : FlippedBits(options)) {
      SCOPED_TRACE(flipped.name);
      for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7},
                                      std::size_t{333}, std::size_t{4096}, flipped.bytes.size()}) {
        for (const bool observed : {false, true}) {
          SCOPED_TRACE(std::to_string(piece) +
                       (observed ? "-byte pieces, observed" : "-byte pieces"));
          ScanValidator validator;
          IgnoringObserver observer;
          if (observed) validator.Observe(&observer);
          ASSERT_EQ(FeedInPieces(validator, flipped.bytes, piece), Verdict::Invalid);
          EXPECT_NE(validator.Problem().find(flipped.found.problem), std::string::npos)
              << validator.Problem();
          EXPECT_EQ(validator.ProblemOffset(), flipped.found.offset) << validator.Problem();
        }
      }
    }
  }
}

// A fault is the first problem although what follows it would be one too,
// however the stream is fed: a start marker in the data some way after it,
// or the stream's end there, before the rest of the scan (the blocks after
// the fault are not read until enough data has come, but they are read
// before a marker and before a piece has been taken in).
TEST(ProblemOffsetTest, FaultComesBeforeALaterMarkerOrTheStreamsEnd) {
  const std::vector<Flipped> all = FlippedBits("-quality 100");
  // The first of them and one from the middle, well before the last MCU.
  for (const Flipped* flipped : {&all.front(), &all[all.size() / 2]}) {
    const auto after = static_cast<std::size_t>(flipped->found.offset) + 1500;
    ASSERT_LT(after + 2, flipped->bytes.size() * 3 / 4);
    Bytes marker = flipped->bytes;
    std::size_t at = after;
    while (marker[at - 1] == 0xFF || marker[at] == 0xFF || marker[at + 1] == 0xFF) ++at;
    marker[at] = 0xFF;
    marker[at + 1] = 0xD8;
    const Bytes cut(flipped->bytes.begin(),
                    flipped->bytes.begin() + static_cast<std::ptrdiff_t>(at));
    const std::pair<const char*, const Bytes*> cases[] = {{"start marker after it", &marker},
                                                          {"cut after it", &cut}};
    for (const auto& [what, bytes] : cases) {
      for (const std::size_t piece : {std::size_t{1}, std::size_t{333}, bytes->size()}) {
        SCOPED_TRACE(flipped->name + ", " + what + ", " + std::to_string(piece) + "-byte pieces");
        ScanValidator validator;
        ASSERT_EQ(FeedInPieces(validator, *bytes, piece), Verdict::Invalid);
        EXPECT_NE(validator.Problem().find(flipped->found.problem), std::string::npos)
            << validator.Problem();
        EXPECT_EQ(validator.ProblemOffset(), flipped->found.offset) << validator.Problem();
      }
    }
  }
}

// The same through a file walk, read and mapped, in small and large windows:
// the picture is reported damaged at that byte of the file.
TEST(ProblemOffsetTest, FlippedBitIsReportedAtItsByteOfTheFile) {
  testing::TempFolder folder;
  const auto input = folder / "input.bin";
  for (const char* options : kStuffedCodings) {
    const std::vector<Flipped> all = FlippedBits(options);
    // A few of them, the last of each coding among them.
    for (std::size_t i = 0; i < all.size(); i += std::max<std::size_t>(1, all.size() / 4)) {
      const Flipped& flipped = i + all.size() / 4 < all.size() ? all[i] : all.back();
      SCOPED_TRACE(flipped.name);
      const std::int64_t start = 1000;
      Bytes file(static_cast<std::size_t>(start) + flipped.bytes.size() + 3000, 0x20);
      std::copy(flipped.bytes.begin(), flipped.bytes.end(), file.begin() + start);
      testing::WriteFile(input, file);
      for (const bool map : {false, true}) {
        for (const std::int64_t window : {std::int64_t{512}, std::int64_t{1} << 20}) {
          SCOPED_TRACE(std::string(map ? "mapped" : "read") + ", window " + std::to_string(window));
          WalkOptions walk;
          walk.recognition = Recognition::Extended;
          walk.check = PictureCheck::Decode;
          walk.map_input = map;
          walk.window_bytes = window;
          testing::RecordingWalkSink sink;
          WalkFile(input, std::ssize(file), sink, walk);
          ASSERT_EQ(sink.pictures.size(), 1U);
          EXPECT_EQ(sink.pictures[0].verdict, karvex::Verdict::Damaged);
          EXPECT_EQ(sink.pictures[0].problem_offset, start + flipped.found.offset)
              << sink.pictures[0].problem;
        }
      }
    }
  }
}

}  // namespace
}  // namespace karvex
