// The JSON report tells each input's layout: the partition table and the file
// system in each partition, read from a disk that sfdisk and mkfs.fat made.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "CliFolderTest.h"
#include "DiskImages.h"

namespace karvex::testing {
namespace {

using Json = nlohmann::json;

class VolumeReportTest : public CliFolderTest {};

TEST_F(VolumeReportTest, JsonReportGivesThePartitionsAndTheirFileSystems) {
  if (const std::string missing = MissingTools({"sfdisk", "mkfs.fat"}); !missing.empty()) {
    GTEST_SKIP() << "not installed: " << missing;
  }
  const auto disk = folder_ / "disk.img";
  MakeBlankFile(disk, 24 << 20);
  WriteMbr(disk, {{2048, 32768, "6"}, {34816, 8192, "83"}});
  MakeFatWithMkfs(folder_ / "fat.img", std::int64_t{32768} * 512, 16, 4);
  PlaceImage(disk, std::int64_t{2048} * 512, folder_ / "fat.img");

  // Reading the file systems, the run reads the layout for the report beside
  // the walk; it is the same, also when no picture comes before the end.
  const std::vector<std::string> kRuns[] = {
      {"--json", "-l", "-q", "disk.img"},
      {"-x", "--file-systems", "--json", "-l", "-q", "disk.img"},
      {"-x", "--file-systems", "--json", "-q", "-o", "out", "disk.img"},
  };
  for (const auto& arguments : kRuns) {
    SCOPED_TRACE(arguments[1]);
    const ProgramRun run = Run(arguments);
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const Json volume = Json::parse(run.out)["inputs"][0]["volume"];
    EXPECT_EQ(volume["scheme"], "mbr");
    ASSERT_EQ(volume["partitions"].size(), 2U);
    const Json& fat = volume["partitions"][0];
    EXPECT_EQ(fat["offset"], 2048 * 512);
    EXPECT_EQ(fat["length"], 32768 * 512);
    EXPECT_EQ(fat["file_system"], "fat16");
    EXPECT_EQ(fat["cluster_bytes"], 2048);
    // Past the boot sector, the FATs and the root folder.
    EXPECT_GT(fat["grid_origin"].get<std::int64_t>(), 2048 * 512);
    const Json& empty = volume["partitions"][1];
    EXPECT_EQ(empty["offset"], 34816 * 512);
    EXPECT_TRUE(empty["file_system"].is_null());
    EXPECT_TRUE(empty["cluster_bytes"].is_null());
  }

  // The text report says nothing of it.
  const ProgramRun text = Run({"-l", "-q", "disk.img"});
  EXPECT_EQ(text.out.find("fat16"), std::string::npos);
}

}  // namespace
}  // namespace karvex::testing
