/*
 * Hands out a picture's bytes, which may lie in several fragments, in bounded chunks through one
 * reused buffer. The constructor settles the runs to read and the source, either an input already
 * open or a descriptor of its own. Next then goes through the runs in order, and ReadAt fetches
 * from whichever source is set. Each span points into the buffer, so it holds good only until the
 * following call of Next.
 */
#include "checks/FileStretchReader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "karvex/Extraction.h"

namespace karvex {
namespace {

constexpr ErrorOperation kOperation = ErrorOperation::kReadPicture;

}  // namespace

FileStretchReader::FileStretchReader(FileStretch stretch, std::size_t chunk_bytes)
    : stretch_(std::move(stretch)), buffer_(std::max<std::size_t>(chunk_bytes, 1)) {
  runs_ = stretch_.fragments.empty() ? std::vector<Fragment>{{stretch_.offset, stretch_.length}}
                                     : stretch_.fragments;
  for (const Fragment& run : runs_) {
    if (run.offset < 0 || run.length < 0) {
      throw ExtractionError(kOperation, stretch_.path, "negative offset or length");
    }
  }
  if (stretch_.input != nullptr) return;
  // With a folder, only the file name is looked up, relative to the folder's descriptor, and a
  // symlink under that name fails to open.
  descriptor_ = stretch_.folder == nullptr
                    ? ::open(stretch_.path.c_str(), O_RDONLY | O_CLOEXEC)
                    : ::openat(stretch_.folder->Descriptor(), stretch_.path.filename().c_str(),
                               O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (descriptor_ < 0) throw ExtractionError::FromErrno(kOperation, stretch_.path, errno);
}

FileStretchReader::~FileStretchReader() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

std::int64_t FileStretchReader::ReadAt(std::int64_t offset, std::size_t count) {
  if (stretch_.input != nullptr) {
    return stretch_.input->ReadAt(buffer_.data(), static_cast<std::int64_t>(count), offset);
  }
  ssize_t got;
  do {
    got = ::pread(descriptor_, buffer_.data(), count, offset);
  } while (got < 0 && errno == EINTR);
  if (got < 0) throw ExtractionError::FromErrno(kOperation, stretch_.path, errno);
  return got;
}

std::span<const std::uint8_t> FileStretchReader::Next() {
  // A loop rather than a single test, so that runs of length 0 are passed over too.
  while (run_ < runs_.size() && read_ == runs_[run_].length) {
    ++run_;
    read_ = 0;
  }
  if (run_ == runs_.size()) return {};
  if (stretch_.stop.stop_requested()) {
    throw ExtractionError(kOperation, stretch_.path, "the check was stopped");
  }
  const Fragment& run = runs_[run_];
  const std::int64_t left = run.length - read_;
  const auto wanted = static_cast<std::size_t>(
      std::min<std::int64_t>(left, static_cast<std::int64_t>(buffer_.size())));
  const std::int64_t got = ReadAt(run.offset + read_, wanted);
  if (got == 0) {
    throw ExtractionError(kOperation, stretch_.path,
                          "the file ends " + std::to_string(left) + " bytes before the picture");
  }
  // A short read is no error, since the next call goes on from here: a run of 100000 bytes with a
  // 65536-byte buffer gives 65536, then 34464.
  read_ += got;
  return {buffer_.data(), static_cast<std::size_t>(got)};
}

}  // namespace karvex
