#include "reassembly/SectorIndex.h"

#include <algorithm>
#include <cstring>

namespace karvex {

namespace {

// Entropy-coded data spreads over most byte values with about half of its
// bytes above 7F (measured on cjpeg and ImageMagick pictures: at least 190
// distinct values and 40–57 % high bytes per sector). Text, tables and runs
// fall well outside; the bounds leave room for flat pictures.
constexpr int kMinDistinct = 64;
constexpr int kMinHigh = 100;  // of 512
constexpr int kMaxHigh = 412;

std::uint8_t ClassifySector(const std::uint8_t* bytes, std::size_t count, int next_byte) {
  std::uint8_t flags = 0;
  int high = 0;
  unsigned differ = 0;
  for (std::size_t i = 0; i < count; ++i) {
    high += bytes[i] >> 7;
    differ |= static_cast<unsigned>(bytes[i] ^ bytes[0]);
  }
  const bool run = count > 0 && differ == 0;
  if (run) flags |= bytes[0] == 0 ? SectorIndex::kZeros | SectorIndex::kRun : SectorIndex::kRun;
  // Distinct values are counted only until there are enough: entropy-coded
  // data has them within its first hundred bytes or so.
  const int enough = kMinDistinct * static_cast<int>(count) / 512;
  std::array<std::uint64_t, 4> seen{};
  int distinct = 0;
  for (std::size_t i = 0; i < count && distinct < enough; ++i) {
    const std::uint8_t byte = bytes[i];
    const std::uint64_t bit = std::uint64_t{1} << (byte & 63);
    distinct += (seen[byte >> 6] & bit) == 0 ? 1 : 0;
    seen[byte >> 6] |= bit;
  }
  const int scaled_high =
      static_cast<int>(high * 512 / static_cast<int>(std::max<std::size_t>(count, 1)));
  if (distinct < enough || scaled_high < kMinHigh || scaled_high > kMaxHigh) {
    flags |= SectorIndex::kSparse;
  }
  if (count >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) {
    flags |= SectorIndex::kStart;
  }
  const std::uint8_t* at = bytes;
  const std::uint8_t* end = bytes + count;
  while (at < end) {
    const void* found = std::memchr(at, 0xFF, static_cast<std::size_t>(end - at));
    if (found == nullptr) break;
    const auto* ff = static_cast<const std::uint8_t*>(found);
    const int after = ff + 1 < end ? ff[1] : next_byte;
    if (after >= 0 && after != 0x00 && after != 0xFF && (after < 0xD0 || after > 0xD7)) {
      flags |= SectorIndex::kMarker;
      break;
    }
    at = ff + 1;
  }
  return flags;
}

}  // namespace

std::size_t MemoryByteSource::ReadAt(std::int64_t offset, std::span<std::uint8_t> out) {
  if (offset < 0 || offset >= Size()) return 0;
  const auto count = std::min<std::size_t>(out.size(), static_cast<std::size_t>(Size() - offset));
  std::memcpy(out.data(), data_.data() + offset, count);
  return count;
}

SectorIndex::Chunk& SectorIndex::ChunkAt(std::int64_t index) { return chunks_[index]; }

void SectorIndex::Classify(std::int64_t index, Chunk& chunk) {
  chunk.read = true;
  const std::int64_t start = index * kChunkBytes;
  buffer_.resize(static_cast<std::size_t>(kChunkBytes + 1));
  const std::size_t got = source_.ReadAt(start, buffer_);
  const std::size_t bytes = std::min<std::size_t>(got, static_cast<std::size_t>(kChunkBytes));
  for (std::int64_t sector = 0; sector < kSectorsPerChunk; ++sector) {
    const auto first = static_cast<std::size_t>(sector * kSectorBytes);
    if (first >= bytes) break;
    const std::size_t count = std::min<std::size_t>(kSectorBytes, bytes - first);
    const std::size_t next = first + count;
    const int next_byte = next < got ? buffer_[next] : -1;
    auto& flags = chunk.flags[static_cast<std::size_t>(sector)];
    flags = static_cast<std::uint8_t>((flags & kTaken) |
                                      ClassifySector(buffer_.data() + first, count, next_byte));
  }
}

std::uint8_t SectorIndex::Flags(std::int64_t offset) {
  if (offset < 0 || offset >= source_.Size()) return 0;
  const std::int64_t index = offset / kChunkBytes;
  // Sectors are mostly asked for in runs: the chunk of the last one is kept.
  if (index != last_index_) {
    last_chunk_ = &ChunkAt(index);
    last_index_ = index;
  }
  Chunk& chunk = *last_chunk_;
  if (!chunk.read) Classify(index, chunk);
  return chunk.flags[static_cast<std::size_t>(offset % kChunkBytes / kSectorBytes)];
}

void SectorIndex::Take(std::int64_t start, std::int64_t end) {
  if (end <= start) return;
  start = std::max<std::int64_t>(start, 0);
  for (std::int64_t sector = start / kSectorBytes; sector * kSectorBytes < end; ++sector) {
    const std::int64_t offset = sector * kSectorBytes;
    Chunk& chunk = ChunkAt(offset / kChunkBytes);
    chunk.flags[static_cast<std::size_t>(offset % kChunkBytes / kSectorBytes)] |= kTaken;
  }
}

bool SectorIndex::Taken(std::int64_t offset, std::int64_t length) const {
  const std::int64_t end = offset + length;
  if (end <= 0) return false;
  // The first sector the stretch does not touch.
  const std::int64_t past = (end + kSectorBytes - 1) / kSectorBytes;
  // Chunk by chunk: one look-up each, then its sectors' flags.
  for (std::int64_t sector = std::max<std::int64_t>(offset, 0) / kSectorBytes; sector < past;) {
    const std::int64_t index = sector / kSectorsPerChunk;
    const std::int64_t last = std::min((index + 1) * kSectorsPerChunk, past);
    const auto chunk = chunks_.find(index);
    if (chunk != chunks_.end()) {  // else none taken in it
      for (std::int64_t s = sector; s < last; ++s) {
        if (chunk->second.flags[static_cast<std::size_t>(s % kSectorsPerChunk)] & kTaken) {
          return true;
        }
      }
    }
    sector = last;
  }
  return false;
}

void SectorIndex::Forget(std::int64_t offset) {
  chunks_.erase(chunks_.begin(), chunks_.lower_bound(offset / kChunkBytes));
  last_index_ = -1;
  last_chunk_ = nullptr;
}

}  // namespace karvex
