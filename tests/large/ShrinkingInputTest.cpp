// An input that turns out shorter than it was sized, or shrinks while its
// pictures are being copied: the run stops with an ExtractionError naming the
// file, never writes a short picture, and the pictures written before stay.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "ErrorMatchers.h"
#include "LargeSupport.h"
#include "karvex/Extraction.h"

namespace karvex::large {
namespace {

using ::testing::AllOf;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Property;
using ::testing::Throws;
using ::testing::ThrowsMessage;

class ShrinkingInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    input_ = folder_.Path() / "input.bin";
    output_ = folder_.Path() / "out";
    std::filesystem::create_directory(output_);
    pictures_ = WriteSmallCarrier(
        input_,
        {MakePicture(Layout::App0Quant, 3000), MakePicture(Layout::App1Quant, 9000),
         MakePicture(Layout::BareQuant, 2000)},
        /*gap=*/100);
    size_ = FileSize(input_);
  }

  // Every file in the output folder is image<k>.jpg holding exactly the k-th
  // picture, for k = 1 … count. Returns the count.
  std::size_t ExpectOnlyWholePictures() {
    auto contents = FolderContents(output_);
    for (std::size_t k = 1; k <= contents.size(); ++k) {
      std::string name = "image" + std::to_string(k) + ".jpg";
      EXPECT_TRUE(contents.count(name)) << "missing " << name;
      if (contents.count(name) && k <= pictures_.size()) {
        EXPECT_TRUE(contents[name] == pictures_[k - 1].bytes)
            << name << " is not picture " << k << " whole (" << contents[name].size() << " bytes)";
      }
    }
    EXPECT_LE(contents.size(), pictures_.size());
    return contents.size();
  }

  void Truncate(std::int64_t size) {
    ASSERT_EQ(::truncate(input_.c_str(), static_cast<off_t>(size)), 0);
  }

  TempFolder folder_;
  std::filesystem::path input_;
  std::filesystem::path output_;
  std::vector<Placed> pictures_;
  std::int64_t size_ = 0;
};

// Sized, then found shorter when loaded.
struct ShrunkCase {
  const char* name;
  std::int64_t announced_extra;  // bytes announced beyond the size taken
  int cut_picture;               // truncate through this picture after sizing (0-based), or -1
};

[[maybe_unused]] void PrintTo(const ShrunkCase& c, std::ostream* out) { *out << c.name; }

class ShrunkBeforeLoadingTest : public ShrinkingInputTest,
                                public ::testing::WithParamInterface<ShrunkCase> {};

TEST_P(ShrunkBeforeLoadingTest, StopsWithErrorAndNoShortPicture) {
  const ShrunkCase& c = GetParam();
  if (c.cut_picture >= 0) {
    const Placed& cut = pictures_[static_cast<std::size_t>(c.cut_picture)];
    Truncate(cut.offset + static_cast<std::int64_t>(cut.bytes.size()) / 2);
  }
  RecordingProgressSink progress;
  EXPECT_THAT(
      [&] { AnalyseFile(input_, size_ + c.announced_extra, output_, progress); },
      Throws<ExtractionError>(AllOf(testing::WhatSays(HasSubstr(input_.string())),
                                    Property("Reason", &ExtractionError::Reason, Not(IsEmpty())))));
  ExpectOnlyWholePictures();

  RecordingWalkSink walked;
  EXPECT_THROW(WalkFile(input_, size_ + c.announced_extra, walked, {}), ExtractionError);
}

INSTANTIATE_TEST_SUITE_P(Cases, ShrunkBeforeLoadingTest,
                         ::testing::Values(ShrunkCase{"OneByteMoreAnnounced", 1, -1},
                                           ShrunkCase{"OneMebibyteMoreAnnounced", 1 << 20, -1},
                                           ShrunkCase{"CutThroughSecondPicture", 0, 1},
                                           ShrunkCase{"CutThroughFirstPicture", 0, 0}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// Truncates the input through the second picture once the first is written.
class TruncateAfterFirst : public ImageLog {
 public:
  TruncateAfterFirst(std::filesystem::path input, std::int64_t size)
      : input_(std::move(input)), size_(size) {}
  void ImageWritten(const Picture&, const std::filesystem::path&) override {
    if (++written_ == 1) {
      EXPECT_EQ(::truncate(input_.c_str(), static_cast<off_t>(size_)), 0);
    }
  }

 private:
  std::filesystem::path input_;
  std::int64_t size_;
  int written_ = 0;
};

TEST_F(ShrinkingInputTest, ShrinkingWhilePicturesAreCopiedStopsAfterTheWholeOnes) {
  TruncateAfterFirst shrink(input_, pictures_[1].offset + 100);
  RecordingProgressSink progress;
  EXPECT_THROW(AnalyseFile(input_, size_, output_, progress, &shrink), ExtractionError);
  EXPECT_EQ(ExpectOnlyWholePictures(), 1u);
}

TEST_F(ShrinkingInputTest, ShrinkingWhileWalkedThroughASmallWindowIsAnError) {
  // Read 256 bytes at a time, the file loses the second picture's tail
  // before the walk gets there.
  WalkOptions options;
  options.window_bytes = 256;
  CuttingWalkSink shrink(input_, pictures_[1].offset + 100);
  EXPECT_THROW(WalkFile(input_, size_, shrink, options), ExtractionError);
  EXPECT_FALSE(shrink.cut_failed);
  ASSERT_EQ(shrink.pictures.size(), 1u);
  EXPECT_EQ(shrink.pictures[0].start, pictures_[0].offset);
}

// Cut behind the walk, the file's next read lies wholly past its new end: the
// message names where the file ends now, not where that read began.
TEST_F(ShrinkingInputTest, CutBehindTheWalkNamesTheNewSize) {
  const std::int64_t cut = pictures_[0].offset + 10;
  const std::filesystem::path whole = folder_.Path() / "whole.bin";
  std::filesystem::copy_file(input_, whole);
  for (const bool mapped : {false, true}) {
    SCOPED_TRACE(mapped ? "mapped" : "read");
    WalkOptions options;
    options.window_bytes = 256;
    options.map_input = mapped;
    CuttingWalkSink shrink(input_, cut);
    EXPECT_THAT([&] { WalkFile(input_, size_, shrink, options); },
                Throws<ExtractionError>(Property(
                    "Reason", &ExtractionError::Reason,
                    HasSubstr("the file ends at byte " + std::to_string(cut) + ", before"))));
    ASSERT_FALSE(shrink.cut_failed);
    std::filesystem::copy_file(whole, input_, std::filesystem::copy_options::overwrite_existing);
  }
}

TEST_F(ShrinkingInputTest, ShrinkingBetweenWalkAndWriteFailsThatPictureOnly) {
  RecordingWalkSink walked;
  ASSERT_EQ(WalkFile(input_, size_, walked), 3);
  Truncate(pictures_[2].offset + 10);

  EXPECT_EQ(WriteImage(input_, walked.pictures[0].start, walked.pictures[0].end, output_, 1),
            output_ / "image1.jpg");
  EXPECT_EQ(WriteImage(input_, walked.pictures[1].start, walked.pictures[1].end, output_, 2),
            output_ / "image2.jpg");
  EXPECT_THAT(
      [&] { WriteImage(input_, walked.pictures[2].start, walked.pictures[2].end, output_, 3); },
      ThrowsMessage<ExtractionError>(HasSubstr(input_.string())));
  EXPECT_EQ(ExpectOnlyWholePictures(), 2u);
}

TEST_F(ShrinkingInputTest, InputRemovedBetweenWalkAndWrite) {
  RecordingWalkSink walked;
  ASSERT_EQ(WalkFile(input_, size_, walked), 3);
  std::filesystem::remove(input_);
  EXPECT_THAT(
      [&] { WriteImage(input_, walked.pictures[0].start, walked.pictures[0].end, output_, 1); },
      Throws<ExtractionError>(
          AllOf(Property("Reason", &ExtractionError::Reason, Eq("No such file or directory")),
                testing::WhatSays(HasSubstr(input_.string())))));
  EXPECT_TRUE(std::filesystem::is_empty(output_));
}

}  // namespace
}  // namespace karvex::large
