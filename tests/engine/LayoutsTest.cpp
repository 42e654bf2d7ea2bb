// Crafted streams, one or more per layout plus the traps the layouts must
// avoid: for each, the pictures the walk confirms (where and by which layout)
// and the exact bytes AnalyseFile writes.
#include <gtest/gtest.h>

#include <functional>

#include "CaseNames.h"
#include "Files.h"
#include "RecordingSinks.h"
#include "Stream.h"
#include "TempFolder.h"
#include "recognise/Layouts.h"

namespace karvex {
namespace {

using testing::Bytes;
using testing::Stream;

// The pictures expected, with the walk's verdicts on their markers and
// segments (NotChecked when whole, Damaged when not; the problem text and
// offset are another test's concern).
struct Crafted {
  // The offsets in `pictures` count from the first byte here, filler included.
  Bytes bytes;
  // In the order the walk must confirm them, which is also the order of the numbered files: the
  // first one becomes image1.jpg.
  std::vector<Picture> pictures;
};

// Works on a copy and puts the two problem fields back to the values an expected picture has, so
// that whole pictures can be compared with ==. The verdict is left alone and still counts.
std::vector<Picture> WithoutProblems(std::vector<Picture> pictures) {
  for (auto& picture : pictures) {
    picture.problem.clear();
    picture.problem_offset = -1;
  }
  return pictures;
}

// One build serves two tests, so a new row is checked both for what the walk confirms and for the
// files that are written.
struct LayoutCase {
  const char* name;
  std::function<Crafted()> build;
};

// Photoshop-style header after a JFIF APP0: APP1, APP13 "Photoshop 3.0", APP1.
void PhotoshopHead(Stream& s) {
  s.Jfif();
  s.Segment(0xE1, 10);
  s.Segment(0xED, Bytes{'P', 'h', 'o', 't', 'o', 's', 'h', 'o', 'p', ' ', '3', '.', '0', 0});
  s.Segment(0xE1, 6);
}

// The tail of an ordinary picture after its tables: DHT, SOF0, SOS, data, EOI.
std::int64_t BodyToEnd(Stream& s) {
  // The quantisation table is not written here; each caller places it, because where DQT stands is
  // part of what sets the layouts apart. Returns the offset of the end marker's FF.
  s.Segment(0xC4, 20);
  s.Frame();
  s.ScanHeader();
  s.ScanData(300);
  return s.Eoi();
}

// A picture is expected under one layout only, so a row also fails when another layout of the same
// family takes the picture first.
const LayoutCase kCases[] = {
    {"App0Photoshop",
     [] {
       Stream s;
       s.Fill(5);
       const auto start = s.Soi();
       PhotoshopHead(s);
       // This APP2 is the only difference from the header of the next case, and it decides between
       // App0Photoshop and App0PhotoshopQuant.
       s.Segment(0xE2, 6);
       s.Segment(0xEE, 8);
       s.Segment(0xDB, 65);
       const auto end = BodyToEnd(s);
       s.Fill(4);
       return Crafted{s.Get(), {{start, end, Layout::App0Photoshop}}};
     }},
    {"App0PhotoshopQuant",
     [] {
       Stream s;
       const auto start = s.Soi();
       PhotoshopHead(s);
       s.Segment(0xEE, 8);
       s.Segment(0xDB, 65);
       const auto end = BodyToEnd(s);
       return Crafted{s.Get(), {{start, end, Layout::App0PhotoshopQuant}}};
     }},
    {"App0Comment",
     [] {
       Stream s;
       s.Fill(3, 0x00);
       const auto start = s.Soi();
       s.Jfif();
       s.Segment(0xFE, Bytes{'h', 'i'});
       s.Segment(0xDB, 65);
       const auto end = BodyToEnd(s);
       return Crafted{s.Get(), {{start, end, Layout::App0Comment}}};
     }},
    {"App0App12: an end marker inside the APP1 after APP12 is not taken",
     [] {
       Stream s;
       const auto start = s.Soi();
       s.Jfif();
       s.Segment(0xEC, 12);
       // The FF D9 lies 6 bytes after the segment's marker. A search for the end has to begin
       // after this APP1, or the picture would be cut off there.
       s.Segment(0xE1, Bytes{1, 2, 0xFF, 0xD9, 3, 4});
       s.Segment(0xDB, 65);
       const auto end = BodyToEnd(s);
       return Crafted{s.Get(), {{start, end, Layout::App0App12}}};
     }},
    {"App0Quant",
     [] {
       Stream s;
       const auto start = s.Soi();
       s.Jfif();
       s.Segment(0xDB, 65);
       const auto end = BodyToEnd(s);
       return Crafted{s.Get(), {{start, end, Layout::App0Quant}}};
     }},
    {"App0Any: an APP0 longer than 16",
     [] {
       Stream s;
       const auto start = s.Soi();
       // With 20 content bytes the length field is 22. Apart from this segment the stream is the
       // same as in the App0Quant case, so the APP0 alone moves it to App0Any.
       s.Segment(0xE0, 20);
       s.Segment(0xDB, 65);
       const auto end = BodyToEnd(s);
       return Crafted{s.Get(), {{start, end, Layout::App0Any}}};
     }},
    {"App0Any: a thumbnail inside the APP1 after APP0 is stepped over",
     [] {
       Stream s;
       const auto start = s.Soi();
       s.Jfif();
       s.ExifWithThumbnail();
       s.Segment(0xE2, 9);
       s.Segment(0xFE, 3);
       s.Segment(0xDB, 65);
       const auto end = BodyToEnd(s);
       return Crafted{s.Get(), {{start, end, Layout::App0Any}}};
     }},
    {"App1Quant: the thumbnail inside APP1 is written with its picture",
     [] {
       Stream s;
       s.Fill(2);
       const auto start = s.Soi();
       // The thumbnail is a picture with its own start and end markers, but it must neither end
       // the outer picture nor be reported as a second one.
       s.ExifWithThumbnail();
       s.Segment(0xDB, 65);
       const auto end = BodyToEnd(s);
       return Crafted{s.Get(), {{start, end, Layout::App1Quant}}};
     }},
    {"App1CommentFrame",
     [] {
       Stream s;
       const auto start = s.Soi();
       s.Segment(0xE1, 30);
       s.Segment(0xFE, 4);
       s.Segment(0xC0, 11);
       s.Segment(0xDB, 65);
       const auto end = BodyToEnd(s);
       // A second frame header: the bytes are no well-formed stream.
       return Crafted{s.Get(), {{start, end, Layout::App1CommentFrame, Verdict::Damaged}}};
     }},
    {"App1App13",
     [] {
       Stream s;
       const auto start = s.Soi();
       s.Segment(0xE1, 30);
       s.Segment(0xED, 40);
       s.Segment(0xDB, 65);
       const auto end = BodyToEnd(s);
       return Crafted{s.Get(), {{start, end, Layout::App1App13}}};
     }},
    {"App1Frame",
     [] {
       Stream s;
       const auto start = s.Soi();
       s.Segment(0xE1, 30);
       s.Segment(0xC0, 11);
       s.Segment(0xDB, 65);
       const auto end = BodyToEnd(s);
       // A C0 segment already stands before the table and BodyToEnd adds another, so the structure
       // is Damaged. The layout confirms the picture all the same: the verdict describes it and
       // does not reject it.
       return Crafted{s.Get(), {{start, end, Layout::App1Frame, Verdict::Damaged}}};
     }},
    {"BareQuant",
     [] {
       Stream s;
       s.Fill(7);
       const auto start = s.Soi();
       s.Segment(0xDB, 65);
       const auto end = BodyToEnd(s);
       s.Fill(9);
       return Crafted{s.Get(), {{start, end, Layout::BareQuant}}};
     }},
    {"APP1 then DHT: only the thumbnail inside is written, by BareQuant",
     [] {
       Stream s;
       // The outer start marker's offset is not kept, because no layout takes APP1 followed by
       // DHT. The walk must then go on inside the rejected bytes to find the thumbnail.
       s.Soi();
       Stream exif;
       exif.Raw({'E', 'x', 'i', 'f', 0, 0});
       std::int64_t thumbnail_end;
       const auto thumbnail = exif.Thumbnail(thumbnail_end);
       const auto app1 = s.Segment(0xE1, exif.Get());
       s.Segment(0xC4, 20);
       s.Segment(0xDB, 65);
       BodyToEnd(s);
       // Turns offsets within the APP1 content into offsets in the data: 2 bytes of marker and 2
       // of length. APP1 stands at 2, so the content starts at 6 and the thumbnail, after the six
       // Exif bytes, at 12.
       const std::int64_t content = app1 + 4;
       return Crafted{s.Get(), {{content + thumbnail, content + thumbnail_end, Layout::BareQuant}}};
     }},
    {"a quantisation table but no end marker: nothing",
     [] {
       Stream s;
       s.Soi();
       s.Segment(0xE1, 30);
       s.Segment(0xDB, 65);
       // The stream stops after this data. A layout's header alone is not enough to confirm a
       // picture; an end marker must follow.
       s.ScanData(100);
       return Crafted{s.Get(), {}};
     }},
    {"an APP1 length pointing past the data: nothing",
     [] {
       Stream s;
       s.Soi();
       // The length 0xFFF0 is 65520, so the next marker would stand at 65524 in data of 22 bytes.
       // The DQT and the end marker right behind it must not be picked up instead.
       s.Raw({0xFF, 0xE1, 0xFF, 0xF0});
       s.Segment(0xDB, 10);
       s.Eoi();
       return Crafted{s.Get(), {}};
     }},
    {"a first marker with no family (DHT): nothing",
     [] {
       Stream s;
       s.Soi();
       // The table and the end marker that follow would suit a picture, so it is the first
       // marker's code alone that rules this one out.
       s.Segment(0xC4, 20);
       s.Segment(0xDB, 10);
       s.Eoi();
       return Crafted{s.Get(), {}};
     }},
    {"a start pattern in the last three bytes: nothing",
     [] {
       Stream s;
       s.Fill(10);
       // The data is 15 bytes long and FF D8 FF fills offsets 12 to 14, so the code that selects a
       // family would lie at 15, past the end.
       s.Raw({0xFF, 0xD9, 0xFF, 0xD8, 0xFF});
       return Crafted{s.Get(), {}};
     }},
    {"two pictures back to back, the second starting at the first's D9 + 1",
     [] {
       Stream s;
       const auto first = s.Soi();
       s.Segment(0xDB, 65);
       const auto first_end = BodyToEnd(s);
       // Equal to first_end + 2. Were the walk to go on even one byte later, it would miss this
       // start marker.
       const auto second = s.Soi();
       s.Segment(0xE1, 12);
       s.Segment(0xDB, 65);
       const auto second_end = BodyToEnd(s);
       return Crafted{
           s.Get(),
           {{first, first_end, Layout::BareQuant}, {second, second_end, Layout::App1Quant}}};
     }},
    {"a start marker inside a confirmed picture is skipped with it",
     [] {
       Stream s;
       const auto start = s.Soi();
       s.Segment(0xDB, 65);
       // The content imitates the beginning of a BareQuant picture. It is not reported, because
       // after confirming a picture the walk goes on behind its end.
       s.Segment(0xFE, Bytes{0xFF, 0xD8, 0xFF, 0xDB, 0, 3, 1});
       const auto end = BodyToEnd(s);
       return Crafted{s.Get(), {{start, end, Layout::BareQuant}}};
     }},
    {"the end marker is the last two bytes of the data",
     [] {
       Stream s;
       s.Fill(1);
       const auto start = s.Soi();
       // The shortest picture in the table, 11 bytes in all. It has no frame or scan, hence
       // Damaged, yet a table and an end marker are enough for the layout.
       s.Segment(0xDB, 3);
       const auto end = s.Eoi();
       return Crafted{s.Get(), {{start, end, Layout::BareQuant, Verdict::Damaged}}};
     }},
    {"a picture of exactly 4096 bytes",
     [] {
       Stream s;
       s.Fill(3);
       const auto start = s.Soi();
       s.Segment(0xDB, 65);
       // The start marker takes 2 bytes, the table segment 69 and the end marker 2, which leaves
       // 4023 for data. The data stands where a marker must, so the structure is Damaged.
       s.ScanData(4096 - 2 - 69 - 2);
       const auto end = s.Eoi();
       s.Fill(3);
       return Crafted{s.Get(), {{start, end, Layout::BareQuant, Verdict::Damaged}}};
     }},
    {"a picture of 2049 bytes ending the data",
     [] {
       Stream s;
       const auto start = s.Soi();
       s.Segment(0xDB, 65);
       // By the same sum 1976 data bytes remain. With no filler around it, the picture is the
       // entire input.
       s.ScanData(2049 - 2 - 69 - 2);
       const auto end = s.Eoi();
       return Crafted{s.Get(), {{start, end, Layout::BareQuant, Verdict::Damaged}}};
     }},
};

void PrintTo(const LayoutCase& c, std::ostream* out) { *out << c.name; }

class LayoutTableTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(LayoutTableTest, ConfirmsTheExpectedPicturesInEveryMode) {
  const Crafted crafted = GetParam().build();
  for (const WalkMode mode : {WalkMode::Fast, WalkMode::Plain}) {
    testing::RecordingWalkSink sink;
    const auto count =
        WalkBytes(crafted.bytes, sink, {.mode = mode, .check = PictureCheck::Structure});
    EXPECT_EQ(WithoutProblems(sink.pictures), crafted.pictures)
        << (mode == WalkMode::Fast ? "fast" : "plain");
    EXPECT_EQ(count, static_cast<std::int64_t>(crafted.pictures.size()));
    // Stops the test here, since back() on an empty vector is undefined. Progress must reach 100
    // even when no picture is found.
    ASSERT_FALSE(sink.percentages.empty());
    EXPECT_EQ(sink.percentages.back(), 100);
  }
}

TEST_P(LayoutTableTest, WritesExactlyThePicturesBytes) {
  const Crafted crafted = GetParam().build();
  testing::TempFolder folder;
  const auto input = folder / "input.bin";
  testing::WriteFile(input, crafted.bytes);
  testing::RecordingProgressSink sink;
  // The input's own folder also serves as the output folder, so input.bin stands beside the
  // pictures.
  const auto count =
      AnalyseFile(input, static_cast<std::int64_t>(crafted.bytes.size()), folder.Path(), sink);
  // Ends the test on a wrong count, so that missing files do not bury the real failure under one
  // error each.
  ASSERT_EQ(count, static_cast<std::int64_t>(crafted.pictures.size()));
  for (std::size_t i = 0; i < crafted.pictures.size(); ++i) {
    const auto& picture = crafted.pictures[i];
    const auto written = folder / ("image" + std::to_string(i + 1) + ".jpg");
    // Rows marked Damaged are compared too: with the default options a picture is written byte for
    // byte whatever the state of its structure.
    EXPECT_EQ(testing::ReadFile(written),
              testing::Slice(crafted.bytes, picture.start, picture.Length()))
        << written;
  }
  // Exactly one result is reported for a run, including a run that finds nothing.
  EXPECT_EQ(sink.results, std::vector<std::string>{ResultText(count)});
  EXPECT_EQ(sink.percentages.back(), 100);
}

INSTANTIATE_TEST_SUITE_P(Layouts, LayoutTableTest, ::testing::ValuesIn(kCases),
                         testing::CaseNameOf());

// The family table: which layouts the first marker's code selects, in order.
TEST(LayoutFamilyTest, EachCodeSelectsItsLayoutsInOrder) {
  struct FamilyCase {
    // An int and not a byte, so that -1 can stand beside the codes 0 to FF.
    int code;
    std::vector<Layout> layouts;
  };
  const FamilyCase cases[] = {
      {0xE0,
       {Layout::App0Photoshop, Layout::App0PhotoshopQuant, Layout::App0Comment, Layout::App0App12,
        Layout::App0Quant, Layout::App0Any}},
      {0xE1, {Layout::App1Quant, Layout::App1CommentFrame, Layout::App1App13, Layout::App1Frame}},
      {0xDB, {Layout::BareQuant}},
      {0xE2, {}},
      {0xD8, {}},
      {0x00, {}},
      {0xFF, {}},
      {-1, {}},  // the code lies beyond the data
  };
  for (const auto& family : cases) {
    std::vector<Layout> selected;
    for (const LayoutEntry& entry : LayoutFamily(family.code)) {
      selected.push_back(entry.layout);
      // Checks the way back as well: the layout must name the code that selected it, so the two
      // mappings cannot drift apart.
      EXPECT_EQ(FamilyCode(entry.layout), family.code) << LayoutName(entry.layout);
    }
    // Compares order as well as content. For the codes without a family both lists must be empty.
    EXPECT_EQ(selected, family.layouts) << "code " << family.code;
  }
}

}  // namespace
}  // namespace karvex
