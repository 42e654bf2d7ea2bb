// The fast walk against the plain one on many random marker sequences: the
// same pictures and the same distinct percentages, in memory and through
// file windows of every small size.
#include <gtest/gtest.h>

#include <random>

#include "TestSupport.h"

namespace karvex {
namespace {

using testing::Bytes;

// Random streams made of the pieces the layouts look for, so that partial
// and complete headers, thumbnails, runs of segments and stray markers all
// occur often.
Bytes RandomMarkerSequence(std::mt19937& random, std::size_t pieces) {
  static constexpr std::uint8_t kCodes[] = {0xD8, 0xD9, 0xDA, 0xDB, 0xC0, 0xC4, 0xE0,
                                            0xE1, 0xE2, 0xEC, 0xED, 0xEE, 0xFE, 0xFF};
  Bytes bytes;
  auto pick = [&random](std::uint32_t below) { return random() % below; };
  for (std::size_t i = 0; i < pieces; ++i) {
    switch (pick(10)) {
      case 0:
      case 1:  // a start marker and a family code
        static constexpr std::uint8_t kFirstCodes[] = {0xE0, 0xE1, 0xDB, 0xE0, 0xE1, 0xDB, 0xC4};
        bytes.insert(bytes.end(), {0xFF, 0xD8, 0xFF, kFirstCodes[pick(std::size(kFirstCodes))]});
        break;
      case 2:  // a segment header with a small length
        bytes.insert(bytes.end(), {0xFF, kCodes[pick(std::size(kCodes))], 0x00,
                                   static_cast<std::uint8_t>(pick(24))});
        break;
      case 3:  // the usual APP0 length, or the letters of an APP13 identifier
        if (pick(2)) {
          bytes.insert(bytes.end(), {0x00, 0x10});
        } else {
          bytes.insert(bytes.end(), {0x50, 0x68});
        }
        break;
      case 4:
        bytes.insert(bytes.end(), {0xFF, 0xD9});
        break;
      case 5:
        bytes.push_back(0xFF);
        break;
      default: {  // filler
        const auto count = pick(12);
        for (std::uint32_t k = 0; k < count; ++k)
          bytes.push_back(static_cast<std::uint8_t>(pick(256)));
      }
    }
  }
  return bytes;
}

void ExpectSameWalk(const testing::RecordingWalkSink& expected,
                    const testing::RecordingWalkSink& actual, const std::string& what) {
  EXPECT_EQ(actual.pictures, expected.pictures) << what;
  EXPECT_EQ(actual.DistinctPercentages(), expected.DistinctPercentages()) << what;
}

TEST(DifferentialTest, FastWalkMatchesPlainWalkInMemory) {
  std::mt19937 random(20261215);
  int pictures_seen = 0;
  for (int round = 0; round < 3000; ++round) {
    const Bytes bytes = RandomMarkerSequence(random, 1 + random() % 120);
    testing::RecordingWalkSink plain, fast;
    WalkBytes(bytes, plain, {.mode = WalkMode::Plain});
    WalkBytes(bytes, fast, {.mode = WalkMode::Fast});
    ExpectSameWalk(plain, fast, "round " + std::to_string(round));
    if (HasFailure()) return;
    pictures_seen += static_cast<int>(plain.pictures.size());
  }
  EXPECT_GT(pictures_seen, 300) << "the generator should produce pictures often";
}

TEST(DifferentialTest, FileWindowsOfAnySizeGiveTheSameWalk) {
  std::mt19937 random(4242);
  testing::TempDir folder;
  const auto path = folder / "input.bin";
  for (int round = 0; round < 300; ++round) {
    const Bytes bytes = RandomMarkerSequence(random, 1 + random() % 200);
    testing::WriteFile(path, bytes);
    testing::RecordingWalkSink plain;
    WalkBytes(bytes, plain, {.mode = WalkMode::Plain});
    const auto size = static_cast<std::int64_t>(bytes.size());
    for (const std::int64_t window : {std::int64_t{1}, std::int64_t{2}, std::int64_t{3},
                                      std::int64_t{7}, std::int64_t{64}, size + 1}) {
      testing::RecordingWalkSink fast;
      WalkFile(path, size, fast, {.mode = WalkMode::Fast, .window_bytes = window});
      ExpectSameWalk(plain, fast,
                     "round " + std::to_string(round) + " window " + std::to_string(window));
      if (HasFailure()) return;
    }
  }
}

// Long runs of APPn segments that many candidates lead into, and long
// stretches without an end marker: the memos must still give plain answers.
TEST(DifferentialTest, HostileRepetitionsMatchPlainWalk) {
  const std::vector<Bytes> units = {
      {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04},  // APP0 runs that later candidates join
      {0xFF, 0xD8, 0xFF, 0xDB},
      {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x02, 0xFF, 0xDB},
      {0xFF, 0xE0, 0x00, 0x02, 0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x02},
  };
  for (std::size_t u = 0; u < units.size(); ++u) {
    for (const bool with_end : {false, true}) {
      Bytes bytes;
      for (int i = 0; i < 400; ++i) bytes.insert(bytes.end(), units[u].begin(), units[u].end());
      if (with_end) bytes.insert(bytes.end(), {0xFF, 0xDB, 0xFF, 0xD9});
      testing::RecordingWalkSink plain, fast;
      WalkBytes(bytes, plain, {.mode = WalkMode::Plain});
      WalkBytes(bytes, fast, {.mode = WalkMode::Fast});
      ExpectSameWalk(plain, fast, "unit " + std::to_string(u) + (with_end ? " with end" : ""));
    }
  }
}

}  // namespace
}  // namespace karvex
