// FileStretchReader.h — reads a stretch of a file front to back in chunks of
// bounded size, for the picture checks.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "karvex/PictureChecks.h"

namespace karvex {

class FileStretchReader {
 public:
  // Opens the file (unless the stretch names an open input to read through);
  // throws ExtractionError when it cannot be opened.
  explicit FileStretchReader(FileStretch stretch, std::size_t chunk_bytes = std::size_t{1} << 16);
  ~FileStretchReader();
  FileStretchReader(const FileStretchReader&) = delete;
  FileStretchReader& operator=(const FileStretchReader&) = delete;

  // The next chunk of the stretch; empty once all of it has been read. Throws
  // ExtractionError when a read fails or the file ends inside the stretch.
  std::span<const std::uint8_t> Next();

 private:
  // Up to `count` bytes at `offset` into the buffer; 0 at the file's end.
  std::int64_t ReadAt(std::int64_t offset, std::size_t count);

  FileStretch stretch_;
  std::vector<Fragment> runs_;  // what is read, in order
  std::size_t run_ = 0;         // the run being read
  int descriptor_ = -1;
  std::int64_t read_ = 0;  // bytes of the current run handed out so far
  std::vector<std::uint8_t> buffer_;
};

}  // namespace karvex
