/*
 * Builds carrier files for the tests and reads result folders back. The small-carrier writer only
 * works out offsets and a total size, then leaves creating and filling the file to the sparse
 * writer. System calls that fail there surface as std::system_error carrying errno and the path.
 */
#include "LargeSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace karvex::large {
namespace {

[[noreturn]] void ThrowErrno(const std::string& what, const std::filesystem::path& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

void WriteAt(int fd, const Bytes& bytes, std::int64_t offset, const std::filesystem::path& path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // pwrite may store fewer bytes than asked, so each pass resumes at `done`, in the data and in
    // the file alike.
    ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                         static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ThrowErrno("write", path);
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

void WriteSparseCarrier(const std::filesystem::path& path, std::int64_t size,
                        const std::vector<Placed>& pictures) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) ThrowErrno("create", path);
  // Extending the empty file first makes every gap read as zeros without writing them.
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    ::close(fd);
    ThrowErrno("size", path);
  }
  for (const auto& picture : pictures) WriteAt(fd, picture.bytes, picture.offset, path);
  if (::close(fd) != 0) ThrowErrno("close", path);
}

std::vector<Placed> WriteSmallCarrier(const std::filesystem::path& path,
                                      const std::vector<Bytes>& pictures, std::int64_t gap) {
  std::vector<Placed> placed;
  std::int64_t offset = 0;
  for (const auto& bytes : pictures) {
    // With a gap of 64, pictures of 3000 and 20000 bytes start at 64 and 3128, and the file is
    // 23192 bytes long.
    offset += gap;
    placed.push_back({offset, bytes, Layout::BareQuant});
    offset += static_cast<std::int64_t>(bytes.size());
  }
  WriteSparseCarrier(path, offset + gap, placed);
  return placed;
}

std::map<std::string, Bytes> FolderContents(const std::filesystem::path& folder) {
  std::map<std::string, Bytes> contents;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    contents[name] = entry.is_regular_file() ? ReadFile(entry.path()) : Bytes{};
  }
  return contents;
}

}  // namespace karvex::large
