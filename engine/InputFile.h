// InputFile.h — the file a run reads, opened once.
//
// Everything a run reads of its input, the walk and every picture copy, goes
// through the one descriptor opened here, so a file moved over the input or a
// symlink swapped in while the run lasts changes nothing. Opening checks, on
// that descriptor, that it is a regular file or a block device; anything else
// (a character device, a pipe, a socket, a folder) is refused with a message
// that says what the path is. Devices and pipes are never opened at all.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace karvex {

class InputFile {
 public:
  // Throws ExtractionError("open input file", path, reason).
  explicit InputFile(const std::filesystem::path& path);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  const std::filesystem::path& Path() const { return path_; }

  // The bytes it holds now. A file that the kernel makes up as it is read
  // (in /proc) and announces as empty is refused here, since its size says
  // nothing of its content. Throws ExtractionError("size input file", …).
  std::int64_t Size() const;

  // Reads up to `count` bytes at `offset` into `into`; fewer only where the
  // file ends. Throws ExtractionError("read input file", …) on a read error.
  std::int64_t ReadAt(std::uint8_t* into, std::int64_t count, std::int64_t offset) const;

  // The reason to give when the file ends at `offset`, before `expected`
  // ("its size of 100 bytes", "the picture's end at byte 80").
  std::string EndedEarly(std::int64_t offset, const std::string& expected) const;

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool block_device_ = false;
  bool generated_ = false;  // lives on /proc, /sys or a kin of theirs
};

}  // namespace karvex
