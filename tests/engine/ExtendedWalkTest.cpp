// The extended recognition on crafted inputs, in both walks and through file
// windows: whole streams of any header order, spliced and cut-off pictures,
// thumbnails, and where the walk goes on after a broken stream. Each case
// also states what the classic recognition gives on the same bytes.
#include <gtest/gtest.h>

#include <functional>

#include "CaseNames.h"
#include "Files.h"
#include "RecordingSinks.h"
#include "Stream.h"
#include "TempFolder.h"
#include "input/Pacer.h"
#include "input/ScanData.h"
#include "recognise/JpegStream.h"
#include "walk/VerdictStage.h"
#include "walk/Walk.h"

namespace karvex {
namespace {

using testing::Bytes;
using testing::Stream;

// Where a picture lies, by which layout, and whether its structure is whole
// (the walk's verdict, with markers and segments checked only: NotChecked
// when whole, Damaged when not); the problem's offset is checked when it is
// not -1.
struct Found {
  std::int64_t start;
  // Offset of the end marker's first byte, not of the byte after the picture; the file test adds
  // the marker's two bytes to get the length.
  std::int64_t end;
  Layout layout;
  bool intact = true;
  std::int64_t problem_offset = -1;
};

// One input with the pictures each recognition must report on it. Both lists are in reporting
// order, because ExpectPictures compares them index by index.
struct Crafted {
  Bytes bytes;
  std::vector<Found> extended;
  std::vector<Found> classic;
};

// The table holds a builder instead of finished bytes, so the offsets come from the same calls
// that write the stream and stay right when a segment's size changes. Each test calls it afresh.
struct ExtendedCase {
  const char* name;
  std::function<Crafted()> build;
};

// DQT, DHT, SOF0, SOS, `data_bytes` of scan data, EOI: the rest of a picture
// after its first segments. Returns the end marker's offset.
std::int64_t Body(Stream& s, std::size_t data_bytes = 200) {
  s.Segment(0xDB, 67);
  s.Segment(0xC4, 30);
  s.Frame();
  s.ScanHeader();
  s.ScanData(data_bytes);
  return s.Eoi();
}

// The offset of the end marker in a thumbnail, from its start.
std::int64_t ThumbnailEnd() {
  // The thumbnail is written alone into an empty stream, so its end marker's offset counts from
  // zero. A case can then add it to the thumbnail's place in its own stream.
  Stream thumbnail;
  std::int64_t end;
  thumbnail.Thumbnail(end);
  return end;
}

const ExtendedCase kCases[] = {
    {"APP1 then APP2: the classic layouts take only the thumbnail",
     [] {
       Stream s;
       s.Fill(4);
       const auto start = s.Soi();
       // Appends nothing and serves only to read the current offset, where the APP1 segment is
       // about to begin: 4 fill bytes and 2 of the start marker give 6, so the thumbnail below
       // lies at 16.
       const auto app1 = s.Raw({});
       s.ExifWithThumbnail(6);
       s.Segment(0xE2, 40);
       const auto end = Body(s);
       // The thumbnail starts 4 + 6 bytes into the APP1 segment.
       const std::int64_t t = app1 + 10;
       return Crafted{
           s.Get(), {{start, end, Layout::Stream}}, {{t, t + ThumbnailEnd(), Layout::BareQuant}}};
     }},
    {"header orders without a classic family: COM, APP14, DHT, SOF first",
     [] {
       Stream s;
       std::vector<Found> found;
       for (const int first : {0xFE, 0xEE, 0xC4, 0xC2, 0xDD}) {
         const auto start = s.Soi();
         // A frame-first picture cannot use Body, which would write a second frame header. It gets
         // its own shorter tail, with a quantisation table but no Huffman table.
         if (first == 0xC2) {
           s.Frame(0xC2);
           s.Segment(0xDB, 67);
           s.ScanHeader();
           s.ScanData(50);
           found.push_back({start, s.Eoi(), Layout::Stream});
         } else {
           // A restart interval segment carries a single two-byte value, so it gets 2 where the
           // others take an arbitrary 12.
           s.Segment(static_cast<std::uint8_t>(first), first == 0xDD ? 2 : 12);
           // Body writes the rest of the picture here and returns the end; start was read before
           // the first segment, so the order of these calls matters.
           found.push_back({start, Body(s), Layout::Stream});
         }
         s.Fill(3);
       }
       return Crafted{s.Get(), found, {}};
     }},
    {"a picture the classic layouts confirm intact is the same picture",
     [] {
       Stream s;
       const auto start = s.Soi();
       s.Jfif();
       const auto end = Body(s);
       return Crafted{s.Get(), {{start, end, Layout::Stream}}, {{start, end, Layout::App0Quant}}};
     }},
    {"spliced: a cut-off picture, then a whole one; both found",
     [] {
       Stream s;
       const auto first = s.Soi();
       s.Segment(0xE1, 30);
       s.Segment(0xDB, 67);
       s.Segment(0xC4, 30);
       s.Frame();
       s.ScanHeader();
       s.ScanData(100);
       // The second picture starts while the first one's scan is still open. That offset is where
       // the first is expected to break.
       const auto second = s.Soi();
       s.Jfif();
       const auto second_end = Body(s);
       // The first picture has no end marker of its own, so it is expected to run to the second
       // one's. The two expected extended pictures therefore overlap and share their end, while
       // classic reports only the outer, damaged one.
       return Crafted{s.Get(),
                      {{first, second_end, Layout::App1Quant, false, second},
                       {second, second_end, Layout::Stream}},
                      {{first, second_end, Layout::App1Quant, false, second}}};
     }},
    {"three spliced: the classic picture inside the first one is not reported",
     [] {
       Stream s;
       std::vector<std::int64_t> starts;
       for (int i = 0; i < 2; ++i) {
         starts.push_back(s.Soi());
         s.Segment(0xDB, 67);
         s.Frame();
         s.ScanHeader();
         s.ScanData(100);
       }
       const auto last = s.Soi();
       s.Jfif();
       const auto last_end = Body(s);
       // The middle picture appears only as the place where the first one breaks. The last one is
       // listed separately because it is whole.
       return Crafted{s.Get(),
                      {{starts[0], last_end, Layout::BareQuant, false, starts[1]},
                       {last, last_end, Layout::Stream}},
                      {{starts[0], last_end, Layout::BareQuant, false, starts[1]}}};
     }},
    {"spliced, the cut-off picture of no classic order: the whole one is found",
     [] {
       Stream s;
       s.Soi();
       s.ExifWithThumbnail(6);
       s.Segment(0xE2, 40);
       s.Segment(0xDB, 67);
       s.Frame();
       s.ScanHeader();
       s.ScanData(100);
       const auto second = s.Soi();
       s.Segment(0xE1, 20);
       const auto second_end = Body(s);
       // Classic: the thumbnail, then the second picture by layout 7.
       const std::int64_t t = 2 + 10;
       return Crafted{
           s.Get(),
           {{second, second_end, Layout::Stream}},
           {{t, t + ThumbnailEnd(), Layout::BareQuant}, {second, second_end, Layout::App1Quant}}};
     }},
    {"cut off by the end of the data: nothing, not even its thumbnail",
     [] {
       Stream s;
       s.Soi();
       s.ExifWithThumbnail(6);
       s.Segment(0xDB, 67);
       s.Segment(0xC4, 30);
       s.Frame();
       s.ScanHeader();
       s.ScanData(100);
       const std::int64_t t = 2 + 10;
       // The thumbnail has its own end marker, which is enough for classic; the outer picture
       // never gets one.
       return Crafted{s.Get(), {}, {{t, t + ThumbnailEnd(), Layout::BareQuant}}};
     }},
    {"cut off, with an end marker later: classic confirms it, not intact",
     [] {
       Stream s;
       const auto start = s.Soi();
       s.Segment(0xDB, 67);
       s.Frame();
       s.ScanHeader();
       s.ScanData(100);
       const auto garbage = s.Segment(0x05, 10);  // no marker that can follow a scan
       s.Fill(20);
       const auto end = s.Eoi();
       // The picture stretches over the stray segment and the fill to the late end marker, with
       // the stray segment's offset as its problem.
       return Crafted{s.Get(),
                      {{start, end, Layout::BareQuant, false, garbage}},
                      {{start, end, Layout::BareQuant, false, garbage}}};
     }},
    {"broken among its first headers: the walk goes on inside it",
     [] {
       Stream s;
       s.Soi();
       // A DHT whose length spans the next picture, then a non-marker.
       s.Raw({0xFF, 0xC4, 0x01, 0x00});
       // The table's length is 0x0100, or 256, counted from its length field at offset 4, so it
       // claims everything up to offset 260, this picture included.
       const auto inner = s.Soi();
       s.Jfif();
       // The scan is kept to 50 bytes so that the inner picture ends before offset 260. With the
       // default 200 it would run past, and the fill count below would no longer be a small
       // positive number.
       const auto inner_end = Body(s, 50);
       // Fills up to a size of 261, so that the byte at offset 260, where the next marker should
       // begin, is 0x33 and not 0xFF.
       s.Fill(static_cast<std::size_t>(2 + 2 + 256 - s.Size() + 1), 0x33);
       return Crafted{
           s.Get(), {{inner, inner_end, Layout::Stream}}, {{inner, inner_end, Layout::App0Quant}}};
     }},
    {"a confirmed picture whose table reads over a whole one: both found",
     [] {
       Stream s;
       const auto first = s.Soi();
       // A quantisation table whose length spans an end marker, the next
       // picture and some filler, then a non-marker: a classic layout takes
       // the first picture up to that end marker, while its stream breaks
       // only at the filler's end.
       s.Raw({0xFF, 0xDB, 0x01, 0x00});
       const auto first_end = s.Eoi();
       const auto inner = s.Soi();
       s.Jfif();
       const auto inner_end = Body(s, 50);
       s.Fill(static_cast<std::size_t>(2 + 2 + 256 - s.Size() + 1), 0x33);
       return Crafted{
           s.Get(),
           {{first, first_end, Layout::BareQuant, false}, {inner, inner_end, Layout::Stream}},
           {{first, first_end, Layout::BareQuant, false}, {inner, inner_end, Layout::App0Quant}}};
     }},
    {"no end marker left: the walk still leaps over the cut-off picture",
     [] {
       Stream s;
       s.Soi();
       s.Segment(0xDB, 0);
       s.ScanData(10);
       s.Soi();
       s.Segment(0xDB, 67);
       s.Frame();
       s.ScanHeader();
       s.ScanData(300);
       // Neither start is ever followed by an end marker, so neither recognition has a picture to
       // report.
       return Crafted{s.Get(), {}, {}};
     }},
    {"two whole pictures back to back",
     [] {
       Stream s;
       const auto first = s.Soi();
       s.Segment(0xEE, 12);
       const auto first_end = Body(s);
       // No fill in between: this start marker comes directly after the first picture's end
       // marker, at first_end + 2.
       const auto second = s.Soi();
       s.Segment(0xFE, 5);
       const auto second_end = Body(s);
       return Crafted{
           s.Get(), {{first, first_end, Layout::Stream}, {second, second_end, Layout::Stream}}, {}};
     }},
    {"a start pattern whose code can begin no header: nothing",
     [] {
       Stream s;
       // A scan header's code directly after the start marker. A frame, a scan and an end marker
       // still follow, so the input does not lack an end.
       s.Raw({0xFF, 0xD8, 0xFF, 0xDA});
       s.Frame();
       s.ScanHeader();
       s.ScanData(9);
       s.Eoi();
       return Crafted{s.Get(), {}, {}};
     }},
};

void ExpectPictures(const std::vector<Picture>& actual, const std::vector<Found>& expected,
                    const std::string& what) {
  // Stops before the loop when the counts differ, since the loop indexes actual by expected's
  // size. It leaves only this helper; the calling test goes on.
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Picture& picture = actual[i];
    const Found& want = expected[i];
    EXPECT_EQ(picture.start, want.start) << what << " picture " << i;
    EXPECT_EQ(picture.end, want.end) << what << " picture " << i;
    EXPECT_EQ(picture.layout, want.layout) << what << " picture " << i;
    EXPECT_EQ(picture.verdict, want.intact ? Verdict::NotChecked : Verdict::Damaged)
        << what << " picture " << i;
    if (want.problem_offset >= 0) {
      EXPECT_EQ(picture.problem_offset, want.problem_offset) << what << " picture " << i;
    }
  }
}

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// raw bytes of the struct.
void PrintTo(const ExtendedCase& c, std::ostream* out) { *out << c.name; }

class ExtendedWalkTest : public ::testing::TestWithParam<ExtendedCase> {};

TEST_P(ExtendedWalkTest, FindsTheExpectedPicturesInBothRecognitions) {
  const Crafted crafted = GetParam().build();
  // One list per mode in loop order, fast at 0 and plain at 1, compared after the loop.
  std::vector<std::vector<int>> percentages;
  for (const WalkMode mode : {WalkMode::Fast, WalkMode::Plain}) {
    const std::string name = mode == WalkMode::Fast ? "fast" : "plain";
    testing::RecordingWalkSink extended, classic;
    WalkBytes(
        crafted.bytes, extended,
        {.mode = mode, .recognition = Recognition::Extended, .check = PictureCheck::Structure});
    WalkBytes(
        crafted.bytes, classic,
        {.mode = mode, .recognition = Recognition::Classic, .check = PictureCheck::Structure});
    ExpectPictures(extended.pictures, crafted.extended, name + " extended");
    ExpectPictures(classic.pictures, crafted.classic, name + " classic");
    // Guards the call to back() below. A failure here leaves the test, so both lists exist when
    // they are compared at the end.
    ASSERT_FALSE(extended.percentages.empty());
    EXPECT_EQ(extended.percentages.back(), 100);
    percentages.push_back(extended.DistinctPercentages());
  }
  EXPECT_EQ(percentages[0], percentages[1]) << "fast and plain percentages";
}

TEST_P(ExtendedWalkTest, WritesThePicturesBytesThroughSmallWindows) {
  const Crafted crafted = GetParam().build();
  testing::TempFolder folder;
  const auto input = folder / "input.bin";
  testing::WriteFile(input, crafted.bytes);
  const auto size = static_cast<std::int64_t>(crafted.bytes.size());
  testing::RecordingProgressSink sink;
  // Windows of five bytes are far shorter than the pictures, so each picture has to be followed
  // and written across many of them.
  const auto count = AnalyseFile(input, size, folder.Path(), sink, nullptr,
                                 {.window_bytes = 5, .recognition = Recognition::Extended});
  ASSERT_EQ(count, static_cast<std::int64_t>(crafted.extended.size()));
  for (std::size_t i = 0; i < crafted.extended.size(); ++i) {
    const auto& want = crafted.extended[i];
    // Files are numbered from 1 in the order of the expected list. Overlapping pictures are each
    // written in full: in the spliced case image1 holds both pictures' bytes and image2 repeats
    // the second.
    EXPECT_EQ(testing::ReadFile(folder / ("image" + std::to_string(i + 1) + ".jpg")),
              testing::Slice(crafted.bytes, want.start, want.end - want.start + 2));
  }
}

INSTANTIATE_TEST_SUITE_P(Extended, ExtendedWalkTest, ::testing::ValuesIn(kCases),
                         testing::CaseNameOf());

// SOI, comment segments, a frame header and a scan header whose FF stands
// `distance` bytes after the SOI, a little scan data and EOI.
Bytes ScanHeaderAtDistance(std::int64_t distance) {
  Stream s;
  s.Soi();
  constexpr std::int64_t kFrameBytes = 13;  // what Stream::Frame writes
  std::int64_t comments = distance - 2 - kFrameBytes;
  while (comments > 0) {
    // Whole segments of 4 + content bytes, the last one no shorter.
    std::int64_t segment = std::min<std::int64_t>(comments, 2 + 65535);
    if (comments - segment > 0 && comments - segment < 4) segment -= 4;
    s.Segment(0xFE, static_cast<std::size_t>(segment - 4));
    comments -= segment;
  }
  s.Frame();
  EXPECT_EQ(s.ScanHeader(), distance);
  s.ScanData(16);
  s.Eoi();
  return s.Get();
}

// The fast walk ruling out layouts from its first candidate on, as it does
// only after many candidates in a real run.
void WalkRulingOutAtOnce(const Bytes& bytes, WalkSink& sink) {
  ScanData data(bytes);
  Pacer never_stopped;
  const MemoryPictureSource source(bytes);
  VerdictStage verdicts(PictureCheck::Structure, source, data, never_stopped, {}, sink);
  Walk(data, verdicts, {.mode = WalkMode::Fast, .recognition = Recognition::Extended},
       never_stopped, nullptr, {.candidates_before_ruling_out = 0});
  verdicts.Finish();
}

// The fast walk leaves unread the streams that cannot reach a scan header
// within their headers' bound, and once no layout can match it passes their
// candidates by: it must find what the plain walk finds, on both sides of the
// bound, and go on where it does after a classic picture whose stream breaks
// past its end: just after the picture, as the classic walk does.
TEST(ExtendedWalkBoundTest, StreamsFarFromTheScanHeaderAsThePlainWalk) {
  // An APP1 segment, then a quantisation table holding the end marker and a
  // tiny picture, which a classic layout takes up to that end marker while
  // the stream breaks on the zeros after the table (the walk goes on after
  // the end marker, so the tiny picture is found too), and a scan header
  // more than the bound away.
  Bytes far_classic{0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x04, 0x00, 0x00, 0xFF, 0xDB,
                    0x00, 0x10, 0xFF, 0xD9, 0xFF, 0xD8, 0xFF, 0xDB, 0xFF, 0xD9};
  far_classic.resize(40, 0x00);
  const Bytes beyond = ScanHeaderAtDistance(kMaxHeaderBytes + 64);
  far_classic.insert(far_classic.end(), beyond.begin(), beyond.end());
  // Candidates of no layout's liking, then one whose scan header stands
  // as far as its bound allows, the first one the walk may not pass by.
  Bytes far_candidates{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 0x00, 0x00};
  far_candidates.resize(72, 0x00);
  far_candidates.insert(far_candidates.end(), {0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x04, 0x00, 0x00});
  // Far enough on that the candidates passed by span many percents.
  constexpr std::int64_t kEdgeStart = std::int64_t{4} << 20;
  far_candidates.resize(kEdgeStart, 0x00);
  const Bytes edge = ScanHeaderAtDistance(kMaxHeaderBytes - 1);
  far_candidates.insert(far_candidates.end(), edge.begin(), edge.end());
  // What the walks find, by layout and start.
  const struct {
    const char* name;
    Bytes bytes;
    std::vector<std::pair<Layout, std::int64_t>> found;
  } cases[] = {
      {"scan_header_last_within_the_bound",
       ScanHeaderAtDistance(kMaxHeaderBytes - 1),
       {{Layout::Stream, 0}}},
      {"scan_header_at_the_bound", ScanHeaderAtDistance(kMaxHeaderBytes), {}},
      {"classic_picture_before_a_far_scan_header",
       far_classic,
       {{Layout::App1Quant, 0}, {Layout::BareQuant, 14}}},
      {"far_candidates_before_one_at_the_bound", far_candidates, {{Layout::Stream, kEdgeStart}}},
  };
  for (const auto& c : cases) {
    testing::RecordingWalkSink fast, plain;
    const WalkOptions options{.recognition = Recognition::Extended,
                              .check = PictureCheck::Structure};
    WalkOptions plain_options = options;
    plain_options.mode = WalkMode::Plain;
    WalkBytes(c.bytes, fast, options);
    WalkBytes(c.bytes, plain, plain_options);
    EXPECT_EQ(fast.pictures, plain.pictures) << c.name;
    testing::RecordingWalkSink ruling_out;
    WalkRulingOutAtOnce(c.bytes, ruling_out);
    EXPECT_EQ(ruling_out.pictures, plain.pictures) << c.name << " ruling out";
    // Candidates passed by at once still count as walked, every percent.
    EXPECT_EQ(ruling_out.DistinctPercentages(), plain.DistinctPercentages()) << c.name;
    EXPECT_EQ(fast.DistinctPercentages(), plain.DistinctPercentages()) << c.name;
    std::vector<std::pair<Layout, std::int64_t>> found;
    for (const Picture& picture : plain.pictures) found.emplace_back(picture.layout, picture.start);
    EXPECT_EQ(found, c.found) << c.name;
  }
}

}  // namespace
}  // namespace karvex
