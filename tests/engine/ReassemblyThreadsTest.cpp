// Reassembly on threads beside the walk: the same pictures, fragments and
// verdicts whatever the number of threads, views of the sector index that
// see only what was taken before them, and a stop honoured by the threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <stop_token>
#include <thread>
#include <tuple>

#include "Card.h"
#include "EncodedPictures.h"
#include "RecordingSinks.h"
#include "input/Pacer.h"
#include "reassembly/ReassemblingSink.h"
#include "reassembly/SectorIndex.h"

namespace karvex {
namespace {

using testing::Bytes;
using testing::Card;
using testing::Clusters;
using testing::EncodePicture;
using testing::kCluster;
using testing::RandomBytes;
using testing::TextBytes;

constexpr std::int64_t kMiB = std::int64_t{1} << 20;

TEST(ReassemblyThreadsTest, ViewSeesWhatWasTakenBeforeItsStamp) {
  const Bytes bytes = RandomBytes(static_cast<std::size_t>(4 * kMiB), 3);
  MemoryByteSource source(bytes);
  SectorIndex index(source);
  index.Take(0, 4096);  // stamp 0
  SectorIndex view(index, source, 1);
  view.RememberFree();
  index.SetStamp(2);
  index.Take(kMiB, kMiB + 4096);                // after the view's stamp
  index.Take(2 * kMiB, 2 * kMiB + 4096, 1);     // at its stamp: not before it
  index.Take(3 * kMiB, 3 * kMiB + 512, 0);      // settled before it, taken late
  view.Take(3 * kMiB + 4096, 3 * kMiB + 8192);  // the view's own

  struct Case {
    std::int64_t offset;
    bool index_sees, view_sees;
  };
  const Case cases[] = {
      {0, true, true},
      {kMiB, true, false},
      {2 * kMiB, true, false},
      {3 * kMiB, true, true},
      {3 * kMiB + 4096, false, true},
      {kMiB + 8192, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(index.Taken(c.offset, 4096), c.index_sees) << c.offset;
    EXPECT_EQ(view.Taken(c.offset, 4096), c.view_sees) << c.offset;
    EXPECT_EQ((view.Flags(c.offset) & SectorIndex::kTaken) != 0, c.view_sees) << c.offset;
  }
  // What it found free, and only that, is remembered.
  EXPECT_TRUE(view.FoundFree(kMiB + 512, kMiB + 1024));
  EXPECT_TRUE(view.FoundFree(kMiB + 8192, kMiB + 8193));
  EXPECT_FALSE(view.FoundFree(0, 4096));
  EXPECT_FALSE(view.FoundFree(3 * kMiB + 4096, 3 * kMiB + 8192));
  EXPECT_FALSE(view.FoundFree(kMiB + 16384, kMiB + 20480));
  // The index and its view read a megabyte once for both.
  EXPECT_EQ(view.Flags(kMiB) & SectorIndex::kSparse, 0);
}

// What the pictures passed on were: start, end, verdict and fragments.
using Outcome = std::vector<std::tuple<std::int64_t, std::int64_t, Verdict, std::vector<Fragment>>>;

struct Settled {
  Outcome outcome;
  std::uint64_t again = 0;
};

// A card with fragmented pictures near one another (their runs between each
// other's, so that each one's search meets the other's clusters), and some
// more than the threads keep apart, one of whose fragments lies in another's
// search; an intact picture among them.
class ReassemblyThreadsCardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const Bytes p1 = EncodePicture(480, 360, 51, "-quality 92 -sample 1x1");
    const Bytes p2 = EncodePicture(400, 300, 52, "-quality 75 -restart 1");
    // The same photo again: the clusters of either continue the other.
    const Bytes& p3 = p1;
    const Bytes p4 = EncodePicture(360, 240, 54, "-progressive");
    const Bytes intact = EncodePicture(320, 240, 55, "-quality 80");
    card_ = new Card;
    Card& card = *card_;
    card.Put(RandomBytes(kCluster, 60));
    starts_ = {static_cast<std::int64_t>(card.bytes().size())};
    card.PutRun(p1, 0, 4);
    starts_.push_back(static_cast<std::int64_t>(card.bytes().size()));
    card.PutRun(p2, 0, 3);
    card.Put(TextBytes(2 * kCluster));
    card.PutRun(p2, 3, 6);
    card.Put(RandomBytes(kCluster, 61));
    card.PutRun(p1, 4, 7);
    intact_at_ = card.Put(intact);
    intact_end_ = intact_at_ + std::ssize(intact) - 2;
    card.PutRun(p2, 6, Clusters(p2));
    card.Put(Bytes(static_cast<std::size_t>(9 * kMiB), 0));
    starts_.push_back(static_cast<std::int64_t>(card.bytes().size()));
    card.PutRun(p3, 0, 5);
    card.Put(TextBytes(kCluster));
    card.PutRun(p1, 7, Clusters(p1));  // in the search of p3, which runs beside p1
    card.Put(TextBytes(kCluster));
    card.PutRun(p3, 5, Clusters(p3));
    card.Put(Bytes(static_cast<std::size_t>(9 * kMiB), 0));
    starts_.push_back(static_cast<std::int64_t>(card.bytes().size()));
    card.PutRun(p4, 0, 3);
    card.Put(RandomBytes(3 * kCluster, 62));
    card.PutRun(p4, 3, Clusters(p4));
    card.Put(RandomBytes(kCluster, 63));
    pictures_ = {p1, p2, p3, p4};
  }
  static void TearDownTestSuite() { delete card_; }

  static Settled Reassemble(std::size_t threads) {
    MemoryByteSource source(card_->bytes());
    testing::RecordingWalkSink next;
    ReassemblingSink sink(
        source,
        {.recognition = Recognition::Extended, .reassemble = true, .cluster_bytes = kCluster},
        next);
    sink.UseThreads(threads, source, nullptr);
    std::size_t i = 0;
    for (const std::int64_t start : starts_) {
      if (i == 2) {
        sink.PictureFound({.start = intact_at_,
                           .end = intact_end_,
                           .layout = Layout::Stream,
                           .verdict = Verdict::Intact});
      }
      sink.PictureFound({.start = start,
                         .end = start + 100,
                         .layout = Layout::Stream,
                         .verdict = Verdict::Damaged});
      ++i;
    }
    sink.Finish();
    Settled run;
    for (const Picture& picture : next.pictures) {
      run.outcome.emplace_back(picture.start, picture.end, picture.verdict, picture.fragments);
    }
    run.again = sink.AgainCount();
    return run;
  }

  static Card* card_;
  static std::vector<std::int64_t> starts_;
  static std::int64_t intact_at_;
  static std::int64_t intact_end_;
  static std::vector<Bytes> pictures_;
};

Card* ReassemblyThreadsCardTest::card_ = nullptr;
std::vector<std::int64_t> ReassemblyThreadsCardTest::starts_;
std::int64_t ReassemblyThreadsCardTest::intact_at_ = 0;
std::int64_t ReassemblyThreadsCardTest::intact_end_ = 0;
std::vector<Bytes> ReassemblyThreadsCardTest::pictures_;

TEST_F(ReassemblyThreadsCardTest, SameOutcomeOnAnyNumberOfThreads) {
  const Settled one = Reassemble(1);
  ASSERT_EQ(one.outcome.size(), 5u);
  // On one thread most of the fragmented pictures are put back together
  // whole (the card tests what it is for).
  int whole = 0;
  for (const auto& [start, end, verdict, fragments] : one.outcome) {
    if (start == intact_at_ || verdict != Verdict::Intact || fragments.size() < 2) continue;
    Bytes joined;
    for (const Fragment& f : fragments) {
      joined.insert(joined.end(), card_->bytes().begin() + f.offset,
                    card_->bytes().begin() + f.offset + f.length);
    }
    const auto index = std::find(starts_.begin(), starts_.end(), start) - starts_.begin();
    whole += joined == pictures_[static_cast<std::size_t>(index)] ? 1 : 0;
  }
  EXPECT_GE(whole, 3);
  std::uint64_t again = 0;
  for (const std::size_t threads : {2, 4, 2, 4}) {
    const Settled run = Reassemble(threads);
    EXPECT_EQ(run.outcome, one.outcome) << threads << " threads";
    again += run.again;
  }
  // The picture whose search met fragments of one put together beside it
  // was put together again (else this card does not test what it is for).
  EXPECT_GT(again, 0u);
}

// A stop requested while pictures are out on the threads ends the run within
// 100 ms, and one requested before anything is settled ends it at once.
TEST(ReassemblyThreadsStopTest, StopEndsTheThreadsWork) {
  // Broken pictures far apart in noise: each search spends its whole budget.
  Card card;
  std::vector<std::int64_t> starts;
  for (int i = 0; i < 6; ++i) {
    const Bytes picture = EncodePicture(640, 480, 70 + i, "-quality 90");
    starts.push_back(static_cast<std::int64_t>(card.bytes().size()));
    card.PutRun(picture, 0, 4);
    card.Put(RandomBytes(static_cast<std::size_t>(9 * kMiB), 80 + static_cast<unsigned>(i)));
  }
  MemoryByteSource source(card.bytes());
  for (const bool before : {true, false}) {
    std::stop_source stop;
    testing::RecordingWalkSink next;
    ReassemblingSink sink(source,
                          {.recognition = Recognition::Extended,
                           .stop = stop.get_token(),
                           .reassemble = true,
                           .cluster_bytes = kCluster},
                          next);
    sink.UseThreads(2, source, nullptr);
    for (const std::int64_t start : starts) {
      sink.PictureFound({.start = start,
                         .end = start + 100,
                         .layout = Layout::Stream,
                         .verdict = Verdict::Damaged});
    }
    if (before) stop.request_stop();
    std::chrono::steady_clock::time_point requested;
    std::jthread stopper([&] {
      if (before) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      requested = std::chrono::steady_clock::now();
      stop.request_stop();
    });
    bool stopped = false;
    try {
      sink.Finish();
    } catch (const RunStopped&) {
      stopped = true;
    }
    const auto ended = std::chrono::steady_clock::now();
    stopper.join();
    if (!stopped && !before) GTEST_SKIP() << "settled before the stop came";
    EXPECT_TRUE(stopped) << before;
    if (!before) {
      EXPECT_LT(ended - requested, std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(next.pictures.empty() || !before);
  }
}

// A run puts its pictures together beside the walk: a stop requested while
// they are out on the threads ends the walk within 100 ms.
TEST(ReassemblyThreadsStopTest, StopEndsARunsThreadsWork) {
  if (ReassemblingSink::RunThreads() < 2) {
    GTEST_SKIP() << "runs put pictures together on the walk's thread here";
  }
  // Broken pictures far apart in noise: each search spends its whole budget.
  Card card;
  for (int i = 0; i < 6; ++i) {
    card.PutRun(EncodePicture(640, 480, 90 + i, "-quality 90"), 0, 4);
    card.Put(RandomBytes(static_cast<std::size_t>(9 * kMiB), 100 + static_cast<unsigned>(i)));
  }
  std::stop_source stop;
  testing::RecordingWalkSink sink;
  std::chrono::steady_clock::time_point requested;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    requested = std::chrono::steady_clock::now();
    stop.request_stop();
  });
  WalkBytes(card.bytes(), sink,
            {.recognition = Recognition::Extended,
             .stop = stop.get_token(),
             .reassemble = true,
             .cluster_bytes = kCluster});
  const auto ended = std::chrono::steady_clock::now();
  const bool stopped = stop.stop_requested();
  stopper.join();
  if (!stopped) GTEST_SKIP() << "the run ended before the stop came";
  EXPECT_LT(ended - requested, std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace karvex
