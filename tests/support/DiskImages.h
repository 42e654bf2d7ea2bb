// Disk images made at test time by the real tools: file systems written by
// their own drivers (mtools for FAT, mke2fs and debugfs for ext2/3/4,
// mkfs.ntfs and ntfs-3g for NTFS, mkfs.exfat and exfat-fuse for exFAT) and
// partition tables written by sfdisk and sgdisk. Every image is a sparse file,
// so images of tens of MiB cost only what is written in them.
//
// Every helper throws std::runtime_error, with the tool's own words, when a
// tool fails. Tests that need a tool first ask MissingTools() and skip with
// its answer when something is missing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "Files.h"

namespace karvex::testing {

// The programs of `programs` that are not installed, as "mformat, sgdisk";
// empty when all are.
std::string MissingTools(std::initializer_list<std::string> programs);

// Runs `program` with `arguments`; returns what it wrote on stdout. Throws
// when it does not exit with 0.
std::string RunTool(const std::string& program, const std::vector<std::string>& arguments);

// A sparse file of `bytes` zeros (replacing `path`).
void MakeBlankFile(const std::filesystem::path& path, std::int64_t bytes);
// Writes the whole of `image` into `disk` at byte `offset`, keeping the rest.
void PlaceImage(const std::filesystem::path& disk, std::int64_t offset,
                const std::filesystem::path& image);
// `bytes` of `disk` from `offset`.
Bytes ReadStretch(const std::filesystem::path& disk, std::int64_t offset, std::int64_t bytes);

// A partition of a table, in 512-byte sectors.
struct TablePartition {
  std::int64_t start = 0;
  std::int64_t sectors = 0;
  // MBR: the type byte in hexadecimal ("c", "83", "7", "5" for an extended
  // partition); GPT: sgdisk's type code ("0700", "8300").
  std::string type;
};

// An MBR written by sfdisk. With an extended partition, the partitions after
// it are its logical ones (sfdisk's own rule with more than four).
void WriteMbr(const std::filesystem::path& disk, const std::vector<TablePartition>& partitions);
// A GPT written by sgdisk.
void WriteGpt(const std::filesystem::path& disk, const std::vector<TablePartition>& partitions);

// A FAT file system of `bytes` made by mformat with `options` ("-F" for
// FAT32, "-c", "4" for clusters of four sectors…). mformat also writes a
// partition entry into the boot sector that describes the file system
// itself, so that the image reads as an MBR whose one partition starts at
// sector 0.
void MakeFat(const std::filesystem::path& image, std::int64_t bytes,
             const std::vector<std::string>& options);
// The same made by mkfs.fat (`fat_bits` 12, 16 or 32), whose boot sector
// holds no partition entry.
void MakeFatWithMkfs(const std::filesystem::path& image, std::int64_t bytes, int fat_bits,
                     int sectors_per_cluster);
// mcopy of `source` to `name` ("::/DCIM/DSC_0001.JPG", folders made first).
void FatCopy(const std::filesystem::path& image, const std::filesystem::path& source,
             const std::string& name);
// mdel.
void FatDelete(const std::filesystem::path& image, const std::string& name);
// The clusters mtools says the file `name` holds, in order.
std::vector<std::int64_t> FatClusters(const std::filesystem::path& image, const std::string& name);

// An ext2/3/4 file system of `bytes` made by mke2fs from the content of
// `folder` (`kind` "ext2", "ext3", "ext4"; `block_bytes` 1024 or 4096).
void MakeExt(const std::filesystem::path& image, std::int64_t bytes, const std::string& kind,
             int block_bytes, const std::filesystem::path& folder);
// debugfs -w with `commands` ("rm /DCIM/a.jpg", "write /tmp/x /b.jpg").
void ExtCommands(const std::filesystem::path& image, const std::vector<std::string>& commands);

// An NTFS file system of `bytes` made by mkfs.ntfs with clusters of
// `cluster_bytes`.
void MakeNtfs(const std::filesystem::path& image, std::int64_t bytes, int cluster_bytes);
// ntfscp of `source` to `name` ("/DSC_0001.JPG"; the folder must exist).
void NtfsCopy(const std::filesystem::path& image, const std::filesystem::path& source,
              const std::string& name);

// An exFAT file system of `bytes` made by mkfs.exfat with clusters of
// `cluster_bytes`.
void MakeExfat(const std::filesystem::path& image, std::int64_t bytes, int cluster_bytes);

// Whether FUSE mounts of images can be made here (ntfs-3g, and exfat-fuse,
// which wants a loop device); the reason when not.
std::string WhyNoMounts(bool exfat);

// Mounts `image` (an NTFS one through ntfs-3g, an exFAT one through a loop
// device and exfat-fuse, an ext2/3/4 one through fuse2fs) on a fresh folder, runs `body` on the
// mounted folder and unmounts it, so that what the driver wrote is in the image when this returns.
void WithMounted(const std::filesystem::path& image, const std::string& kind,
                 const std::function<void(const std::filesystem::path& mounted)>& body);

// Writes into a file system through its own driver. Paths are relative to
// its root ("DCIM/A.JPG"); folders are made as needed.
class FileSystemWriter {
 public:
  virtual ~FileSystemWriter() = default;
  // Writes a new file holding `bytes`, last modified at `modified` (seconds
  // since 1970 UTC; FAT keeps even seconds).
  virtual void Write(const std::string& path, const Bytes& bytes, std::int64_t modified) = 0;
  virtual void Remove(const std::string& path) = 0;
  // Writes a new file of random bytes as large as the free space allows.
  virtual void Fill(const std::string& path) = 0;
};

// Why a file system of `kind` cannot be written here ("" when it can):
// "fat12", "fat16", "fat32" (mtools), "ntfs" (ntfs-3g), "exfat" (exfat-fuse on
// a loop device), "ext2", "ext3", "ext4" (fuse2fs).
std::string WhyNoWriter(const std::string& kind);

// Makes a file system of `kind` (see WhyNoWriter) filling the new file
// `image` of `bytes`, with clusters of `cluster_bytes` (ext: blocks; FAT:
// a multiple of 512), and runs `body` with a writer on it; when this
// returns, everything written is in the image.
void WithFileSystem(const std::filesystem::path& image, const std::string& kind, std::int64_t bytes,
                    int cluster_bytes, const std::function<void(FileSystemWriter&)>& body);

// Bytes that stand nowhere else: `count` of them from `seed`.
Bytes UniqueBytes(std::size_t count, unsigned seed);

// Every offset where `needle` stands in the file `haystack`.
std::vector<std::int64_t> FindAll(const std::filesystem::path& haystack, const Bytes& needle);

}  // namespace karvex::testing
