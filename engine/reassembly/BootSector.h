// BootSector.h — the allocation unit of a file system image, from its boot
// sector.
//
// Reassembly needs the size of the clusters in which a file system stores
// files. When the input is the image of a volume, its first sector says:
// FAT12/16/32 and NTFS give bytes per sector and sectors per cluster, exFAT
// gives both as powers of two.
#pragma once

#include <cstdint>
#include <span>

namespace karvex {

// The cluster size in bytes that the boot sector at the start of `data` (its
// first 512 bytes or more) declares, or 0 when `data` does not start with a
// FAT12/16/32, exFAT or NTFS boot sector whose fields are in range.
std::int64_t ClusterSizeFromBootSector(std::span<const std::uint8_t> data);

// The cluster size reassembly uses when the input names none.
inline constexpr std::int64_t kDefaultClusterBytes = 4096;

}  // namespace karvex
