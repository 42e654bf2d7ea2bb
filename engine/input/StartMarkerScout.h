// StartMarkerScout.h — finds where the start markers (FF D8) of a file stand,
// ahead of the walk, on a thread of its own.
//
// A walk over a large file spends most of its time looking for the next start
// marker among bytes that hold none. The scout maps the file a chunk at a
// time, a few chunks ahead of the walk, and notes where every FF D8 pair
// starts, so that the walk goes from one to the next and reads only what lies
// near them. Only what the file stores is read: its holes hold nothing but
// zeros. A chunk with very many pairs is left for the walk to search
// itself, as is one the scout could not map or found cut short. The scout
// only says where to look: the walk still reads every byte it decides on.
//
// One thread (the walk's) asks; the offsets it asks about never decrease.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace karvex {

class FileMapping;

class StartMarkerScout {
 public:
  // Scouts the first `data_size` bytes of the open file `descriptor` in
  // chunks of `chunk_bytes` (a multiple of the page size). Throws
  // std::system_error when no thread can be started.
  StartMarkerScout(int descriptor, std::int64_t data_size, std::int64_t chunk_bytes);
  // Stops the scout and waits for it.
  ~StartMarkerScout();
  StartMarkerScout(const StartMarkerScout&) = delete;
  StartMarkerScout& operator=(const StartMarkerScout&) = delete;

  // An offset at or after `offset` and at or before the first FF D8 pair
  // that starts there or later, within one chunk: that pair's own when the
  // scout knows it stands in the chunk of `offset`, the start of the next
  // chunk (or the data's size) when the scout knows none does; `offset`
  // itself when the scout cannot tell. Waits for the scout when it has not
  // reached that chunk yet, up to kLongestWait: the caller, back after a
  // chunk at most, tells of its progress and looks at its stop request
  // between two calls, and searches a chunk itself rather than wait longer.
  std::int64_t NextStart(std::int64_t offset);
  static constexpr std::chrono::milliseconds kLongestWait{20};

  // The lowest offset the scout found missing from the file (it was cut
  // short while scouted), or -1.
  std::int64_t MissingFrom() const { return missing_from_.load(); }

 private:
  // Where the pairs starting in one chunk stand; `known` false when the
  // scout leaves the chunk to the walk.
  struct Chunk {
    std::int64_t index = -1;
    bool known = false;
    std::vector<std::int64_t> starts;
  };
  static constexpr std::int64_t kChunksAhead = 8;
  static constexpr int kThreads = 2;

  void Run(int first_chunk);
  void Stop();
  const Chunk* WaitForChunk(std::int64_t index);
  Chunk Scout(std::int64_t index);
  Chunk& SlotOf(std::int64_t index) {
    return slots_[static_cast<std::size_t>(index % kChunksAhead)];
  }

  const int descriptor_;
  const std::int64_t data_size_;
  const std::int64_t chunk_bytes_;
  std::atomic<std::int64_t> missing_from_{-1};

  std::mutex mutex_;
  std::condition_variable changed_;
  std::array<Chunk, kChunksAhead> slots_;  // chunk i in slot i % kChunksAhead
  std::int64_t walk_chunk_ = 0;            // the chunk the walk stands in
  // The walk's own: the chunk it looked up last, whose slot no scout writes
  // while the walk stands in it, so that it is read again without the lock.
  const Chunk* walk_chunk_seen_ = nullptr;
  bool stopping_ = false;
  int threads_done_ = 0;
  std::array<std::thread, kThreads> threads_;  // started once all the above is made
};

}  // namespace karvex
