// Run ends learnt in bands by reading backwards must be the ends the plain
// skipper finds, for every start in the walk's order, on data whose runs leap
// far and interleave, cross band checkpoints and the end of the data, and
// whether the bytes come from memory or from a file read in small windows.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <random>
#include <vector>

#include "CaseNames.h"
#include "Files.h"
#include "TempFolder.h"
#include "karvex/Extraction.h"
#include "memo/SegmentRunSkipper.h"

namespace karvex {
namespace {

using testing::Bytes;

// `blocks` blocks of `block_size` bytes, each holding an APP0 segment of
// length `length` at every `spacing` bytes (each leaping to the same place in
// the next block when length + 2 == block_size), then `tail`.
Bytes Interleaved(std::size_t blocks, std::size_t block_size, std::size_t spacing,
                  std::uint16_t length, const Bytes& tail) {
  Bytes bytes(blocks * block_size, 0x00);
  for (std::size_t at = 0; at + 4 <= bytes.size(); at += spacing) {
    if (at % block_size + 4 > block_size) continue;
    bytes[at] = 0xFF;
    bytes[at + 1] = 0xE0;
    bytes[at + 2] = static_cast<std::uint8_t>(length >> 8);
    bytes[at + 3] = static_cast<std::uint8_t>(length & 0xFF);
  }
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  return bytes;
}

// Random bytes strewn with APPn/COM segments of every length, far leaps and
// short runs alike, some of them landing on each other.
Bytes Strewn(std::uint32_t seed, std::size_t size) {
  std::mt19937 random(seed);
  Bytes bytes(size);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random() & 0xFF);
  for (int i = 0; i < 3000; ++i) {
    const std::size_t at = random() % (size - 4);
    const auto code = static_cast<std::uint8_t>(random() % 4 == 0 ? 0xFE : 0xE0 + random() % 16);
    const std::uint32_t length = random() % 3 == 0 ? random() % 16 : random() % 65536;
    bytes[at] = 0xFF;
    bytes[at + 1] = code;
    bytes[at + 2] = static_cast<std::uint8_t>(length >> 8);
    bytes[at + 3] = static_cast<std::uint8_t>(length & 0xFF);
  }
  return bytes;
}

struct Fixture {
  const char* name;
  Bytes (*make)();
};

// Blocks of 65,537 bytes: a segment of length 65,535 leaps one block.
Bytes BrokenChains() {
  Bytes bytes = Interleaved(4, 65537, 6, 0xFFFF, {0xFF, 0xDB, 0xFF, 0xD9});
  for (std::size_t at = std::size_t{2} * 65537; at < std::size_t{2} * 65537 + 600; ++at) {
    bytes[at] = 0x00;
  }
  return bytes;
}

const Fixture kFixtures[] = {
    {"chains leaping past the end",
     [] {
       return Interleaved(4, 65537, 6, 0xFFFF, {0xFF, 0xDB, 0xFF, 0xD9});
     }},
    {"chains failing at the end",
     [] {
       return Interleaved(3, 65537, 6, 0xFFFF, {0xFF, 0xE0, 0x00});
     }},
    {"chains cut in the middle", BrokenChains},
    {"shorter leaps crossing checkpoints",
     [] {
       return Interleaved(40, 5000, 10, 4998, {0xFF, 0xDB});
     }},
    {"short runs",
     [] {
       return Interleaved(30, 4096, 4, 0x0002, {0xFF, 0xDB});
     }},
    {"strewn 1", [] { return Strewn(1, 300000); }},
    {"strewn 2", [] { return Strewn(2, 200003); }},
};

void PrintTo(const Fixture& fixture, std::ostream* out) { *out << fixture.name; }

SegmentRunSkipper Banded(ScanData& data) {
  // Bands from the first walk that moves at all, checkpoints close together.
  FarRunTuning far;
  far.spacing = {16384, 4096};
  far.far_walks = 0;
  far.far_bytes = 0;
  return SegmentRunSkipper(data, WalkMode::Fast, RunEndTable(), far);
}

// The plain skipper's answer for every start 0 … size + 1.
std::vector<std::optional<std::int64_t>> PlainEnds(const Bytes& bytes) {
  ScanData data(bytes);
  SegmentRunSkipper plain(data, WalkMode::Plain);
  std::vector<std::optional<std::int64_t>> ends;
  for (std::int64_t from = 0; from < static_cast<std::int64_t>(bytes.size()) + 2; ++from) {
    ends.push_back(plain.SkipRun(from));
  }
  return ends;
}

void ExpectEnds(const std::vector<std::optional<std::int64_t>>& plain, ScanData& banded_data,
                const char* source) {
  SegmentRunSkipper banded = Banded(banded_data);
  for (std::int64_t from = 0; from < static_cast<std::int64_t>(plain.size()); ++from) {
    banded_data.Anchor(from);
    banded.Forget(from);
    ASSERT_EQ(banded.SkipRun(from), plain[static_cast<std::size_t>(from)])
        << "from " << from << " (" << source << ")";
  }
}

class RunEndBandsTest : public ::testing::TestWithParam<Fixture> {};

TEST_P(RunEndBandsTest, BandedSkipsAgreeWithPlainForEveryStartInWalkOrder) {
  const Bytes bytes = GetParam().make();
  const auto plain = PlainEnds(bytes);
  ScanData in_memory(bytes);
  ExpectEnds(plain, in_memory, "memory");
  testing::TempFolder folder;
  const auto path = folder / "data.bin";
  testing::WriteFile(path, bytes);
  const InputFile input(path);
  for (const bool mapped : {false, true}) {
    ScanData from_file(input, static_cast<std::int64_t>(bytes.size()), 4096, mapped);
    ExpectEnds(plain, from_file, mapped ? "file, mapped" : "file, read");
  }
}

INSTANTIATE_TEST_SUITE_P(Data, RunEndBandsTest, ::testing::ValuesIn(kFixtures),
                         testing::CaseNameOf());

}  // namespace
}  // namespace karvex
