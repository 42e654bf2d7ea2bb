// The verdicts worked out behind the walk (VerdictStage): pictures large
// enough to be checked on other threads are handed on in the walk's order,
// broken streams among them, each with the verdict it gets alone; a failure to
// read one is thrown once those before it are handed on, and nothing after it
// is; a stop hands nothing more on.
#include <gtest/gtest.h>

#include <algorithm>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "EncodedPictures.h"
#include "input/Pacer.h"
#include "input/ScanData.h"
#include "input/StopRequest.h"
#include "walk/VerdictStage.h"

namespace karvex {
namespace {

using Bytes = std::vector<std::uint8_t>;

// What reaches the stage's sinks, in order: "picture@OFFSET:VERDICT" and
// "broken@OFFSET".
class EventSink : public WalkSink, public BrokenStreamSink {
 public:
  void PictureFound(const Picture& picture) override {
    events.push_back("picture@" + std::to_string(picture.start) + ":" +
                     std::string(VerdictName(picture.verdict)));
    if (stop_after_first != nullptr) stop_after_first->request_stop();
  }
  void BrokenStream(std::int64_t start) override {
    events.push_back("broken@" + std::to_string(start));
  }
  void Progress(int /*percent*/) override {}

  std::vector<std::string> events;
  std::stop_source* stop_after_first = nullptr;
};

// Reads from memory, but never lends it, and fails for the picture at
// `failing` as a file cut short would.
class FailingSource : public PictureSource {
 public:
  FailingSource(std::span<const std::uint8_t> data, std::int64_t failing)
      : memory_(data), failing_(failing) {}
  void ReadAt(std::int64_t offset, std::span<std::uint8_t> out) const override {
    if (offset == failing_) throw ExtractionError("read input file", "input.bin", "cut short");
    memory_.ReadAt(offset, out);
  }

 private:
  MemoryPictureSource memory_;
  std::int64_t failing_;
};

// Large pictures (over kCheckedInPlace, so that threads check them) one after
// another, some damaged, and where each starts.
struct Input {
  Bytes bytes;
  std::vector<Picture> pictures;
};

Input LargePictures() {
  const Bytes intact = testing::EncodePicture(640, 480, 11, "-quality 95");
  EXPECT_GT(std::ssize(intact), VerdictStage::kCheckedInPlace);
  Bytes damaged = intact;
  // Zeros over a stretch of scan data: libjpeg warns, the check rejects.
  std::fill(damaged.begin() + testing::FirstScanData(damaged) + 1000,
            damaged.begin() + testing::FirstScanData(damaged) + 5000, 0);
  Input input;
  for (const Bytes* picture :
       std::vector<const Bytes*>{&intact, &damaged, &intact, &damaged, &intact}) {
    input.bytes.insert(input.bytes.end(), 100, 0x55);
    const auto start = static_cast<std::int64_t>(input.bytes.size());
    input.bytes.insert(input.bytes.end(), picture->begin(), picture->end());
    input.pictures.push_back(
        {start, static_cast<std::int64_t>(input.bytes.size()) - 2, Layout::Stream});
  }
  return input;
}

TEST(VerdictStageTest, HandsOnInTheWalksOrderWithEachPicturesOwnVerdict) {
  const Input input = LargePictures();
  ScanData data(input.bytes);
  Pacer pacer;
  const MemoryPictureSource source(input.bytes);
  EventSink sink;
  std::vector<std::string> expected;
  {
    VerdictStage stage(PictureCheck::Decode, source, data, pacer, {}, sink, &sink);
    for (std::size_t i = 0; i < input.pictures.size(); ++i) {
      const Picture& picture = input.pictures[i];
      stage.BrokenStream(picture.start - 50);
      expected.push_back("broken@" + std::to_string(picture.start - 50));
      stage.PictureFound(picture);
      expected.push_back("picture@" + std::to_string(picture.start) +
                         (i % 2 == 0 ? ":intact" : ":damaged"));
    }
    stage.Finish();
    EXPECT_EQ(stage.PassedOn(), std::ssize(input.pictures));
  }
  EXPECT_EQ(sink.events, expected);
}

// Small pictures are checked on the walk's thread: one found while a large
// one before it is still being checked waits behind it, and one found with
// nothing waiting goes on at once; the order and the verdicts are the same.
TEST(VerdictStageTest, SmallPicturesCheckedHereKeepTheWalksOrder) {
  const Bytes large = testing::EncodePicture(640, 480, 12, "-quality 95");
  const Bytes small = testing::EncodePicture(16, 16, 13, "");
  ASSERT_GT(std::ssize(large), VerdictStage::kCheckedInPlace);
  ASSERT_LE(std::ssize(small), VerdictStage::kCheckedInPlace);
  Bytes small_damaged = small;
  small_damaged.resize(small.size() - 40);
  small_damaged.insert(small_damaged.end(), {0xFF, 0xD9});
  Bytes bytes;
  std::vector<Picture> pictures;
  std::vector<std::string> expected;
  for (const auto& [picture, verdict] :
       std::vector<std::pair<const Bytes*, const char*>>{{&small, "intact"},
                                                         {&large, "intact"},
                                                         {&small_damaged, "damaged"},
                                                         {&small, "intact"},
                                                         {&large, "intact"},
                                                         {&small, "intact"},
                                                         {&small, "intact"},
                                                         {&small_damaged, "damaged"}}) {
    bytes.insert(bytes.end(), 10, 0x55);
    const auto start = static_cast<std::int64_t>(bytes.size());
    bytes.insert(bytes.end(), picture->begin(), picture->end());
    pictures.push_back({start, static_cast<std::int64_t>(bytes.size()) - 2, Layout::Stream});
    expected.push_back("picture@" + std::to_string(start) + ":" + verdict);
  }
  for (const bool in_memory : {true, false}) {
    SCOPED_TRACE(in_memory ? "lent from memory" : "read from the walk's window");
    ScanData data(bytes);
    Pacer pacer;
    const MemoryPictureSource memory(bytes);
    const FailingSource unlent(bytes, -1);
    EventSink sink;
    {
      VerdictStage stage(PictureCheck::Decode,
                         in_memory ? static_cast<const PictureSource&>(memory) : unlent, data,
                         pacer, {}, sink, &sink);
      for (const Picture& picture : pictures) stage.PictureFound(picture);
      stage.Finish();
      EXPECT_EQ(stage.PassedOn(), std::ssize(pictures));
    }
    EXPECT_EQ(sink.events, expected);
  }
}

TEST(VerdictStageTest, AFailureComesAfterThePicturesBeforeItAndEndsTheHandingOn) {
  const Input input = LargePictures();
  ScanData data(input.bytes);
  Pacer pacer;
  const FailingSource source(input.bytes, input.pictures[2].start);
  EventSink sink;
  VerdictStage stage(PictureCheck::Decode, source, data, pacer, {}, sink, &sink);
  EXPECT_THROW(
      {
        for (const Picture& picture : input.pictures) stage.PictureFound(picture);
        stage.Finish();
      },
      ExtractionError);
  const std::vector<std::string> before = {
      "picture@" + std::to_string(input.pictures[0].start) + ":intact",
      "picture@" + std::to_string(input.pictures[1].start) + ":damaged"};
  EXPECT_EQ(sink.events, before);
  // Whatever the walk reports after the failure is not handed on.
  stage.PictureFound(input.pictures[4]);
  stage.Finish();
  EXPECT_EQ(sink.events, before);
}

// The run's own entry point: the stop comes as the first picture is handed on,
// and nothing after it is reported, checked or not.
TEST(VerdictStageTest, AStopHandsNothingMoreOn) {
  const Input input = LargePictures();
  std::stop_source stop;
  EventSink sink;
  sink.stop_after_first = &stop;
  WalkBytes(input.bytes, sink,
            {.recognition = Recognition::Extended,
             .stop = stop.get_token(),
             .check = PictureCheck::Decode});
  ASSERT_EQ(sink.events.size(), 1U);
  EXPECT_EQ(sink.events[0], "picture@" + std::to_string(input.pictures[0].start) + ":intact");
}

}  // namespace
}  // namespace karvex
