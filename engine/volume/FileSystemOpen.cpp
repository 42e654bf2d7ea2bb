#include "volume/FileSystemOpen.h"

#include <tsk/fs/tsk_fatfs.h>
#include <tsk/libtsk.h>

// The library's ext structures, which need its general ones first.
#include <tsk/fs/tsk_ext2fs.h>

#include <algorithm>
#include <string>

namespace karvex {

void FileSystemCloser::operator()(TSK_FS_INFO* file_system) const { tsk_fs_close(file_system); }

OpenFileSystem OpenFileSystemAt(TskImage& image, std::int64_t offset) {
  // The kinds asked for first, one by one, in the order taken when several
  // recognise the volume: the first that opens is what the library's
  // detection of every kind would give (alone, or first of those it names
  // when several open). Only when none opens is that detection asked, for
  // the kinds it knows beyond these; it is what a volume of one of these
  // kinds would have cost most, the probe for YAFFS2 flash images reading
  // far into the input (0.8 ms of the 1 ms the detection took on an ext2
  // card).
  constexpr TSK_FS_TYPE_ENUM kOrder[] = {TSK_FS_TYPE_NTFS_DETECT, TSK_FS_TYPE_EXFAT,
                                         TSK_FS_TYPE_FAT_DETECT,  TSK_FS_TYPE_EXT_DETECT,
                                         TSK_FS_TYPE_HFS_DETECT,  TSK_FS_TYPE_ISO9660_DETECT,
                                         TSK_FS_TYPE_FFS_DETECT};
  for (const TSK_FS_TYPE_ENUM kind : kOrder) {
    OpenFileSystem opened(tsk_fs_open_img(image.Info(), offset, kind));
    TakeTskError();
    image.ThrowReadFailure();
    if (opened) return opened;
  }
  OpenFileSystem opened(tsk_fs_open_img(image.Info(), offset, TSK_FS_TYPE_DETECT));
  // Several of the other kinds recognise it ("yaffs2 or apfs"): none is
  // taken.
  TakeTskError();
  image.ThrowReadFailure();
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

namespace {

std::uint64_t Unsigned(TSK_ENDIAN_ENUM endian, const std::uint8_t* bytes, std::size_t count) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = endian == TSK_BIG_ENDIAN ? i : count - 1 - i;
    value = value << 8U | bytes[at];
  }
  return value;
}

}  // namespace

std::vector<InodeTable> ExtInodeTables(TSK_FS_INFO* file_system) {
  if (!TSK_FS_TYPE_ISEXT(file_system->ftype)) return {};
  auto* ext = reinterpret_cast<EXT2FS_INFO*>(file_system);
  const TSK_ENDIAN_ENUM endian = file_system->endian;
  const std::uint64_t per_group = Unsigned(endian, ext->fs->s_inodes_per_group, 4);
  const std::uint64_t blocks_per_group = Unsigned(endian, ext->fs->s_blocks_per_group, 4);
  const std::uint64_t inodes = Unsigned(endian, ext->fs->s_inodes_count, 4);
  if (per_group == 0 || blocks_per_group == 0 || ext->inode_size == 0) return {};
  std::vector<InodeTable> tables;
  for (EXT2_GRPNUM_T group = 0; group < ext->groups_count; ++group) {
    const std::uint64_t first = std::uint64_t{group} * per_group + 1;
    if (first > inodes) break;
    // Asking the library for the flags of a block of the group (not its
    // first: block 0 it answers without its descriptors) loads the group's
    // descriptor, in whichever of its two forms the file system uses.
    const TSK_DADDR_T block = ext->first_data_block + TSK_DADDR_T{group} * blocks_per_group + 1;
    if (block > file_system->last_block) return {};
    file_system->block_getflags(file_system, block);
    TakeTskError();
    if (ext->grp_num != group) return {};
    std::uint64_t table = 0;
    if (ext->ext4_grp_buf != nullptr) {
      table = Unsigned(endian, ext->ext4_grp_buf->bg_inode_table_lo, 4) |
              Unsigned(endian, ext->ext4_grp_buf->bg_inode_table_hi, 4) << 32U;
    } else if (ext->grp_buf != nullptr) {
      table = Unsigned(endian, ext->grp_buf->bg_inode_table, 4);
    } else {
      return {};
    }
    if (table == 0 || table > file_system->last_block) return {};
    tables.push_back({file_system->offset + static_cast<std::int64_t>(table) *
                                                static_cast<std::int64_t>(file_system->block_size),
                      first, std::min(per_group, inodes - first + 1), ext->inode_size});
  }
  return tables;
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
