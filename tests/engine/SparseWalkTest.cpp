// A sparse file's holes hold no start marker and no FF, and the walk leaps
// over them: what it finds is what the plain walk finds in the same bytes
// with the holes read as zeros (pictures whose data cross a hole, an FF as the
// last byte before a hole), it reads only what the file stores, and it still
// reports every whole percentage on the way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <numeric>
#include <random>
#include <string>

#include "RecordingSinks.h"
#include "Stream.h"
#include "TempFolder.h"
#include "karvex/Extraction.h"

namespace karvex {
namespace {

using testing::Bytes;
using testing::Stream;

constexpr std::int64_t kBlock = 4096;

// Writes `bytes` as a file whose runs of whole zero blocks are holes;
// false when the file system kept none of them.
bool WriteSparse(const std::filesystem::path& path, const Bytes& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const auto size = static_cast<std::int64_t>(bytes.size());
  bool written = ::ftruncate(fd, size) == 0;
  for (std::int64_t block = 0; written && block < size; block += kBlock) {
    const std::int64_t count = std::min(kBlock, size - block);
    const auto* first = bytes.data() + block;
    if (std::all_of(first, first + count, [](std::uint8_t b) { return b == 0; })) continue;
    written = ::pwrite(fd, first, static_cast<std::size_t>(count), block) == count;
  }
  const bool holes = written && ::lseek(fd, 0, SEEK_HOLE) < size;
  ::close(fd);
  return holes;
}

// Random pieces of pictures: starts and headers, scans and their data, end
// markers, stray FFs.
Bytes RandomIsland(std::mt19937& random) {
  Stream s;
  const int pieces = 1 + static_cast<int>(random() % 12);
  for (int i = 0; i < pieces; ++i) {
    switch (random() % 9) {
      case 0:
        s.Soi();
        s.Jfif();
        break;
      case 1:
        s.Soi();
        s.Segment(0xDB, 65);
        break;
      case 2:
        s.Frame();
        s.ScanHeader();
        break;
      case 3:
        s.ScanData(1 + random() % 2000);
        break;
      case 4:
        s.Raw({0xFF, 0x00});
        break;
      case 5:
        s.Eoi();
        break;
      case 6: {
        std::int64_t end = 0;
        s.Thumbnail(end);
        break;
      }
      case 7:
        s.Marker(0xFF);
        break;
      default:
        s.Fill(1 + random() % 300, static_cast<std::uint8_t>(random()));
    }
  }
  return s.Get();
}

// Islands of pieces in a sea of zero blocks; some islands end on a block's
// last byte, some of those with an FF, so that the hole right after decides
// what the FF starts.
Bytes RandomSparseBytes(std::mt19937& random) {
  const std::int64_t size =
      static_cast<std::int64_t>(1 + random() % 3) * (std::int64_t{1} << 20) + random() % kBlock;
  Bytes bytes(static_cast<std::size_t>(size), 0);
  std::int64_t at = 0;
  while (true) {
    at += (2 + static_cast<std::int64_t>(random() % 64)) * kBlock;
    Bytes island = RandomIsland(random);
    const auto length = static_cast<std::int64_t>(island.size());
    std::int64_t start = at + static_cast<std::int64_t>(random() % kBlock);
    if (random() % 3 == 0) {
      start = (start + length + kBlock - 1) / kBlock * kBlock - length;  // ends on a block's end
      if (random() % 2 == 0) island.back() = 0xFF;
    }
    if (start < at || start + length > size) break;
    std::copy(island.begin(), island.end(), bytes.begin() + start);
    at = start + length;
  }
  return bytes;
}

std::string Name(Recognition recognition) {
  return recognition == Recognition::Classic ? "classic" : "extended";
}

TEST(SparseWalkTest, HolesLeaptOverGiveThePlainWalk) {
  testing::TempFolder folder;
  const auto path = folder / "sparse.bin";
  std::mt19937 random(20260301);
  int pictures_seen = 0;
  for (int round = 0; round < 12; ++round) {
    const Bytes bytes = RandomSparseBytes(random);
    if (!WriteSparse(path, bytes)) GTEST_SKIP() << "the file system keeps no holes";
    const auto size = static_cast<std::int64_t>(bytes.size());
    for (const Recognition recognition : {Recognition::Classic, Recognition::Extended}) {
      testing::RecordingWalkSink plain;
      WalkBytes(bytes, plain, {.mode = WalkMode::Plain, .recognition = recognition});
      pictures_seen += static_cast<int>(plain.pictures.size());
      for (const std::int64_t window : {kBlock, std::int64_t{4} << 20}) {
        for (const bool mapped : {false, true}) {
          testing::RecordingWalkSink fast;
          WalkOptions options{.window_bytes = window, .recognition = recognition};
          options.map_input = mapped;
          WalkFile(path, size, fast, options);
          const std::string what = Name(recognition) + " round " + std::to_string(round) +
                                   " window " + std::to_string(window) +
                                   (mapped ? " mapped" : " read");
          EXPECT_EQ(fast.pictures, plain.pictures) << what;
          EXPECT_EQ(fast.DistinctPercentages(), plain.DistinctPercentages()) << what;
          if (HasFailure()) return;
        }
      }
    }
  }
  EXPECT_GT(pictures_seen, 10) << "the islands should hold pictures";
}

// Bytes the process has read through read(2) and its kin (rchar), or -1.
std::int64_t BytesRead() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::int64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return -1;
}

// Pictures whose bytes, headers included, stand in a few blocks of a 4 GiB
// file that stores nothing else.
TEST(SparseWalkTest, AMostlyEmptyImageIsWalkedThroughWhatItStores) {
  constexpr std::int64_t kSize = std::int64_t{4} << 30;
  testing::TempFolder folder;
  const auto path = folder / "image.bin";
  Stream picture;
  std::int64_t end = 0;
  picture.Thumbnail(end);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, kSize), 0);
  std::vector<std::int64_t> starts;
  for (std::int64_t at = 12345; at < kSize; at += kSize / 5 + 777) {
    const auto& bytes = picture.Get();
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
    starts.push_back(at);
  }
  const bool holes = ::lseek(fd, 0, SEEK_HOLE) < kSize;
  ::close(fd);
  if (!holes) GTEST_SKIP() << "the file system keeps no holes";

  for (const Recognition recognition : {Recognition::Classic, Recognition::Extended}) {
    testing::RecordingWalkSink sink;
    const std::int64_t read_before = BytesRead();
    // The crafted pictures' scan data is filler: their structure is what counts.
    WalkFile(path, kSize, sink, {.recognition = recognition, .check = PictureCheck::Structure});
    const std::int64_t read = BytesRead() - read_before;

    ASSERT_EQ(sink.pictures.size(), starts.size()) << Name(recognition);
    for (std::size_t i = 0; i < starts.size(); ++i) {
      EXPECT_EQ(sink.pictures[i].start, starts[i]) << Name(recognition);
      EXPECT_EQ(sink.pictures[i].verdict, Verdict::NotChecked) << Name(recognition);
    }
    std::vector<int> every(101);
    std::iota(every.begin(), every.end(), 0);
    EXPECT_EQ(sink.DistinctPercentages(), every) << Name(recognition);
    if (read_before >= 0) {
      EXPECT_LT(read, std::int64_t{64} << 20) << Name(recognition) << ": read the holes";
    }
  }
}

}  // namespace
}  // namespace karvex
