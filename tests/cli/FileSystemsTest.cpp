// karvex-cli --file-systems: what the report says of the pictures a file
// system records and of the carved ones, the names they are written under,
// and the options it needs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>

#include "CliFolderTest.h"
#include "DiskImages.h"
#include "EncodedPictures.h"
#include "Files.h"

namespace karvex::testing {
namespace {

using Json = nlohmann::json;

// The tests that extract pictures do so from a FAT16 image built with MakeCard. Where that image
// cannot be made, SetUp skips the test, even OptionsThatNeedOthers, which uses no card.
class FileSystemsTest : public CliFolderTest {
 protected:
  void SetUp() override {
    if (const std::string why = WhyNoWriter("fat16"); !why.empty()) GTEST_SKIP() << why;
    ::setenv("TZ", "UTC", 1);  // FAT keeps the clock's reading
    ::tzset();
  }

  // A FAT16 card: one live photo, one deleted with nothing written after,
  // and a picture in its free space that no file records.
  void MakeCard() {
    const auto card = folder_ / "card.img";
    WithFileSystem(card, "fat16", 16 << 20, 2048, [&](FileSystemWriter& fs) {
      // 1715508000 is 2024-05-12 10:00:00 UTC, and the second photo is 62 seconds later, at
      // 10:01:02. FAT keeps modification times in steps of two seconds, so an odd second would not
      // come back as written.
      fs.Write("DCIM/100CANON/DSC_0001.JPG", live_, 1715508000);
      fs.Write("DCIM/100CANON/DSC_0002.JPG", deleted_, 1715508062);
      // Removed last, so that no later write takes over its clusters and its bytes can still be
      // read back whole.
      fs.Remove("DCIM/100CANON/DSC_0002.JPG");
    });
    // Placed once the file system is finished, 12 MiB into the 16 MiB image and far past the two
    // small photos.
    const auto loose = folder_ / "loose.jpg";
    WriteFile(loose, loose_);
    PlaceImage(card, 12 << 20, loose);
  }

  const Bytes live_ = EncodePicture(200, 150, 1, "");
  const Bytes deleted_ = EncodePicture(210, 150, 2, "-progressive");
  const Bytes loose_ = EncodePicture(180, 120, 3, "");
};

// Refused are --file-systems without -x, --names without --file-systems, and a value that --names
// does not know. No x.img is made: the arguments alone must lead to status 2.
TEST_F(FileSystemsTest, OptionsThatNeedOthers) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--file-systems", "-l", "x.img"},
        std::vector<std::string>{"-x", "--names", "original", "-l", "x.img"},
        std::vector<std::string>{"-x", "--file-systems", "--names", "odd", "-l", "x.img"}}) {
    const ProgramRun run = Run(arguments);
    EXPECT_EQ(run.exit_status, 2) << arguments[0] << " " << arguments[1];
    EXPECT_NE(run.err.find("karvex-cli:"), std::string::npos) << run.err;
  }
}

TEST_F(FileSystemsTest, JsonReportTellsTheSourceThePathAndTheTimes) {
  MakeCard();
  const ProgramRun run = Run({"-x", "--file-systems", "--json", "-q", "-o", "out", "card.img"});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const Json input = Json::parse(run.out)["inputs"][0];
  ASSERT_EQ(input["count"], 3) << input.dump(2);
  // The layout, read beside the walk, comes before the pictures all the same.
  ASSERT_EQ(input["volume"]["partitions"].size(), 1U) << input["volume"].dump(2);
  EXPECT_TRUE(input["volume"]["partitions"][0]["file_system"].is_string());
  const Json& live = input["pictures"][0];
  EXPECT_EQ(live["source"], "file system");
  EXPECT_EQ(live["path"], "DCIM/100CANON/DSC_0001.JPG");
  EXPECT_EQ(live["partition"], 1);
  EXPECT_EQ(live["deleted"], false);
  EXPECT_EQ(live["size"], live_.size());
  EXPECT_EQ(live["intact"], true);
  EXPECT_EQ(live["modified"], "2024-05-12T10:00:00");  // FAT's reading, no zone
  EXPECT_EQ(live["file"], "out/image1.jpg");
  const Json& deleted = input["pictures"][1];
  EXPECT_EQ(deleted["source"], "file system");
  EXPECT_EQ(deleted["path"], "DCIM/100CANON/_SC_0002.JPG");  // FAT's deleted short name
  EXPECT_EQ(deleted["deleted"], true);
  EXPECT_EQ(deleted["intact"], true);
  EXPECT_EQ(deleted["modified"], "2024-05-12T10:01:02");
  const Json& carved = input["pictures"][2];
  EXPECT_EQ(carved["source"], "carved");
  EXPECT_EQ(carved["offset"], 12 << 20);
  for (const char* key : {"path", "partition", "deleted", "size", "modified", "created"}) {
    EXPECT_TRUE(carved[key].is_null()) << key;
  }
  EXPECT_EQ(ReadFile(folder_ / "out" / "image1.jpg"), live_);
  EXPECT_EQ(ReadFile(folder_ / "out" / "image2.jpg"), deleted_);
  EXPECT_EQ(ReadFile(folder_ / "out" / "image3.jpg"), loose_);

  // Without --file-systems the report is as it always was: one carved
  // picture per photo, no sources.
  const ProgramRun plain = Run({"-x", "--json", "-q", "-l", "card.img"});
  const Json plain_input = Json::parse(plain.out)["inputs"][0];
  EXPECT_EQ(plain_input["count"], 3);
  EXPECT_FALSE(plain_input["pictures"][0].contains("source"));
}

// A recorded picture goes to its recorded path below out. A carved one has no such path and goes
// to out/carved, numbered from 1 there: image3.jpg of the JSON test is carved/image1.jpg here.
TEST_F(FileSystemsTest, OriginalNamesAndTheTextColumn) {
  MakeCard();
  const ProgramRun run =
      Run({"-x", "--file-systems", "--names", "original", "-q", "-o", "out", "card.img"});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(ReadFile(folder_ / "out/DCIM/100CANON/DSC_0001.JPG"), live_);
  EXPECT_EQ(ReadFile(folder_ / "out/DCIM/100CANON/_SC_0002.JPG"), deleted_);
  EXPECT_EQ(ReadFile(folder_ / "out/carved/image1.jpg"), loose_);
  // A picture's line starts with the path written and ends, after its last tab, with the source
  // and, for a recorded picture, its path on the card.
  EXPECT_NE(run.out.find("out/DCIM/100CANON/DSC_0001.JPG\t"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\trecorded:DCIM/100CANON/DSC_0001.JPG\n"), std::string::npos);
  EXPECT_NE(run.out.find("\tdeleted:DCIM/100CANON/_SC_0002.JPG\n"), std::string::npos);
  EXPECT_NE(run.out.find("out/carved/image1.jpg\t"), std::string::npos);
  EXPECT_NE(run.out.find("\tcarved\n"), std::string::npos);
  EXPECT_NE(run.out.find("Извлечено 3 картинок формата jpg"), std::string::npos);
}

}  // namespace
}  // namespace karvex::testing
