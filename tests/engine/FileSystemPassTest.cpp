// The pictures file systems record, recovered before carving, on disks that
// the file systems' own drivers wrote (mtools for FAT, ntfs-3g, exfat-fuse,
// fuse2fs for ext2/ext4) behind tables that sfdisk and sgdisk wrote.
//
// Every disk lives through the same history: photos written between filler
// files; fillers deleted and larger photos written into the gaps (so that the
// driver's own allocator fragments them); one photo deleted and its clusters
// reused by a file that fills the disk; then two photos deleted, one of them
// fragmented, with nothing written after. What each file system still
// records of the deleted photos differs (NTFS keeps the runs, ext4 forgets
// the blocks, FAT and exFAT keep the first cluster and the size); what must
// hold everywhere is that live photos come back byte-exact under their
// names, nothing false is said intact, and carving does not report again
// what the records gave back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stop_token>
#include <string>
#include <vector>

#include "DiskImages.h"
#include "EncodedPictures.h"
#include "Files.h"
#include "HeaderOrders.h"
#include "RecordingSinks.h"
#include "Stream.h"
#include "TempFolder.h"
#include "karvex/Extraction.h"
#include "volume/RecordedFiles.h"
#include "volume/TskImage.h"

namespace karvex {
namespace {

using testing::Bytes;
using testing::TempFolder;

constexpr std::int64_t kSector = 512;
constexpr std::int64_t kMay12 = 1715508000;  // 2024-05-12 10:00:00 UTC

struct Photo {
  Bytes bytes;
  std::int64_t modified = 0;
};

const Bytes& HeaderOrder(const std::string& name) {
  for (const auto& picture : testing::HeaderOrderPictures(4)) {
    if (picture.name == name) return picture.bytes;
  }
  throw std::runtime_error("no header order " + name);
}

// The photos of the history, by path: camera and phone headers with Exif
// thumbnails, progressive, restart intervals, 4:4:4 and 4:2:0.
std::map<std::string, Photo> Photos() {
  return {{"DCIM/100CANON/DSC_0041.JPG", {HeaderOrder("exif-flashpix"), kMay12}},
          {"DCIM/100CANON/DSC_0042.JPG", {testing::EncodePicture(320, 240, 42, ""), kMay12 + 60}},
          {"DCIM/100CANON/DSC_0043.JPG", {HeaderOrder("exif-xmp-icc-mpf"), kMay12 + 120}},
          {"DCIM/100CANON/DSC_0044.JPG",
           {testing::EncodePicture(300, 200, 44, "-restart 1"), kMay12 + 180}},
          {"DCIM/100CANON/DSC_0045.JPG",
           {testing::EncodePicture(640, 480, 45, "-sample 1x1"), kMay12 + 240}},
          {"DCIM/100CANON/DSC_0046.JPG",
           {testing::EncodePicture(560, 420, 46, "-progressive"), kMay12 + 300}}};
}

// Which photo plays which part in the history.
const std::string kLive[] = {"DCIM/100CANON/DSC_0041.JPG", "DCIM/100CANON/DSC_0043.JPG",
                             "DCIM/100CANON/DSC_0045.JPG"};
const std::string kFragmentedLive = "DCIM/100CANON/DSC_0045.JPG";
const std::string kDeletedWhole = "DCIM/100CANON/DSC_0042.JPG";
const std::string kDeletedFragmented = "DCIM/100CANON/DSC_0046.JPG";
const std::string kReused = "DCIM/100CANON/DSC_0044.JPG";

void LiveThroughHistory(testing::FileSystemWriter& fs, const std::map<std::string, Photo>& photos) {
  const auto write = [&](const std::string& path) {
    fs.Write(path, photos.at(path).bytes, photos.at(path).modified);
  };
  const auto filler = [&](const std::string& path, std::size_t bytes, unsigned seed) {
    fs.Write(path, testing::UniqueBytes(bytes, seed), kMay12);
  };
  filler("F1.BIN", 12000, 1);
  write("DCIM/100CANON/DSC_0041.JPG");
  filler("F2.BIN", 14000, 2);
  write(kDeletedWhole);
  filler("F3.BIN", 15000, 3);
  write("DCIM/100CANON/DSC_0043.JPG");
  filler("F4.BIN", 16000, 4);
  write(kReused);
  filler("F5.BIN", 9000, 5);
  fs.Remove("F2.BIN");
  fs.Remove("F4.BIN");
  write(kFragmentedLive);
  fs.Remove("F1.BIN");
  fs.Remove("F3.BIN");
  write(kDeletedFragmented);
  fs.Remove(kReused);
  fs.Fill("FULL.BIN");
  fs.Remove(kDeletedWhole);
  fs.Remove(kDeletedFragmented);
}

enum class Survives { Yes, No, Maybe };

struct DiskCase {
  const char* name;
  const char* kind;
  std::int64_t fs_bytes;
  int cluster_bytes;
  const char* table;  // "", "mbr", "gpt"
  Survives deleted_whole;
  Survives deleted_fragmented;
  bool live_fragmented;  // the driver is known to fill gaps first (mtools on FAT32 goes on
                         // from its last allocation)
};

void PrintTo(const DiskCase& tried, std::ostream* out) { *out << tried.name; }

// The disk: the file system alone, or behind a table at 1 MiB.
std::filesystem::path MakeDisk(const TempFolder& folder, const DiskCase& c,
                               const std::map<std::string, Photo>& photos) {
  auto fs_image = folder / "fs.img";
  testing::WithFileSystem(fs_image, c.kind, c.fs_bytes, c.cluster_bytes,
                          [&](testing::FileSystemWriter& fs) { LiveThroughHistory(fs, photos); });
  if (std::string(c.table).empty()) return fs_image;
  auto disk = folder / "disk.img";
  const std::int64_t sectors = c.fs_bytes / kSector;
  testing::MakeBlankFile(disk, c.fs_bytes + 4 * (std::int64_t{1} << 20));
  if (std::string(c.table) == "mbr") {
    testing::WriteMbr(disk, {{2048, sectors, std::string(c.kind) == "ntfs" ? "7" : "83"}});
  } else {
    testing::WriteGpt(disk, {{2048, sectors, "0700"}});
  }
  testing::PlaceImage(disk, 2048 * kSector, fs_image);
  return disk;
}

// The picture's bytes as they stand in the disk.
Bytes PictureBytes(const std::filesystem::path& disk, const Picture& picture) {
  if (picture.fragments.empty()) return testing::ReadStretch(disk, picture.start, picture.Length());
  Bytes bytes;
  for (const Fragment& fragment : picture.fragments) {
    const Bytes part = testing::ReadStretch(disk, fragment.offset, fragment.length);
    bytes.insert(bytes.end(), part.begin(), part.end());
  }
  return bytes;
}

// The path as a deleted entry may keep it: FAT replaces the first letter of
// a deleted short name.
bool SamePath(const std::string& recorded, const std::string& expected, bool fat_deleted) {
  if (recorded == expected) return true;
  const std::size_t slash = expected.rfind('/') + 1;
  return fat_deleted && recorded.size() == expected.size() &&
         recorded.compare(0, slash, expected, 0, slash) == 0 && recorded[slash] == '_' &&
         recorded.compare(slash + 1, std::string::npos, expected, slash + 1) == 0;
}

// Walks `image` in the extended recognition with its file systems' records
// read first, into `sink`; returns the walk's count.
std::int64_t WalkWithRecords(const std::filesystem::path& image, WalkSink& sink) {
  WalkOptions options;
  options.recognition = Recognition::Extended;
  options.file_systems = true;
  const InputFile input(image);
  return WalkFile(input, input.Size(), sink, options);
}

// Puts the 8 MiB file system `fs_image` behind an MBR at sector 2048 of a
// new `disk`.
void BehindMbr(const std::filesystem::path& disk, const std::filesystem::path& fs_image) {
  testing::MakeBlankFile(disk, (8 << 20) + (2 << 20));
  testing::WriteMbr(disk, {{2048, (8 << 20) / kSector, "83"}});
  testing::PlaceImage(disk, 2048 * kSector, fs_image);
}

// The recorded pictures a walk gave, by their recorded paths.
std::map<std::string, const Picture*> RecordedByPath(const testing::RecordingWalkSink& sink) {
  std::map<std::string, const Picture*> recorded;
  for (const Picture& picture : sink.pictures) {
    if (picture.recorded) recorded[picture.recorded->path] = &picture;
  }
  return recorded;
}

class FileSystemPassTest : public ::testing::TestWithParam<DiskCase> {
 protected:
  void SetUp() override {
    // FAT and exFAT keep the clock's reading: the tools and the test agree on
    // the clock's zone.
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

void CheckRecovery(const DiskCase& c, const std::filesystem::path& disk,
                   const std::map<std::string, Photo>& photos, bool reassemble);

TEST_P(FileSystemPassTest, RecoversWhatTheRecordsLocateAndCarvesTheRest) {
  const DiskCase& c = GetParam();
  if (const std::string why = testing::WhyNoWriter(c.kind); !why.empty()) GTEST_SKIP() << why;
  if (const std::string missing = testing::MissingTools({"sfdisk", "sgdisk"}); !missing.empty()) {
    GTEST_SKIP() << "not installed: " << missing;
  }
  TempFolder folder;
  const std::map<std::string, Photo> photos = Photos();
  const auto disk = MakeDisk(folder, c, photos);

  // Without reassembly the pass runs behind the carving walk; with it, the
  // pass comes first (reassembly must know every taken cluster).
  for (const bool reassemble : {false, true}) {
    SCOPED_TRACE(reassemble ? "reassembling" : "carving behind the pass");
    CheckRecovery(c, disk, photos, reassemble);
  }
}

void CheckRecovery(const DiskCase& c, const std::filesystem::path& disk,
                   const std::map<std::string, Photo>& photos, bool reassemble) {
  testing::RecordingWalkSink sink;
  WalkOptions options;
  options.recognition = Recognition::Extended;
  options.file_systems = true;
  options.reassemble = reassemble;
  const InputFile input(disk);
  WalkFile(input, input.Size(), sink, options);

  const bool fat = std::string(c.kind).rfind("fat", 0) == 0 || std::string(c.kind) == "exfat";
  // The recorded pictures by photo; the carved ones apart.
  std::map<std::string, std::vector<Picture>> recorded;
  std::vector<Picture> carved;
  bool carving_begun = false;
  for (const Picture& picture : sink.pictures) {
    if (!picture.recorded) {
      carving_begun = true;
      carved.push_back(picture);
      continue;
    }
    EXPECT_FALSE(carving_begun) << "a recorded picture after the carved ones";
    const RecordedFile& record = *picture.recorded;
    std::string photo;
    for (const auto& [path, unused] : photos) {
      if (SamePath(record.path, path, fat && record.deleted)) photo = path;
    }
    if (picture.Intact()) {
      // Nothing false is said intact: its bytes are the photo of its name.
      ASSERT_FALSE(photo.empty()) << record.path << " is said intact";
      EXPECT_EQ(PictureBytes(disk, picture), photos.at(photo).bytes) << record.path;
      EXPECT_EQ(record.size, static_cast<std::int64_t>(photos.at(photo).bytes.size()));
    }
    if (!photo.empty()) recorded[photo].push_back(picture);
  }

  const auto only = [&](const std::string& path) -> const Picture* {
    const auto found = recorded.find(path);
    if (found == recorded.end()) return nullptr;
    EXPECT_EQ(found->second.size(), 1U) << path << " listed more than once";
    return &found->second.front();
  };
  for (const std::string& path : kLive) {
    const Picture* picture = only(path);
    ASSERT_NE(picture, nullptr) << path << " is live";
    EXPECT_TRUE(picture->Intact()) << path << ": " << picture->problem;
    EXPECT_FALSE(picture->recorded->deleted);
    EXPECT_EQ(picture->recorded->path, path);
    EXPECT_EQ(picture->recorded->modified, photos.at(path).modified) << path;
    EXPECT_EQ(picture->recorded->local_times, fat);
  }
  if (c.live_fragmented) {
    EXPECT_GT(only(kFragmentedLive)->fragments.size(), 1U) << "the history should fragment it";
  }
  const auto expect_deleted = [&](const std::string& path, Survives survives) {
    const Picture* picture = only(path);
    if (survives == Survives::Yes) {
      ASSERT_NE(picture, nullptr) << path << " was deleted with nothing written after";
      EXPECT_TRUE(picture->Intact()) << path << ": " << picture->problem;
      EXPECT_TRUE(picture->recorded->deleted);
    } else if (survives == Survives::No && picture != nullptr) {
      EXPECT_FALSE(picture->Intact()) << path;
    }
  };
  expect_deleted(kDeletedWhole, c.deleted_whole);
  expect_deleted(kDeletedFragmented, c.deleted_fragmented);
  // Its clusters hold the filler now: never intact, whatever the records say.
  if (const Picture* reused = only(kReused)) {
    EXPECT_EQ(reused->verdict, Verdict::Damaged);
  }

  // Carving reports nothing the records gave back, and finds what they lost
  // when it is stored in one run.
  for (const Picture& picture : carved) {
    for (const auto& [path, pictures] : recorded) {
      for (const Picture& taken : pictures) {
        if (!taken.Intact()) continue;
        const Fragment whole{taken.start, taken.Length()};
        for (const Fragment& stretch :
             taken.fragments.empty() ? std::vector<Fragment>{whole} : taken.fragments) {
          EXPECT_FALSE(picture.start >= stretch.offset &&
                       picture.start < stretch.offset + stretch.length)
              << "carved again at " << picture.start << " inside " << path;
        }
      }
    }
  }
  if (c.deleted_whole == Survives::No) {
    bool carved_whole = false;
    for (const Picture& picture : carved) {
      carved_whole |=
          picture.Intact() && PictureBytes(disk, picture) == photos.at(kDeletedWhole).bytes;
    }
    EXPECT_TRUE(carved_whole) << kDeletedWhole << " should be carved";
  }
}

INSTANTIATE_TEST_SUITE_P(Disks, FileSystemPassTest,
                         ::testing::Values(DiskCase{"Fat32BehindMbr", "fat32", 34 << 20, 512, "mbr",
                                                    Survives::Yes, Survives::Maybe, false},
                                           DiskCase{"Fat16Alone", "fat16", 16 << 20, 2048, "",
                                                    Survives::Yes, Survives::Maybe, true},
                                           DiskCase{"ExfatBehindGpt", "exfat", 16 << 20, 4096,
                                                    "gpt", Survives::Yes, Survives::Maybe, true},
                                           DiskCase{"NtfsBehindGpt", "ntfs", 16 << 20, 4096, "gpt",
                                                    Survives::Yes, Survives::Yes, false},
                                           DiskCase{"Ext2BehindMbr", "ext2", 16 << 20, 1024, "mbr",
                                                    Survives::Maybe, Survives::Maybe, false},
                                           DiskCase{"Ext4Alone", "ext4", 16 << 20, 4096, "",
                                                    Survives::No, Survives::No, false}),
                         [](const ::testing::TestParamInfo<DiskCase>& tried) {
                           return std::string(tried.param.name);
                         });

// A run stopped while the recorded pictures come, or over an input shorter
// than its size, ends as any run does (nothing more reported after the stop,
// an ExtractionError for what cannot be read), whether the pass runs behind
// the walk or before it, and leaves no thread behind.
TEST(FileSystemPassEndTest, StopAndShortInputEndTheRun) {
  const DiskCase fat16{"Fat16Alone", "fat16",       16 << 20,        2048,
                       "",           Survives::Yes, Survives::Maybe, true};
  if (const std::string why = testing::WhyNoWriter(fat16.kind); !why.empty()) GTEST_SKIP() << why;
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  TempFolder folder;
  const auto disk = MakeDisk(folder, fat16, Photos());
  // Where the first and last recorded pictures start.
  std::int64_t first = -1;
  std::int64_t last = -1;
  {
    testing::RecordingWalkSink sink;
    WalkWithRecords(disk, sink);
    for (const Picture& picture : sink.pictures) {
      if (!picture.recorded) continue;
      first = first < 0 ? picture.start : std::min(first, picture.start);
      last = std::max(last, picture.start);
    }
  }
  ASSERT_LT(first, last) << "the card should record several pictures";

  // Asks the run to stop when the first picture is reported.
  struct StoppingSink : testing::RecordingWalkSink {
    std::stop_source source;
    void PictureFound(const Picture& picture) override {
      RecordingWalkSink::PictureFound(picture);
      source.request_stop();
    }
  };
  for (const bool reassemble : {false, true}) {
    SCOPED_TRACE(reassemble ? "reassembling" : "carving behind the pass");
    WalkOptions options;
    options.recognition = Recognition::Extended;
    options.file_systems = true;
    options.reassemble = reassemble;
    {
      StoppingSink sink;
      options.stop = sink.source.get_token();
      const InputFile input(disk);
      WalkFile(input, input.Size(), sink, options);
      ASSERT_EQ(sink.pictures.size(), 1U);
      EXPECT_TRUE(sink.pictures.front().recorded) << "the recorded pictures come first";
    }
    options.stop = {};
    // Cut inside the last recorded picture, the size as it was.
    const auto cut = folder / "cut.img";
    std::filesystem::copy_file(disk, cut, std::filesystem::copy_options::overwrite_existing);
    const std::int64_t size = static_cast<std::int64_t>(std::filesystem::file_size(disk));
    std::filesystem::resize_file(cut, static_cast<std::uintmax_t>(last + 100));
    testing::RecordingWalkSink sink;
    const InputFile input(cut);
    EXPECT_THROW(WalkFile(input, size, sink, options), ExtractionError);
  }
}

// A recorded file stored in one run whose stream the carving walk also finds
// intact from the same first byte: the record decides what the file holds.
// Bytes after the end marker are the file's own (intact), a record shorter
// than the stream holds no end marker (damaged, though the disk holds the
// whole stream). The file is written first, below larger photos, so that the
// walk's check of it comes before the pass's own.
TEST(RecordedAgainstCarvedTest, TheRecordedSizeDecidesWhereTheWalkFindsTheSameStream) {
  if (const std::string missing = testing::MissingTools({"mformat", "mcopy", "cjpeg"});
      !missing.empty()) {
    GTEST_SKIP() << "not installed: " << missing;
  }
  const Bytes photo = testing::EncodePicture(320, 240, 7, "");
  Bytes with_tail = photo;
  const Bytes tail = testing::UniqueBytes(3000, 7);
  with_tail.insert(with_tail.end(), tail.begin(), tail.end());
  const struct {
    const char* name;
    Bytes file;
    std::int64_t recorded_size;
    Verdict verdict;
  } cases[] = {
      {"BytesAfterTheEndMarker", with_tail, static_cast<std::int64_t>(with_tail.size()),
       Verdict::Intact},
      {"RecordShorterThanItsStream", photo, static_cast<std::int64_t>(photo.size()) - 1000,
       Verdict::Damaged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const auto image = folder / "fat.img";
    testing::MakeFat(image, 16 << 20, {"-c", "4"});
    const auto source = folder / "file";
    testing::WriteFile(source, c.file);
    testing::FatCopy(image, source, "::/DSC_0001.JPG");
    for (unsigned i = 0; i < 8; ++i) {
      testing::WriteFile(source, testing::EncodePicture(1600, 1200, 100 + i, ""));
      testing::FatCopy(image, source, "::/DSC_010" + std::to_string(i) + ".JPG");
    }
    // The size field of the short entry.
    const std::string entry = "DSC_0001JPG";
    const auto at = testing::FindAll(image, Bytes(entry.begin(), entry.end()));
    ASSERT_EQ(at.size(), 1U);
    Bytes bytes = testing::ReadFile(image);
    for (int i = 0; i < 4; ++i) {
      bytes[static_cast<std::size_t>(at[0] + 28 + i)] =
          static_cast<std::uint8_t>(c.recorded_size >> (8 * i));
    }
    testing::WriteFile(image, bytes);

    testing::RecordingWalkSink sink;
    WalkWithRecords(image, sink);
    const Picture* recorded = nullptr;
    bool carved_at_its_start = false;
    for (const Picture& picture : sink.pictures) {
      if (picture.recorded && picture.recorded->path == "DSC_0001.JPG") recorded = &picture;
      if (!picture.recorded && recorded != nullptr && picture.start == recorded->start) {
        carved_at_its_start = true;
      }
    }
    ASSERT_NE(recorded, nullptr);
    EXPECT_EQ(recorded->verdict, c.verdict) << recorded->problem;
    // Carving finds the stream whole; it is reported again only when the
    // record's version of it is not intact.
    EXPECT_EQ(carved_at_its_start, c.verdict != Verdict::Intact);
  }
}

// A photo in a folder deleted whole, whose own entry was then reused: no
// folder leads to it any more, and only the library's search for orphan files
// finds its entry among the free clusters. It still comes back named (as
// FAT keeps a deleted short name), deleted and byte-exact, not merely carved.
TEST(OrphanFilesTest, APhotoInADeletedFolderComesBackNamed) {
  if (const std::string missing = testing::MissingTools({"mformat", "mcopy", "mdeltree", "cjpeg"});
      !missing.empty()) {
    GTEST_SKIP() << "not installed: " << missing;
  }
  TempFolder folder;
  const auto image = folder / "fat.img";
  testing::MakeFat(image, 64 << 20, {"-F"});
  const Bytes photo = testing::EncodePicture(320, 240, 9, "");
  const auto source = folder / "file";
  testing::WriteFile(source, photo);
  testing::FatCopy(image, source, "::/TRIP/IMG_0001.JPG");
  testing::RunTool("mdeltree", {"-i", image.string(), "::/TRIP"});
  testing::WriteFile(source, testing::UniqueBytes(100, 9));
  testing::FatCopy(image, source, "::/NOTES.TXT");

  testing::RecordingWalkSink sink;
  WalkWithRecords(image, sink);
  const Picture* recorded = nullptr;
  for (const Picture& picture : sink.pictures) {
    if (picture.recorded && picture.recorded->path.ends_with("_MG_0001.JPG")) recorded = &picture;
  }
  ASSERT_NE(recorded, nullptr);
  EXPECT_EQ(recorded->recorded->path, "$OrphanFiles/_MG_0001.JPG");
  EXPECT_TRUE(recorded->recorded->deleted);
  EXPECT_EQ(recorded->verdict, Verdict::Intact) << recorded->problem;
  EXPECT_EQ(PictureBytes(image, *recorded), photo);
}

// The photos among the records no folder names (`photos`, by the name their
// entry keeps) come back from `card` named, deleted and byte-exact, each
// under the path the library's own search over every free cluster gives it
// (its `fls`), and no other.
void ExpectOrphansAsTheLibraryListsThem(const std::filesystem::path& card,
                                        const std::map<std::string, Bytes>& photos) {
  std::set<std::string> listed;
  std::istringstream lines(testing::RunTool("fls", {"-r", "-p", card.string()}));
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find("$OrphanFiles/");
    if (at != std::string::npos && line.ends_with(".JPG")) listed.insert(line.substr(at));
  }
  // (On FAT16 new files take the first free clusters, some of the folders'.)
  ASSERT_FALSE(listed.empty());

  testing::RecordingWalkSink sink;
  WalkWithRecords(card, sink);
  std::set<std::string> found;
  for (const Picture& picture : sink.pictures) {
    if (!picture.recorded || !picture.recorded->path.starts_with("$OrphanFiles/")) continue;
    found.insert(picture.recorded->path);
    const std::string name = std::filesystem::path(picture.recorded->path).filename().string();
    ASSERT_EQ(photos.count(name), 1U) << picture.recorded->path;
    EXPECT_TRUE(picture.recorded->deleted);
    EXPECT_EQ(picture.verdict, Verdict::Intact) << picture.recorded->path << picture.problem;
    EXPECT_EQ(PictureBytes(card, picture), photos.at(name)) << picture.recorded->path;
  }
  EXPECT_EQ(found, listed);
}

// The records no folder names, searched for only where the input stores
// clusters that are not all zeros, come back as the library's own search over
// every free cluster lists them (its `fls`): folders deleted whole, one
// inside another, spread over the card between stretches it never wrote
// (holes) or wrote with zeros,
// with and without other deleted names left in the folders (without them the
// library has no list of named deleted records, and each search walks every
// folder, so the searches are fewer and wider).
TEST(OrphanFilesTest, DeletedFoldersAcrossTheCardComeBackAsTheLibraryListsThem) {
  if (const std::string missing =
          testing::MissingTools({"mformat", "mcopy", "mmd", "mdeltree", "cjpeg", "fls", "cp"});
      !missing.empty()) {
    GTEST_SKIP() << "not installed: " << missing;
  }
  struct Case {
    std::string name;
    int folders;
    bool sparse;             // the zeros between the folders are holes
    bool deleted_name_left;  // a deleted file keeps its entry in the root
    std::vector<std::string> format;
  };
  const Case cases[] = {
      {"OneFolderInsideAnother", 1, true, false, {"-F"}},
      {"ManyApartNoDeletedNameLeft", 9, true, false, {"-F"}},
      {"ManyApartDeletedNameLeft", 9, true, true, {"-F"}},
      {"EveryByteStored", 9, false, true, {"-F"}},
      // FAT16 clusters of 16 KiB, of which a folder's entries fill the first
      // sectors only: the rest of its cluster is a hole.
      {"ClustersLargerThanTheirEntries", 9, true, true, {"-c", "32"}},
      // The same with the zeros stored: the folders' clusters are zeros but
      // for their first sectors.
      {"ClustersLargerThanTheirEntriesEveryByteStored", 9, false, true, {"-c", "32"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const auto image = folder / "fat.img";
    testing::MakeFat(image, 64 << 20, c.format);
    const auto source = folder / "file";
    std::map<std::string, Bytes> photos;  // by the name the folder keeps
    testing::WriteFile(source, testing::UniqueBytes(100, 1));
    testing::FatCopy(image, source, "::/GONE.TXT");
    // The folders first, zeros after each (the card's holes once it is made
    // sparse), the photos last: a folder's clusters end where a hole begins.
    testing::WriteFile(source, Bytes(std::size_t{3} << 20, 0));
    for (int i = 0; i < c.folders; ++i) {
      const std::string trip = "::/TRIP" + std::to_string(i);
      testing::RunTool("mmd", {"-i", image.string(), trip});
      testing::RunTool("mmd", {"-i", image.string(), trip + "/DAY"});
      testing::FatCopy(image, source, "::/ZERO" + std::to_string(i) + ".BIN");
    }
    for (int i = 0; i < c.folders; ++i) {
      const Bytes photo = testing::EncodePicture(160 + 16 * i, 120, 20 + i, "");
      testing::WriteFile(source, photo);
      testing::FatCopy(image, source,
                       "::/TRIP" + std::to_string(i) + "/DAY/IMG_000" + std::to_string(i) + ".JPG");
      photos["_MG_000" + std::to_string(i) + ".JPG"] = photo;
    }
    for (int i = 0; i < c.folders; ++i) {
      testing::RunTool("mdeltree", {"-i", image.string(), "::/TRIP" + std::to_string(i)});
    }
    // New entries take the deleted ones' places in the root.
    testing::WriteFile(source, testing::UniqueBytes(100, 2));
    for (int i = 0; i < c.folders; ++i) {
      testing::FatCopy(image, source, "::/NOTE" + std::to_string(i) + ".TXT");
    }
    if (c.deleted_name_left) testing::FatDelete(image, "::/GONE.TXT");
    auto card = folder / "card.img";
    if (c.sparse) {
      testing::RunTool("cp", {"--sparse=always", image.string(), card.string()});
    } else {
      testing::WriteFile(card, testing::ReadFile(image));  // every byte written
    }

    ExpectOrphansAsTheLibraryListsThem(card, photos);
  }
}

// exFAT keeps every deleted entry's full name; the search over what the
// card stores finds the folders its driver deleted as the library does,
// whether the free space between them is holes or stored zeros.
TEST(OrphanFilesTest, DeletedExfatFoldersComeBackAsTheLibraryListsThem) {
  if (const std::string missing = testing::MissingTools({"mkfs.exfat", "cjpeg", "fls", "cp"});
      !missing.empty()) {
    GTEST_SKIP() << "not installed: " << missing;
  }
  if (const std::string why = testing::WhyNoMounts(true); !why.empty()) GTEST_SKIP() << why;
  TempFolder folder;
  const auto image = folder / "exfat.img";
  testing::MakeExfat(image, 64 << 20, 4096);
  std::map<std::string, Bytes> photos;
  testing::WithMounted(image, "exfat", [&](const std::filesystem::path& mounted) {
    for (int i = 0; i < 5; ++i) {
      const auto day = mounted / ("TRIP" + std::to_string(i)) / "DAY";
      std::filesystem::create_directories(day);
      const std::string name = "IMG_000" + std::to_string(i) + ".JPG";
      photos[name] = testing::EncodePicture(160 + 16 * i, 120, 40 + i, "");
      testing::WriteFile(day / name, photos[name]);
      testing::WriteFile(mounted / ("ZERO" + std::to_string(i) + ".BIN"),
                         Bytes(std::size_t{3} << 20, 0));
    }
  });
  testing::WithMounted(image, "exfat", [&](const std::filesystem::path& mounted) {
    for (int i = 0; i < 5; ++i) std::filesystem::remove_all(mounted / ("TRIP" + std::to_string(i)));
    for (int i = 0; i < 5; ++i) {
      testing::WriteFile(mounted / ("NOTE" + std::to_string(i) + ".TXT"),
                         testing::UniqueBytes(100, 3));
    }
    // Zeros over free space between the deleted folders, as a card that was
    // once full of them keeps.
    for (int i = 0; i < 5; i += 2)
      std::filesystem::remove(mounted / ("ZERO" + std::to_string(i) + ".BIN"));
  });
  {
    SCOPED_TRACE("holes");
    const auto card = folder / "card.img";
    testing::RunTool("cp", {"--sparse=always", image.string(), card.string()});
    ExpectOrphansAsTheLibraryListsThem(card, photos);
  }
  {
    SCOPED_TRACE("every byte stored");
    const auto card = folder / "stored.img";
    testing::WriteFile(card, testing::ReadFile(image));
    ExpectOrphansAsTheLibraryListsThem(card, photos);
  }
}

// On ext2 a folder whose record and entry are gone (its inode freed, its
// name unlinked and its entry's room taken by new names) is found by the
// search over the records, walked after the folders, and what it holds comes
// back under $OrphanFiles as the library lists it. The search reads only the
// inodes that are not all zeros, table by table: so too with no deleted name
// left in any folder (the library then keeps no list of them), with one left
// (it does), and with the folder's inodes in a block group of their own far
// from the first (small groups of eight inodes, the first groups filled).
struct Ext2OrphanCase {
  const char* name;
  std::vector<std::string> options;  // mke2fs's, beyond the kind and block size
  int fillers;                       // files written before the folder
  bool deleted_name_left;
};

void PrintTo(const Ext2OrphanCase& tried, std::ostream* out) { *out << tried.name; }

class Ext2OrphanTest : public ::testing::TestWithParam<Ext2OrphanCase> {};

TEST_P(Ext2OrphanTest, AFolderNoFolderNamesComesBackAsTheLibraryListsIt) {
  const Ext2OrphanCase& c = GetParam();
  if (const std::string missing = testing::MissingTools({"mke2fs", "debugfs", "cjpeg", "fls"});
      !missing.empty()) {
    GTEST_SKIP() << "not installed: " << missing;
  }
  TempFolder folder;
  const auto content = folder / "content";
  std::filesystem::create_directories(content);
  testing::WriteFile(content / "KEEP.TXT", testing::UniqueBytes(100, 70));
  testing::WriteFile(content / "OTHER.TXT", testing::UniqueBytes(100, 71));
  for (int i = 0; i < c.fillers; ++i) {
    testing::WriteFile(content / ("F" + std::to_string(i) + ".BIN"),
                       testing::UniqueBytes(2000, 200 + i));
  }
  const auto image = folder / "ext2.img";
  std::vector<std::string> make = {"-q", "-F", "-t", "ext2", "-b", "1024"};
  make.insert(make.end(), c.options.begin(), c.options.end());
  make.insert(make.end(), {"-d", content.string(), image.string(), std::to_string(8 << 10) + "k"});
  testing::RunTool("mke2fs", make);

  std::map<std::string, Bytes> photos;
  std::vector<std::string> commands = {"mkdir /TRIP", "mkdir /TRIP/DAY", "cd /TRIP/DAY"};
  for (int i = 0; i < 3; ++i) {
    const std::string name = "IMG_000" + std::to_string(i) + ".JPG";
    photos[name] = testing::EncodePicture(320 + 160 * i, 240, 71 + i, "");
    const auto written = folder / name;
    testing::WriteFile(written, photos[name]);
    commands.push_back("write " + written.string() + " " + name);
  }
  commands.emplace_back("cd /");
  for (const auto& [name, bytes] : photos) commands.push_back("kill_file /TRIP/DAY/" + name);
  commands.insert(commands.end(), {"kill_file /TRIP/DAY", "kill_file /TRIP", "unlink /TRIP",
                                   "ln /KEEP.TXT /LINK", "ln /KEEP.TXT /LIN2"});
  if (c.deleted_name_left) commands.emplace_back("rm /OTHER.TXT");
  testing::ExtCommands(image, commands);
  ExpectOrphansAsTheLibraryListsThem(image, photos);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, Ext2OrphanTest,
    ::testing::Values(Ext2OrphanCase{"NoDeletedNameLeft", {}, 0, false},
                      Ext2OrphanCase{"ADeletedNameLeft", {}, 0, true},
                      Ext2OrphanCase{"InALaterBlockGroup", {"-g", "1024", "-N", "64"}, 24, true}),
    [](const ::testing::TestParamInfo<Ext2OrphanCase>& tried) {
      return std::string(tried.param.name);
    });

// On ext2 a file whose first block does not start a JPEG stream and whose
// name is no JPEG's is passed over before its runs are built; every other
// file is listed as before, the first block found behind the table: a photo
// under another name, live or deleted, both larger than its direct blocks,
// and a .JPG that holds no stream.
TEST(Ext2FirstBlockTest, OnlyFilesNeitherStartingNorNamedAsJpegArePassedOver) {
  if (const std::string missing = testing::MissingTools({"mke2fs", "debugfs", "sfdisk", "cjpeg"});
      !missing.empty()) {
    GTEST_SKIP() << "not installed: " << missing;
  }
  TempFolder folder;
  const auto content = folder / "content";
  std::filesystem::create_directories(content / "DATA");
  const Bytes live = testing::EncodePicture(640, 480, 61, "");
  const Bytes gone = testing::EncodePicture(600, 400, 62, "");
  ASSERT_GT(live.size(), 12U * 1024);  // runs past the twelve direct blocks
  ASSERT_GT(gone.size(), 12U * 1024);
  const Bytes noise = testing::UniqueBytes(300000, 63);
  testing::WriteFile(content / "DATA" / "LIVE.BIN", live);
  testing::WriteFile(content / "DATA" / "GONE.BIN", gone);
  testing::WriteFile(content / "DATA" / "NOISE.BIN", noise);
  testing::WriteFile(content / "NOHEAD.JPG", noise);
  const auto fs_image = folder / "fs.img";
  testing::MakeExt(fs_image, 8 << 20, "ext2", 1024, content);
  testing::ExtCommands(fs_image, {"rm /DATA/GONE.BIN"});
  const auto disk = folder / "disk.img";
  BehindMbr(disk, fs_image);

  testing::RecordingWalkSink sink;
  WalkWithRecords(disk, sink);
  const auto recorded = RecordedByPath(sink);
  EXPECT_EQ(recorded.count("DATA/NOISE.BIN"), 0U);
  ASSERT_EQ(recorded.count("DATA/LIVE.BIN"), 1U);
  EXPECT_EQ(recorded.at("DATA/LIVE.BIN")->verdict, Verdict::Intact);
  EXPECT_EQ(PictureBytes(disk, *recorded.at("DATA/LIVE.BIN")), live);
  ASSERT_EQ(recorded.count("DATA/GONE.BIN"), 1U);
  EXPECT_TRUE(recorded.at("DATA/GONE.BIN")->recorded->deleted);
  EXPECT_EQ(PictureBytes(disk, *recorded.at("DATA/GONE.BIN")), gone);
  ASSERT_EQ(recorded.count("NOHEAD.JPG"), 1U);
  EXPECT_FALSE(recorded.at("NOHEAD.JPG")->Intact());
}

// An ext2 card of 8 MiB behind an MBR: in DATA a photo under another name,
// a deleted one and noise, and a .JPG holding no stream; `seed` picks the
// photos and the noise.
std::filesystem::path MakeExt2Card(const TempFolder& folder, const std::string& name, int seed) {
  const auto content = folder / (name + "-content");
  std::filesystem::create_directories(content / "DATA");
  testing::WriteFile(content / "DATA" / "LIVE.BIN", testing::EncodePicture(640, 480, seed, ""));
  testing::WriteFile(content / "DATA" / "GONE.BIN", testing::EncodePicture(600, 400, seed + 1, ""));
  const Bytes noise = testing::UniqueBytes(300000, seed + 2);
  testing::WriteFile(content / "DATA" / "NOISE.BIN", noise);
  testing::WriteFile(content / "NOHEAD.JPG", noise);
  const auto fs_image = folder / (name + "-fs.img");
  testing::MakeExt(fs_image, 8 << 20, "ext2", 1024, content);
  testing::ExtCommands(fs_image, {"rm /DATA/GONE.BIN"});
  auto disk = folder / (name + ".img");
  BehindMbr(disk, fs_image);
  return disk;
}

// What a listing gives, in its order.
struct Listed {
  RecordedFile record;
  std::vector<Fragment> fragments;
  bool reused;
  friend bool operator==(const Listed&, const Listed&) = default;
};

std::vector<Listed> ListThrough(TskImage& image, const Volume& volume) {
  StopRequest stop;
  std::vector<Listed> listed;
  ListRecordedPictures(image, volume, stop, [&](RecordedContent& content) {
    listed.push_back({content.record, content.fragments, content.reused});
  });
  return listed;
}

// The pass reads the layout and lists the files through one image of the
// library, whose read cache is not written when the image is made: the same
// layout and the same files, runs and records as through an image of their
// own each, with the cache populated first or not, and right after an
// image of another card like it (other bytes at the same offsets) was read
// and closed.
TEST(SharedImageTest, OneImageForTheLayoutAndTheListingListsAsImagesOfTheirOwnDo) {
  if (const std::string missing = testing::MissingTools({"mke2fs", "debugfs", "sfdisk", "cjpeg"});
      !missing.empty()) {
    GTEST_SKIP() << "not installed: " << missing;
  }
  TempFolder folder;
  const InputFile input(MakeExt2Card(folder, "card", 71));
  const InputFile other(MakeExt2Card(folder, "other", 81));
  const Volume volume = ReadVolume(input, input.Size());
  ASSERT_EQ(volume.partitions.size(), 1U);
  ASSERT_EQ(volume.partitions[0].file_system, "ext2");
  StopRequest stop;
  std::vector<Listed> own;
  ListRecordedPictures(input, input.Size(), volume, stop, [&](RecordedContent& content) {
    own.push_back({content.record, content.fragments, content.reused});
  });
  ASSERT_EQ(own.size(), 3U);  // LIVE.BIN, GONE.BIN, NOHEAD.JPG

  for (const bool populated : {false, true}) {
    for (const bool other_first : {false, true}) {
      if (other_first) {
        TskImage before(other, other.Size());
        before.Prefault();
        const Volume other_volume = ReadVolume(before);
        EXPECT_NE(ListThrough(before, other_volume), own);
      }
      TskImage image(input, input.Size());
      if (populated) image.Prefault();
      const Volume shared = ReadVolume(image);
      EXPECT_EQ(shared, volume) << populated << other_first;
      EXPECT_EQ(ListThrough(image, shared), own) << populated << other_first;
    }
  }
}

// On ext2 a deleted file whose first block a photo written after it took:
// named as a JPEG it is listed, damaged, its clusters reused; under another
// name it is not listed (its bytes are the photo's), and the photo comes back
// intact either way.
TEST(Ext2FirstBlockTest, ADeletedFileWhoseFirstBlockWasTakenIsListedOnlyWhenNamedAsJpeg) {
  if (const std::string missing = testing::MissingTools({"mke2fs", "debugfs", "sfdisk", "cjpeg"});
      !missing.empty()) {
    GTEST_SKIP() << "not installed: " << missing;
  }
  for (const std::string old_name : {"OLD.BIN", "OLD.JPG"}) {
    TempFolder folder;
    const auto content = folder / "content";
    std::filesystem::create_directories(content / "DATA");
    const auto fs_image = folder / "fs.img";
    testing::MakeExt(fs_image, 8 << 20, "ext2", 1024, content);
    const auto old_file = folder / "old";
    testing::WriteFile(old_file, testing::UniqueBytes(40000, 91));  // past the direct blocks
    const auto photo_file = folder / "photo";
    const Bytes photo = testing::EncodePicture(640, 480, 92, "");
    testing::WriteFile(photo_file, photo);
    // The photo in a folder of its own (its entry does not take the deleted
    // one's place) and under the record HOLD freed (not the deleted file's):
    // only its blocks are the deleted file's.
    testing::WriteFile(folder / "empty", {});
    testing::ExtCommands(
        fs_image, {"mkdir /PICS", "cd /DATA", "write " + (folder / "empty").string() + " HOLD",
                   "write " + old_file.string() + " " + old_name, "rm " + old_name, "rm HOLD",
                   "cd /PICS", "write " + photo_file.string() + " NEW.JPG"});
    const auto disk = folder / "disk.img";
    BehindMbr(disk, fs_image);

    testing::RecordingWalkSink sink;
    WalkWithRecords(disk, sink);
    const auto recorded = RecordedByPath(sink);
    ASSERT_EQ(recorded.count("PICS/NEW.JPG"), 1U) << old_name;
    EXPECT_EQ(recorded.at("PICS/NEW.JPG")->verdict, Verdict::Intact);
    EXPECT_EQ(PictureBytes(disk, *recorded.at("PICS/NEW.JPG")), photo);
    const std::string old_path = "DATA/" + old_name;
    if (old_name == "OLD.BIN") {
      EXPECT_EQ(recorded.count(old_path), 0U);
    } else {
      ASSERT_EQ(recorded.count(old_path), 1U);
      const Picture& old = *recorded.at(old_path);
      EXPECT_TRUE(old.recorded->deleted);
      EXPECT_EQ(old.start, recorded.at("PICS/NEW.JPG")->start);  // the photo took its first block
      EXPECT_EQ(old.verdict, Verdict::Damaged);
      EXPECT_EQ(old.problem, "its clusters now belong to another file");
    }
  }
}

// A deleted file whose first cluster a photo written after it took, the
// photo deleted in turn: both records start at that cluster, and the older
// one's bytes there are the photo's, so its stream (the photo, then the rest
// of its own clusters) is no picture of its own: damaged, while the photo
// comes back intact under its name.
TEST(ReusedStartTest, OfTwoDeletedFilesAtOneClusterTheEarlierIsReused) {
  if (!testing::WhyNoWriter("fat16").empty() || !testing::MissingTools({"cjpeg"}).empty()) {
    GTEST_SKIP() << testing::WhyNoWriter("fat16") << testing::MissingTools({"cjpeg"});
  }
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  TempFolder folder;
  const auto image = folder / "fat.img";
  const Bytes photo = testing::EncodePicture(64, 48, 7, "");
  testing::WithFileSystem(image, "fat16", 16 << 20, 2048, [&](testing::FileSystemWriter& fs) {
    fs.Write("DCIM/KEEP.TXT", testing::UniqueBytes(100, 9), kMay12);
    fs.Write("DATA/KEEP.TXT", testing::UniqueBytes(100, 10), kMay12);
    fs.Write("DATA/OLD.BIN", testing::UniqueBytes(60000, 11), kMay12);
    fs.Remove("DATA/OLD.BIN");
    fs.Write("DCIM/NEW.JPG", photo, kMay12 + 60);  // in OLD.BIN's first cluster
    fs.Remove("DCIM/NEW.JPG");
  });
  testing::RecordingWalkSink sink;
  WalkWithRecords(image, sink);
  const Picture* old_file = nullptr;
  const Picture* new_file = nullptr;
  for (const Picture& picture : sink.pictures) {
    if (!picture.recorded) continue;
    if (picture.recorded->path == "DATA/_LD.BIN") old_file = &picture;
    if (picture.recorded->path == "DCIM/_EW.JPG") new_file = &picture;
  }
  ASSERT_NE(new_file, nullptr);
  ASSERT_NE(old_file, nullptr);
  ASSERT_EQ(old_file->start, new_file->start) << "the photo should take the old file's cluster";
  EXPECT_EQ(new_file->verdict, Verdict::Intact) << new_file->problem;
  EXPECT_EQ(PictureBytes(image, *new_file), photo);
  EXPECT_EQ(old_file->verdict, Verdict::Damaged);
  EXPECT_EQ(old_file->problem, "its clusters now belong to another file");
}

// More carved pictures than may wait for the recorded ones: the walk waits
// for the pass (which then checks what it would have left to the walk), and
// the order stays the recorded pictures first, then every carved one in
// order of offset.
TEST(RecordedAgainstCarvedTest, ManyCarvedPicturesWaitingForTheRecordedOnes) {
  if (const std::string missing = testing::MissingTools({"mformat", "mcopy", "cjpeg"});
      !missing.empty()) {
    GTEST_SKIP() << "not installed: " << missing;
  }
  constexpr int kCarved = 5000;  // over what may wait
  const Bytes tiny = testing::EncodePicture(8, 8, 3, "");
  // Not a JPEG by its first bytes nor its name: only carving finds these.
  Bytes many(100, 0x11);
  for (int i = 0; i < kCarved; ++i) {
    many.insert(many.end(), tiny.begin(), tiny.end());
    many.insert(many.end(), 16, 0x11);
  }
  TempFolder folder;
  const auto image = folder / "fat.img";
  testing::MakeFat(image, 16 << 20, {"-c", "4"});
  const auto source = folder / "file";
  testing::WriteFile(source, many);
  testing::FatCopy(image, source, "::/MANY.BIN");
  // Recorded after them, so that the walk comes to it last.
  testing::WriteFile(source, testing::EncodePicture(320, 240, 5, ""));
  testing::FatCopy(image, source, "::/DSC_0001.JPG");

  testing::RecordingWalkSink sink;
  const std::int64_t count = WalkWithRecords(image, sink);
  ASSERT_FALSE(sink.pictures.empty());
  EXPECT_EQ(count, static_cast<std::int64_t>(sink.pictures.size()));
  ASSERT_TRUE(sink.pictures.front().recorded);
  EXPECT_EQ(sink.pictures.front().recorded->path, "DSC_0001.JPG");
  EXPECT_TRUE(sink.pictures.front().Intact()) << sink.pictures.front().problem;
  std::int64_t carved = 0;
  for (std::size_t i = 1; i < sink.pictures.size(); ++i) {
    EXPECT_FALSE(sink.pictures[i].recorded) << "a recorded picture after the carved ones";
    if (i > 1) {
      EXPECT_LT(sink.pictures[i - 1].start, sink.pictures[i].start);
    }
    carved += sink.pictures[i].Intact() ? 1 : 0;
  }
  EXPECT_EQ(carved, kCarved);
  EXPECT_EQ(sink.pictures.size(), static_cast<std::size_t>(kCarved) + 1);
}

// Stretches the caller says are taken: no picture that starts in one is
// reported, whichever walk runs; one that starts before a taken stretch is.
TEST(TakenStretchesTest, PicturesStartingInATakenStretchAreNotReported) {
  testing::Stream s;
  s.Fill(100);
  std::vector<std::int64_t> starts;
  for (int i = 0; i < 3; ++i) {
    starts.push_back(s.Soi());
    s.Segment(0xDB, 65);
    s.ScanData(200);
    s.Eoi();
    s.Fill(100);
  }
  const struct {
    const char* name;
    std::vector<Fragment> taken;
    std::vector<std::int64_t> reported;
  } cases[] = {
      {"None", {}, starts},
      {"FirstExactly", {{starts[0], 10}}, {starts[1], starts[2]}},
      {"AroundTheSecond", {{starts[1] - 50, 100}}, {starts[0], starts[2]}},
      {"JustAfterTheThird", {{starts[2] + 1, 50}}, starts},
      {"OverlappingAndOutOfOrder",
       {{starts[2] - 5, 10}, {0, starts[0] + 1}, {starts[0], 2}},
       {starts[1]}},
  };
  for (const auto& c : cases) {
    for (const bool reassemble : {false, true}) {
      WalkOptions options;
      options.taken = c.taken;
      options.recognition = Recognition::Extended;
      options.reassemble = reassemble;
      testing::RecordingWalkSink sink;
      const std::int64_t count = WalkBytes(s.Get(), sink, options);
      std::vector<std::int64_t> reported;
      for (const Picture& picture : sink.pictures) reported.push_back(picture.start);
      EXPECT_EQ(reported, c.reported) << c.name << (reassemble ? " reassembling" : "");
      EXPECT_EQ(count, static_cast<std::int64_t>(c.reported.size())) << c.name;
    }
  }
}

}  // namespace
}  // namespace karvex
