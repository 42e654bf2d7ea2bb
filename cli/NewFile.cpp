/*
 * Opens the destination of a report and returns its path with an open descriptor. OpenReportTarget
 * writes straight into a character device or named pipe and leaves the rest to CreateNewFile,
 * which tries the wanted name and then numbered siblings. Errors name the wanted path, not the
 * sibling being tried.
 */
#include "NewFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "karvex/Extraction.h"

namespace karvex::cli {
namespace {

constexpr const char* kOperation = "create report file";

std::filesystem::path Numbered(const std::filesystem::path& wanted, int number) {
  // The number goes before the last extension: "a.tar.gz" with 2 gives "a.tar-2.gz".
  std::string name = wanted.stem().string();
  name += '-';
  name += std::to_string(number);
  name += wanted.extension().string();
  return wanted.parent_path() / name;
}

bool IsStreamTarget(mode_t mode) { return S_ISCHR(mode) || S_ISFIFO(mode); }

}  // namespace

OpenedFile CreateNewFile(const std::filesystem::path& wanted) {
  for (int number = 1;; ++number) {
    std::filesystem::path path = number == 1 ? wanted : Numbered(wanted, number);
    // O_EXCL makes the test for a free name and the creation one step, so two runs started
    // together cannot get the same file.
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (descriptor >= 0) return {std::move(path), descriptor};
    if (errno != EEXIST) throw ExtractionError::FromErrno(kOperation, wanted, errno);
  }
}

OpenedFile OpenReportTarget(const std::filesystem::path& wanted) {
  struct stat status;
  // stat follows links, so a link to a device counts as the device.
  if (::stat(wanted.c_str(), &status) != 0 || !IsStreamTarget(status.st_mode)) {
    return CreateNewFile(wanted);
  }
  // Never truncated nor created; O_NONBLOCK so that a pipe without a reader
  // fails at once.
  const int descriptor = ::open(wanted.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) {
    if (errno == ENXIO && S_ISFIFO(status.st_mode)) {
      throw ExtractionError("open report file", wanted, "no program reads from this named pipe");
    }
    throw ExtractionError::FromErrno("open report file", wanted, errno);
  }
  // Something else may have been put in its place since it was looked at.
  if (::fstat(descriptor, &status) != 0 || !IsStreamTarget(status.st_mode)) {
    ::close(descriptor);
    return CreateNewFile(wanted);
  }
  ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
  return {wanted, descriptor};
}

}  // namespace karvex::cli
