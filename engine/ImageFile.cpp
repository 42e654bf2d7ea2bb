// Picture files: their names, and writing one without ever replacing a file.
//
// A picture is copied into an unnamed (or hidden temporary) file in the output
// folder and linked under its name only when complete. Linking fails on any
// existing directory entry, so a name taken meanwhile — even by a dangling
// symlink — moves the picture on to the next name and nothing is written
// through a planted link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <string>

#include "karvex/Extraction.h"

namespace karvex {
namespace {

constexpr std::size_t kCopyBlockBytes = 64 * 1024;

// The k-th name tried for picture n: image<n>.jpg, image-rename-pls-<n>.jpg,
// image-rename-pls-<n>-2.jpg, -3, …
std::string ImageNameCandidate(std::int64_t n, std::int64_t k) {
  const std::string number = std::to_string(n);
  if (k == 0) return "image" + number + ".jpg";
  if (k == 1) return "image-rename-pls-" + number + ".jpg";
  return "image-rename-pls-" + number + "-" + std::to_string(k) + ".jpg";
}

bool EntryExists(int folder_fd, const std::string& name) {
  struct stat status;
  return ::fstatat(folder_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

// Closes a descriptor when it goes out of scope.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() { Reset(); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int Get() const { return fd_; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now, returning close's verdict (0 or an errno value).
  int Close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

int OpenFolder(const std::filesystem::path& folder) {
  const std::filesystem::path where = folder.empty() ? "." : folder;
  const int fd = ::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw ExtractionError::FromErrno("open output folder", where, errno);
  return fd;
}

// The file a picture is written into before it gets its name.
class PendingPicture {
 public:
  PendingPicture(int folder_fd, const std::filesystem::path& folder)
      : folder_fd_(folder_fd), folder_(folder.empty() ? "." : folder) {
    fd_.Reset(::openat(folder_fd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644));
    if (fd_.Get() >= 0) return;
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT) {
      throw ExtractionError::FromErrno("create picture file in", folder_, errno);
    }
    // The file system has no unnamed files: use a hidden temporary name.
    for (int attempt = 0; fd_.Get() < 0; ++attempt) {
      temporary_name_ =
          ".karvex-" + std::to_string(::getpid()) + "-" + std::to_string(attempt) + ".part";
      fd_.Reset(::openat(folder_fd_, temporary_name_.c_str(),
                         O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0644));
      if (fd_.Get() < 0 && errno != EEXIST) {
        throw ExtractionError::FromErrno("create picture file in", folder_, errno);
      }
    }
  }

  ~PendingPicture() {
    if (!temporary_name_.empty()) ::unlinkat(folder_fd_, temporary_name_.c_str(), 0);
  }

  void WriteAll(const std::uint8_t* bytes, std::size_t count) {
    while (count > 0) {
      const ssize_t written = ::write(fd_.Get(), bytes, count);
      if (written < 0) {
        if (errno == EINTR) continue;
        throw ExtractionError::FromErrno("write picture file in", folder_, errno);
      }
      bytes += written;
      count -= static_cast<std::size_t>(written);
    }
  }

  // Gives the finished file the first free name for picture n.
  std::filesystem::path Publish(std::int64_t n) {
    if (temporary_name_.empty()) return PublishUnnamed(n);
    if (const int error = fd_.Close(); error != 0) {
      throw ExtractionError::FromErrno("write picture file in", folder_, error);
    }
    for (std::int64_t k = 0;; ++k) {
      const std::string name = ImageNameCandidate(n, k);
      if (::linkat(folder_fd_, temporary_name_.c_str(), folder_fd_, name.c_str(), 0) == 0 ||
          (errno != EEXIST && ::renameat2(folder_fd_, temporary_name_.c_str(), folder_fd_,
                                          name.c_str(), RENAME_NOREPLACE) == 0)) {
        return folder_ / name;  // the destructor drops the temporary name
      }
      if (errno != EEXIST)
        throw ExtractionError::FromErrno("name picture file", folder_ / name, errno);
    }
  }

 private:
  std::filesystem::path PublishUnnamed(std::int64_t n) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd_.Get());
    for (std::int64_t k = 0;; ++k) {
      const std::string name = ImageNameCandidate(n, k);
      if (::linkat(AT_FDCWD, self.c_str(), folder_fd_, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        if (const int error = fd_.Close(); error != 0) {
          ::unlinkat(folder_fd_, name.c_str(), 0);
          throw ExtractionError::FromErrno("write picture file", folder_ / name, error);
        }
        return folder_ / name;
      }
      if (errno != EEXIST)
        throw ExtractionError::FromErrno("name picture file", folder_ / name, errno);
    }
  }

  int folder_fd_;
  std::filesystem::path folder_;
  FileDescriptor fd_;
  std::string temporary_name_;
};

}  // namespace

std::string ChooseImageName(const std::filesystem::path& folder, std::int64_t n) {
  FileDescriptor folder_fd(
      ::open((folder.empty() ? "." : folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (std::int64_t k = 0;; ++k) {
    std::string name = ImageNameCandidate(n, k);
    if (folder_fd.Get() < 0 || !EntryExists(folder_fd.Get(), name)) return name;
  }
}

std::filesystem::path WriteImage(const std::filesystem::path& source, std::int64_t start,
                                 std::int64_t end, const std::filesystem::path& folder,
                                 std::int64_t n) {
  const std::int64_t length = end - start + 2;
  if (start < 0 || length < 2) {
    throw ExtractionError(
        "copy picture from", source,
        "invalid range " + std::to_string(start) + ".." + std::to_string(end + 1));
  }
  FileDescriptor input(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (input.Get() < 0) throw ExtractionError::FromErrno("open input file", source, errno);
  FileDescriptor folder_fd(OpenFolder(folder));
  PendingPicture picture(folder_fd.Get(), folder);

  std::array<std::uint8_t, kCopyBlockBytes> block;
  std::int64_t copied = 0;
  while (copied < length) {
    const auto want =
        static_cast<std::size_t>(std::min<std::int64_t>(length - copied, block.size()));
    const ssize_t got =
        ::pread(input.Get(), block.data(), want, static_cast<off_t>(start + copied));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw ExtractionError::FromErrno("read input file", source, errno);
    }
    if (got == 0) {
      throw ExtractionError("read input file", source,
                            "the file ends at byte " + std::to_string(start + copied) +
                                ", before the picture's end at byte " + std::to_string(end + 2) +
                                " (it changed while being scanned)");
    }
    picture.WriteAll(block.data(), static_cast<std::size_t>(got));
    copied += got;
  }
  return picture.Publish(n);
}

std::int64_t FileSize(const std::filesystem::path& path) {
  // Without O_NONBLOCK, opening a named pipe would wait for a writer forever.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.Get() < 0) throw ExtractionError::FromErrno("open input file", path, errno);
  struct stat status;
  if (::fstat(file.Get(), &status) != 0)
    throw ExtractionError::FromErrno("size input file", path, errno);
  if (S_ISDIR(status.st_mode)) throw ExtractionError::FromErrno("size input file", path, EISDIR);
  const off_t size = ::lseek(file.Get(), 0, SEEK_END);  // also sizes block devices
  if (size < 0) throw ExtractionError::FromErrno("size input file", path, errno);
  return static_cast<std::int64_t>(size);
}

}  // namespace karvex
