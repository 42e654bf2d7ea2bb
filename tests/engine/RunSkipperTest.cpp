// The run skipper and its memo table: runs of APPn and COM segments stepped
// over, the memoised skips held to the plain ones for every start, and the
// table's sweep of positions the walk has passed.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "Files.h"
#include "RecordingSinks.h"
#include "Stream.h"
#include "TempFolder.h"
#include "memo/RunEndTable.h"
#include "memo/SegmentRunSkipper.h"

namespace karvex {
namespace {

using testing::Bytes;

TEST(SegmentRunSkipperTest, EndsAtTheFirstMarkerThatIsNeitherAppNorComment) {
  const struct {
    const char* name;
    Bytes bytes;
    std::optional<std::int64_t> end;
  } cases[] = {
      {"app0_app1_comment_then_quant",
       {0xFF, 0xE0, 0x00, 0x04, 0x01, 0x02, 0xFF, 0xE1, 0x00, 0x02, 0xFF, 0xFE, 0x00, 0x03, 0x07,
        0xFF, 0xDB},
       15},
      {"app15_counts_code_f0_does_not", {0xFF, 0xEF, 0x00, 0x02, 0xFF, 0xF0, 0x00, 0x02}, 4},
      {"not_a_marker", {0x00, 0xFF, 0xE0, 0x00, 0x02}, 0},
      {"a_marker_outside_the_run", {0xFF, 0xDB, 0x00, 0x02}, 0},
      {"zero_length_leads_to_its_own_length_field", {0xFF, 0xE0, 0x00, 0x00, 0x00}, 2},
      {"length_one", {0xFF, 0xFE, 0x00, 0x01, 0x00, 0x00}, 3},
      {"length_byte_beyond_the_data", {0xFF, 0xE0, 0x00}, std::nullopt},
      {"second_length_beyond_the_data", {0xFF, 0xE0, 0x00, 0x02, 0xFF, 0xE1}, std::nullopt},
      // Nothing stands past the data, so the run ends there; the layout that
      // expects a marker at that position then fails.
      {"length_past_the_data", {0xFF, 0xE0, 0x00, 0x10}, 18},
      {"ff_as_the_last_byte", {0xFF, 0xE0, 0x00, 0x02, 0xFF}, 4},
  };
  for (const auto& c : cases) {
    for (const WalkMode mode : {WalkMode::Plain, WalkMode::Fast}) {
      ScanData data(c.bytes);
      SegmentRunSkipper runs(data, mode);
      EXPECT_EQ(runs.SkipRun(0), c.end) << c.name << (mode == WalkMode::Fast ? " (fast)" : "");
    }
  }
}

// Streams in which many starts lead into the same long runs.
struct RunFixture {
  const char* name;
  Bytes bytes;
};

Bytes Repeated(const Bytes& pattern, std::size_t times, const Bytes& tail = {}) {
  Bytes bytes;
  for (std::size_t i = 0; i < times; ++i) bytes.insert(bytes.end(), pattern.begin(), pattern.end());
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  return bytes;
}

// Runs of random APPn/COM segments of small lengths, each ended by a marker
// outside the family, by stray bytes or by the end of the data.
Bytes RandomRuns(std::uint32_t seed) {
  std::mt19937 random(seed);
  testing::Stream stream;
  for (int run = 0; run < 12; ++run) {
    const auto segments = random() % 150;
    for (std::uint32_t i = 0; i < segments; ++i) {
      const auto code = static_cast<std::uint8_t>(random() % 3 == 0 ? 0xFE : 0xE0 + random() % 16);
      stream.Segment(code, random() % 9);
    }
    if (random() % 2) stream.Segment(0xDB, 3);
    stream.Fill(random() % 4, 0x00);
  }
  stream.Raw({0xFF, 0xE1, 0x00});  // the last run fails: its length is cut
  return stream.Get();
}

std::vector<RunFixture> RunFixtures() {
  return {
      // Every start marker leads into the run that spans the whole data.
      {"app0_length_4_repeated", Repeated({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04}, 400, {0xFF, 0xD9})},
      {"app0_length_2_one_long_run", Repeated({0xFF, 0xE0, 0x00, 0x02}, 1000, {0xFF, 0xDB})},
      {"one_long_run_that_fails", Repeated({0xFF, 0xE0, 0x00, 0x02}, 1000, {0xFF, 0xE0, 0x00})},
      {"random_runs_1", RandomRuns(1)},
      {"random_runs_2", RandomRuns(2)},
      {"random_runs_3", RandomRuns(3)},
  };
}

// Memo limits: a sweep threshold of 1 makes the memo sweep at nearly every
// Forget; a memo of a few entries fills at once and a long walk must thin
// what it remembers.
struct MemoLimits {
  std::size_t sweep_threshold;
  std::size_t max_entries;
};
constexpr MemoLimits kMemoLimits[] = {
    {1, RunEndTable::kDefaultMaxEntries},
    {64, RunEndTable::kDefaultMaxEntries},
    {RunEndTable::kDefaultSweepThreshold, RunEndTable::kDefaultMaxEntries},
    {1, 3},
    {16, 8},
};

// The walk's order: increasing starts, each forgetting what lies before it.
TEST(SegmentRunSkipperTest, MemoisedAgreesWithPlainForEveryStartInWalkOrder) {
  for (const auto& fixture : RunFixtures()) {
    for (const MemoLimits& limits : kMemoLimits) {
      ScanData plain_data(fixture.bytes), memo_data(fixture.bytes);
      SegmentRunSkipper plain(plain_data, WalkMode::Plain);
      SegmentRunSkipper memo(memo_data, WalkMode::Fast,
                             RunEndTable(limits.sweep_threshold, limits.max_entries));
      const auto size = static_cast<std::int64_t>(fixture.bytes.size());
      for (std::int64_t from = 0; from < size + 2; ++from) {
        memo.Forget(from);
        ASSERT_EQ(memo.SkipRun(from), plain.SkipRun(from))
            << fixture.name << " from " << from << " threshold " << limits.sweep_threshold
            << " entries " << limits.max_entries;
      }
    }
  }
}

// Without Forget the memo must answer starts in any order.
TEST(SegmentRunSkipperTest, MemoisedAgreesWithPlainInAnyOrder) {
  std::mt19937 random(7);
  for (const auto& fixture : RunFixtures()) {
    std::vector<std::int64_t> starts(fixture.bytes.size() + 2);
    for (std::size_t i = 0; i < starts.size(); ++i) starts[i] = static_cast<std::int64_t>(i);
    std::reverse(starts.begin(), starts.end());
    auto shuffled = starts;
    std::shuffle(shuffled.begin(), shuffled.end(), random);
    for (const auto& order : {starts, shuffled}) {
      for (const std::size_t max_entries : {RunEndTable::kDefaultMaxEntries, std::size_t{4}}) {
        ScanData plain_data(fixture.bytes), memo_data(fixture.bytes);
        SegmentRunSkipper plain(plain_data, WalkMode::Plain);
        SegmentRunSkipper memo(memo_data, WalkMode::Fast,
                               RunEndTable(RunEndTable::kDefaultSweepThreshold, max_entries));
        for (const std::int64_t from : order) {
          ASSERT_EQ(memo.SkipRun(from), plain.SkipRun(from))
              << fixture.name << " from " << from << " entries " << max_entries;
        }
      }
    }
  }
}

TEST(RunEndTableTest, FindsWhatWasInsertedThroughEveryGrowth) {
  RunEndTable table;
  EXPECT_EQ(table.Find(0), std::nullopt);
  // Positions spaced as segments and as far-apart runs, both.
  std::vector<std::int64_t> positions;
  for (std::int64_t i = 0; i < 20000; ++i) positions.push_back(i * 6 + 2);
  for (std::int64_t i = 0; i < 2000; ++i) positions.push_back((i << 32) + 5);
  for (const std::int64_t position : positions) table.Insert(position, position * 3);
  EXPECT_EQ(table.Size(), positions.size());
  for (const std::int64_t position : positions) {
    ASSERT_EQ(table.Find(position), position * 3) << position;
    ASSERT_EQ(table.Find(position + 1), std::nullopt) << position + 1;
  }
  table.Insert(8, -1);  // a position inserted again takes the new run end
  EXPECT_EQ(table.Find(8), -1);
  EXPECT_EQ(table.Size(), positions.size());
}

TEST(RunEndTableTest, ForgetSweepsOnceEnoughWasAdded) {
  RunEndTable table(/*sweep_threshold=*/100);
  for (std::int64_t position = 0; position < 99; ++position) table.Insert(position * 10, position);
  table.Forget(500);  // 99 added: not yet worth a sweep, everything stays
  EXPECT_EQ(table.Size(), 99u);
  EXPECT_EQ(table.Find(0), 0);
  table.Insert(990, 99);
  table.Forget(500);
  EXPECT_EQ(table.Size(), 50u);
  for (std::int64_t position = 0; position < 100; ++position) {
    const auto expected =
        position * 10 >= 500 ? std::optional<std::int64_t>(position) : std::nullopt;
    ASSERT_EQ(table.Find(position * 10), expected) << position * 10;
  }
  // The next sweep waits until the table has doubled past what was kept.
  for (std::int64_t position = 100; position < 249; ++position) {
    table.Insert(position * 10, position);
  }
  table.Forget(2000);
  EXPECT_EQ(table.Size(), 199u);
  table.Insert(2490, 249);
  table.Forget(2000);
  EXPECT_EQ(table.Size(), 50u);
  EXPECT_EQ(table.Find(2000), 200);
  EXPECT_EQ(table.Find(1990), std::nullopt);
}

TEST(RunEndTableTest, AFullTableDropsWhatWasForgottenAndThenDeclines) {
  RunEndTable table(/*sweep_threshold=*/1000, /*max_entries=*/4);
  for (std::int64_t position = 0; position < 4; ++position) {
    EXPECT_TRUE(table.Insert(position * 10, position));
  }
  EXPECT_FALSE(table.Insert(40, 4)) << "full, and nothing may be forgotten yet";
  EXPECT_TRUE(table.Insert(30, -1)) << "a position it holds still takes a new run end";
  EXPECT_EQ(table.Find(30), -1);
  table.Forget(15);  // below the sweep threshold: nothing dropped yet
  EXPECT_EQ(table.Size(), 4u);
  EXPECT_TRUE(table.Insert(40, 4)) << "full: 0 and 10 make room";
  EXPECT_EQ(table.Size(), 3u);
  EXPECT_EQ(table.Find(0), std::nullopt);
  EXPECT_EQ(table.Find(20), 2);
  EXPECT_EQ(table.Find(40), 4);
  EXPECT_TRUE(table.Insert(50, 5));
  EXPECT_FALSE(table.Insert(60, 6));
  EXPECT_EQ(table.Size(), 4u);
}

}  // namespace
}  // namespace karvex
