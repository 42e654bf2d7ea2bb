// SectorIndex.h — what each 512-byte sector of the input holds, and which
// sectors belong to pictures already recovered, over a bounded stretch.
//
// Reassembly looks for a picture's next fragment among many clusters; most
// can be ruled out without decoding them, from what their sectors hold. The
// index reads each megabyte of the input once, when a search first reaches
// it, and keeps one byte of flags per sector:
//   * kZeros: every byte is 0;
//   * kRun: every byte has one value (0 included), which no entropy-coded
//     data holds for a whole sector (an FF stands only before 00 or a
//     marker, and no code repeats one byte so long);
//   * kSparse: too few distinct byte values, or too many or too few bytes
//     with the high bit set, for entropy-coded data (text, tables, runs);
//   * kMarker: an FF is followed by a byte other than 00, FF or D0–D7, which
//     entropy-coded data never holds: its scan ends there, or it is no
//     entropy-coded data at all;
//   * kStart: the sector begins with FF D8 FF, a picture's start;
//   * kTaken: a picture recovered whole owns it (set by Take, kept apart
//     from whether the sector has been read).
// Memory is one byte per sector of the stretch kept: Forget drops everything
// below an offset once no search can reach it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "reassembly/ByteSource.h"

namespace karvex {

class SectorIndex {
 public:
  static constexpr std::int64_t kSectorBytes = 512;
  static constexpr std::uint8_t kZeros = 1;
  static constexpr std::uint8_t kSparse = 2;
  static constexpr std::uint8_t kMarker = 4;
  static constexpr std::uint8_t kStart = 8;
  static constexpr std::uint8_t kRun = 16;
  static constexpr std::uint8_t kTaken = 0x80;

  explicit SectorIndex(ByteSource& source) : source_(source) {}

  // The flags of the sector holding `offset` (reading its megabyte when it
  // has not been read yet). 0 past the input's end.
  std::uint8_t Flags(std::int64_t offset);

  // Marks every sector that [start, end) touches as taken. Touching a
  // sector is owning it: a file owns whole clusters, so the rest of a
  // picture's first and last sector is no other file's.
  void Take(std::int64_t start, std::int64_t end);
  // Whether any sector of [offset, offset + length) is taken.
  bool Taken(std::int64_t offset, std::int64_t length) const;

  // Drops what is known of the sectors below `offset`.
  void Forget(std::int64_t offset);
  // The megabytes held (for tests of the bound).
  std::size_t ChunksHeld() const { return chunks_.size(); }

 private:
  static constexpr std::int64_t kChunkBytes = std::int64_t{1} << 20;
  static constexpr std::int64_t kSectorsPerChunk = kChunkBytes / kSectorBytes;
  struct Chunk {
    std::array<std::uint8_t, kSectorsPerChunk> flags{};
    bool read = false;
  };
  Chunk& ChunkAt(std::int64_t index);
  void Classify(std::int64_t index, Chunk& chunk);

  ByteSource& source_;
  std::map<std::int64_t, Chunk> chunks_;  // by offset / kChunkBytes
  // The chunk Flags last read (entries of the map stay put until Forget).
  std::int64_t last_index_ = -1;
  Chunk* last_chunk_ = nullptr;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace karvex
