// The stream reader on crafted streams: where each one ends or breaks, and
// why; the same through file windows of any size; the structure it reports;
// the verdict on given bytes.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <functional>
#include <string>

#include "CaseNames.h"
#include "Files.h"
#include "RecordingSinks.h"
#include "Stream.h"
#include "TempFolder.h"
#include "input/ScanData.h"
#include "jpeg/Markers.h"
#include "karvex/Extraction.h"
#include "recognise/JpegStream.h"

namespace karvex {
namespace {

using testing::Bytes;
using testing::Stream;

// Each crafted stream is built piece by piece, and the offsets returned while appending become the
// expected end or break, so no offset is worked out by hand. The whole StreamReading is compared,
// which also catches a field set when it should not be. The same expectation is then put to the
// free function, to the plain and fast readers, to the banded setting and to file windows. The
// later tests reuse these helpers for the segment map, for judging a given range, for the header
// bound and for the rule on each marker code.
struct Expected {
  Bytes bytes;
  std::int64_t start = 0;
  StreamReading reading;
};

// `end` is the offset of the end marker's FF, not the first byte after the picture. in_scans is
// true because a stream cannot end whole without having passed a scan.
StreamReading Intact(std::int64_t end) {
  StreamReading reading;
  reading.intact = true;
  reading.end = end;
  reading.in_scans = true;
  return reading;
}

// `found` holds the marker code for an unexpected marker, or the byte itself where no marker
// stands; other problems leave it at -1. in_scans tells whether a scan had been read before the
// break, so the same marker can give two different readings.
StreamReading Broken(std::int64_t offset, StreamProblem problem, int found = -1,
                     bool in_scans = false) {
  StreamReading reading;
  reading.break_offset = offset;
  reading.problem = problem;
  reading.found = found;
  reading.in_scans = in_scans;
  return reading;
}

// SOI, DQT, DHT, SOF0 and a scan header: a baseline picture up to its data.
std::int64_t Head(Stream& s) {
  // Returns the offset of the start marker. The frame header has to come before the scan header,
  // or each stream built on this would break as kScanBeforeFrame.
  const auto start = s.Soi();
  s.Segment(0xDB, 67);
  s.Segment(0xC4, 30);
  s.Frame();
  s.ScanHeader();
  return start;
}

// The stream is built when the test runs, and the bytes and their expected offsets come out of the
// same call, so they cannot drift apart.
struct StreamCase {
  const char* name;
  std::function<Expected()> build;
};

// A row that breaks should hold one defect only. Many of them carry on with valid pieces after it,
// so a reader that overlooks the defect reaches the end marker and gives a clearly different
// reading.
const StreamCase kCases[] = {
    {"the smallest picture: SOI, SOF0, SOS, data, EOI",
     [] {
       Stream s;
       // Filler in front puts the start at 3 and not 0, so offsets counted from the picture
       // instead of from the data would show up.
       s.Fill(3);
       const auto start = s.Soi();
       s.Frame();
       s.ScanHeader();
       s.ScanData(5);
       const auto end = s.Eoi();
       // Bytes after the end marker do not matter to Read, which stops there; ReadPicture is the
       // call that objects to them.
       s.Fill(4);
       return Expected{s.Get(), start, Intact(end)};
     }},
    {"stuffed zeros, restart markers and fill bytes are data",
     [] {
       Stream s;
       const auto start = Head(s);
       // Each FF here must be passed over: FF 00 is a stuffed data byte, FF D0 and FF D7 are
       // restart markers, and FF FF 00 is a fill byte followed by a stuffed one.
       s.Raw({1, 0xFF, 0x00, 2, 0xFF, 0xD0, 3, 0xFF, 0xD7, 0xFF, 0xFF, 0x00, 4});
       // The bytes become FF FF FF D9, and the end must be the offset of the last FF, the one
       // directly before D9, not the start of the run.
       s.Raw({0xFF, 0xFF});  // fill bytes before the end marker
       const auto end = s.Eoi();
       return Expected{s.Get(), start, Intact(end)};
     }},
    {"fill bytes before header markers",
     [] {
       Stream s;
       const auto start = s.Soi();
       s.Segment(0xE0, 14);
       // No segment length covers these bytes, so after stepping over APP0 the reader must skip
       // the run of FF to find the code DB.
       s.Raw({0xFF, 0xFF, 0xFF});
       s.Segment(0xDB, 67);
       s.Raw({0xFF});
       s.Frame();
       s.ScanHeader();
       s.ScanData(9);
       const auto end = s.Eoi();
       return Expected{s.Get(), start, Intact(end)};
     }},
    {"progressive: tables, DRI, COM, APPn and DNL between scans",
     [] {
       Stream s;
       const auto start = s.Soi();
       s.Segment(0xDB, 67);
       s.Frame(0xC2);
       s.Segment(0xC4, 30);
       s.ScanHeader();
       s.ScanData(40);
       // DNL stands directly after the first scan; before a first scan the same segment breaks the
       // stream, as a later row shows.
       s.Segment(0xDC, Bytes{0, 16});
       s.Segment(0xC4, 20);
       s.Segment(0xDD, Bytes{0, 4});
       s.Segment(0xFE, 3);
       s.Segment(0xE2, 5);
       s.Segment(0xDB, 67);
       s.Segment(0xCC, 2);
       s.ScanHeader();
       s.ScanData(30);
       // This scan header follows the previous scan's data directly, with no table in between.
       s.ScanHeader();
       s.ScanData(20);
       const auto end = s.Eoi();
       return Expected{s.Get(), start, Intact(end)};
     }},
    {"a thumbnail inside APP1 is stepped over with its segment",
     [] {
       Stream s;
       const auto start = s.Soi();
       // The thumbnail has an end marker of its own. The reader must jump by the segment's length,
       // because a plain search for FF D9 would end the picture inside APP1.
       s.ExifWithThumbnail();
       s.Segment(0xC4, 30);
       s.Segment(0xDB, 67);
       s.Frame();
       s.ScanHeader();
       s.ScanData(50);
       const auto end = s.Eoi();
       return Expected{s.Get(), start, Intact(end)};
     }},
    {"a start marker inside the scan data: a spliced picture",
     [] {
       Stream s;
       const auto start = Head(s);
       s.ScanData(30);
       // The break is at the second start marker, so the first picture's bytes are known to run
       // right up to it.
       const auto next = s.Soi();
       s.Segment(0xE0, 14);
       return Expected{s.Get(), start, Broken(next, StreamProblem::kUnexpectedMarker, 0xD8, true)};
     }},
    {"the data ends inside the scan data",
     [] {
       Stream s;
       const auto start = Head(s);
       s.ScanData(30);
       return Expected{s.Get(), start, Broken(s.Size(), StreamProblem::kEndOfData, -1, true)};
     }},
    {"the data ends on an FF inside the scan data",
     [] {
       Stream s;
       const auto start = Head(s);
       s.ScanData(30);
       // The FF could begin a marker, but no code byte follows. The break is still reported at the
       // size of the data, not at the FF.
       s.Raw({0xFF});
       return Expected{s.Get(), start, Broken(s.Size(), StreamProblem::kEndOfData, -1, true)};
     }},
    {"the data ends after a segment, before the first scan",
     [] {
       Stream s;
       const auto start = s.Soi();
       s.Segment(0xE1, 30);
       return Expected{s.Get(), start, Broken(s.Size(), StreamProblem::kEndOfData)};
     }},
    {"the data ends inside a segment's length field",
     [] {
       Stream s;
       const auto start = s.Soi();
       s.Segment(0xE1, 30);
       // Only one of the two length bytes is there. With no length to judge, this counts as the
       // data ending, and the break is at the data's size and not at the marker.
       s.Raw({0xFF, 0xDB, 0x00});
       return Expected{s.Get(), start, Broken(s.Size(), StreamProblem::kEndOfData)};
     }},
    {"a segment length past the end of the data",
     [] {
       Stream s;
       const auto start = s.Soi();
       s.Segment(0xE0, 14);
       // The length 0x4000 is 16384, but APP1 stands at 20 and the data holds 124 bytes. The field
       // can be read in full, so the break is at the marker, unlike in the row above.
       const auto app1 = s.Raw({0xFF, 0xE1, 0x40, 0x00});
       s.Fill(100);
       return Expected{s.Get(), start, Broken(app1, StreamProblem::kLengthPastEnd)};
     }},
    {"a segment length below 2",
     [] {
       Stream s;
       const auto start = s.Soi();
       // A segment length counts its own two bytes, so 2 is the smallest valid value and 1 would
       // lead back into the length field.
       const auto bad = s.Raw({0xFF, 0xE1, 0x00, 0x01});
       s.Fill(10);
       return Expected{s.Get(), start, Broken(bad, StreamProblem::kBadLength)};
     }},
    {"a byte other than FF where a marker must stand",
     [] {
       Stream s;
       const auto start = s.Soi();
       s.Segment(0xE0, 14);
       // A marker does follow one byte later, but the reader must not search ahead for it; it
       // breaks at the 12.
       const auto at = s.Raw({0x12, 0xFF, 0xDB});
       return Expected{s.Get(), start, Broken(at, StreamProblem::kNotAMarker, 0x12)};
     }},
    {"a scan header before any frame header",
     [] {
       Stream s;
       const auto start = s.Soi();
       s.Segment(0xDB, 67);
       const auto sos = s.ScanHeader();
       s.ScanData(9);
       s.Eoi();
       return Expected{s.Get(), start, Broken(sos, StreamProblem::kScanBeforeFrame)};
     }},
    {"an end marker before any scan",
     [] {
       Stream s;
       const auto start = s.Soi();
       s.Segment(0xDB, 67);
       s.Frame();
       // Everything before this marker is in order, yet without a scan there is no picture data,
       // so the end marker itself counts as unexpected.
       const auto eoi = s.Eoi();
       return Expected{s.Get(), start, Broken(eoi, StreamProblem::kUnexpectedMarker, 0xD9)};
     }},
    {"a second frame header",
     [] {
       Stream s;
       const auto start = s.Soi();
       s.Frame();
       // The rest of the stream is well formed, so only the repeated frame header can be the cause
       // of the break.
       const auto second = s.Frame(0xC2);
       s.ScanHeader();
       s.ScanData(9);
       s.Eoi();
       return Expected{s.Get(), start, Broken(second, StreamProblem::kUnexpectedMarker, 0xC2)};
     }},
    {"a frame header after a scan",
     [] {
       Stream s;
       const auto start = Head(s);
       s.ScanData(9);
       // in_scans is true here, which tells this break apart from a second frame header that comes
       // before the first scan.
       const auto frame = s.Frame();
       s.Eoi();
       return Expected{s.Get(), start, Broken(frame, StreamProblem::kUnexpectedMarker, 0xC0, true)};
     }},
    {"a restart marker among the headers",
     [] {
       Stream s;
       const auto start = s.Soi();
       s.Segment(0xDB, 67);
       // Restart markers have no length field and belong only inside scan data, so one among the
       // headers cannot be stepped over.
       const auto rst = s.Marker(0xD3);
       s.Frame();
       return Expected{s.Get(), start, Broken(rst, StreamProblem::kUnexpectedMarker, 0xD3)};
     }},
    {"DNL before the first scan",
     [] {
       Stream s;
       const auto start = s.Soi();
       s.Frame();
       const auto dnl = s.Segment(0xDC, Bytes{0, 16});
       return Expected{s.Get(), start, Broken(dnl, StreamProblem::kUnexpectedMarker, 0xDC)};
     }},
    {"a reserved marker after the scan data",
     [] {
       Stream s;
       const auto start = Head(s);
       s.ScanData(9);
       const auto reserved = s.Segment(0xF0, 4);
       s.Eoi();
       return Expected{s.Get(), start,
                       Broken(reserved, StreamProblem::kUnexpectedMarker, 0xF0, true)};
     }},
    {"a scan header whose length disagrees with its component count",
     [] {
       Stream s;
       const auto start = s.Soi();
       s.Frame();
       // The first byte claims 2 components, which needs a length of 6 + 2 * 2 = 10. Six content
       // bytes give a length of 8, enough for one component.
       const auto sos = s.Segment(0xDA, Bytes{2, 1, 0x00, 0, 63, 0});
       s.ScanData(9);
       s.Eoi();
       return Expected{s.Get(), start, Broken(sos, StreamProblem::kBadScanHeader)};
     }},
    {"a scan header of no component",
     [] {
       Stream s;
       const auto start = s.Soi();
       s.Frame();
       // The length is 6 and agrees with a count of 0 (6 + 2 * 0), so the count alone must cause
       // the refusal.
       const auto sos = s.Segment(0xDA, Bytes{0, 0, 63, 0});
       s.ScanData(9);
       s.Eoi();
       return Expected{s.Get(), start, Broken(sos, StreamProblem::kBadScanHeader)};
     }},
    {"a frame header whose length disagrees with its component count",
     [] {
       Stream s;
       const auto start = s.Soi();
       // The sixth byte claims 3 components, which needs a length of 8 + 3 * 3 = 17; these nine
       // bytes give 11, the length for one component.
       const auto frame = s.Segment(0xC0, Bytes{8, 0, 16, 0, 16, 3, 1, 0x11, 0});
       s.ScanHeader();
       s.ScanData(9);
       s.Eoi();
       return Expected{s.Get(), start, Broken(frame, StreamProblem::kBadFrameHeader)};
     }},
    {"no start marker",
     [] {
       Stream s;
       // The bytes at offset 0 are FF E0. The reader checks for a start marker itself and does not
       // rely on the caller having found one.
       s.Segment(0xE0, 14);
       return Expected{s.Get(), 0, Broken(0, StreamProblem::kNoStartMarker)};
     }},
};

void PrintTo(const StreamCase& c, std::ostream* out) { *out << c.name; }

class StreamTableTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(StreamTableTest, EndsOrBreaksWhereExpected) {
  const Expected expected = GetParam().build();
  ScanData data(expected.bytes);
  EXPECT_EQ(ReadJpegStream(data, expected.start, data.Limit()), expected.reading);
  for (const WalkMode mode : {WalkMode::Plain, WalkMode::Fast}) {
    // Each reader gets its own ScanData, so nothing kept from an earlier reading can help or
    // mislead the next one.
    ScanData fresh(expected.bytes);
    EXPECT_EQ(StreamReader(fresh, mode).Read(expected.start), expected.reading);
  }
  // A further fast reading with a different way of keeping chain ends; this may change the work
  // done but never the result.
  ScanData banded(expected.bytes);
  EXPECT_EQ(
      StreamReader(banded, WalkMode::Fast, {.far_chains_before_bands = -1}).Read(expected.start),
      expected.reading)
      << "with the chain ends learnt in bands";
}

TEST_P(StreamTableTest, ReadsTheSameThroughFileWindowsOfAnySize) {
  const Expected expected = GetParam().build();
  testing::TempFolder folder;
  const auto path = folder / "stream.bin";
  testing::WriteFile(path, expected.bytes);
  const auto size = static_cast<std::int64_t>(expected.bytes.size());
  // The first three sizes are smaller than the four bytes of a marker with its length, so these
  // fields have to be put together across window edges.
  for (const std::int64_t window : {1, 2, 3, 7, 64}) {
    for (const bool mapped : {false, true}) {
      // The file is opened anew for each window size and each way of access, so every combination
      // starts cold.
      const InputFile input(path);
      ScanData data(input, size, window, mapped);
      data.Anchor(expected.start);
      EXPECT_EQ(StreamReader(data, WalkMode::Fast).Read(expected.start), expected.reading)
          << "window " << window << (mapped ? ", mapped" : ", read");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, StreamTableTest, ::testing::ValuesIn(kCases),
                         testing::CaseNameOf());

// The offset 9 is arbitrary and appears in none of the texts. What does show is `found`, as hex
// and with the marker's name, and in_scans, as "after a scan" or "before the first scan".
TEST(StreamReadingTest, ProblemTextsNameWhatBrokeAndWhere) {
  EXPECT_EQ(Broken(9, StreamProblem::kUnexpectedMarker, 0xD8, true).ProblemText(),
            "unexpected marker FF D8 (SOI) after a scan");
  EXPECT_EQ(Broken(9, StreamProblem::kUnexpectedMarker, 0xD9).ProblemText(),
            "unexpected marker FF D9 (EOI) before the first scan");
  EXPECT_EQ(Broken(9, StreamProblem::kNotAMarker, 0x5A).ProblemText(),
            "byte 5A where a marker should stand");
  EXPECT_EQ(Broken(9, StreamProblem::kEndOfData).ProblemText(), "data ends before the end marker");
  // An intact reading has no problem to tell of, so its text is empty.
  EXPECT_EQ(Intact(9).ProblemText(), "");
}

TEST(StreamMapTest, ReportsEverySegmentAndScanInOrder) {
  Stream s;
  const auto start = s.Soi();
  const auto app0 = s.Segment(0xE0, 14);
  const auto dqt = s.Segment(0xDB, 67);
  const auto frame = s.Frame(0xC2);
  const auto first_scan = s.ScanHeader();
  const auto first_data = s.ScanData(40);
  const auto dht = s.Segment(0xC4, 20);
  const auto second_scan = s.ScanHeader();
  // The stuffed zero and the restart marker inside must not split this scan in two or appear as
  // segments.
  const auto second_data = s.Raw({1, 0xFF, 0x00, 2, 0xFF, 0xD1, 3});
  const auto end = s.Eoi();
  ScanData data(s.Get());
  StreamMap map;
  EXPECT_EQ(ReadJpegStream(data, start, data.Limit(), &map), Intact(end));
  // Each entry holds code, marker offset and length field, which is the content plus 2. APP0
  // stands at 2 with length 16, so DQT stands at 2 + 2 + 16 = 20, and with length 69 it puts the
  // frame header at 91.
  const std::vector<StreamMap::SegmentAt> segments = {{0xE0, app0, 16},  {0xDB, dqt, 69},
                                                      {0xC2, frame, 11}, {0xDA, first_scan, 8},
                                                      {0xC4, dht, 22},   {0xDA, second_scan, 8}};
  EXPECT_EQ(map.segments, segments);
  // A scan holds its header's offset and the range of its data, whose end is the next marker and
  // is not part of it. The first scan's data runs from 114 to 154, where DHT stands.
  const std::vector<StreamMap::Scan> scans = {{first_scan, first_data, dht},
                                              {second_scan, second_data, end}};
  EXPECT_EQ(map.scans, scans);
}

TEST(StreamMapTest, ReportsTheScanDataUpToTheBreak) {
  Stream s;
  const auto start = Head(s);
  const auto scan_data = s.ScanData(30);
  const auto next = s.Soi();
  ScanData data(s.Get());
  StreamMap map;
  // The map is filled in as far as the reading came, so it stays useful for a broken stream.
  EXPECT_EQ(ReadJpegStream(data, start, data.Limit(), &map).break_offset, next);
  // Must stop the test on failure, since the next lines index the first scan.
  ASSERT_EQ(map.scans.size(), 1u);
  EXPECT_EQ(map.scans[0].begin, scan_data);
  EXPECT_EQ(map.scans[0].end, next);
}

// The verdict on given bytes: they must hold one whole stream, neither more
// nor less.
TEST(PictureVerdictTest, JudgesExactlyTheBytesGiven) {
  Stream s;
  const auto start = Head(s);
  s.ScanData(20);
  const auto first_end = s.Eoi();
  s.Fill(5);
  // A second end marker 7 bytes after the first: 2 for the first marker and 5 of filler.
  const auto later_end = s.Eoi();
  Stream cut;  // an APP1 that runs past where the picture is said to end
  const auto cut_start = cut.Soi();
  // The content starts at app1 + 4, so its FF D9 lies at app1 + 6, while the segment runs to app1
  // + 12.
  const auto app1 = cut.Segment(0xE1, Bytes{0, 0, 0xFF, 0xD9, 0, 0, 0, 0});
  cut.Frame();

  ScanData data(s.Get());
  // One reader answers both questions, so what it learnt from the first range must not change its
  // verdict on the second.
  StreamReader reader(data, WalkMode::Fast);
  EXPECT_EQ(reader.ReadPicture(start, first_end), Intact(first_end));
  // The break is the first byte after the real end marker, which is why it lies 2 past first_end.
  EXPECT_EQ(reader.ReadPicture(start, later_end),
            Broken(first_end + 2, StreamProblem::kDataAfterEnd, -1, true));

  ScanData cut_data(cut.Get());
  // The range claims to end with the FF D9 inside APP1, that is at app1 + 8. The segment needs 4
  // bytes more, so its length points past the end although the data itself goes on.
  StreamReader cut_reader(cut_data, WalkMode::Fast);
  EXPECT_EQ(cut_reader.ReadPicture(cut_start, app1 + 6),
            Broken(app1, StreamProblem::kLengthPastEnd));
}

// Headers before the first scan must reach no further than kMaxHeaderBytes
// from the start marker: a run of full-size APP segments just short of it
// still makes a whole stream, one segment more breaks it at the bound.
TEST(StreamHeadersTest, MayNotReachPastTheirBound) {
  // Each segment takes 65537 bytes: the marker and the largest length a two-byte field can hold,
  // 65535. The frame header stands at 16711937 after 255 of them and at 16777474 after 256.
  for (const int segments : {255, 256}) {
    Stream s;
    const auto start = s.Soi();
    std::int64_t last_marker = 0;
    for (int i = 0; i < segments; ++i) last_marker = s.Segment(0xE2, 65533);
    const auto frame = s.Frame();
    s.ScanHeader();
    s.ScanData(10);
    const auto end = s.Eoi();
    ScanData data(s.Get());
    const StreamReading reading = StreamReader(data, WalkMode::Fast).Read(start);
    if (frame < start + kMaxHeaderBytes) {
      EXPECT_EQ(reading, Intact(end)) << segments;
    } else {
      // The last segment must begin before the bound and cross it. That is why the break is
      // expected at the bound itself and not at a marker.
      ASSERT_LT(last_marker, start + kMaxHeaderBytes);
      EXPECT_EQ(reading, Broken(start + kMaxHeaderBytes, StreamProblem::kHeadersTooLong))
          << segments;
    }
  }
}

// What the stream reader does with a marker of each kind standing with a
// length field among the headers (after the frame header) and after a scan's
// data: step over it (the stream reads whole) or break there. The codes
// libjpeg refuses wherever they stand (JPG, JPGn, RESn, DHP, EXP) break the
// stream in both places although the format gives them length fields: a
// picture holding one is never intact.
struct PlacedMarker {
  // Each flag chooses between Intact and a break at the marker; the two places are judged
  // separately because some codes are allowed in only one of them.
  std::uint8_t code;
  bool whole_among_headers;
  bool whole_after_scan;
};

const PlacedMarker kPlacedMarkers[] = {
    {0xC4, true, true},    // DHT
    {0xCC, true, true},    // DAC
    {0xDB, true, true},    // DQT
    {0xDD, true, true},    // DRI
    {0xE0, true, true},    // APP0
    {0xEF, true, true},    // APP15
    {0xFE, true, true},    // COM
    {0xDC, false, true},   // DNL: only after a first scan
    {0xC1, false, false},  // a second frame header
    {0xD3, false, true},   // RST3: after the scan it is part of the data
    {0x01, false, false},  // TEM
    {0xC8, false, false},  // JPG
    {0xDE, false, false},  // DHP
    {0xDF, false, false},  // EXP
    {0xF0, false, false},  // JPG0
    {0xFD, false, false},  // JPG13
    {0x02, false, false},  // RES
    {0xBF, false, false},  // RES
};

// The streams with `code` standing among the headers and after a scan, and
// what reading each must give.
std::array<Expected, 2> PlacedStreams(std::uint8_t code, bool whole_among_headers,
                                      bool whole_after_scan) {
  // There is no filler in front, so both streams start at 0, which is the start given in the
  // returned pair.
  Stream headers;
  headers.Soi();
  headers.Segment(0xDB, 67);
  headers.Frame();
  // The marker gets a length of 4 and two zero bytes, so a reader that steps over it lands exactly
  // on the scan header.
  const auto in_headers = headers.Segment(code, Bytes{0, 0});
  headers.ScanHeader();
  headers.ScanData(9);
  const auto headers_end = headers.Eoi();

  Stream scans;
  Head(scans);
  scans.ScanData(9);
  // For a restart code the same bytes read differently: the marker and the 00 04 00 00 after it
  // are all scan data, and the scan goes on to the next header.
  const auto after_scan = scans.Segment(code, Bytes{0, 0});
  // Another scan follows, so stepping over the marker has to lead on to real structure and not
  // just to the end marker.
  scans.ScanHeader();
  scans.ScanData(9);
  const auto scans_end = scans.Eoi();
  // The first stream has the marker among the headers, the second after a scan. Callers index them
  // in that order, and only the second expects in_scans to be true.
  return {
      Expected{headers.Get(), 0,
               whole_among_headers ? Intact(headers_end)
                                   : Broken(in_headers, StreamProblem::kUnexpectedMarker, code)},
      Expected{scans.Get(), 0,
               whole_after_scan ? Intact(scans_end)
                                : Broken(after_scan, StreamProblem::kUnexpectedMarker, code, true)},
  };
}

// Every reader of the walk: plain, memoised, and with chain ends in bands.
void ExpectEveryReaderGives(const Expected& expected, const std::string& what) {
  // As in the table test, each reading starts from fresh data so that the readers stay
  // independent.
  for (const WalkMode mode : {WalkMode::Plain, WalkMode::Fast}) {
    ScanData data(expected.bytes);
    EXPECT_EQ(StreamReader(data, mode).Read(expected.start), expected.reading) << what;
  }
  ScanData banded(expected.bytes);
  EXPECT_EQ(
      StreamReader(banded, WalkMode::Fast, {.far_chains_before_bands = -1}).Read(expected.start),
      expected.reading)
      << what << ", chain ends in bands";
}

TEST(MarkerRuleTest, EachKindOfMarkerIsSteppedOverOrBreaksTheStream) {
  // The table is a sample of codes with the outcome written out by hand, so it does not depend on
  // the marker functions the engine provides.
  for (const PlacedMarker& row : kPlacedMarkers) {
    const auto streams = PlacedStreams(row.code, row.whole_among_headers, row.whole_after_scan);
    char code[8];
    std::snprintf(code, sizeof code, "FF %02X", row.code);
    ExpectEveryReaderGives(streams[0], std::string(code) + " among the headers");
    ExpectEveryReaderGives(streams[1], std::string(code) + " after a scan");
  }
}

TEST(MarkerRuleTest, EveryRefusedCodeBreaksTheStreamWhereverItStands) {
  for (int code = 0; code <= 0xFF; ++code) {
    // The codes come from marker::IsRefused itself, so one dropped from it is no longer tried
    // here; only the refused codes listed in the table above would still catch that.
    if (!marker::IsRefused(code)) continue;
    const auto streams = PlacedStreams(static_cast<std::uint8_t>(code), false, false);
    ExpectEveryReaderGives(streams[0], "code " + std::to_string(code) + " among the headers");
    ExpectEveryReaderGives(streams[1], "code " + std::to_string(code) + " after a scan");
  }
}

}  // namespace
}  // namespace karvex
