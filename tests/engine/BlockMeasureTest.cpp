// A candidate measured apart from the picture's BlockContinuity scores as the
// continuity itself scores it, and several can be measured at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "Card.h"
#include "EncodedPictures.h"
#include "Stream.h"
#include "jpeg/ScanValidator.h"
#include "reassembly/BlockContinuity.h"

namespace karvex {
namespace {

using testing::Bytes;
using testing::EncodePicture;
using testing::RandomBytes;

struct Measured {
  double score;
  std::int64_t blocks;
  bool crossed;
  bool operator==(const Measured&) const = default;
};

// A picture's path up to `cut` bytes, learnt, and candidates to go on from it.
struct Seam {
  BlockContinuity continuity;
  ScanValidator state;
  std::vector<Bytes> candidates;

  Seam(const Bytes& picture, std::size_t cut, const Bytes& other) {
    state.Observe(&continuity);
    // As a path is followed: cluster by cluster, each a window of its own.
    for (std::size_t at = 0; at < cut; at += 4096) {
      continuity.Record(true);
      continuity.BeginWindow();
      state.Feed(std::span(picture).subspan(at, std::min<std::size_t>(4096, cut - at)));
      continuity.Commit();
    }
    const auto at = [&](const Bytes& from, std::size_t offset) {
      offset = std::min(offset, from.size() - 2048);
      return Bytes(
          from.begin() + static_cast<std::ptrdiff_t>(offset),
          from.begin() + static_cast<std::ptrdiff_t>(std::min(offset + 2048, from.size())));
    };
    candidates = {at(picture, cut),                        // its own continuation
                  at(picture, cut + picture.size() / 10),  // its own later data
                  at(picture, picture.size() - 1500),      // its end, across scans
                  at(other, other.size() / 2),             // another picture's data
                  RandomBytes(2048, 5)};
  }

  Measured ByContinuity(const Bytes& candidate) {
    ScanValidator trial = state;
    continuity.Record(false);
    continuity.BeginWindow();
    trial.Feed(candidate);
    const Measured m{continuity.Score(), continuity.Blocks(), continuity.CrossedScans()};
    continuity.Rollback();
    return m;
  }

  Measured ByMeasure(const ScanValidator& from, const Bytes& candidate,
                     BlockContinuity::Measure& measure) const {
    ScanValidator trial = from;
    measure.Begin(continuity);
    trial.Observe(&measure);
    trial.Feed(candidate);
    return {measure.Score(), measure.Blocks(), measure.CrossedScans()};
  }
};

struct MeasureCase {
  const char* name;
  const char* options;
  double cut;  // of the picture's length
};

const MeasureCase kMeasureCases[] = {
    {"baseline", "", 0.4},
    {"baseline444", "-sample 1x1", 0.5},
    {"restarts", "-restart 1", 0.4},
    {"progressive_early_scan", "-progressive", 0.5},
    {"progressive_refinement", "-progressive", 0.8},
};

class BlockMeasureTest : public ::testing::TestWithParam<MeasureCase> {};

void PrintTo(const MeasureCase& c, std::ostream* out) { *out << c.name; }

TEST_P(BlockMeasureTest, ScoresAsTheContinuityDoes) {
  const MeasureCase& c = GetParam();
  const Bytes picture = EncodePicture(480, 360, 31, c.options);
  const Bytes other = EncodePicture(480, 360, 32, c.options);
  Seam seam(picture, static_cast<std::size_t>(static_cast<double>(picture.size()) * c.cut), other);
  ASSERT_TRUE(seam.continuity.Learnt());
  BlockContinuity::Measure measure;
  bool judged = false;
  for (const Bytes& candidate : seam.candidates) {
    const Measured expected = seam.ByContinuity(candidate);
    judged = judged || expected.blocks > 0;
    EXPECT_EQ(seam.ByMeasure(seam.state, candidate, measure), expected);
    // Measuring left the continuity as it was.
    EXPECT_EQ(seam.ByContinuity(candidate), expected);
  }
  EXPECT_TRUE(judged);
}

INSTANTIATE_TEST_SUITE_P(Pictures, BlockMeasureTest, ::testing::ValuesIn(kMeasureCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(BlockMeasureThreadsTest, MeasuresOnSeveralThreadsAtOnce) {
  const Bytes picture = EncodePicture(480, 360, 33, "-progressive");
  const Bytes other = EncodePicture(480, 360, 34, "-progressive");
  Seam seam(picture, picture.size() * 7 / 10, other);
  std::vector<Measured> expected;
  for (const Bytes& candidate : seam.candidates) expected.push_back(seam.ByContinuity(candidate));
  ASSERT_GT(expected.front().blocks, 0);
  constexpr int kThreads = 4;
  std::vector<std::vector<Measured>> got(kThreads);
  // Each thread copies its own state first: copying a validator touches the
  // one it is copied from.
  std::vector<ScanValidator> states(kThreads, seam.state);
  {
    std::vector<std::jthread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        BlockContinuity::Measure measure;
        for (int round = 0; round < 20; ++round) {
          for (std::size_t i = 0; i < seam.candidates.size(); ++i) {
            const Measured m = seam.ByMeasure(states[t], seam.candidates[i], measure);
            if (round == 0)
              got[t].push_back(m);
            else if (!(m == got[t][i]))
              got[t][i].blocks = -1;
          }
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(got[t], expected) << "thread " << t;
}

}  // namespace
}  // namespace karvex
