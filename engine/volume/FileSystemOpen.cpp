#include "volume/FileSystemOpen.h"

#include <tsk/fs/tsk_fatfs.h>
#include <tsk/libtsk.h>

#include <algorithm>
#include <string>

namespace karvex {

void FileSystemCloser::operator()(TSK_FS_INFO* file_system) const { tsk_fs_close(file_system); }

OpenFileSystem OpenFileSystemAt(TskImage& image, std::int64_t offset) {
  OpenFileSystem opened(tsk_fs_open_img(image.Info(), offset, TSK_FS_TYPE_DETECT));
  const bool ambiguous = !opened && tsk_error_get_errno() == TSK_ERR_FS_UNKTYPE &&
                         std::string(tsk_error_get()).find(" or ") != std::string::npos;
  TakeTskError();
  image.ThrowReadFailure();
  if (!ambiguous) return opened;
  // The library names the kinds it found ("ntfs or fat"); take one in a
  // fixed order rather than none.
  constexpr TSK_FS_TYPE_ENUM kOrder[] = {TSK_FS_TYPE_NTFS_DETECT, TSK_FS_TYPE_EXFAT,
                                         TSK_FS_TYPE_FAT_DETECT,  TSK_FS_TYPE_EXT_DETECT,
                                         TSK_FS_TYPE_HFS_DETECT,  TSK_FS_TYPE_ISO9660_DETECT,
                                         TSK_FS_TYPE_FFS_DETECT};
  for (const TSK_FS_TYPE_ENUM kind : kOrder) {
    opened.reset(tsk_fs_open_img(image.Info(), offset, kind));
    TakeTskError();
    image.ThrowReadFailure();
    if (opened) break;
  }
  return opened;
}

OpenFileSystem OpenFileSystemAt(TskImage& image, std::int64_t offset, const std::string& kind) {
  const TSK_FS_TYPE_ENUM type = tsk_fs_type_toid_utf8(kind.c_str());
  if (type == TSK_FS_TYPE_UNSUPP) return OpenFileSystemAt(image, offset);
  OpenFileSystem opened(tsk_fs_open_img(image.Info(), offset, type));
  TakeTskError();
  image.ThrowReadFailure();
  return opened;
}

bool FatSlotRecords(TSK_FS_INFO* file_system, std::int64_t from, std::int64_t to,
                    std::uint64_t& first, std::uint64_t& last) {
  if (file_system->ftype != TSK_FS_TYPE_EXFAT && !TSK_FS_TYPE_ISFAT(file_system->ftype)) {
    return false;
  }
  const auto* fat = reinterpret_cast<const FATFS_INFO*>(file_system);
  const std::int64_t sector = fat->ssize;
  const auto data_area = static_cast<std::int64_t>(fat->firstclustsect);
  const std::int64_t sectors = static_cast<std::int64_t>(file_system->last_block) + 1;
  const std::int64_t begin = std::max(data_area, (from - file_system->offset) / sector);
  const std::int64_t end =
      std::min(sectors, (to - file_system->offset + sector - 1) / sector);  // past the last
  if (begin >= end) return false;
  first = FATFS_SECT_2_INODE(fat, static_cast<TSK_DADDR_T>(begin));
  last = std::min<std::uint64_t>(FATFS_SECT_2_INODE(fat, static_cast<TSK_DADDR_T>(end)) - 1,
                                 file_system->last_inum - FATFS_NUM_VIRT_FILES(fat));
  return first <= last;
}

void DescribeFileSystem(TSK_FS_INFO* file_system, Partition& partition) {
  const char* name = tsk_fs_type_toname(file_system->ftype);
  partition.file_system = name != nullptr ? name : "";
  if (file_system->ftype == TSK_FS_TYPE_EXFAT || TSK_FS_TYPE_ISFAT(file_system->ftype)) {
    // The library counts FAT and exFAT in sectors; the clusters start at the
    // data area's first cluster.
    const auto* fat = reinterpret_cast<const FATFS_INFO*>(file_system);
    partition.cluster_bytes = std::int64_t{fat->csize} * fat->ssize;
    partition.grid_origin =
        file_system->offset + static_cast<std::int64_t>(fat->firstclustsect) * fat->ssize;
  } else {
    partition.cluster_bytes = file_system->block_size;
    partition.grid_origin = file_system->offset;
  }
}

}  // namespace karvex
