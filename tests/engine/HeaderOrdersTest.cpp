// Real pictures in every common header order: the classic recognition gives
// what its layouts give (pinned here), the extended one finds each picture
// whole and byte-exact, every one decodes (intact), thumbnails are never
// reported alone, and cut-off or spliced pictures are flagged while the whole
// ones after them are found.
#include <gtest/gtest.h>

#include "EncodedPictures.h"
#include "Files.h"
#include "HeaderOrders.h"
#include "RecordingSinks.h"
#include "Stream.h"
#include "TempFolder.h"

namespace karvex {
namespace {

using testing::Bytes;
using testing::HeaderOrderPicture;

// What the classic layouts make of a picture.
enum class Classic { kWhole, kThumbnail, kNothing };

struct OrderCase {
  const char* name;
  const char* leading;  // how the fixture's headers begin
  Classic classic;
  Layout layout;  // the classic layout, for kWhole and kThumbnail
};

const OrderCase kOrders[] = {
    {"jfif", "APP0(JFIF) DQT", Classic::kWhole, Layout::App0Quant},
    {"exif", "APP1(Exif) DQT", Classic::kWhole, Layout::App1Quant},
    {"exif-xmp", "APP1(Exif) APP1(XMP) DQT", Classic::kThumbnail, Layout::BareQuant},
    {"exif-icc", "APP1(Exif) APP2(ICC_PROFILE) DQT", Classic::kThumbnail, Layout::BareQuant},
    {"exif-xmp-icc-mpf", "APP1(Exif) APP1(XMP) APP2(ICC_PROFILE) APP2(MPF) DQT",
     Classic::kThumbnail, Layout::BareQuant},
    {"exif-flashpix", "APP1(Exif) APP2(FPXR) DQT", Classic::kThumbnail, Layout::BareQuant},
    {"adobe-first", "APP14(Adobe) DQT", Classic::kNothing, Layout::Stream},
    {"icc-first", "APP2(ICC_PROFILE) DQT", Classic::kNothing, Layout::Stream},
    {"comment-first", "COM DQT", Classic::kNothing, Layout::Stream},
    {"photoshop-first", "APP13(Photoshop) DQT", Classic::kNothing, Layout::Stream},
    {"bare-dqt", "DQT DQT SOF0 DHT", Classic::kWhole, Layout::BareQuant},
    {"dht-first", "DHT DHT DHT DHT DQT", Classic::kNothing, Layout::Stream},
    {"progressive", "APP0(JFIF) DQT DQT SOF2", Classic::kWhole, Layout::App0Quant},
    {"restart", "APP0(JFIF) DQT DQT SOF0 DHT DHT DHT DHT DRI", Classic::kWhole, Layout::App0Quant},
    {"cmyk", "APP14(Adobe) DQT", Classic::kNothing, Layout::Stream},
};

const HeaderOrderPicture& Fixture(const std::string& name) {
  for (const auto& picture : testing::HeaderOrderPictures()) {
    if (picture.name == name) return picture;
  }
  throw std::runtime_error("no header order " + name);
}

// `picture` between runs of filler free of FF; returns the carrier and stores
// where the picture starts.
Bytes InCarrier(const Bytes& picture, std::int64_t& at) {
  testing::Stream s;
  s.Fill(1000, 0x5A);
  at = s.Raw(picture);
  s.Fill(777, 0x5A);
  return s.Get();
}

std::vector<Picture> Walked(const Bytes& bytes, WalkMode mode, Recognition recognition) {
  testing::RecordingWalkSink sink;
  WalkBytes(bytes, sink, {.mode = mode, .recognition = recognition});
  return sink.pictures;
}

void PrintTo(const OrderCase& c, std::ostream* out) { *out << c.name; }

class HeaderOrderTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(HeaderOrderTest, FixtureHasItsOrder) {
  const auto& picture = Fixture(GetParam().name);
  EXPECT_EQ(picture.order.rfind(GetParam().leading, 0), 0u) << picture.order;
  const bool has_thumbnail = std::string(GetParam().name).rfind("exif", 0) == 0;
  EXPECT_EQ(picture.thumbnail_start >= 0, has_thumbnail);
}

TEST_P(HeaderOrderTest, ExtendedFindsThePictureWholeAndOnlyIt) {
  const auto& fixture = Fixture(GetParam().name);
  std::int64_t at;
  const Bytes carrier = InCarrier(fixture.bytes, at);
  const auto end = at + static_cast<std::int64_t>(fixture.bytes.size()) - 2;
  for (const WalkMode mode : {WalkMode::Fast, WalkMode::Plain}) {
    const std::vector<Picture> expected = {{at, end, Layout::Stream, Verdict::Intact}};
    EXPECT_EQ(Walked(carrier, mode, Recognition::Extended), expected) << fixture.order;
  }
}

TEST_P(HeaderOrderTest, ClassicGivesWhatItsLayoutsGive) {
  const auto& fixture = Fixture(GetParam().name);
  std::int64_t at;
  const Bytes carrier = InCarrier(fixture.bytes, at);
  std::vector<Picture> expected;
  switch (GetParam().classic) {
    case Classic::kWhole:
      expected.push_back({at, at + static_cast<std::int64_t>(fixture.bytes.size()) - 2,
                          GetParam().layout, Verdict::Intact});
      break;
    case Classic::kThumbnail:
      expected.push_back({at + fixture.thumbnail_start, at + fixture.thumbnail_end,
                          GetParam().layout, Verdict::Intact});
      break;
    case Classic::kNothing:
      break;
  }
  for (const WalkMode mode : {WalkMode::Fast, WalkMode::Plain}) {
    EXPECT_EQ(Walked(carrier, mode, Recognition::Classic), expected) << fixture.order;
  }
}

// Cut in the middle of its first scan's data and followed by a whole
// picture: the whole one is found and intact; anything reported for the cut
// one is flagged at the start of the whole one; no thumbnail is reported.
TEST_P(HeaderOrderTest, ExtendedFindsTheWholePictureAfterASplicedOne) {
  const auto& fixture = Fixture(GetParam().name);
  const Bytes whole = testing::EncodePicture(80, 48, 11, "-quality 90");
  const auto cut =
      testing::FirstScanData(fixture.bytes) +
      (static_cast<std::int64_t>(fixture.bytes.size()) - testing::FirstScanData(fixture.bytes)) / 2;
  testing::Stream s;
  s.Fill(100, 0x5A);
  const auto first = s.Raw(testing::Slice(fixture.bytes, 0, cut));
  const auto second = s.Raw(whole);
  s.Fill(100, 0x5A);
  const auto second_end = second + static_cast<std::int64_t>(whole.size()) - 2;
  for (const WalkMode mode : {WalkMode::Fast, WalkMode::Plain}) {
    const auto pictures = Walked(s.Get(), mode, Recognition::Extended);
    ASSERT_FALSE(pictures.empty()) << fixture.order;
    EXPECT_EQ(pictures.back(), (Picture{second, second_end, Layout::Stream, Verdict::Intact}))
        << fixture.order;
    for (std::size_t i = 0; i + 1 < pictures.size(); ++i) {
      EXPECT_EQ(pictures[i].start, first) << fixture.order;
      EXPECT_EQ(pictures[i].verdict, Verdict::Damaged) << fixture.order;
      EXPECT_EQ(pictures[i].problem_offset, second) << fixture.order;
    }
  }
}

// Cut in the middle of its first scan's data by the end of the input:
// nothing is reported, not even the thumbnail inside.
TEST_P(HeaderOrderTest, ExtendedReportsNothingOfAPictureCutByTheEnd) {
  const auto& fixture = Fixture(GetParam().name);
  const auto scan = testing::FirstScanData(fixture.bytes);
  const auto cut = scan + (static_cast<std::int64_t>(fixture.bytes.size()) - scan) / 2;
  testing::Stream s;
  s.Fill(100, 0x5A);
  s.Raw(testing::Slice(fixture.bytes, 0, cut));
  for (const WalkMode mode : {WalkMode::Fast, WalkMode::Plain}) {
    EXPECT_EQ(Walked(s.Get(), mode, Recognition::Extended), std::vector<Picture>{})
        << fixture.order;
  }
}

INSTANTIATE_TEST_SUITE_P(Orders, HeaderOrderTest, ::testing::ValuesIn(kOrders),
                         [](const auto& test) {
                           std::string name = test.param.name;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// All orders one after another in one file, written by AnalyseFile in the
// extended recognition through a small window: each file holds exactly the
// picture's bytes.
TEST(HeaderOrderFilesTest, ExtendedWritesEveryPictureByteExact) {
  testing::Stream s;
  std::vector<Bytes> pictures;
  for (const auto& picture : testing::HeaderOrderPictures()) {
    s.Fill(333, 0x00);
    s.Raw(picture.bytes);
    pictures.push_back(picture.bytes);
  }
  testing::TempFolder folder;
  const auto input = folder / "card.bin";
  testing::WriteFile(input, s.Get());
  testing::RecordingProgressSink sink;
  const auto written = AnalyseFile(input, s.Size(), folder.Path(), sink, nullptr,
                                   {.window_bytes = 4096, .recognition = Recognition::Extended});
  ASSERT_EQ(written, static_cast<std::int64_t>(pictures.size()));
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    EXPECT_EQ(testing::ReadFile(folder / ("image" + std::to_string(i + 1) + ".jpg")), pictures[i])
        << testing::HeaderOrderPictures()[i].name;
  }
}

}  // namespace
}  // namespace karvex
