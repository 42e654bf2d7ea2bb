// scout_fuzzer.cpp — the file walk, mapped with its start-marker scouts and
// read through windows, over inputs large enough for the scouts to run.
//
// The fuzzed bytes are repeated until the data is over 8 KiB (the first byte
// steers how much further, up to 24 KiB more), so that every marker and
// stream of the input stands again and again across the scouts' chunks and
// the windows' edges. The data is walked in memory (the reference), then as a
// file mapped with 4 KiB windows, where two scouts find the start markers
// ahead of the walk, and as a file read through windows of the steered size:
// all three must report the same pictures, in both recognitions.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "karvex/Extraction.h"

namespace {

struct Record : karvex::WalkSink {
  std::vector<karvex::Picture> pictures;
  std::int64_t returned = -1;
  void PictureFound(const karvex::Picture& picture) override { pictures.push_back(picture); }
};

void Require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "scout_fuzzer: %s\n", what);
  std::abort();
}

// One memory file for the whole run, rewritten for each input: creating one
// per input costs more than the walks.
class MemoryFile {
 public:
  MemoryFile() : fd_(memfd_create("scout_fuzzer", 0)) {
    Require(fd_ >= 0, "memfd_create failed");
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  void Hold(std::span<const std::uint8_t> data) {
    Require(ftruncate(fd_, 0) == 0, "truncating the memory file failed");
    std::size_t written = 0;
    while (written < data.size()) {
      const ssize_t n =
          pwrite(fd_, data.data() + written, data.size() - written, static_cast<off_t>(written));
      Require(n > 0, "writing the memory file failed");
      written += static_cast<std::size_t>(n);
    }
  }
  const std::string& Path() const { return path_; }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  static MemoryFile file;
  const std::size_t wanted = 8193 + std::size_t{bytes[0]} * 96;
  std::vector<std::uint8_t> data;
  data.reserve(wanted + size);
  while (data.size() < wanted) data.insert(data.end(), bytes, bytes + size);
  file.Hold(data);
  const auto data_size = static_cast<std::int64_t>(data.size());

  for (const karvex::Recognition recognition :
       {karvex::Recognition::Classic, karvex::Recognition::Extended}) {
    Record memory;
    // Markers and segments only: where pictures are found is what the walks
    // must agree on, and decoding each picture six times would cost more than
    // the walks (the validator has a target of its own).
    memory.returned = karvex::WalkBytes(
        data, memory, {.recognition = recognition, .check = karvex::PictureCheck::Structure});
    Require(memory.returned == static_cast<std::int64_t>(memory.pictures.size()),
            "returned count differs from pictures reported");

    Record mapped;
    karvex::WalkOptions options;
    options.recognition = recognition;
    options.check = karvex::PictureCheck::Structure;
    options.window_bytes = 4096;
    options.map_input = true;
    mapped.returned = karvex::WalkFile(file.Path(), data_size, mapped, options);
    Require(mapped.pictures == memory.pictures && mapped.returned == memory.returned,
            "the mapped, scouted walk differs from the walk in memory");

    Record read;
    options.map_input = false;
    options.window_bytes = 512 + 64 * (bytes[0] & 63);
    read.returned = karvex::WalkFile(file.Path(), data_size, read, options);
    Require(read.pictures == memory.pictures && read.returned == memory.returned,
            "the walk read through windows differs from the walk in memory");
  }
  return 0;
}
