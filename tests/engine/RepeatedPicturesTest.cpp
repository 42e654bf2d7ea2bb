// Pictures that repeat byte for byte: the fast walk reuses the verdict of a
// short picture for its copies and hands copies on together, and must give
// what the plain walk gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "Files.h"
#include "RecordingSinks.h"
#include "Stream.h"
#include "TempFolder.h"

namespace karvex {
namespace {

using testing::Bytes;

// Records repeats as they come, each spelled out from the picture they
// repeat, which must be the one found last, and counts them.
class RunRecordingSink : public testing::RecordingWalkSink {
 public:
  void PictureFound(const Picture& picture) override {
    RecordingWalkSink::PictureFound(picture);
    last_found_ = picture;
  }
  void PicturesRepeated(const Picture& told, std::span<const std::int64_t> later) override {
    EXPECT_EQ(told, last_found_);
    EXPECT_TRUE(std::is_sorted(later.begin(), later.end()));
    EXPECT_TRUE(later.empty() || later.front() > pictures.back().start);
    for (const std::int64_t start : later) {
      Picture repeat = told;
      MoveRepeatTo(repeat, told, start);
      pictures.push_back(repeat);
    }
    repeats += later.size();
  }
  std::size_t repeats = 0;

 private:
  Picture last_found_;
};

// `pictures` one after another, each followed by one byte 00.
Bytes OneAfterAnother(const std::vector<Bytes>& pictures) {
  Bytes bytes;
  for (const Bytes& picture : pictures) {
    bytes.insert(bytes.end(), picture.begin(), picture.end());
    bytes.push_back(0x00);
  }
  return bytes;
}

std::vector<Bytes> Copies(const Bytes& picture, int count) {
  return std::vector<Bytes>(static_cast<std::size_t>(count), picture);
}

// A whole stream: SOI, an empty DQT, a frame, a scan and `data` bytes of it,
// EOI.
Bytes WholeStream(std::size_t data) {
  testing::Stream stream;
  stream.Soi();
  stream.Segment(0xDB, Bytes{0x00});
  stream.Frame();
  stream.ScanHeader();
  stream.ScanData(data);
  stream.Eoi();
  return stream.Get();
}

// A whole small stream.
Bytes SmallIntactStream() { return WholeStream(3); }

// Like SmallIntactStream, but too long to be remembered as a tiny picture.
Bytes LongerStream() { return WholeStream(80); }

// A stream that ends at its own end marker, followed by a DQT and another
// end marker: the catch-all APP0 layout takes the picture to the second one.
Bytes StreamEndingBeforeThePicture() {
  testing::Stream stream;
  stream.Soi();
  stream.Segment(0xE0, Bytes{});
  stream.Frame();
  stream.ScanHeader();
  stream.ScanData(2);
  stream.Eoi();
  stream.Fill(1);
  stream.Segment(0xDB, Bytes{0x00});
  stream.Eoi();
  return stream.Get();
}

// FF D8 FF DB, filler free of FF, FF D9: `length` bytes in all.
Bytes QuantPictureOfLength(std::size_t length) {
  Bytes bytes(length, 0x11);
  for (const std::size_t at : {std::size_t{0}, std::size_t{2}, length - 2}) bytes[at] = 0xFF;
  bytes[1] = 0xD8;
  bytes[3] = 0xDB;
  bytes[length - 1] = 0xD9;
  return bytes;
}

const Bytes kTiny{0xFF, 0xD8, 0xFF, 0xDB, 0xFF, 0xD9};
// The same length, different bytes, different verdicts.
const Bytes kEndBeforeScan{0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x02, 0xFF, 0xD9};
const Bytes kLengthPastEnd{0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x05, 0xFF, 0xD9};

// A stream whose entropy-coded data makes it longer than a picture checked
// on the walk's thread.
Bytes StreamCheckedAside() { return WholeStream(70000); }

// FF D8 FF DB whose length field is `length`, filler free of FF, FF D9: 24
// bytes, broken at an offset that moves with the length field, so that
// pictures one byte apart get verdicts of their own.
Bytes QuantPictureWithLength(std::uint8_t length) {
  Bytes bytes = QuantPictureOfLength(24);
  bytes[4] = 0x00;
  bytes[5] = length;
  return bytes;
}

// FF D8 FF DB 00 04, two filler bytes, then `found` where the next marker
// should stand, two filler bytes and FF D9: 13 bytes whose problem names the
// byte found, one past the last eight compared at once.
Bytes NotAMarkerPicture(std::uint8_t found) {
  return {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x04, 0x11, 0x11, found, 0x11, 0x11, 0xFF, 0xD9};
}

// `pictures` in turn, `rounds` times over.
std::vector<Bytes> InTurn(const std::vector<Bytes>& pictures, int rounds) {
  std::vector<Bytes> all;
  for (int round = 0; round < rounds; ++round)
    all.insert(all.end(), pictures.begin(), pictures.end());
  return all;
}

// More pictures one byte apart than are remembered, in turn.
std::vector<Bytes> ManyNearRepeats(int count) {
  std::vector<Bytes> pictures(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    pictures[static_cast<std::size_t>(i)] =
        QuantPictureWithLength(static_cast<std::uint8_t>(2 + i));
  }
  return pictures;
}

std::vector<Bytes> Joined(const std::vector<std::vector<Bytes>>& parts) {
  std::vector<Bytes> joined;
  for (const auto& part : parts) joined.insert(joined.end(), part.begin(), part.end());
  return joined;
}

struct RepeatCase {
  const char* name;
  Bytes bytes;
  std::size_t pictures;
  std::string last_problem;  // the problem text of the last picture
  // Whether the fast classic walk over the bytes in memory hands copies on
  // as repeats: those after a copy of the picture before it, which is told
  // of alone.
  bool repeats = false;
  // Whether that depends on when a check on another thread ends (with the
  // full check, repeats of a picture that waits behind it go one by one).
  bool repeats_race = false;
};

std::vector<RepeatCase> RepeatCases() {
  return {
      {"tiny_damaged_copies", OneAfterAnother(Copies(kTiny, 5)), 5,
       "segment runs past the end of the data", true},
      {"intact_copies", OneAfterAnother(Copies(SmallIntactStream(), 4)), 4,
       "not checked: entropy-coded data", true},
      // More copies than the walk holds back at once.
      {"many_copies", OneAfterAnother(Copies(kTiny, 600)), 600,
       "segment runs past the end of the data", true},
      // Repeats end at a picture that is no copy, and begin again after it.
      {"runs_around_another_picture",
       OneAfterAnother(Joined({Copies(kTiny, 300), {kEndBeforeScan}, Copies(kTiny, 300)})), 601,
       "segment runs past the end of the data", true},
      // Copies found while a picture before them waits for its check.
      {"copies_behind_a_picture_checked_aside",
       OneAfterAnother(Joined({{StreamCheckedAside()}, Copies(kTiny, 20)})), 21,
       "segment runs past the end of the data", true, true},
      {"stream_ends_before_the_picture", OneAfterAnother(Copies(StreamEndingBeforeThePicture(), 3)),
       3, "end marker before the last byte", true},
      {"same_length_different_bytes",
       OneAfterAnother({kEndBeforeScan, kLengthPastEnd, kEndBeforeScan, kLengthPastEnd}), 4,
       "segment runs past the end of the data"},
      {"back_to_an_earlier_picture",
       OneAfterAnother({kLengthPastEnd, kLengthPastEnd, kTiny, kLengthPastEnd}), 4,
       "segment runs past the end of the data"},
      {"copies_of_the_longest_remembered", OneAfterAnother(Copies(QuantPictureOfLength(64), 3)), 3,
       "segment runs past the end of the data", true},
      {"copies_too_long_to_remember", OneAfterAnother(Copies(QuantPictureOfLength(65), 3)), 3,
       "segment runs past the end of the data"},
      // A copy after a longer picture with another verdict takes the tiny
      // one's text again; the tiny one is still remembered, so the copies
      // after the longer one are repeats again.
      {"longer_picture_between_copies",
       OneAfterAnother({kTiny, kTiny, LongerStream(), kTiny, kTiny}), 5,
       "segment runs past the end of the data", true},
      // Tiny pictures taking turns, none repeating the one before it: each
      // gets its own verdict and offsets, from the pictures remembered.
      {"two_pictures_taking_turns", OneAfterAnother(InTurn({kTiny, kEndBeforeScan}, 40)), 80,
       "unexpected marker FF D9 (EOI) before the first scan"},
      {"four_pictures_in_turn",
       OneAfterAnother(InTurn({kTiny, kEndBeforeScan, SmallIntactStream(), kLengthPastEnd}, 20)),
       80, "segment runs past the end of the data"},
      // Pictures one byte apart, with verdicts of their own, more of them
      // than are remembered: each is read again once forgotten.
      {"near_repeats_in_turn", OneAfterAnother(InTurn(ManyNearRepeats(6), 4)), 24,
       "byte 11 where a marker should stand"},
      {"more_near_repeats_than_remembered", OneAfterAnother(InTurn(ManyNearRepeats(20), 3)), 60,
       "segment runs past the end of the data"},
      {"near_repeats_in_their_last_bytes",
       OneAfterAnother(
           InTurn({NotAMarkerPicture(0x22), NotAMarkerPicture(0x33), NotAMarkerPicture(0x44)}, 3)),
       9, "byte 44 where a marker should stand"},
      // More kinds of problem taking turns than the walk keeps texts for:
      // each text written again once dropped.
      {"more_problem_texts_than_kept",
       OneAfterAnother(InTurn(
           {NotAMarkerPicture(0x20), NotAMarkerPicture(0x21), NotAMarkerPicture(0x22),
            NotAMarkerPicture(0x23), NotAMarkerPicture(0x24), NotAMarkerPicture(0x25),
            NotAMarkerPicture(0x26), NotAMarkerPicture(0x27), NotAMarkerPicture(0x28), kTiny},
           3)),
       30, "segment runs past the end of the data"},
      // Copies of one picture again after others took turns.
      {"copies_after_pictures_in_turn",
       OneAfterAnother(Joined({InTurn({kTiny, kEndBeforeScan}, 5), Copies(kEndBeforeScan, 5)})), 15,
       "unexpected marker FF D9 (EOI) before the first scan", true},
      {"copies_without_a_gap",
       {0xFF, 0xD8, 0xFF, 0xDB, 0xFF, 0xD9, 0xFF, 0xD8, 0xFF, 0xDB, 0xFF, 0xD9},
       2,
       "segment runs past the end of the data"},
  };
}

constexpr Recognition kRecognitions[] = {Recognition::Classic, Recognition::Extended};

// The walk's verdicts on markers and segments, which it remembers for tiny
// pictures, and the full check's, which its stage remembers: every copy gets
// the verdict it would get alone, in every walk.
TEST(RepeatedPicturesTest, CopiesGetThePlainWalksVerdicts) {
  testing::TempFolder folder;
  const auto path = folder / "input.bin";
  for (const RepeatCase& c : RepeatCases()) {
    testing::WriteFile(path, c.bytes);
    const auto size = static_cast<std::int64_t>(c.bytes.size());
    for (const PictureCheck check :
         {PictureCheck::None, PictureCheck::Structure, PictureCheck::Decode}) {
      for (const Recognition recognition : kRecognitions) {
        const std::string what = std::string(c.name) +
                                 (recognition == Recognition::Classic ? " classic" : " extended") +
                                 (check == PictureCheck::Decode      ? " decoded"
                                  : check == PictureCheck::Structure ? ""
                                                                     : " unchecked");
        testing::RecordingWalkSink plain;
        WalkBytes(c.bytes, plain,
                  {.mode = WalkMode::Plain, .recognition = recognition, .check = check});
        if (recognition == Recognition::Classic && check == PictureCheck::Structure) {
          ASSERT_EQ(plain.pictures.size(), c.pictures) << what;
          EXPECT_EQ(plain.pictures.back().problem, c.last_problem) << what;
        }
        for (const Picture& picture : plain.pictures) {
          testing::RecordingWalkSink alone;
          WalkBytes(testing::Slice(c.bytes, picture.start, picture.Length()), alone,
                    {.recognition = recognition, .check = check});
          ASSERT_EQ(alone.pictures.size(), 1U) << what;
          const Picture& judged = alone.pictures[0];
          EXPECT_EQ(picture.verdict, judged.verdict) << what;
          EXPECT_EQ(picture.problem, judged.problem) << what;
          const std::int64_t moved =
              judged.problem_offset < 0 ? -1 : judged.problem_offset + picture.start;
          EXPECT_EQ(picture.problem_offset, moved) << what;
        }
        // Told one by one, and as repeats.
        testing::RecordingWalkSink fast;
        WalkBytes(c.bytes, fast,
                  {.mode = WalkMode::Fast, .recognition = recognition, .check = check});
        EXPECT_EQ(fast.pictures, plain.pictures) << what;
        RunRecordingSink runs;
        WalkBytes(c.bytes, runs,
                  {.mode = WalkMode::Fast, .recognition = recognition, .check = check});
        EXPECT_EQ(runs.pictures, plain.pictures) << what;
        if (recognition == Recognition::Classic && !c.repeats_race) {
          EXPECT_EQ(runs.repeats > 0, c.repeats) << what;
        }
        // Windows smaller than a picture: its bytes cannot be seen at once;
        // the file is mapped, whose checks look once for all the repeats held.
        for (const std::int64_t window : {1, 2, 7, 64}) {
          RunRecordingSink windowed;
          WalkFile(path, size, windowed,
                   {.mode = WalkMode::Fast,
                    .window_bytes = window,
                    .recognition = recognition,
                    .check = check});
          EXPECT_EQ(windowed.pictures, plain.pictures) << what << " window " << window;
        }
      }
    }
  }
}

}  // namespace
}  // namespace karvex
