/*
 * Checks the 0x55 0xAA signature, then the name at byte 3, then the fields that format keeps its
 * sizes in. A field out of range gives 0, which callers can treat as "size not declared".
 */
#include "reassembly/BootSector.h"

#include <cstring>

namespace karvex {

namespace {

bool PowerOfTwo(std::int64_t value) { return value > 0 && (value & (value - 1)) == 0; }

bool Named(std::span<const std::uint8_t> data, const char* name) {
  return std::memcmp(data.data() + 3, name, 8) == 0;
}

}  // namespace

std::int64_t ClusterSizeFromBootSector(std::span<const std::uint8_t> data) {
  if (data.size() < 512 || data[510] != 0x55 || data[511] != 0xAA) return 0;
  if (Named(data, "EXFAT   ")) {
    const int sector_shift = data[108];
    const int cluster_shift = data[109];
    // Bounding the sum at 25 caps an exFAT cluster at 32 MiB, the same ceiling the final return
    // sets for FAT and NTFS, and keeps the shift below in range.
    if (sector_shift < 9 || sector_shift > 12 || sector_shift + cluster_shift > 25) return 0;
    return std::int64_t{1} << (sector_shift + cluster_shift);
  }
  const bool jump = data[0] == 0xE9 || (data[0] == 0xEB && data[2] == 0x90);
  if (!jump) return 0;
  const std::int64_t sector_bytes = data[11] | data[12] << 8;
  if (sector_bytes < 512 || sector_bytes > 4096 || !PowerOfTwo(sector_bytes)) return 0;
  std::int64_t sectors_per_cluster = data[13];
  if (Named(data, "NTFS    ")) {
    // Values above 128 are negative powers: 2^(256 - value) sectors.
    if (sectors_per_cluster > 128) {
      // The exponent may be at most 12: 244 gives 2^12 = 4096 sectors, while 243 is refused.
      if (sectors_per_cluster < 256 - 12) return 0;
      sectors_per_cluster = std::int64_t{1} << (256 - sectors_per_cluster);
    }
  } else {
    // FAT: reserved sectors and FAT count must be plausible too.
    const int reserved = data[14] | data[15] << 8;
    const int fats = data[16];
    if (reserved == 0 || fats == 0 || fats > 4) return 0;
  }
  if (!PowerOfTwo(sectors_per_cluster)) return 0;
  const std::int64_t cluster = sector_bytes * sectors_per_cluster;
  return cluster <= (std::int64_t{32} << 20) ? cluster : 0;
}

}  // namespace karvex
