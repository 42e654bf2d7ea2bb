// Pictures written under their recorded names (WalkOptions::original_names):
// inside the output folder whatever the recorded path says, never over
// anything, never through a symlink planted in the output folder; carved ones
// under carved/; several file systems apart. The same whether the pictures
// are copied on the walk's thread or behind it (WalkOptions::copy_behind).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "DiskImages.h"
#include "EncodedPictures.h"
#include "Files.h"
#include "RecordingSinks.h"
#include "TempFolder.h"
#include "karvex/Extraction.h"
#include "output/ImageFile.h"
#include "output/RecordedPath.h"

namespace karvex {
namespace {

using testing::Bytes;
using testing::TempFolder;

// A recorded path and what MakeSafePath must split it into: the folders in order, outermost first,
// and the file name apart from them.
struct SafePathCase {
  const char* recorded;
  std::vector<std::string> folders;
  std::string name;
};

TEST(RecordedPathTest, HostilePathsStayInsideAndBecomeCreatable) {
  const std::string long_stem(300, 'a');
  // 150 two-byte letters: 300 bytes, cut at a letter's boundary.
  std::string cyrillic;
  for (int i = 0; i < 150; ++i) cyrillic += "я";
  // Empty parts and a leading slash vanish, while dots turn into as many underscores, so
  // "../../etc/passwd" keeps two harmless folders named "__". An empty path still needs a name and
  // gets "unnamed". The control character case is split into two literals because \x01 followed
  // directly by b would be read as the single escape \x01b.
  const SafePathCase cases[] = {
      {"DCIM/100CANON/DSC_0042.JPG", {"DCIM", "100CANON"}, "DSC_0042.JPG"},
      {"../../etc/passwd", {"__", "__", "etc"}, "passwd"},
      {"/abs//x/./y.jpg", {"abs", "x", "_"}, "y.jpg"},
      {"..", {}, "__"},
      {"", {}, "unnamed"},
      {"a\x01"
       "b\n\x7F.jpg",
       {},
       "a_b__.jpg"},
      {".hidden.jpg", {}, ".hidden.jpg"},
  };
  for (const SafePathCase& c : cases) {
    const SafePath path = MakeSafePath(c.recorded);
    EXPECT_EQ(path.folders, c.folders) << c.recorded;
    EXPECT_EQ(path.name, c.name) << c.recorded;
  }
  // The extension survives whole and the stem gives way: 195 letters plus the 5 bytes of ".jpeg"
  // make 200 bytes.
  EXPECT_EQ(MakeSafePath(long_stem + ".jpeg").name, std::string(195, 'a') + ".jpeg");
  const std::string cut = MakeSafePath(cyrillic + ".jpg").name;
  // 196 bytes are 98 whole letters; with the 4 bytes of ".jpg" the name is again 200 bytes long.
  EXPECT_EQ(cut, cyrillic.substr(0, 196) + ".jpg");
  // Deep paths lose their outermost folders, never their name.
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += std::string(60, 'd') + "/";
  // Forty folders of 61 bytes, slash included, add up to 2440 bytes, so some folders must go, but
  // not all of them.
  const SafePath kept = MakeSafePath(deep + "last.jpg");
  EXPECT_EQ(kept.name, "last.jpg");
  EXPECT_LT(kept.folders.size(), 40U);
  EXPECT_FALSE(kept.folders.empty());
}

TEST(RecordedPathTest, ATakenNameGetsTheSuffixBeforeItsExtension) {
  // Candidate 0 is the recorded name itself, candidate 1 adds the bare suffix, and a number joins
  // the suffix from candidate 2 on.
  const PictureName names = PictureName::Recorded("DSC_0042.JPG");
  EXPECT_EQ(names.Candidate(0), "DSC_0042.JPG");
  EXPECT_EQ(names.Candidate(1), "DSC_0042-rename-pls.JPG");
  EXPECT_EQ(names.Candidate(2), "DSC_0042-rename-pls-2.JPG");
  EXPECT_EQ(PictureName::Recorded("README").Candidate(1), "README-rename-pls");
  // A leading dot starts the stem, not an extension, so the suffix goes at the end.
  EXPECT_EQ(PictureName::Recorded(".jpg").Candidate(1), ".jpg-rename-pls");
}

// Turns the sector numbers of the partition table into the byte offsets that PlaceImage takes.
constexpr std::int64_t kSector = 512;

// A FAT16 file system holding `files` (path → bytes), made by mtools.
std::filesystem::path FatHolding(const TempFolder& folder, const std::string& name,
                                 const std::map<std::string, Bytes>& files) {
  auto image = folder / name;
  testing::WithFileSystem(image, "fat16", 16 << 20, 2048, [&](testing::FileSystemWriter& fs) {
    for (const auto& [path, bytes] : files) fs.Write(path, bytes, 1715508000);
  });
  return image;
}

class RecordedNamesTest : public ::testing::TestWithParam<bool> {
 protected:
  // GTEST_SKIP returns from SetUp and keeps the test body from running, so a machine without the
  // tools reports a skip instead of a failure.
  void SetUp() override {
    if (const std::string why = testing::WhyNoWriter("fat16"); !why.empty()) GTEST_SKIP() << why;
    if (const std::string missing = testing::MissingTools({"sfdisk"}); !missing.empty()) {
      GTEST_SKIP() << "not installed: " << missing;
    }
  }

  // Writes the pictures of `disk` into out/ under their recorded names.
  std::int64_t Analyse(const std::filesystem::path& disk) {
    WalkOptions options;
    options.recognition = Recognition::Extended;
    options.file_systems = true;
    options.original_names = true;
    options.copy_behind = GetParam();
    testing::RecordingProgressSink sink;
    const InputFile input(disk);
    return AnalyseFile(input, input.Size(), out_, sink, nullptr, options);
  }

  TempFolder folder_;
  // Initialised from folder_, so it must stay declared after it. This only names the folder; each
  // test creates it before calling Analyse.
  const std::filesystem::path out_ = folder_ / "out";
  // The three pictures differ in size, so comparing file contents shows which picture landed under
  // which name.
  const Bytes a_ = testing::EncodePicture(200, 150, 1, "");
  const Bytes b_ = testing::EncodePicture(220, 160, 2, "");
  const Bytes loose_ = testing::EncodePicture(180, 120, 3, "");
};

TEST_P(RecordedNamesTest, TwoFileSystemsAndCarvedPicturesEachInTheirPlace) {
  const auto first = FatHolding(folder_, "first.img", {{"DCIM/A.JPG", a_}});
  const auto second = FatHolding(folder_, "second.img", {{"DCIM/A.JPG", b_}});
  const auto disk = folder_ / "disk.img";
  testing::MakeBlankFile(disk, 40 << 20);
  testing::WriteMbr(disk, {{2048, 32768, "6"}, {34816, 32768, "6"}});
  testing::PlaceImage(disk, 2048 * kSector, first);
  testing::PlaceImage(disk, 34816 * kSector, second);
  // A picture no file system records, in the gap after the table.
  testing::PlaceImage(disk, 4096, [&] {
    auto loose = folder_ / "loose.jpg";
    testing::WriteFile(loose, loose_);
    return loose;
  }());
  std::filesystem::create_directory(out_);

  EXPECT_EQ(Analyse(disk), 3);
  EXPECT_EQ(testing::ReadFile(out_ / "partition1" / "DCIM" / "A.JPG"), a_);
  EXPECT_EQ(testing::ReadFile(out_ / "partition2" / "DCIM" / "A.JPG"), b_);
  EXPECT_EQ(testing::ReadFile(out_ / "carved" / "image1.jpg"), loose_);
}

TEST_P(RecordedNamesTest, NeverOverwritesNorFollowsAPlantedSymlink) {
  const auto disk = FatHolding(folder_, "card.img", {{"DCIM/A.JPG", a_}, {"B.JPG", b_}});
  const auto elsewhere = folder_ / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  std::filesystem::create_directories(out_);
  // DCIM is a symlink out of the output folder; B.JPG is taken.
  std::filesystem::create_directory_symlink(elsewhere, out_ / "DCIM");
  testing::WriteFile(out_ / "B.JPG", {1, 2, 3});

  EXPECT_EQ(Analyse(disk), 2);
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  EXPECT_EQ(testing::ReadFile(out_ / "DCIM-rename-pls" / "A.JPG"), a_);
  EXPECT_EQ(testing::ReadFile(out_ / "B.JPG"), (Bytes{1, 2, 3}));
  EXPECT_EQ(testing::ReadFile(out_ / "B-rename-pls.JPG"), b_);

  // A second run beside the first: every name is taken now.
  EXPECT_EQ(Analyse(disk), 2);
  EXPECT_EQ(testing::ReadFile(out_ / "DCIM-rename-pls" / "A-rename-pls.JPG"), a_);
  EXPECT_EQ(testing::ReadFile(out_ / "B-rename-pls-2.JPG"), b_);
}

// NTFS keeps names FAT refuses: control characters, and 255 letters that
// take 510 bytes in UTF-8.
TEST_P(RecordedNamesTest, NamesNoFolderCouldHoldAreMadeSafe) {
  if (const std::string why = testing::WhyNoWriter("ntfs"); !why.empty()) GTEST_SKIP() << why;
  std::string long_name;
  for (int i = 0; i < 251; ++i) long_name += "я";
  long_name += ".jpg";
  const auto disk = folder_ / "ntfs.img";
  testing::WithFileSystem(disk, "ntfs", 16 << 20, 4096, [&](testing::FileSystemWriter& fs) {
    fs.Write("odd\x01\tname.jpg", a_, 1715508000);
    fs.Write(long_name, b_, 1715508000);
  });
  std::filesystem::create_directory(out_);

  EXPECT_EQ(Analyse(disk), 2);
  EXPECT_EQ(testing::ReadFile(out_ / "odd__name.jpg"), a_);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(out_)) {
    names.push_back(entry.path().filename().string());
  }
  std::string long_written;
  for (const std::string& name : names) {
    if (name.rfind("я", 0) == 0) long_written = name;
  }
  EXPECT_LE(long_written.size(), 200U);
  EXPECT_EQ(testing::ReadFile(out_ / long_written), b_);
}

INSTANTIATE_TEST_SUITE_P(Copies, RecordedNamesTest, ::testing::Bool(), [](const auto& case_info) {
  return std::string(case_info.param ? "Behind" : "OnTheWalksThread");
});

}  // namespace
}  // namespace karvex
