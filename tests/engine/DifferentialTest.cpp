// The fast walk against the plain one on many random marker sequences: the
// same pictures, with the same verdicts, and the same distinct percentages,
// in memory and through file windows of every small size.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "Files.h"
#include "RecordingSinks.h"
#include "Stream.h"
#include "TempFolder.h"
#include "input/Pacer.h"
#include "input/ScanData.h"
#include "walk/VerdictStage.h"
#include "walk/Walk.h"

namespace karvex {
namespace {

using testing::Bytes;

// Random streams made of the pieces the layouts look for, so that partial
// and complete headers, thumbnails, runs of segments and stray markers all
// occur often.
Bytes RandomMarkerSequence(std::mt19937& random, std::size_t pieces) {
  static constexpr std::uint8_t kCodes[] = {0xD8, 0xD9, 0xDA, 0xDB, 0xC0, 0xC4, 0xE0,
                                            0xE1, 0xE2, 0xEC, 0xED, 0xEE, 0xFE, 0xFF};
  Bytes bytes;
  auto pick = [&random](std::uint32_t below) { return random() % below; };
  for (std::size_t i = 0; i < pieces; ++i) {
    switch (pick(12)) {
      case 0:
      case 1:  // a start marker and a family code
        static constexpr std::uint8_t kFirstCodes[] = {0xE0, 0xE1, 0xDB, 0xE0, 0xE1,
                                                       0xDB, 0xC4, 0xC0, 0xFE, 0xEE};
        bytes.insert(bytes.end(), {0xFF, 0xD8, 0xFF, kFirstCodes[pick(std::size(kFirstCodes))]});
        break;
      case 2:  // a segment header with a small length
        bytes.insert(bytes.end(), {0xFF, kCodes[pick(std::size(kCodes))], 0x00,
                                   static_cast<std::uint8_t>(pick(24))});
        break;
      case 3:  // the usual APP0 length, or the letters of an APP13 identifier
        if (pick(2)) {
          bytes.insert(bytes.end(), {0x00, 0x10});
        } else {
          bytes.insert(bytes.end(), {0x50, 0x68});
        }
        break;
      case 4:
        bytes.insert(bytes.end(), {0xFF, 0xD9});
        break;
      case 5:
        bytes.push_back(0xFF);
        break;
      case 6:  // a well-formed frame or scan header, so that whole streams occur
        if (pick(2)) {
          bytes.insert(bytes.end(), {0xFF, 0xC0, 0x00, 0x0B, 8, 0, 1, 0, 1, 1, 1, 0x11, 0});
        } else {
          bytes.insert(bytes.end(), {0xFF, 0xDA, 0x00, 0x08, 1, 1, 0, 0, 63, 0});
        }
        break;
      case 8:  // a whole small stream, led by a segment of a random code
        if (pick(3) == 0) {
          static constexpr std::uint8_t kLeads[] = {0xE0, 0xE1, 0xE2, 0xEE, 0xFE, 0xDB, 0xC4};
          const auto content = pick(6);
          bytes.insert(bytes.end(), {0xFF, 0xD8, 0xFF, kLeads[pick(std::size(kLeads))], 0x00,
                                     static_cast<std::uint8_t>(2 + content)});
          bytes.insert(bytes.end(), content, 0x33);
          bytes.insert(bytes.end(), {0xFF, 0xC0, 0x00, 0x0B, 8, 0, 1, 0, 1, 1, 1, 0x11, 0});
          bytes.insert(bytes.end(), {0xFF, 0xDA, 0x00, 0x08, 1, 1, 0, 0, 63, 0, 7, 0xFF, 0x00});
          bytes.insert(bytes.end(), {0xFF, 0xD9});
        }
        break;
      case 7:  // what scan data holds: a stuffed zero or a restart marker
        bytes.insert(bytes.end(),
                     {0xFF, static_cast<std::uint8_t>(pick(2) ? 0x00 : 0xD0 + pick(8))});
        break;
      default: {  // filler
        const auto count = pick(12);
        for (std::uint32_t k = 0; k < count; ++k)
          bytes.push_back(static_cast<std::uint8_t>(pick(256)));
      }
    }
  }
  return bytes;
}

void ExpectSameWalk(const testing::RecordingWalkSink& expected,
                    const testing::RecordingWalkSink& actual, const std::string& what) {
  EXPECT_EQ(actual.pictures, expected.pictures) << what;
  EXPECT_EQ(actual.DistinctPercentages(), expected.DistinctPercentages()) << what;
}

constexpr Recognition kRecognitions[] = {Recognition::Classic, Recognition::Extended};

// Writes `bytes` to `path` and returns their plain walk in memory.
testing::RecordingWalkSink WrittenAndWalkedPlain(const std::filesystem::path& path,
                                                 const Bytes& bytes, Recognition recognition) {
  testing::WriteFile(path, bytes);
  testing::RecordingWalkSink plain;
  WalkBytes(bytes, plain, {.mode = WalkMode::Plain, .recognition = recognition});
  return plain;
}

// The fast walk of the file at `path` through windows of `window` bytes,
// mapped or read, against the plain walk of its bytes in memory.
void ExpectFileWalkedAsPlain(const std::filesystem::path& path, std::int64_t size,
                             Recognition recognition, std::int64_t window, bool mapped,
                             const testing::RecordingWalkSink& plain, const std::string& what) {
  testing::RecordingWalkSink fast;
  WalkOptions options{.mode = WalkMode::Fast, .window_bytes = window, .recognition = recognition};
  options.map_input = mapped;
  WalkFile(path, size, fast, options);
  ExpectSameWalk(plain, fast,
                 what + " window " + std::to_string(window) + (mapped ? " mapped" : " read"));
}

std::string Name(Recognition recognition) {
  return recognition == Recognition::Classic ? "classic" : "extended";
}

// The fast walk of the file at `path`, mapped and scouted ahead through
// windows of 4 KiB and 12 KiB (chunks the scouts take whole or leave to the
// walk), against the plain walk of its bytes in memory.
void ExpectScoutedWalksAsPlain(const std::filesystem::path& path, std::int64_t size,
                               Recognition recognition, const testing::RecordingWalkSink& plain,
                               const std::string& what) {
  for (const std::int64_t window : {std::int64_t{4096}, std::int64_t{12288}}) {
    ExpectFileWalkedAsPlain(path, size, recognition, window, /*mapped=*/true, plain, what);
    if (::testing::Test::HasFailure()) return;
  }
}

// The fast walk ruling out layouts, and learning header chains in bands,
// from its first candidate on, as it does only after many candidates (or far
// chains) in a real run; and dropping its memos behind it every few bytes.
// The pictures get their verdicts as WalkBytes gives them.
void WalkRulingOutAtOnce(const Bytes& bytes, WalkSink& sink, Recognition recognition) {
  ScanData data(bytes);
  Pacer never_stopped;
  const MemoryPictureSource source(bytes);
  VerdictStage verdicts(PictureCheck::Decode, source, data, never_stopped, {}, sink);
  Walk(data, verdicts, {.mode = WalkMode::Fast, .recognition = recognition}, never_stopped, nullptr,
       {.candidates_before_ruling_out = 0,
        .header_chains = {.far_chains_before_bands = -1,
                          .spacing = {.coarse = 256, .medium = 64, .fine = 16}},
        .forget_stride = 5});
  verdicts.Finish();
}

TEST(DifferentialTest, FastWalkMatchesPlainWalkInMemory) {
  for (const Recognition recognition : kRecognitions) {
    std::mt19937 random(20261215);
    int pictures_seen = 0;
    int streams_seen = 0;
    for (int round = 0; round < 3000; ++round) {
      const Bytes bytes = RandomMarkerSequence(random, 1 + random() % 120);
      testing::RecordingWalkSink plain, fast;
      WalkBytes(bytes, plain, {.mode = WalkMode::Plain, .recognition = recognition});
      WalkBytes(bytes, fast, {.mode = WalkMode::Fast, .recognition = recognition});
      ExpectSameWalk(plain, fast, Name(recognition) + " round " + std::to_string(round));
      testing::RecordingWalkSink ruling_out;
      WalkRulingOutAtOnce(bytes, ruling_out, recognition);
      ExpectSameWalk(plain, ruling_out,
                     Name(recognition) + " ruling out, round " + std::to_string(round));
      if (HasFailure()) return;
      pictures_seen += static_cast<int>(plain.pictures.size());
      for (const auto& picture : plain.pictures) {
        streams_seen += picture.layout == Layout::Stream ? 1 : 0;
      }
    }
    EXPECT_GT(pictures_seen, 300) << "the generator should produce pictures often";
    if (recognition == Recognition::Extended) {
      EXPECT_GT(streams_seen, 30) << "the generator should produce whole streams too";
    }
  }
}

TEST(DifferentialTest, FileWindowsOfAnySizeGiveTheSameWalk) {
  testing::TempFolder folder;
  const auto path = folder / "input.bin";
  for (const Recognition recognition : kRecognitions) {
    std::mt19937 random(4242);
    for (int round = 0; round < 300; ++round) {
      const Bytes bytes = RandomMarkerSequence(random, 1 + random() % 200);
      const testing::RecordingWalkSink plain = WrittenAndWalkedPlain(path, bytes, recognition);
      const auto size = static_cast<std::int64_t>(bytes.size());
      for (const std::int64_t window : {std::int64_t{1}, std::int64_t{2}, std::int64_t{3},
                                        std::int64_t{7}, std::int64_t{64}, size + 1}) {
        for (const bool mapped : {false, true}) {
          ExpectFileWalkedAsPlain(path, size, recognition, window, mapped, plain,
                                  Name(recognition) + " round " + std::to_string(round));
          if (HasFailure()) return;
        }
      }
    }
  }
}

// A stream whose frame header stands far after its start, at every place in
// the vectorised search's blocks and in small windows, behind codes of the
// C0–CF range that are no frame header (FF C4, FF C8, FF CC) and frame
// header codes without their FF: the fast walk must read it whenever the
// plain walk does.
TEST(DifferentialTest, AFrameHeaderFarAheadIsFoundWhereverItStands) {
  testing::TempFolder folder;
  const auto path = folder / "input.bin";
  for (std::size_t filler = 200; filler < 330; ++filler) {
    Bytes bytes = {0xFF, 0xD8};
    // An APP0 segment holding the filler, the decoys near its end.
    Bytes content(filler, 0x5A);
    const Bytes decoys = {0xFF, 0xC4, 0x00, 0xC0, 0xFF, 0xC8, 0x01, 0xC2, 0xFF, 0xCC, 0x5A};
    std::copy(decoys.begin(), decoys.end(),
              content.end() - static_cast<std::ptrdiff_t>(decoys.size()));
    const std::size_t length = content.size() + 2;
    bytes.insert(bytes.end(), {0xFF, 0xE0, static_cast<std::uint8_t>(length >> 8),
                               static_cast<std::uint8_t>(length & 0xFF)});
    bytes.insert(bytes.end(), content.begin(), content.end());
    bytes.insert(bytes.end(), {0xFF, 0xC0, 0, 11, 8, 0, 1, 0, 1, 1, 1, 0x11, 0});
    bytes.insert(bytes.end(), {0xFF, 0xDA, 0, 8, 1, 1, 0, 0, 63, 0, 0x12, 0x34, 0xFF, 0xD9});
    const std::string what = "filler " + std::to_string(filler);
    testing::RecordingWalkSink plain, fast;
    WalkBytes(bytes, plain, {.mode = WalkMode::Plain, .recognition = Recognition::Extended});
    ASSERT_EQ(plain.pictures.size(), 1U) << what;
    ASSERT_EQ(plain.pictures[0].layout, Layout::Stream) << what;
    WalkBytes(bytes, fast, {.mode = WalkMode::Fast, .recognition = Recognition::Extended});
    ExpectSameWalk(plain, fast, what);
    testing::WriteFile(path, bytes);
    for (const bool mapped : {false, true}) {
      ExpectFileWalkedAsPlain(path, static_cast<std::int64_t>(bytes.size()), Recognition::Extended,
                              64, mapped, plain, what);
    }
    if (HasFailure()) return;
  }
}

// Files of many windows, where start markers are looked for ahead of the walk
// by scouts: stretches of random bytes (few start markers) between stretches
// of marker sequences (so many that the scouts leave those windows to the
// walk), and pictures that span windows.
TEST(DifferentialTest, FilesScoutedAheadGiveTheSameWalk) {
  testing::TempFolder folder;
  const auto path = folder / "input.bin";
  for (const Recognition recognition : kRecognitions) {
    std::mt19937 random(5150);
    for (int round = 0; round < 40; ++round) {
      Bytes bytes;
      while (bytes.size() < 40'000 + random() % 60'000) {
        if (random() % 2) {
          const Bytes markers = RandomMarkerSequence(random, 1 + random() % 400);
          bytes.insert(bytes.end(), markers.begin(), markers.end());
        } else {
          const std::size_t count = random() % 12'000;
          for (std::size_t k = 0; k < count; ++k)
            bytes.push_back(static_cast<std::uint8_t>(random()));
        }
      }
      const testing::RecordingWalkSink plain = WrittenAndWalkedPlain(path, bytes, recognition);
      ExpectScoutedWalksAsPlain(path, static_cast<std::int64_t>(bytes.size()), recognition, plain,
                                Name(recognition) + " round " + std::to_string(round));
      if (HasFailure()) return;
    }
  }
}

// Frees the blocks of every whole page of zeros in the file at `path` (which
// holds `bytes`), so that those pages become holes; returns how many did.
int PunchZeroPages(const std::filesystem::path& path, const Bytes& bytes) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  constexpr std::size_t kPage = 4096;
  int holes = 0;
  for (std::size_t page = 0; page + kPage <= bytes.size(); page += kPage) {
    const auto first = bytes.begin() + static_cast<std::ptrdiff_t>(page);
    if (std::all_of(first, first + kPage, [](std::uint8_t byte) { return byte == 0; }) &&
        ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(page),
                    kPage) == 0) {
      ++holes;
    }
  }
  ::close(fd);
  return holes;
}

// Sparse files, whose holes the scouts do not read: stretches of pages of
// zeros made holes, between random bytes and marker sequences that begin
// right after a hole and end right before one, pictures among them.
TEST(DifferentialTest, SparseFilesScoutedAheadGiveTheSameWalk) {
  testing::TempFolder folder;
  const auto path = folder / "sparse.bin";
  int holes = 0;
  for (const Recognition recognition : kRecognitions) {
    std::mt19937 random(4242);
    for (int round = 0; round < 30; ++round) {
      Bytes bytes;
      if (round % 3 == 0) bytes.resize(4096 * (1 + random() % 3));  // a hole first
      while (bytes.size() < 40'000 + random() % 60'000) {
        switch (random() % 4) {
          case 0: {  // up to the next page, then whole pages of zeros
            const std::size_t pages = 1 + random() % 4;
            bytes.resize((bytes.size() + 4095) / 4096 * 4096 + pages * 4096);
            break;
          }
          case 1: {
            const Bytes markers = RandomMarkerSequence(random, 1 + random() % 200);
            bytes.insert(bytes.end(), markers.begin(), markers.end());
            break;
          }
          case 2: {  // a whole picture, its scan data partly zeros
            testing::Stream picture;
            picture.Soi();
            picture.Jfif();
            picture.Segment(0xDB, 65);
            picture.Frame();
            picture.ScanHeader();
            picture.ScanData(random() % 3000);
            picture.Fill(random() % 2 ? 0 : 5000, 0x00);
            picture.ScanData(100);
            picture.Eoi();
            bytes.insert(bytes.end(), picture.Get().begin(), picture.Get().end());
            break;
          }
          default:
            for (std::size_t k = random() % 6'000; k > 0; --k)
              bytes.push_back(static_cast<std::uint8_t>(random()));
        }
      }
      const testing::RecordingWalkSink plain = WrittenAndWalkedPlain(path, bytes, recognition);
      holes += PunchZeroPages(path, bytes);
      ExpectScoutedWalksAsPlain(path, static_cast<std::int64_t>(bytes.size()), recognition, plain,
                                Name(recognition) + " sparse round " + std::to_string(round));
      if (HasFailure()) return;
    }
  }
  if (holes == 0) GTEST_SKIP() << "the file system of " << folder.Path() << " makes no holes";
}

// Candidates whose headers all lead into one chain of segments far away from
// them: each at 6 i, its APP1 ending inside a run of fill bytes after the
// last candidate, later candidates landing earlier in the run. The run ends
// in a byte that is no marker code.
Bytes CandidatesIntoOneFillRun(int candidates) {
  Bytes bytes;
  const int run = 6 * candidates;
  for (int i = 0; i < candidates; ++i) {
    const int next = run + (candidates - i);  // where its APP1 leads
    const int length = next - (6 * i + 4);
    bytes.insert(bytes.end(), {0xFF, 0xD8, 0xFF, 0xE1, static_cast<std::uint8_t>(length >> 8),
                               static_cast<std::uint8_t>(length & 0xFF)});
  }
  bytes.insert(bytes.end(), static_cast<std::size_t>(candidates) + 50, 0xFF);
  bytes.insert(bytes.end(), {0x05, 0xFF, 0xDB, 0xFF, 0xD9});
  return bytes;
}

// Long runs of APPn segments that many candidates lead into, long stretches
// without an end marker, chains of segments that candidates inside them join
// and runs of fill bytes reached from many candidates: the memos must still
// give plain answers.
TEST(DifferentialTest, HostileRepetitionsMatchPlainWalk) {
  const std::vector<Bytes> units = {
      {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04},  // APP0 runs that later candidates join
      {0xFF, 0xD8, 0xFF, 0xDB},
      {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x02, 0xFF, 0xDB},
      {0xFF, 0xE0, 0x00, 0x02, 0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x02},
      // An APP1 holding a candidate whose own APP1 ends where the outer one
      // does: every candidate joins the chain of outer segments.
      {0xFF, 0xE1, 0x00, 0x08, 0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x02},
      {0xFF, 0xE1, 0x00, 0x08, 0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x02, 0xFF, 0xFF},
  };
  std::vector<Bytes> inputs;
  for (const auto& unit : units) {
    for (const bool with_end : {false, true}) {
      Bytes bytes;
      for (int i = 0; i < 400; ++i) bytes.insert(bytes.end(), unit.begin(), unit.end());
      if (with_end) bytes.insert(bytes.end(), {0xFF, 0xDB, 0xFF, 0xD9});
      inputs.push_back(bytes);
    }
  }
  inputs.push_back(CandidatesIntoOneFillRun(300));
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    for (const Recognition recognition : kRecognitions) {
      testing::RecordingWalkSink plain, fast, ruling_out;
      WalkBytes(inputs[i], plain, {.mode = WalkMode::Plain, .recognition = recognition});
      WalkBytes(inputs[i], fast, {.mode = WalkMode::Fast, .recognition = recognition});
      WalkRulingOutAtOnce(inputs[i], ruling_out, recognition);
      ExpectSameWalk(plain, fast, Name(recognition) + " input " + std::to_string(i));
      ExpectSameWalk(plain, ruling_out,
                     Name(recognition) + " ruling out, input " + std::to_string(i));
    }
  }
}

// Layouts ruled out for want of a marker: the walk must still try every family
// and every layout that can match, wherever the marker it needs stands.
TEST(DifferentialTest, RulingOutKeepsEveryLayoutThatCanMatch) {
  // `head`, then `unit` repeated, then `tail`.
  const auto repeat = [](const Bytes& head, const Bytes& unit, int times, const Bytes& tail) {
    Bytes bytes = head;
    for (int i = 0; i < times; ++i) bytes.insert(bytes.end(), unit.begin(), unit.end());
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
  };
  const Bytes app0_comment{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I',  'F',  0, 1,
                           1,    0,    0,    1,    0,    1,    0,   0,   0xFF, 0xFE, 0, 2};
  const struct {
    const char* name;
    Bytes bytes;
    std::size_t pictures;
  } cases[] = {
      // APP1 candidates want a DQT there is none of; the bare picture after
      // them is still found.
      {"app1_without_quant_then_bare_picture",
       repeat({}, {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x02}, 50, {0xFF, 0xD8, 0xFF, 0xDB, 0xFF, 0xD9}),
       1},
      // The markers the comment layout needs come only at the very end.
      {"quant_and_end_only_at_the_end", repeat({}, app0_comment, 30, {0xFF, 0xDB, 0xFF, 0xD9}), 1},
      // A DQT before the candidates does not keep them alive.
      {"quant_only_before_the_candidates",
       repeat({0xFF, 0xDB}, {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x02}, 50, {0xFF, 0xD9}), 0},
      {"every_family_runs_out",
       repeat({}, {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x02}, 40,
              {0xFF, 0xD9}),
       0},
  };
  for (const auto& c : cases) {
    testing::RecordingWalkSink plain, ruling_out;
    WalkBytes(c.bytes, plain, {.mode = WalkMode::Plain});
    WalkRulingOutAtOnce(c.bytes, ruling_out, Recognition::Classic);
    EXPECT_EQ(plain.pictures.size(), c.pictures) << c.name;
    ExpectSameWalk(plain, ruling_out, c.name);
  }
}

}  // namespace
}  // namespace karvex
