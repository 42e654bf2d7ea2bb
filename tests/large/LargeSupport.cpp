#include "LargeSupport.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace karvex::large {
namespace {

void Append(Bytes& to, std::initializer_list<std::uint8_t> bytes) {
  for (std::uint8_t byte : bytes) to.push_back(byte);
}

void AppendSegment(Bytes& to, std::uint8_t code, std::size_t content_bytes) {
  std::size_t length = content_bytes + 2;
  Append(to, {0xFF, code, static_cast<std::uint8_t>(length >> 8),
              static_cast<std::uint8_t>(length & 0xFF)});
  for (std::size_t i = 0; i < content_bytes; ++i)
    to.push_back(static_cast<std::uint8_t>(i % 200 + 1));
}

[[noreturn]] void ThrowErrno(const std::string& what, const std::filesystem::path& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

void WriteAt(int fd, const Bytes& bytes, std::int64_t offset, const std::filesystem::path& path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                         static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ThrowErrno("write", path);
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

Bytes MakePicture(Layout layout, std::size_t total_bytes) {
  Bytes bytes = {0xFF, 0xD8};
  switch (layout) {
    case Layout::App0Quant:
      Append(bytes, {0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
      break;
    case Layout::App0Comment:
      Append(bytes, {0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
      AppendSegment(bytes, 0xFE, 9);
      break;
    case Layout::App1Quant:
      AppendSegment(bytes, 0xE1, 30);
      break;
    case Layout::BareQuant:
      break;
    default:
      throw std::invalid_argument("MakePicture: layout not offered");
  }
  AppendSegment(bytes, 0xDB, 65);
  AppendSegment(bytes, 0xC0, 15);
  AppendSegment(bytes, 0xDA, 10);
  if (total_bytes < bytes.size() + 2) throw std::invalid_argument("MakePicture: too small");
  for (std::size_t i = 0; bytes.size() + 2 < total_bytes; ++i) {
    bytes.push_back(static_cast<std::uint8_t>((i * 7 + 3) % 0xFF));  // never FF
  }
  Append(bytes, {0xFF, 0xD9});
  return bytes;
}

void WriteSparseCarrier(const std::filesystem::path& path, std::int64_t size,
                        const std::vector<Placed>& pictures) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) ThrowErrno("create", path);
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
    offset += gap;
    placed.push_back({offset, bytes, Layout::BareQuant});
    offset += static_cast<std::int64_t>(bytes.size());
  }
  WriteSparseCarrier(path, offset + gap, placed);
  return placed;
}

Bytes ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::map<std::string, Bytes> FolderContents(const std::filesystem::path& folder) {
  std::map<std::string, Bytes> contents;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    contents[name] = entry.is_regular_file() ? ReadFile(entry.path()) : Bytes{};
  }
  return contents;
}

TempFolder::TempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "karvex-large-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) ThrowErrno("mkdtemp", pattern);
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

ChildReport RunInChild(const std::function<int(std::string& text)>& check) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) ThrowErrno("pipe", "");
  pid_t child = ::fork();
  if (child < 0) ThrowErrno("fork", "");
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::string text;
    int status = 1;
    try {
      status = check(text);
    } catch (const std::exception& error) {
      text += std::string("unexpected exception: ") + error.what();
    }
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(pipe_fds[1], text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(status);
  }
  ::close(pipe_fds[1]);
  ChildReport report;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    report.text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) report.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status))
    report.text += " [killed by signal " + std::to_string(WTERMSIG(status)) + "]";
  return report;
}

}  // namespace karvex::large
