#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "karvex/Extraction.h"

namespace karvex {
namespace {

constexpr ErrorOperation kOpenInput = ErrorOperation::kOpenInput;

// Why a file of this type cannot be carved; empty when it can.
std::string RefusedType(mode_t mode) {
  if (S_ISREG(mode) || S_ISBLK(mode)) return "";
  if (S_ISCHR(mode)) return "is a character device, not a file";
  if (S_ISFIFO(mode)) return "is a named pipe, not a file";
  if (S_ISSOCK(mode)) return "is a socket, not a file";
  if (S_ISDIR(mode)) return "is a folder, not a file";
  return "is not a regular file";
}

// File systems whose files the kernel makes up as they are read.
bool IsGeneratedFileSystem(int fd) {
  struct statfs file_system;
  if (::fstatfs(fd, &file_system) != 0) return false;
  constexpr unsigned long kGenerated[] = {
      PROC_SUPER_MAGIC,   SYSFS_MAGIC,         DEBUGFS_MAGIC, TRACEFS_MAGIC,  SECURITYFS_MAGIC,
      CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC, BPF_FS_MAGIC,  EFIVARFS_MAGIC, PSTOREFS_MAGIC};
  for (const unsigned long magic : kGenerated) {
    if (static_cast<unsigned long>(file_system.f_type) == magic) return true;
  }
  return false;
}

constexpr const char* kGeneratedAdvice =
    "; copy it into a regular file (cat FILE > copy.bin) and carve the copy";

}  // namespace

InputFile::InputFile(const std::filesystem::path& path) : path_(path) {
  // A device is not even opened: opening some (tapes, terminals) does things.
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) throw ExtractionError::FromErrno(kOpenInput, path, errno);
  if (std::string refused = RefusedType(status.st_mode); !refused.empty()) {
    throw ExtractionError(kOpenInput, path, refused);
  }
  // O_NONBLOCK: should a pipe be swapped in after the check, opening it must
  // not wait for a writer.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd_ < 0) throw ExtractionError::FromErrno(kOpenInput, path, errno);
  if (::fstat(fd_, &status) != 0) {
    const int error = errno;
    ::close(fd_);
    throw ExtractionError::FromErrno(kOpenInput, path, error);
  }
  if (std::string refused = RefusedType(status.st_mode); !refused.empty()) {
    ::close(fd_);
    throw ExtractionError(kOpenInput, path, refused);
  }
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  block_device_ = S_ISBLK(status.st_mode);
  generated_ = IsGeneratedFileSystem(fd_);
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::int64_t InputFile::Size() const {
  if (block_device_) {
    const off_t size = ::lseek(fd_, 0, SEEK_END);
    if (size < 0) throw ExtractionError::FromErrno(ErrorOperation::kSizeInput, path_, errno);
    return size;
  }
  // The size the file system keeps; seeking to the end fails on /proc files.
  struct stat status;
  if (::fstat(fd_, &status) != 0)
    throw ExtractionError::FromErrno(ErrorOperation::kSizeInput, path_, errno);
  if (generated_ && status.st_size == 0) {
    throw ExtractionError(
        ErrorOperation::kSizeInput, path_,
        std::string("is made up by the kernel as it is read, and its size of 0 bytes says "
                    "nothing of its content") +
            kGeneratedAdvice);
  }
  return status.st_size;
}

std::int64_t InputFile::ReadAt(std::uint8_t* into, std::int64_t count, std::int64_t offset) const {
  std::int64_t done = 0;
  while (done < count) {
    const ssize_t got = ::pread(fd_, into + done, static_cast<std::size_t>(count - done),
                                static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw ExtractionError::FromErrno(ErrorOperation::kReadInput, path_, errno);
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

std::pair<std::int64_t, std::int64_t> InputFile::StoredStretch(std::int64_t from,
                                                               std::int64_t to) const {
  if (from >= to || block_device_ || generated_) return {from, to};
  const off_t data = ::lseek(fd_, static_cast<off_t>(from), SEEK_DATA);
  if (data < 0) return errno == ENXIO ? std::pair{to, to} : std::pair{from, to};
  if (data >= to) return {to, to};
  const off_t hole = ::lseek(fd_, data, SEEK_HOLE);
  if (hole <= data) return {data, to};  // none, or the file changed meanwhile
  return {data, std::min<std::int64_t>(hole, to)};
}

std::string InputFile::EndedEarly(std::int64_t offset, const std::string& expected) const {
  // A read past the end says only that the file ends at or before `offset`;
  // a file cut short under the walk ends where its size now says.
  struct stat status;
  if (!block_device_ && !generated_ && ::fstat(fd_, &status) == 0 && status.st_size < offset) {
    offset = status.st_size;
  }
  const std::string where =
      "the file ends at byte " + std::to_string(offset) + ", before " + expected;
  if (generated_) return where + ": it is made up by the kernel as it is read" + kGeneratedAdvice;
  return where + " (it changed while being scanned)";
}

}  // namespace karvex
