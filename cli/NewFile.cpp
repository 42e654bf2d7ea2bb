#include "NewFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "karvex/Extraction.h"

namespace karvex::cli {
namespace {

std::filesystem::path Numbered(const std::filesystem::path& wanted, int number) {
  std::string name = wanted.stem().string();
  name += '-';
  name += std::to_string(number);
  name += wanted.extension().string();
  return wanted.parent_path() / name;
}

}  // namespace

std::filesystem::path CreateNewFile(const std::filesystem::path& wanted) {
  for (int number = 1;; ++number) {
    std::filesystem::path path = number == 1 ? wanted : Numbered(wanted, number);
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (descriptor >= 0) {
      ::close(descriptor);
      return path;
    }
    if (errno != EEXIST) throw ExtractionError::FromErrno("create report file", wanted, errno);
  }
}

}  // namespace karvex::cli
