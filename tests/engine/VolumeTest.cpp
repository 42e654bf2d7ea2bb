// The volume's layout read from disk images that the real tools made: tables
// by sfdisk and sgdisk, file systems by mtools, mke2fs, mkfs.ntfs/ntfscp and
// mkfs.exfat/exfat-fuse. Each file system holds a marker file of bytes found
// nowhere else; where its driver stored it must be a cluster boundary of the
// grid the layout describes, and for FAT exactly where mtools says its first
// cluster is.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "DiskImages.h"
#include "Files.h"
#include "TempFolder.h"
#include "karvex/Extraction.h"

namespace karvex {
namespace {

using testing::Bytes;
using testing::TempFolder;

constexpr std::int64_t kMiB = std::int64_t{1} << 20;
constexpr std::int64_t kSector = 512;

// What a test expects of one partition, and the marker file it holds.
struct ExpectedPartition {
  std::int64_t offset = 0;
  std::int64_t length = 0;  // -1: not checked
  std::string file_system;
  std::int64_t cluster_bytes = 0;
  Bytes marker;  // empty: no marker file written
  // FAT: the first cluster mtools gave the marker (then exactly checked).
  std::int64_t fat_first_cluster = 0;
};

struct Layout {
  std::filesystem::path disk;
  std::string scheme;
  std::vector<ExpectedPartition> partitions;
};

// A FAT image of `bytes` holding a marker of `marker_bytes`, made by mkfs.fat
// (with `fat_bits`) or by mformat (with `options`).
ExpectedPartition FatWithMarker(const std::filesystem::path& image, std::int64_t bytes,
                                int fat_bits, const std::vector<std::string>& options,
                                const std::string& file_system, std::int64_t cluster_bytes,
                                unsigned seed) {
  if (fat_bits != 0) {
    testing::MakeFatWithMkfs(image, bytes, fat_bits, static_cast<int>(cluster_bytes / 512));
  } else {
    testing::MakeFat(image, bytes, options);
  }
  ExpectedPartition expected{0, bytes, file_system, cluster_bytes,
                             testing::UniqueBytes(5000, seed)};
  const std::filesystem::path marker = image.parent_path() / ("marker" + std::to_string(seed));
  // A file before the marker, so that the marker's cluster is not the first.
  testing::WriteFile(marker, testing::UniqueBytes(3000, seed + 1000));
  testing::FatCopy(image, marker, "::/DCIM/FIRST.BIN");
  testing::WriteFile(marker, expected.marker);
  testing::FatCopy(image, marker, "::/DCIM/MARK.BIN");
  expected.fat_first_cluster = testing::FatClusters(image, "::/DCIM/MARK.BIN").at(0);
  return expected;
}

// An ext image made from a folder holding a marker.
ExpectedPartition ExtWithMarker(const std::filesystem::path& image, std::int64_t bytes,
                                const std::string& kind, int block_bytes, unsigned seed) {
  const std::filesystem::path content = image.parent_path() / ("content" + std::to_string(seed));
  std::filesystem::create_directories(content / "photos");
  ExpectedPartition expected{0, bytes, kind, block_bytes, testing::UniqueBytes(7000, seed)};
  testing::WriteFile(content / "photos" / "mark.bin", expected.marker);
  testing::MakeExt(image, bytes, kind, block_bytes, content);
  return expected;
}

ExpectedPartition NtfsWithMarker(const std::filesystem::path& image, std::int64_t bytes,
                                 int cluster_bytes, unsigned seed) {
  testing::MakeNtfs(image, bytes, cluster_bytes);
  ExpectedPartition expected{0, bytes, "ntfs", cluster_bytes, testing::UniqueBytes(9000, seed)};
  const std::filesystem::path marker = image.parent_path() / ("marker" + std::to_string(seed));
  testing::WriteFile(marker, expected.marker);
  testing::NtfsCopy(image, marker, "/mark.bin");
  return expected;
}

// `image` placed in `disk` as the partition starting at `start_sector`.
ExpectedPartition Placed(ExpectedPartition partition, const std::filesystem::path& disk,
                         const std::filesystem::path& image, std::int64_t start_sector) {
  testing::PlaceImage(disk, start_sector * kSector, image);
  partition.offset = start_sector * kSector;
  return partition;
}

Layout BareFat16(const TempFolder& folder) {
  const auto disk = folder / "fat16.img";
  return {disk, "", {FatWithMarker(disk, 16 * kMiB, 16, {}, "fat16", 2048, 1)}};
}

Layout BareFat12(const TempFolder& folder) {
  const auto disk = folder / "fat12.img";
  return {disk, "", {FatWithMarker(disk, std::int64_t{1440} * 1024, 12, {}, "fat12", 512, 2)}};
}

// mformat's boot sector is also a table whose one partition is the file
// system itself, from sector 0 on, with the length its geometry gives.
Layout FatByMformat(const TempFolder& folder) {
  const auto disk = folder / "mformat.img";
  Layout layout{disk, "mbr", {FatWithMarker(disk, 16 * kMiB, 0, {"-c", "4"}, "fat16", 2048, 8)}};
  layout.partitions[0].length = -1;  // what mformat's geometry says, past the image's end
  return layout;
}

// FAT32, ext4, and in the extended partition NTFS and a partition with no
// file system.
Layout MbrWithLogicalPartitions(const TempFolder& folder) {
  const auto disk = folder / "mbr.img";
  testing::MakeBlankFile(disk, 64 * kMiB);
  testing::WriteMbr(disk, {{2048, 69632, "c"},
                           {71680, 16384, "83"},
                           {88064, 40960, "5"},
                           {90112, 16384, "7"},
                           {108544, 4096, "83"}});
  Layout layout{disk, "mbr", {}};
  const auto fat32 = folder / "fat32.img";
  layout.partitions.push_back(
      Placed(FatWithMarker(fat32, 69632 * kSector, 0, {"-F", "-c", "1"}, "fat32", 512, 3), disk,
             fat32, 2048));
  const auto ext4 = folder / "ext4.img";
  layout.partitions.push_back(
      Placed(ExtWithMarker(ext4, 16384 * kSector, "ext4", 4096, 4), disk, ext4, 71680));
  const auto ntfs = folder / "ntfs.img";
  layout.partitions.push_back(
      Placed(NtfsWithMarker(ntfs, 16384 * kSector, 2048, 5), disk, ntfs, 90112));
  layout.partitions.push_back({108544 * kSector, 4096 * kSector, "", 0, {}});
  return layout;
}

// exFAT (its marker written through exfat-fuse when it can be mounted here)
// and ext2 with 1 KiB blocks.
Layout GptExfatExt2(const TempFolder& folder) {
  const auto disk = folder / "gpt.img";
  testing::MakeBlankFile(disk, 40 * kMiB);
  testing::WriteGpt(disk, {{2048, 32768, "0700"}, {34816, 32768, "8300"}});
  Layout layout{disk, "gpt", {}};
  const auto exfat = folder / "exfat.img";
  testing::MakeExfat(exfat, 32768 * kSector, 4096);
  ExpectedPartition exfat_partition{0, 32768 * kSector, "exfat", 4096, {}};
  if (testing::WhyNoMounts(true).empty()) {
    exfat_partition.marker = testing::UniqueBytes(11000, 6);
    testing::WithMounted(exfat, "exfat", [&](const std::filesystem::path& mounted) {
      testing::WriteFile(mounted / "first.bin", testing::UniqueBytes(5000, 1006));
      testing::WriteFile(mounted / "mark.bin", exfat_partition.marker);
    });
  }
  layout.partitions.push_back(Placed(exfat_partition, disk, exfat, 2048));
  const auto ext2 = folder / "ext2.img";
  layout.partitions.push_back(
      Placed(ExtWithMarker(ext2, 32768 * kSector, "ext2", 1024, 7), disk, ext2, 34816));
  return layout;
}

struct LayoutCase {
  const char* name;
  std::function<Layout(const TempFolder&)> make;
};

void PrintTo(const LayoutCase& tried, std::ostream* out) { *out << tried.name; }

class VolumeLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(VolumeLayoutTest, DescribesEveryPartitionAndItsClusterGrid) {
  if (const std::string missing =
          testing::MissingTools({"mkfs.fat", "mformat", "mcopy", "mshowfat", "sfdisk", "sgdisk",
                                 "mke2fs", "mkfs.ntfs", "ntfscp", "mkfs.exfat"});
      !missing.empty()) {
    GTEST_SKIP() << "not installed: " << missing;
  }
  TempFolder folder;
  const Layout layout = GetParam().make(folder);
  const InputFile input(layout.disk);
  const Volume volume = ReadVolume(input, input.Size());

  EXPECT_EQ(volume.scheme, layout.scheme);
  ASSERT_EQ(volume.partitions.size(), layout.partitions.size());
  for (std::size_t i = 0; i < layout.partitions.size(); ++i) {
    const ExpectedPartition& expected = layout.partitions[i];
    const Partition& found = volume.partitions[i];
    SCOPED_TRACE("partition " + std::to_string(i + 1));
    EXPECT_EQ(found.offset, expected.offset);
    if (expected.length >= 0) {
      EXPECT_EQ(found.length, expected.length);
    }
    // GPT partitions are described by their names, which sgdisk leaves empty.
    if (layout.scheme != "gpt") {
      EXPECT_EQ(found.description.empty(), layout.scheme.empty()) << found.description;
    }
    EXPECT_EQ(found.file_system, expected.file_system);
    EXPECT_EQ(found.cluster_bytes, expected.cluster_bytes);
    if (expected.file_system.empty()) continue;
    EXPECT_GE(found.grid_origin, found.offset);
    EXPECT_LT(found.grid_origin, found.offset + found.length);
    if (expected.marker.empty()) continue;
    const std::vector<std::int64_t> stored = testing::FindAll(layout.disk, expected.marker);
    ASSERT_EQ(stored.size(), 1U) << "the marker should stand once in the disk";
    EXPECT_EQ((stored[0] - found.grid_origin) % found.cluster_bytes, 0)
        << "the marker at " << stored[0] << " is off the grid from " << found.grid_origin;
    if (expected.fat_first_cluster != 0) {
      EXPECT_EQ(stored[0],
                found.grid_origin + (expected.fat_first_cluster - 2) * found.cluster_bytes);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Images, VolumeLayoutTest,
    ::testing::Values(LayoutCase{"BareFat16", BareFat16}, LayoutCase{"BareFat12", BareFat12},
                      LayoutCase{"FatByMformat", FatByMformat},
                      LayoutCase{"MbrWithLogicalPartitions", MbrWithLogicalPartitions},
                      LayoutCase{"GptExfatExt2", GptExfatExt2}),
    [](const ::testing::TestParamInfo<LayoutCase>& tried) {
      return std::string(tried.param.name);
    });

TEST(VolumeTest, InputWithNoTableAndNoFileSystemHasAnEmptyLayout) {
  TempFolder folder;
  const auto path = folder / "noise.bin";
  testing::WriteFile(path, testing::UniqueBytes(std::size_t{1} << 20, 42));
  const InputFile input(path);
  EXPECT_EQ(ReadVolume(input, input.Size()), Volume{});
  EXPECT_EQ(ReadVolume(input, 0), Volume{});
}

// A 20 MiB disk behind an MBR whose one partition, at sector 2048, holds a
// 16 MiB FAT16 made by mkfs.fat (4 sectors a cluster).
void MakeFat16Disk(const std::filesystem::path& folder, const std::filesystem::path& disk) {
  testing::MakeBlankFile(disk, 20 * kMiB);
  testing::WriteMbr(disk, {{2048, 32768, "6"}});
  const auto fat = folder / (disk.stem().string() + "-fat.img");
  testing::MakeFatWithMkfs(fat, 32768 * kSector, 16, 4);
  testing::PlaceImage(disk, 2048 * kSector, fat);
}

// Only the bytes the run sized are read: a file system that lies beyond them
// is not there.
TEST(VolumeTest, ReadsNothingPastTheSizeGiven) {
  if (const std::string missing = testing::MissingTools({"mkfs.fat", "sfdisk"}); !missing.empty()) {
    GTEST_SKIP() << "not installed: " << missing;
  }
  TempFolder folder;
  const auto disk = folder / "disk.img";
  MakeFat16Disk(folder.Path(), disk);
  const InputFile input(disk);

  const Volume whole = ReadVolume(input, input.Size());
  ASSERT_EQ(whole.partitions.size(), 1U);
  EXPECT_EQ(whole.partitions[0].file_system, "fat16");

  const Volume cut = ReadVolume(input, 2048 * kSector);
  EXPECT_EQ(cut.scheme, "mbr");
  ASSERT_EQ(cut.partitions.size(), 1U);
  EXPECT_EQ(cut.partitions[0].offset, 2048 * kSector);
  EXPECT_EQ(cut.partitions[0].file_system, "");
}

// Each input's layout is its own, read in turn with others in one process:
// the library's read cache of one input (kept for the next image made) says
// nothing of another's bytes at the same offsets.
TEST(VolumeTest, InputsReadInTurnEachGiveTheirOwnLayout) {
  if (const std::string missing = testing::MissingTools({"mkfs.fat", "mke2fs", "sfdisk"});
      !missing.empty()) {
    GTEST_SKIP() << "not installed: " << missing;
  }
  TempFolder folder;
  const auto fat_disk = folder / "fat-disk.img";
  MakeFat16Disk(folder.Path(), fat_disk);
  const auto ext_disk = folder / "ext-disk.img";
  testing::MakeBlankFile(ext_disk, 20 * kMiB);
  testing::WriteMbr(ext_disk, {{2048, 32768, "83"}});
  const auto ext = folder / "ext.img";
  const auto empty = folder / "empty";
  std::filesystem::create_directories(empty);
  testing::MakeExt(ext, 32768 * kSector, "ext2", 1024, empty);
  testing::PlaceImage(ext_disk, 2048 * kSector, ext);
  const InputFile fat_input(fat_disk);
  const InputFile ext_input(ext_disk);

  for (int round = 0; round < 2; ++round) {
    const Volume from_fat = ReadVolume(fat_input, fat_input.Size());
    const Volume from_ext = ReadVolume(ext_input, ext_input.Size());
    ASSERT_EQ(from_fat.partitions.size(), 1U);
    ASSERT_EQ(from_ext.partitions.size(), 1U);
    EXPECT_EQ(from_fat.partitions[0].file_system, "fat16") << round;
    EXPECT_EQ(from_ext.partitions[0].file_system, "ext2") << round;
    EXPECT_EQ(from_ext.partitions[0].cluster_bytes, 1024) << round;
  }
}

}  // namespace
}  // namespace karvex
