/*
 * Sorts the input's 512-byte sectors by what their bytes look like, and records which of them are
 * taken. Shared holds both by megabyte, under one lock, for an index and its views; each of those
 * keeps a few recent megabytes at hand so that repeated look-ups skip the lock. Flags joins the
 * two kinds of knowledge. Take writes to the shared stamps through an index, but to own_ through a
 * view. After RememberFree, Taken also notes the stretches it finds free, and FoundFree asks about
 * them later.
 */
#include "reassembly/SectorIndex.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace karvex {

namespace {

// Entropy-coded data spreads over most byte values with about half of its
// bytes above 7F (measured on cjpeg and ImageMagick pictures: at least 190
// distinct values and 40–57 % high bytes per sector). Text, tables and runs
// fall well outside; the bounds leave room for flat pictures.
constexpr int kMinDistinct = 64;
constexpr int kMinHigh = 100;  // of 512
constexpr int kMaxHigh = 412;

// `next_byte` is the byte after the sector, or -1 at the input's end, so that a marker split over
// two sectors is flagged in the one holding its FF.
std::uint8_t ClassifySector(const std::uint8_t* bytes, std::size_t count, int next_byte) {
  std::uint8_t flags = 0;
  int high = 0;
  unsigned differ = 0;
  for (std::size_t i = 0; i < count; ++i) {
    high += bytes[i] >> 7;
    // A bit stays 0 here only if every byte agrees with the first in it, so 0 at the end means one
    // value throughout.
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
  // Brought to a full sector's scale so that the bounds fit a short last one: 50 high bytes of 100
  // count as 256. The max keeps an empty sector from dividing by zero.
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
    // Goes on by one byte only, so in FF FF D9 the second FF is tested with D9.
    at = ff + 1;
  }
  return flags;
}

}  // namespace

std::size_t MemoryByteSource::ReadAt(std::int64_t offset, std::span<std::uint8_t> out) {
  if (offset < 0 || offset >= Size()) return 0;
  // A read across the end is cut short: at offset 90 of 100 bytes, 20 asked for give 10.
  const auto count = std::min<std::size_t>(out.size(), static_cast<std::size_t>(Size() - offset));
  std::memcpy(out.data(), data_.data() + offset, count);
  return count;
}

SectorIndex::Stamps::Stamps() {
  // A sector must not begin at 0, which would read as the earliest take; kNever is below no bound
  // it is compared with.
  for (auto& stamp : at) stamp.store(kNever, std::memory_order_relaxed);
}

// What an index and its views share: the megabytes read so far (each read by
// the first that asks for it) and the stamps of the sectors taken.
class SectorIndex::Shared {
 public:
  std::shared_ptr<const Chunk> Get(std::int64_t index, ByteSource& source) {
    // Reading under the lock keeps two threads from reading the same megabyte, and guards buffer_,
    // which Classify reuses. The shared pointer keeps a chunk alive for its holder after Forget
    // has erased it.
    const std::lock_guard lock(mutex_);
    auto found = chunks_.find(index);
    if (found == chunks_.end()) found = chunks_.emplace(index, Classify(index, source)).first;
    return found->second;
  }
  // The stamps of megabyte `index`; null when nothing there is taken and
  // `make` is false.
  std::shared_ptr<Stamps> StampsOf(std::int64_t index, bool make) {
    const std::lock_guard lock(mutex_);
    auto found = stamps_.find(index);
    if (found != stamps_.end()) return found->second;
    if (!make) return nullptr;
    return stamps_.emplace(index, std::make_shared<Stamps>()).first->second;
  }
  void Forget(std::int64_t index) {
    const std::lock_guard lock(mutex_);
    chunks_.erase(chunks_.begin(), chunks_.lower_bound(index));
    stamps_.erase(stamps_.begin(), stamps_.lower_bound(index));
  }
  std::vector<std::int64_t> Held() {
    const std::lock_guard lock(mutex_);
    std::vector<std::int64_t> held;
    for (const auto& chunk : chunks_) held.push_back(chunk.first);
    for (const auto& chunk : stamps_) held.push_back(chunk.first);
    return held;
  }

 private:
  std::shared_ptr<const Chunk> Classify(std::int64_t index, ByteSource& source) {
    auto chunk = std::make_shared<Chunk>();
    const std::int64_t start = index * kChunkBytes;
    // One byte more than the megabyte lets its last sector see the byte that follows.
    buffer_.resize(static_cast<std::size_t>(kChunkBytes + 1));
    const std::size_t got = source.ReadAt(start, buffer_);
    const std::size_t bytes = std::min<std::size_t>(got, static_cast<std::size_t>(kChunkBytes));
    for (std::int64_t sector = 0; sector < kSectorsPerChunk; ++sector) {
      const auto first = static_cast<std::size_t>(sector * kSectorBytes);
      if (first >= bytes) break;
      const std::size_t count = std::min<std::size_t>(kSectorBytes, bytes - first);
      const std::size_t next = first + count;
      const int next_byte = next < got ? buffer_[next] : -1;
      chunk->flags[static_cast<std::size_t>(sector)] =
          ClassifySector(buffer_.data() + first, count, next_byte);
    }
    return chunk;
  }

  std::mutex mutex_;
  std::map<std::int64_t, std::shared_ptr<const Chunk>> chunks_;  // by offset / kChunkBytes
  std::map<std::int64_t, std::shared_ptr<Stamps>> stamps_;
  std::vector<std::uint8_t> buffer_;
};

SectorIndex::SectorIndex(ByteSource& source)
    : source_(source), shared_(std::make_shared<Shared>()) {}

SectorIndex::SectorIndex(const SectorIndex& other, ByteSource& source, std::uint32_t as_of)
    : source_(source), shared_(other.shared_), view_(true), as_of_(as_of) {}

SectorIndex::~SectorIndex() = default;

// The slots are refilled in turn. The reference stays good while a slot here or Shared still holds
// the chunk, so it must not be kept across Forget.
const SectorIndex::Chunk& SectorIndex::ChunkAt(std::int64_t index) {
  for (const Recent& recent : recent_) {
    if (recent.index == index) return *recent.chunk;
  }
  Recent& recent = recent_[next_recent_];
  next_recent_ = (next_recent_ + 1) % kRecent;
  recent.index = -1;
  recent.chunk = shared_->Get(index, source_);
  recent.index = index;
  return *recent.chunk;
}

const SectorIndex::Stamps* SectorIndex::StampsAt(std::int64_t index) const {
  for (const RecentStamps& recent : recent_stamps_) {
    if (recent.index == index) return recent.stamps.get();
  }
  RecentStamps& recent = recent_stamps_[next_stamps_];
  next_stamps_ = (next_stamps_ + 1) % kRecent;
  // An absence is cached as well, as null, so a take through this index has to clear the slots
  // before it shows.
  recent.stamps = shared_->StampsOf(index, false);
  recent.index = index;
  return recent.stamps.get();
}

bool SectorIndex::TakenAt(std::int64_t index, std::size_t s) const {
  if (view_) {
    const auto own = own_.find(index);
    if (own != own_.end() && own->second.test(s)) return true;
  }
  const Stamps* stamps = StampsAt(index);
  // Strictly below: a view as of 5 sees stamp 4 but not 5. An index has kNever as its bound, so a
  // stamped sector counts and an unstamped one does not.
  return stamps != nullptr && stamps->at[s].load(std::memory_order_relaxed) < as_of_;
}

std::uint8_t SectorIndex::Flags(std::int64_t offset) {
  if (offset < 0 || offset >= source_.Size()) return 0;
  const std::int64_t index = offset / kChunkBytes;
  const auto sector = static_cast<std::size_t>(offset % kChunkBytes / kSectorBytes);
  std::uint8_t flags = ChunkAt(index).flags[sector];
  // Added to a copy, because the chunk is shared by views that may see different takes.
  if (TakenAt(index, sector)) flags |= kTaken;
  return flags;
}

void SectorIndex::Mark(std::map<std::int64_t, Sectors>& sectors, std::int64_t start,
                       std::int64_t end) {
  Sectors* marked = nullptr;
  ForEachSector(
      start, end, [&](std::int64_t index) { marked = &sectors[index]; },
      [&](std::int64_t, std::size_t s) { marked->set(s); });
}

void SectorIndex::Take(std::int64_t start, std::int64_t end) {
  if (view_) {
    Mark(own_, start, end);
  } else {
    Take(start, end, stamp_);
  }
}

void SectorIndex::Take(std::int64_t start, std::int64_t end, std::uint32_t stamp) {
  if (end <= start) return;
  std::shared_ptr<Stamps> stamps;
  ForEachSector(
      start, end, [&](std::int64_t index) { stamps = shared_->StampsOf(index, true); },
      [&](std::int64_t, std::size_t s) {
        auto& at = stamps->at[s];
        // The earliest take counts.
        std::uint32_t seen = at.load(std::memory_order_relaxed);
        // A failed exchange loads the current stamp into `seen`, so the loop ends once the stored
        // one is no later: 7 then 3 leaves 3, and 9 after that changes nothing.
        while (stamp < seen && !at.compare_exchange_weak(seen, stamp, std::memory_order_relaxed)) {
        }
      });
  recent_stamps_ = {};  // a megabyte without takes may have some now
}

bool SectorIndex::Taken(std::int64_t offset, std::int64_t length) const {
  const std::int64_t end = offset + length;
  if (end <= 0) return false;
  // The first sector the stretch does not touch.
  const std::int64_t past = (end + kSectorBytes - 1) / kSectorBytes;
  // Chunk by chunk: one look-up each, then its sectors.
  for (std::int64_t sector = std::max<std::int64_t>(offset, 0) / kSectorBytes; sector < past;) {
    const std::int64_t index = sector / kSectorsPerChunk;
    const std::int64_t last = std::min((index + 1) * kSectorsPerChunk, past);
    const Sectors* own = nullptr;
    if (view_) {
      const auto found = own_.find(index);
      if (found != own_.end()) own = &found->second;
    }
    const Stamps* stamps = StampsAt(index);
    if (own != nullptr || stamps != nullptr) {
      for (std::int64_t s = sector; s < last; ++s) {
        const auto at = static_cast<std::size_t>(s % kSectorsPerChunk);
        if (own != nullptr && own->test(at)) return true;
        if (stamps != nullptr && stamps->at[at].load(std::memory_order_relaxed) < as_of_) {
          return true;
        }
      }
    }
    sector = last;
  }
  // Reached only when the whole stretch is free; one with a taken sector returned above and is not
  // noted.
  if (found_free_) Mark(*found_free_, offset, end);
  return false;
}

void SectorIndex::RememberFree() {
  // A fresh map drops what was noted before; while the pointer is null, Taken notes nothing.
  found_free_ = std::make_unique<std::map<std::int64_t, Sectors>>();
}

bool SectorIndex::FoundFree(std::int64_t start, std::int64_t end) const {
  if (!found_free_ || end <= start) return false;
  start = std::max<std::int64_t>(start, 0);
  // Rounded up to take in a sector touched in part: from 0, an end of 1030 gives 3, so sectors 0
  // to 2 are looked at.
  const std::int64_t past = (end + kSectorBytes - 1) / kSectorBytes;
  for (std::int64_t sector = start / kSectorBytes; sector < past;) {
    const std::int64_t index = sector / kSectorsPerChunk;
    const std::int64_t last = std::min((index + 1) * kSectorsPerChunk, past);
    const auto chunk = found_free_->find(index);
    if (chunk != found_free_->end()) {
      for (std::int64_t s = sector; s < last; ++s) {
        if (chunk->second.test(static_cast<std::size_t>(s % kSectorsPerChunk))) return true;
      }
    }
    sector = last;
  }
  return false;
}

void SectorIndex::Forget(std::int64_t offset) {
  // Rounded down, so the megabyte holding `offset` stays: at 2.5 MiB, megabytes 0 and 1 go. The
  // shared parts go for the index and its views alike.
  const std::int64_t index = offset / kChunkBytes;
  own_.erase(own_.begin(), own_.lower_bound(index));
  shared_->Forget(index);
  // The slots hold shared pointers, which would keep dropped megabytes in memory and go on
  // answering for them.
  recent_ = {};
  recent_stamps_ = {};
}

std::size_t SectorIndex::ChunksHeld() const {
  std::vector<std::int64_t> held = shared_->Held();
  // A megabyte can be in chunks_, stamps_ and own_ at once; sorting brings the repeats together so
  // that it counts once.
  for (const auto& chunk : own_) held.push_back(chunk.first);
  std::sort(held.begin(), held.end());
  return static_cast<std::size_t>(std::unique(held.begin(), held.end()) - held.begin());
}

}  // namespace karvex
