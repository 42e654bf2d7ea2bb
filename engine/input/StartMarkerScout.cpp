#include "input/StartMarkerScout.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "input/BytePairSearch.h"
#include "input/FileMapping.h"
#include "jpeg/Markers.h"

namespace karvex {
namespace {

// A chunk with more pairs than one in this many bytes is left to the walk:
// data packed with start markers is searched as fast by the walk itself, and
// the scout's notes stay small (32 KiB for a chunk of 4 MiB).
constexpr std::int64_t kBytesPerStartNoted = 1024;

// The first stretch of stored bytes of the file open as `descriptor` that
// lies in [from, to), as [first, second); empty (first == second == to) when
// only holes are left there. A hole is a stretch the file system keeps no
// blocks for, which reads as zeros and so holds no FF D8 pair: a sparse disk
// image is scouted through what it stores only. Where the system cannot say,
// the whole stretch counts as stored.
std::pair<std::int64_t, std::int64_t> StoredStretch(int descriptor, std::int64_t from,
                                                    std::int64_t to) {
  const off_t data = ::lseek(descriptor, static_cast<off_t>(from), SEEK_DATA);
  if (data < 0) return errno == ENXIO ? std::pair{to, to} : std::pair{from, to};
  if (data >= to) return {to, to};
  const off_t hole = ::lseek(descriptor, data, SEEK_HOLE);
  if (hole <= data) return {data, to};  // none, or the file changed meanwhile
  return {data, std::min<std::int64_t>(hole, to)};
}

}  // namespace

StartMarkerScout::StartMarkerScout(int descriptor, std::int64_t data_size, std::int64_t chunk_bytes)
    : descriptor_(descriptor), data_size_(data_size), chunk_bytes_(chunk_bytes) {
  int started = 0;
  try {
    for (; started < kThreads; ++started) {
      threads_[static_cast<std::size_t>(started)] = std::thread([this, started] { Run(started); });
    }
  } catch (...) {
    Stop();
    throw;
  }
}

StartMarkerScout::~StartMarkerScout() { Stop(); }

// Tells the scouts to stop and waits for those that were started.
void StartMarkerScout::Stop() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

std::int64_t StartMarkerScout::NextStart(std::int64_t offset) {
  if (offset >= data_size_ - 1) return std::min(offset, data_size_);  // a pair takes two bytes
  const std::int64_t index = offset / chunk_bytes_;
  const Chunk* chunk = walk_chunk_seen_;
  if (chunk == nullptr || chunk->index != index) {
    chunk = WaitForChunk(index);
    if (chunk == nullptr) return offset;
  }
  if (!chunk->known) return offset;
  const auto first = std::lower_bound(chunk->starts.begin(), chunk->starts.end(), offset);
  if (first != chunk->starts.end()) return *first;
  return std::min((index + 1) * chunk_bytes_, data_size_);
}

// The walk moves into chunk `index` (freeing the slots of those it passed)
// and waits for its scout; null when no scout will do it, or not within
// kLongestWait.
const StartMarkerScout::Chunk* StartMarkerScout::WaitForChunk(std::int64_t index) {
  std::unique_lock lock(mutex_);
  if (index > walk_chunk_) {
    walk_chunk_ = index;
    changed_.notify_all();
  }
  changed_.wait_for(lock, kLongestWait,
                    [&] { return SlotOf(index).index == index || threads_done_ == kThreads; });
  walk_chunk_seen_ = SlotOf(index).index == index ? &SlotOf(index) : nullptr;
  return walk_chunk_seen_;
}

void StartMarkerScout::Run(int first_chunk) {
  std::int64_t next = first_chunk;
  while (true) {
    std::int64_t index = 0;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || next < walk_chunk_ + kChunksAhead; });
      if (stopping_) break;
      // Chunks the walk has passed are skipped.
      while (next < walk_chunk_) next += kThreads;
      if (next >= walk_chunk_ + kChunksAhead) continue;
      index = next;
    }
    if (index * chunk_bytes_ >= data_size_ - 1) break;
    Chunk chunk = Scout(index);
    {
      const std::lock_guard lock(mutex_);
      if (index >= walk_chunk_) SlotOf(index) = std::move(chunk);
    }
    changed_.notify_all();
    next = index + kThreads;
  }
  {
    const std::lock_guard lock(mutex_);
    ++threads_done_;
  }
  changed_.notify_all();
}

// The chunk is mapped only while it is scouted: a scout waiting for the walk
// holds none of its pages.
StartMarkerScout::Chunk StartMarkerScout::Scout(std::int64_t index) {
  FileMapping mapping;
  Chunk chunk;
  chunk.index = index;
  const std::int64_t begin = index * chunk_bytes_;
  // One byte more: a pair that starts on the chunk's last byte ends in the next.
  const std::int64_t count = std::min(chunk_bytes_ + 1, data_size_ - begin);
  if (!mapping.Map(descriptor_, begin, count)) return chunk;
  const std::int64_t end = begin + count;
  const std::int64_t most_starts = chunk_bytes_ / kBytesPerStartNoted;
  try {
    for (std::int64_t stretch_end = begin; stretch_end < end;) {
      const auto [first, second] = StoredStretch(descriptor_, stretch_end, end);
      const std::uint8_t* bytes = mapping.At(first);
      for (std::int64_t at = 0;;) {
        const auto rest = static_cast<std::size_t>(second - first - at);
        const std::size_t found = FindBytePair(bytes + at, rest, marker::kPrefix, marker::kSOI);
        if (found >= rest) break;
        if (static_cast<std::int64_t>(chunk.starts.size()) == most_starts) return chunk;
        chunk.starts.push_back(first + at + static_cast<std::int64_t>(found));
        at += static_cast<std::int64_t>(found) + 1;
      }
      stretch_end = second;
    }
  } catch (const std::bad_alloc&) {
    return chunk;
  }
  if (const std::int64_t missing = mapping.MissingFrom(); missing >= 0) {
    KeepLowestOffset(missing_from_, missing);
    return chunk;
  }
  chunk.known = true;
  return chunk;
}

}  // namespace karvex
