/*
 * Tests a folder by creating a file in it, relative to one open folder descriptor: first an
 * unnamed file, then a named one if unnamed files are not available.
 */
#include "FolderProbe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "karvex/Extraction.h"

namespace {

// Closes the descriptor it holds when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int Get() const { return fd_; }

 private:
  int fd_;
};

bool CanCreateNamedFile(int folder_fd) {
  for (int attempt = 0;; ++attempt) {
    const std::string name =
        ".karvex-probe-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
    // O_EXCL keeps an existing file from being opened; a taken name moves on to the next number,
    // from "-0" to "-1".
    Descriptor file(::openat(folder_fd, name.c_str(),
                             O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (file.Get() >= 0) {
      ::unlinkat(folder_fd, name.c_str(), 0);
      return true;
    }
    if (errno != EEXIST) return false;
  }
}

}  // namespace

bool CanWriteInto(const std::filesystem::path& folder) {
  Descriptor folder_fd(
      ::open(karvex::FolderOrCurrent(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder_fd.Get() < 0) return false;
  {
    Descriptor unnamed(::openat(folder_fd.Get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (unnamed.Get() >= 0) return true;
  }
  // The failed open left a negative descriptor, so its destructor made no close call and errno is
  // still that of openat. Errors outside this list, such as EACCES or EROFS, are final.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT) return false;
  return CanCreateNamedFile(folder_fd.Get());
}
