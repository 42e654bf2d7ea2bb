// FileSystemOpen.h — the file system at an offset of the input, opened by
// The Sleuth Kit's library, and what the volume's layout says of it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "karvex/Extraction.h"
#include "volume/TskImage.h"

struct TSK_FS_INFO;

namespace karvex {

struct FileSystemCloser {
  void operator()(TSK_FS_INFO* file_system) const;
};
using OpenFileSystem = std::unique_ptr<TSK_FS_INFO, FileSystemCloser>;

// The file system whose first byte is at `offset` in `image`, or null when
// the library recognises none there. When several kinds recognise it (a
// volume reformatted without wiping the old boot sector, say), the first of
// NTFS, exFAT, FAT, ext2/3/4, HFS+, ISO 9660 and UFS that opens is taken.
// Throws ExtractionError when the input cannot be read.
OpenFileSystem OpenFileSystemAt(TskImage& image, std::int64_t offset);
// The file system of kind `kind` (the library's name for it, as
// Partition::file_system gives it) at `offset`, opened as that kind alone:
// the library does not look for every other kind there again.
OpenFileSystem OpenFileSystemAt(TskImage& image, std::int64_t offset, const std::string& kind);

// For a FAT or exFAT file system: the library's first and last record
// numbers (on FAT and exFAT, one for each 32-byte directory-entry slot of
// the volume) of the slots in the data area's sectors that overlap the input's
// bytes [from, to), its virtual files left out. False when no slot lies there
// or the file system is of another kind.
bool FatSlotRecords(TSK_FS_INFO* file_system, std::int64_t from, std::int64_t to,
                    std::uint64_t& first, std::uint64_t& last);

// Where one of an ext2/3/4 file system's inode tables lies in the input: the
// records (inodes) `first` … `first + count - 1`, `record_bytes` each, from
// `offset` on.
struct InodeTable {
  std::int64_t offset = 0;
  std::uint64_t first = 0;
  std::uint64_t count = 0;
  std::int64_t record_bytes = 0;
};

// For an ext2/3/4 file system: every block group's inode table, in the
// order of the groups, as the library's group descriptors place them. Empty
// when the file system is of another kind or the library does not tell
// where some table lies.
std::vector<InodeTable> ExtInodeTables(TSK_FS_INFO* file_system);

// Fills `partition`'s file_system, cluster_bytes and grid_origin from
// `file_system`.
void DescribeFileSystem(TSK_FS_INFO* file_system, Partition& partition);

}  // namespace karvex
