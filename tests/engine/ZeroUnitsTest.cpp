// Which units of the input's stretches hold a byte other than zero, as the
// searches for records no folder names are told: units smaller than one read
// of the scan and larger than one (a 32 MiB exFAT cluster is read in
// pieces, and a byte other than zero anywhere in it keeps it whole), a last
// unit cut short, runs that meet across the scan's threads, and what lies
// past the input's end (kept: the library meets the same end there).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Files.h"
#include "TempFolder.h"
#include "input/StopRequest.h"
#include "karvex/Extraction.h"
#include "volume/ZeroUnits.h"

namespace karvex {
namespace {

using testing::Bytes;
using testing::TempFolder;

constexpr std::int64_t kKiB = 1024;
constexpr std::int64_t kMiB = kKiB * 1024;

struct ZeroCase {
  const char* name;
  std::int64_t file_bytes;
  std::vector<std::int64_t> not_zero;  // the bytes set to 0x5A
  std::vector<Fragment> stretches;
  std::int64_t unit;
  unsigned threads;
  std::vector<Fragment> expected;
};

void PrintTo(const ZeroCase& tried, std::ostream* out) { *out << tried.name; }

class UnitsNotZeroTest : public ::testing::TestWithParam<ZeroCase> {};

TEST_P(UnitsNotZeroTest, KeepsEveryUnitWithAByteOtherThanZero) {
  const ZeroCase& c = GetParam();
  TempFolder folder;
  const auto path = folder / "input.bin";
  Bytes bytes(static_cast<std::size_t>(c.file_bytes), 0);
  for (const std::int64_t at : c.not_zero) bytes[static_cast<std::size_t>(at)] = 0x5A;
  testing::WriteFile(path, bytes);
  const InputFile input(path);
  StopRequest stop;
  const std::vector<Fragment> kept = UnitsNotZero(input, c.stretches, c.unit, stop, c.threads);
  ASSERT_EQ(kept.size(), c.expected.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(kept[i].offset, c.expected[i].offset) << i;
    EXPECT_EQ(kept[i].length, c.expected[i].length) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Units, UnitsNotZeroTest,
    ::testing::Values(
        // Several units to a read; the first and last byte of a unit count.
        ZeroCase{"SmallUnits",
                 1 * kMiB,
                 {0, 4095, 8192 + 100, 1 * kMiB - 1},
                 {{0, 1 * kMiB}},
                 4 * kKiB,
                 1,
                 {{0, 4 * kKiB}, {8 * kKiB, 4 * kKiB}, {1 * kMiB - 4 * kKiB, 4 * kKiB}}},
        // Units of several reads: a byte well past a unit's first read keeps
        // it, a unit of zeros read through is left out, neighbours join.
        ZeroCase{"UnitsLargerThanARead",
                 6 * kMiB,
                 {1 * kMiB + 700 * kKiB, 3 * kMiB, 4 * kMiB - 1, 5 * kMiB + 10},
                 {{0, 6 * kMiB}},
                 1 * kMiB,
                 2,
                 {{1 * kMiB, 1 * kMiB}, {3 * kMiB, 1 * kMiB}, {5 * kMiB, 1 * kMiB}}},
        ZeroCase{"ThirtyTwoMebibyteClusters",
                 64 * kMiB,
                 {32 * kMiB + 31 * kMiB},
                 {{0, 64 * kMiB}},
                 32 * kMiB,
                 4,
                 {{32 * kMiB, 32 * kMiB}}},
        // The stretch ends inside its last unit.
        ZeroCase{"LastUnitCutShort",
                 3 * kMiB,
                 {2 * kMiB + 400 * kKiB},
                 {{0, 2 * kMiB + 512 * kKiB}},
                 1 * kMiB,
                 1,
                 {{2 * kMiB, 512 * kKiB}}},
        // Each thread reads pieces of its own; a run over their border is one.
        ZeroCase{"RunsJoinedAcrossThreads",
                 12 * kMiB,
                 {4 * kMiB - 1, 4 * kMiB, 8 * kMiB + 5},
                 {{0, 12 * kMiB}},
                 4 * kKiB,
                 3,
                 {{4 * kMiB - 4 * kKiB, 8 * kKiB}, {8 * kMiB, 4 * kKiB}}},
        // Two stretches, the second running past the input's end.
        ZeroCase{"PastTheEndIsKept",
                 2 * kMiB,
                 {100},
                 {{0, 256 * kKiB}, {1 * kMiB, 2 * kMiB}},
                 256 * kKiB,
                 1,
                 {{0, 256 * kKiB}, {2 * kMiB, 1 * kMiB}}}),
    [](const ::testing::TestParamInfo<ZeroCase>& tried) { return std::string(tried.param.name); });

}  // namespace
}  // namespace karvex
