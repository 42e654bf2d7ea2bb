// The byte probes, segment steps, byte-pair and marker searches and the
// hexadecimal parser.
#include <gtest/gtest.h>

#include "Files.h"
#include "HexToInt64.h"
#include "RecordingSinks.h"
#include "Stream.h"
#include "TempFolder.h"
#include "input/BytePairSearch.h"
#include "jpeg/Probes.h"
#include "memo/MarkerSearch.h"

namespace karvex {
namespace {

using testing::Bytes;

TEST(HexToInt64Test, ParsesAsDocumented) {
  const struct {
    const char* text;
    std::int64_t value;
  } cases[] = {
      {"00ffh", 255},
      {"00FF", 255},
      {"1F2A", 0x1F2A},
      {"1f2ah", 0x1F2A},
      {"12G4", 0},
      {"", 0},
      {"h", 0},
      {"H", 0},
      {"0010", 16},
      {"FFFF", 65535},
      {"hh", 0},
      {"7FFFFFFFFFFFFFFF", INT64_MAX},
      // More than sixteen digits wrap at 64 bits.
      {"10000000000000000", 0},
      {"FFFFFFFFFFFFFFFF", -1},
      {"123456789ABCDEF01", 0x23456789ABCDEF01},
  };
  for (const auto& c : cases) EXPECT_EQ(HexToInt64(c.text), c.value) << '"' << c.text << '"';
}

TEST(ProbesTest, SegmentLengthAndSkip) {
  const struct {
    Bytes bytes;
    std::optional<std::int64_t> length;
  } cases[] = {
      {{0x00, 0x10}, 16},     {{0xFF, 0xFF}, 65535},  {{0x00, 0x00}, 0},
      {{0xAB, 0xCD}, 0xABCD}, {{0x12}, std::nullopt}, {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    ScanData data(c.bytes);
    EXPECT_EQ(SegmentLength(data, 0), c.length);
  }
  // A zero length leads to the length field itself.
  Bytes zero{0xFF, 0xE1, 0x00, 0x00};
  ScanData data(zero);
  EXPECT_EQ(Skip(data, 0), 2);
  Bytes sixteen{0xFF, 0xE0, 0x00, 0x10};
  ScanData data16(sixteen);
  EXPECT_EQ(Skip(data16, 0), 18);
  Bytes cut{0xFF, 0xE0, 0x00};
  ScanData cut_data(cut);
  EXPECT_EQ(Skip(cut_data, 0), std::nullopt);
}

// A segment's length is the value of its two bytes written as four
// upper-case hexadecimal digits: the same for every pair of bytes.
TEST(ProbesTest, SegmentLengthEqualsTheHexadecimalReading) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  Bytes bytes(2);
  for (int high = 0; high < 256; ++high) {
    for (int low = 0; low < 256; ++low) {
      bytes = {static_cast<std::uint8_t>(high), static_cast<std::uint8_t>(low)};
      const std::string digits{kDigits[high >> 4], kDigits[high & 15], kDigits[low >> 4],
                               kDigits[low & 15]};
      ScanData data(bytes);
      ASSERT_EQ(SegmentLength(data, 0), HexToInt64(digits)) << digits;
    }
  }
}

TEST(ProbesTest, ByteAtAndIsMarkerStayInsideTheData) {
  Bytes bytes{0x00, 0xFF, 0xD9, 0xFF};
  ScanData data(bytes);
  EXPECT_EQ(ByteAt(data, -1), -1);
  EXPECT_EQ(ByteAt(data, 4), -1);
  EXPECT_EQ(ByteAt(data, 3), 0xFF);
  EXPECT_TRUE(IsMarker(data, 1, 0xD9));
  EXPECT_FALSE(IsMarker(data, 3, 0x00));  // FF as the last byte is no marker
  EXPECT_FALSE(IsMarker(data, 3, 0xD9));
}

// Plain and memoised searches give the same answers, for every start.
TEST(MarkerSearchTest, FindsTheFirstPairAtOrAfterTheStart) {
  const Bytes bytes{0xFF, 0xD9, 0x00, 0xFF, 0xFF, 0xD9, 0x12, 0xFF, 0xDB, 0xFF};
  for (const WalkMode mode : {WalkMode::Plain, WalkMode::Fast}) {
    ScanData data(bytes);
    MarkerSearch search(data, mode);
    EXPECT_EQ(search.FindEnd(0), 0) << "a pair starting at the start is found";
    EXPECT_EQ(search.FindEnd(1), 4) << "FF FF D9 gives the second FF";
    EXPECT_EQ(search.FindEnd(5), std::nullopt);
    EXPECT_EQ(search.FindMarker(2, 0xDB), 7);
    EXPECT_EQ(search.FindMarker(8, 0xDB), std::nullopt);
    EXPECT_EQ(search.FindEnd(3), 4);
    EXPECT_EQ(search.FindEnd(100), std::nullopt);
  }
}

// The memo answers every start the same way a fresh plain search would,
// whatever order the starts come in.
TEST(MarkerSearchTest, MemoAgreesWithPlainSearchInAnyOrder) {
  std::uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  for (int round = 0; round < 200; ++round) {
    Bytes bytes(1 + next() % 300);
    for (auto& byte : bytes) {
      const auto pick = next() % 8;
      byte = pick < 3   ? 0xFF
             : pick < 5 ? 0xD9
             : pick < 6 ? 0xDB
                        : static_cast<std::uint8_t>(next());
    }
    ScanData plain_data(bytes), memo_data(bytes);
    MarkerSearch plain(plain_data, WalkMode::Plain), memo(memo_data, WalkMode::Fast);
    for (int query = 0; query < 100; ++query) {
      const std::int64_t from = static_cast<std::int64_t>(next() % (bytes.size() + 3));
      const std::uint8_t code = next() % 2 ? 0xD9 : 0xDB;
      ASSERT_EQ(memo.FindMarker(from, code), plain.FindMarker(from, code))
          << "round " << round << " from " << from;
    }
  }
}

// Pairs at the end of the bytes looked at one by one, at the start of the
// vector search after them, and across the border between the two.
TEST(BytePairSearchTest, FindsTheFirstPairWhereverItStands) {
  for (const std::size_t size : {0u, 1u, 2u, 16u, 17u, 18u, 33u, 80u, 81u, 200u}) {
    for (std::size_t at = 0; at + 1 < size + 1; ++at) {
      Bytes bytes(size, 0xFF);  // FF everywhere: only the wanted pair may end it
      if (at + 1 < size) bytes[at + 1] = 0xD8;
      const std::size_t expected = at + 1 < size ? at : size;
      EXPECT_EQ(FindBytePair(bytes.data(), bytes.size(), 0xFF, 0xD8), expected)
          << "size " << size << " pair at " << at;
    }
  }
}

// The memo's answers to a walk's questions: starts that only grow, Forget
// before each, and the start from which an end marker is known to be absent.
TEST(MarkerSearchTest, AnswersLearntAndForgottenAsAWalkAsks) {
  //                 0     1     2     3     4     5     6     7     8     9
  const Bytes bytes{0x00, 0xFF, 0xD9, 0x00, 0xFF, 0xD9, 0x00, 0x00, 0x00, 0x00};
  ScanData data(bytes);
  MarkerSearch search(data, WalkMode::Fast);
  EXPECT_EQ(search.FindEnd(0), 1);
  EXPECT_EQ(search.KnownAbsentFrom(0xD9), INT64_MAX);
  search.Forget(3);  // drops what was learnt from 0
  EXPECT_EQ(search.FindEnd(3), 4);
  EXPECT_EQ(search.FindEnd(4), 4);
  search.Forget(6);
  EXPECT_EQ(search.FindEnd(7), std::nullopt);
  EXPECT_EQ(search.KnownAbsentFrom(0xD9), 7);
  EXPECT_EQ(search.FindEnd(6), std::nullopt) << "learnt from 6: nothing before 7 either";
  EXPECT_EQ(search.KnownAbsentFrom(0xD9), 6);
  EXPECT_EQ(search.FindEnd(9), std::nullopt);
  EXPECT_EQ(search.KnownAbsentFrom(0xD9), 6);
}

TEST(ResultTextTest, CountsInOneForm) {
  EXPECT_EQ(ResultText(0), "Извлечено 0 картинок формата jpg");
  EXPECT_EQ(ResultText(1), "Извлечено 1 картинок формата jpg");
  EXPECT_EQ(ResultText(21), "Извлечено 21 картинок формата jpg");
  EXPECT_EQ(ResultText(-3), "Извлечено 0 картинок формата jpg");
}

TEST(LayoutNameTest, NamesEveryLayout) {
  EXPECT_EQ(LayoutName(Layout::App0Photoshop), "App0Photoshop");
  EXPECT_EQ(LayoutName(Layout::App0Any), "App0Any");
  EXPECT_EQ(LayoutName(Layout::App1Frame), "App1Frame");
  EXPECT_EQ(LayoutName(Layout::BareQuant), "BareQuant");
}

}  // namespace
}  // namespace karvex
