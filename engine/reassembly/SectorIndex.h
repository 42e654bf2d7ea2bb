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
//
// A view (the three-argument constructor) shares with the index it was made
// from what sectors hold (a megabyte is read once for all) and what is taken
// there: every take is stamped (SetStamp), and a view sees the takes stamped
// before its own stamp, besides those made through it, which only it sees. So
// a picture can be put back together on another thread against what was
// taken when it came due, while the walk goes on taking. The shared parts are
// under locks; a view, like the index, belongs to one thread at a time.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bitset>
#include <cstdint>
#include <map>
#include <memory>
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

  explicit SectorIndex(ByteSource& source);
  // A view of `other` as it stood before the takes stamped `as_of` or later,
  // reading what it does not know through `source`.
  SectorIndex(const SectorIndex& other, ByteSource& source, std::uint32_t as_of);
  ~SectorIndex();
  SectorIndex(const SectorIndex&) = delete;
  SectorIndex& operator=(const SectorIndex&) = delete;

  // The flags of the sector holding `offset` (reading its megabyte when it
  // has not been read yet). 0 past the input's end.
  std::uint8_t Flags(std::int64_t offset);

  // Marks every sector that [start, end) touches as taken. Touching a
  // sector is owning it: a file owns whole clusters, so the rest of a
  // picture's first and last sector is no other file's.
  void Take(std::int64_t start, std::int64_t end);
  // The same, with a stamp of its own (an index, not a view).
  void Take(std::int64_t start, std::int64_t end, std::uint32_t stamp);
  // The stamp of the takes from now on (only ever larger).
  void SetStamp(std::uint32_t stamp) { stamp_ = stamp; }
  // Whether any sector of [offset, offset + length) is taken.
  bool Taken(std::int64_t offset, std::int64_t length) const;

  // From now on remembers every sector that Taken found free: what a
  // search's outcome depends on, besides the bytes.
  void RememberFree();
  // Whether Taken found free any sector that [start, end) touches since
  // RememberFree.
  bool FoundFree(std::int64_t start, std::int64_t end) const;

  // Drops what is known of the sectors below `offset`.
  void Forget(std::int64_t offset);
  // The megabytes held (for tests of the bound).
  std::size_t ChunksHeld() const;

 private:
  static constexpr std::int64_t kChunkBytes = std::int64_t{1} << 20;
  static constexpr std::int64_t kSectorsPerChunk = kChunkBytes / kSectorBytes;
  using Sectors = std::bitset<kSectorsPerChunk>;
  struct Chunk {
    std::array<std::uint8_t, kSectorsPerChunk> flags{};
  };
  // The stamp of each sector's first take (kNever: not taken).
  static constexpr std::uint32_t kNever = 0xFFFFFFFF;
  struct Stamps {
    Stamps();
    std::array<std::atomic<std::uint32_t>, kSectorsPerChunk> at;
  };
  class Shared;
  static void Mark(std::map<std::int64_t, Sectors>& sectors, std::int64_t start, std::int64_t end);
  // Calls `each(index, s)` for every sector [start, end) touches, as sector
  // `s` of megabyte `index`, and `chunk(index)` before a megabyte's first.
  template <typename Chunk, typename Each>
  static void ForEachSector(std::int64_t start, std::int64_t end, Chunk&& chunk, Each&& each) {
    if (end <= start) return;
    start = std::max<std::int64_t>(start, 0);
    const std::int64_t past = (end + kSectorBytes - 1) / kSectorBytes;
    for (std::int64_t sector = start / kSectorBytes; sector < past;) {
      const std::int64_t index = sector / kSectorsPerChunk;
      const std::int64_t last = std::min((index + 1) * kSectorsPerChunk, past);
      chunk(index);
      for (std::int64_t s = sector; s < last; ++s) {
        each(index, static_cast<std::size_t>(s % kSectorsPerChunk));
      }
      sector = last;
    }
  }
  // Whether the sector `s` of megabyte `index` is taken as this index sees it.
  bool TakenAt(std::int64_t index, std::size_t s) const;
  const Stamps* StampsAt(std::int64_t index) const;

  ByteSource& source_;
  std::shared_ptr<Shared> shared_;
  bool view_ = false;
  std::uint32_t as_of_ = kNever;  // a view sees the takes stamped before it
  std::uint32_t stamp_ = 0;
  std::map<std::int64_t, Sectors> own_;  // a view's own takes, by offset / kChunkBytes
  mutable std::unique_ptr<std::map<std::int64_t, Sectors>> found_free_;
  // The chunks last read: searches go both ways, so a few are kept.
  static constexpr std::size_t kRecent = 4;
  struct Recent {
    std::int64_t index = -1;
    std::shared_ptr<const Chunk> chunk;
  };
  struct RecentStamps {
    std::int64_t index = -1;
    std::shared_ptr<const Stamps> stamps;  // null when none is taken there
  };
  const Chunk& ChunkAt(std::int64_t index);
  std::array<Recent, kRecent> recent_{};
  std::size_t next_recent_ = 0;
  mutable std::array<RecentStamps, kRecent> recent_stamps_{};
  mutable std::size_t next_stamps_ = 0;
};

}  // namespace karvex
