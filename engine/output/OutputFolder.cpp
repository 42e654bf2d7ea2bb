#include "output/OutputFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "karvex/Extraction.h"

namespace karvex {
namespace {

std::atomic<bool> force_named_temporary_files{false};

// The reason a folder could not be opened, saying what the path is instead
// when it is not a folder.
std::string OpenFailure(const std::filesystem::path& path, int error) {
  struct stat status;
  if (error == ENOTDIR && ::stat(path.c_str(), &status) == 0 && !S_ISDIR(status.st_mode)) {
    return "is not a folder";
  }
  if (error == ENOENT && ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
    return "is not a folder: it is a symbolic link to something that does not exist";
  }
  return std::strerror(error);
}

// Whether /proc/self/fd/<fd> reaches the very folder open as `fd`: it does not
// in chroots and containers without /proc.
bool ProcNamesDescriptor(int fd) {
  struct stat by_descriptor, by_proc;
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::fstat(fd, &by_descriptor) == 0 && ::stat(self.c_str(), &by_proc) == 0 &&
         by_descriptor.st_dev == by_proc.st_dev && by_descriptor.st_ino == by_proc.st_ino;
}

}  // namespace

std::filesystem::path FolderOrCurrent(const std::filesystem::path& folder) {
  return folder.empty() ? std::filesystem::path(".") : folder;
}

OutputFolder::OutputFolder(const std::filesystem::path& path) : path_(FolderOrCurrent(path)) {
  fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) {
    const int error = errno;
    throw ExtractionError(ErrorOperation::kOpenOutputFolder, path_, OpenFailure(path_, error));
  }
  unnamed_files_usable_ = !force_named_temporary_files.load() && ProcNamesDescriptor(fd_);
}

OutputFolder::OutputFolder(const OutputFolder& parent, const std::string& name)
    : unnamed_files_usable_(parent.unnamed_files_usable_) {
  for (std::int64_t k = 0; fd_ < 0; ++k) {
    std::string candidate = name;
    if (k == 1) candidate += "-rename-pls";
    if (k > 1) candidate += "-rename-pls-" + std::to_string(k);
    path_ = parent.path_ / candidate;
    if (::mkdirat(parent.fd_, candidate.c_str(), 0777) != 0 && errno != EEXIST) {
      throw ExtractionError::FromErrno("make output folder", path_, errno);
    }
    fd_ = ::openat(parent.fd_, candidate.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Taken by a file or a symlink: the next name.
    if (fd_ < 0 && errno != ENOTDIR && errno != ELOOP) {
      throw ExtractionError::FromErrno("make output folder", path_, errno);
    }
  }
}

OutputFolder::~OutputFolder() {
  if (fd_ >= 0) ::close(fd_);
}

void ForceNamedTemporaryFiles(bool force) { force_named_temporary_files.store(force); }

}  // namespace karvex
