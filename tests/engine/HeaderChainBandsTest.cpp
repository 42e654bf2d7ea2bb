// The fast stream reader answering from header chain bands must read every
// candidate exactly as the plain reader does, however the chains leap, cross
// bands and stretches, or end in fill runs, in memory and through windows.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "Files.h"
#include "Stream.h"
#include "TempFolder.h"
#include "input/ScanData.h"
#include "karvex/Extraction.h"
#include "recognise/JpegStream.h"

namespace karvex {
namespace {

using testing::Bytes;

// Small spacings, so that a fixture of a few hundred KiB has many stretches
// at every level: three levels, and four as over large data.
constexpr HeaderChainTuning kBandsAtOnce[] = {
    {.far_chains_before_bands = -1,
     .spacing = {.coarse = 64 << 10, .medium = 16 << 10, .fine = 4 << 10}},
    {.far_chains_before_bands = -1,
     .spacing = {.top = 96 << 10, .coarse = 32 << 10, .medium = 8 << 10, .fine = 4 << 10}}};

void Append(Bytes& bytes, std::initializer_list<std::uint8_t> more) {
  bytes.insert(bytes.end(), more);
}

// A segment with the given code and length field, its content filler bytes
// that are never FF.
void Segment(Bytes& bytes, std::uint8_t code, std::uint32_t length) {
  Append(bytes, {0xFF, code, static_cast<std::uint8_t>(length >> 8),
                 static_cast<std::uint8_t>(length & 0xFF)});
  bytes.insert(bytes.end(), length >= 2 ? length - 2 : 0, 0x5A);
}

// Start markers leading into header chains of every kind: segments of every
// code before a scan with lengths up to a whole 64 KiB leap, well-formed and
// malformed frame and scan headers, runs of fill bytes (some longer than a
// band), bytes where a marker should stand, and leaps of the pattern that
// interleaves thousands of chains.
Bytes HeaderChainSoup(std::mt19937& random, std::size_t size) {
  const auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
  Bytes bytes;
  while (bytes.size() < size) {
    switch (pick(12)) {
      case 0:
      case 1:
        Append(bytes, {0xFF, 0xD8});
        break;
      case 2: {
        static constexpr std::uint8_t kCodes[] = {0xE0, 0xE1, 0xE2, 0xED, 0xEE, 0xFE,
                                                  0xDB, 0xC4, 0xCC, 0xDD, 0xD9, 0x01};
        Segment(bytes, kCodes[pick(std::size(kCodes))], 2 + pick(40));
        break;
      }
      case 3:  // a far leap
        Segment(bytes, static_cast<std::uint8_t>(0xE0 + pick(16)), 20000 + pick(45536));
        break;
      case 4:  // a frame header, well-formed or not
        Append(bytes, {0xFF, 0xC0, 0x00, static_cast<std::uint8_t>(pick(4) ? 11 : 12), 8, 0, 1, 0,
                       1, 1, 1, 0x11, 0});
        break;
      case 5:  // a scan header, well-formed or not, and a little scan data
        Append(bytes, {0xFF, 0xDA, 0x00, static_cast<std::uint8_t>(pick(4) ? 8 : 9), 1, 1, 0, 0, 63,
                       0, 0x12, 0x34});
        if (pick(2)) Append(bytes, {0xFF, 0xD9});
        break;
      case 6: {  // fill bytes, now and then across a band
        const std::uint32_t run = pick(8) == 0 ? 5000 + pick(80000) : 1 + pick(6);
        bytes.insert(bytes.end(), run, 0xFF);
        break;
      }
      case 7:  // interleaved chains: SOI, APP0 leaping 65532 bytes
        for (int i = 0, n = static_cast<int>(1 + pick(300)); i < n; ++i) {
          Append(bytes, {0xFF, 0xD8, 0xFF, 0xE0, 0xFF, 0xFA});
        }
        break;
      default: {
        for (std::uint32_t i = 0, n = pick(30); i < n; ++i) {
          bytes.push_back(static_cast<std::uint8_t>(pick(256)));
        }
      }
    }
  }
  return bytes;
}

// Reads every start marker of `data` in increasing order, as a walk does, and
// checks each reading against the plain reader's.
void ExpectPlainReadings(ScanData& data, const Bytes& bytes, const HeaderChainTuning& tuning,
                         const std::string& what) {
  StreamReader reader(data, WalkMode::Fast, tuning);
  ScanData plain_data(bytes);
  int readings = 0;
  for (std::size_t at = 0; at + 1 < bytes.size(); ++at) {
    if (bytes[at] != 0xFF || bytes[at + 1] != 0xD8) continue;
    const auto start = static_cast<std::int64_t>(at);
    reader.Forget(start);
    data.Anchor(start);
    ASSERT_EQ(reader.Read(start), ReadJpegStream(plain_data, start, plain_data.Limit()))
        << what << ", start at " << start;
    ++readings;
  }
  EXPECT_GT(readings, 100) << what;
}

TEST(HeaderChainBandsTest, ReadEveryStartAsThePlainReader) {
  for (const std::uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    std::mt19937 random(seed);
    const Bytes bytes = HeaderChainSoup(random, 300'000 + seed * 37'000);
    for (const HeaderChainTuning& tuning : kBandsAtOnce) {
      ScanData data(bytes);
      ExpectPlainReadings(data, bytes, tuning,
                          "seed " + std::to_string(seed) + (tuning.spacing.top > 0 ? ", top" : ""));
    }
  }
}

TEST(HeaderChainBandsTest, ReadThroughFileWindowsAsInMemory) {
  testing::TempFolder folder;
  const auto path = folder / "chains.bin";
  std::mt19937 random(77);
  const Bytes bytes = HeaderChainSoup(random, 400'000);
  testing::WriteFile(path, bytes);
  for (const std::int64_t window : {4096, 65536}) {
    for (const bool mapped : {false, true}) {
      const InputFile input(path);
      ScanData data(input, static_cast<std::int64_t>(bytes.size()), window, mapped);
      ExpectPlainReadings(data, bytes, kBandsAtOnce[1],
                          "window " + std::to_string(window) + (mapped ? ", mapped" : ", read"));
    }
  }
}

// Chains longer than the headers' bound: thousands of interleaved chains
// leaping 64 KiB, with a frame header and a scan at the very end. Every
// start breaks at its own bound, learnt from the bands as from the walk.
TEST(HeaderChainBandsTest, BreakAtEachStartsOwnBound) {
  Bytes bytes;
  const std::size_t blocks = (kMaxHeaderBytes + (4 << 20)) / 6;
  bytes.reserve(blocks * 6 + 64);
  for (std::size_t i = 0; i < blocks; ++i) Append(bytes, {0xFF, 0xD8, 0xFF, 0xE0, 0xFF, 0xFA});
  Append(bytes, {0xFF, 0xC0, 0, 11, 8, 0, 1, 0, 1, 1, 1, 0x11, 0});
  Append(bytes, {0xFF, 0xDA, 0, 8, 1, 1, 0, 0, 63, 0, 0x12, 0xFF, 0xD9});
  ScanData data(bytes);
  ScanData plain_data(bytes);
  StreamReader reader(data, WalkMode::Fast, {.far_chains_before_bands = -1});
  for (const std::int64_t start :
       {std::int64_t{0}, std::int64_t{6} * 1000, std::int64_t{6} * 400'000,
        std::int64_t{6} * 1'000'000, static_cast<std::int64_t>(blocks - 1) * 6}) {
    reader.Forget(start);
    const StreamReading expected = ReadJpegStream(plain_data, start, plain_data.Limit());
    EXPECT_EQ(reader.Read(start), expected) << "start " << start;
  }
  const StreamReading first = ReadJpegStream(plain_data, 0, plain_data.Limit());
  EXPECT_EQ(first.problem, StreamProblem::kHeadersTooLong);
  EXPECT_EQ(first.break_offset, kMaxHeaderBytes);
}

}  // namespace
}  // namespace karvex
