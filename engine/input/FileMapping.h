// FileMapping.h — a stretch of a file mapped into memory for reading, guarded
// against the file shrinking under it.
//
// Reading a mapped file costs no copy, but a page that the file no longer
// reaches (another process truncated it) raises SIGBUS, which would kill the
// process. While a FileMapping exists, a SIGBUS on one of its pages is caught
// instead: the page is replaced by one of zeros, so the access goes on, and
// the mapping remembers the first offset found missing. Its owner checks
// MissingFrom() before it trusts what it read and reports the file's change.
// A SIGBUS anywhere else takes the course it would have taken without us.
//
// Bytes from the file's new end to the end of that page read as zeros with no
// signal at all (the kernel fills a file's last page so); the first whole
// page beyond the end faults. Callers that must not take such zeros for data
// look at a byte a page further on (Touch) or compare the file's size.
//
// One thread maps and reads a FileMapping; any number of them may exist at
// once in different threads, up to a fixed number (Map refuses beyond it and
// the caller reads the file instead).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace karvex {

class FileMapping {
 public:
  FileMapping() = default;
  ~FileMapping();
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;

  // Maps bytes [offset, offset + count) of the open file `descriptor`
  // read-only, replacing what was mapped before; the first Map of the
  // process installs the SIGBUS handler. False when the system
  // refuses (a file system without mappings, no address space, too many
  // mappings at once): nothing is mapped then and the caller reads instead.
  bool Map(int descriptor, std::int64_t offset, std::int64_t count);

  // The byte at file offset `offset`, which must lie in the mapped stretch.
  const std::uint8_t* At(std::int64_t offset) const { return base_ + (offset - file_offset_); }

  // Reads the byte at `offset` (in the mapped stretch) for its side effect: a
  // page the file no longer reaches is noticed.
  void Touch(std::int64_t offset) const;

  // The lowest file offset found missing since this object was made (the
  // start of a page that faulted), or -1 while nothing was.
  std::int64_t MissingFrom() const;

  // The size of a page: mappings start and faults are noticed at multiples
  // of it. Installs nothing.
  static std::int64_t PageBytes();

 private:
  void Unmap();

  const std::uint8_t* base_ = nullptr;
  std::size_t length_ = 0;
  std::int64_t file_offset_ = 0;
  int slot_ = -1;  // this mapping's entry among those the signal handler knows
};

// Stores `offset` in `lowest` unless a lower one (not -1) is there already;
// lock-free, so a signal handler may call it.
void KeepLowestOffset(std::atomic<std::int64_t>& lowest, std::int64_t offset);

}  // namespace karvex
