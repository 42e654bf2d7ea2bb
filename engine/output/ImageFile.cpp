// Picture files: their names, and writing one without ever replacing a file.
//
// A picture is copied into an unnamed (or hidden temporary) file in the output
// folder and linked under its name only when complete. Linking fails on any
// existing directory entry, so a name taken meanwhile — even by a dangling
// symlink — moves the picture on to the next name and nothing is written
// through a planted link.
#include "output/ImageFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "karvex/Extraction.h"

namespace karvex {
namespace {

constexpr std::size_t kCopyBlockBytes = std::size_t{64} << 10;
// A copy within the kernel goes this far between looks at the stop request.
constexpr std::int64_t kKernelCopyBytes = std::int64_t{4} << 20;

bool EntryExists(int folder_fd, const std::string& name) {
  struct stat status;
  return ::fstatat(folder_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

// The name a picture would get in the folder open as `folder_fd` now.
std::string FreeImageName(int folder_fd, const PictureName& names) {
  for (std::int64_t k = 0;; ++k) {
    std::string name = names.Candidate(k);
    if (folder_fd < 0 || !EntryExists(folder_fd, name)) return name;
  }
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

// The file a picture is written into before it gets its name. Destroyed
// before it was published, it leaves nothing behind.
class PendingPicture {
 public:
  PendingPicture(OutputFolder& folder, const PictureName& names) : folder_(folder), names_(names) {
    if (folder_.UnnamedFilesUsable()) {
      fd_.Reset(::openat(folder_.Descriptor(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644));
      if (fd_.Get() >= 0) return;
      if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT) {
        throw ExtractionError::FromErrno(ErrorOperation::kCreatePicture, folder_.Path(), errno);
      }
    }
    // No unnamed files here, or no /proc to name them by: a hidden name.
    for (int attempt = 0; fd_.Get() < 0; ++attempt) {
      temporary_name_ =
          ".karvex-" + std::to_string(::getpid()) + "-" + std::to_string(attempt) + ".part";
      fd_.Reset(::openat(folder_.Descriptor(), temporary_name_.c_str(),
                         O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0644));
      if (fd_.Get() < 0 && errno != EEXIST) {
        const int error = errno;
        temporary_name_.clear();
        throw ExtractionError::FromErrno(ErrorOperation::kCreatePicture, folder_.Path(), error);
      }
    }
  }

  ~PendingPicture() {
    if (!temporary_name_.empty()) ::unlinkat(folder_.Descriptor(), temporary_name_.c_str(), 0);
  }

  void WriteAll(const std::uint8_t* bytes, std::size_t count) {
    while (count > 0) {
      const ssize_t written = ::write(fd_.Get(), bytes, count);
      if (written < 0) {
        if (errno == EINTR) continue;
        throw WriteFailure(errno);
      }
      bytes += written;
      count -= static_cast<std::size_t>(written);
    }
  }

  int Descriptor() const { return fd_.Get(); }

  // Gives the finished file the first free one of its names.
  std::filesystem::path Publish() {
    if (temporary_name_.empty()) return PublishUnnamed();
    if (const int error = fd_.Close(); error != 0) throw WriteFailure(error);
    const int folder_fd = folder_.Descriptor();
    for (std::int64_t k = 0;; ++k) {
      const std::string name = names_.Candidate(k);
      if (::linkat(folder_fd, temporary_name_.c_str(), folder_fd, name.c_str(), 0) == 0 ||
          (errno != EEXIST && ::renameat2(folder_fd, temporary_name_.c_str(), folder_fd,
                                          name.c_str(), RENAME_NOREPLACE) == 0)) {
        return folder_.Path() / name;  // the destructor drops the temporary name
      }
      if (errno != EEXIST)
        throw ExtractionError::FromErrno(ErrorOperation::kNamePicture, folder_.Path() / name,
                                         errno);
    }
  }

 private:
  std::filesystem::path PublishUnnamed() {
    const std::string self = "/proc/self/fd/" + std::to_string(fd_.Get());
    for (std::int64_t k = 0;; ++k) {
      const std::string name = names_.Candidate(k);
      if (::linkat(AT_FDCWD, self.c_str(), folder_.Descriptor(), name.c_str(), AT_SYMLINK_FOLLOW) ==
          0) {
        if (const int error = fd_.Close(); error != 0) {
          ::unlinkat(folder_.Descriptor(), name.c_str(), 0);
          throw ExtractionError::FromErrno(ErrorOperation::kWritePicture, folder_.Path() / name,
                                           error);
        }
        return folder_.Path() / name;
      }
      if (errno != EEXIST)
        throw ExtractionError::FromErrno(ErrorOperation::kNamePicture, folder_.Path() / name,
                                         errno);
    }
  }

  // Names the picture being written by the name it would get now.
  ExtractionError WriteFailure(int error) const {
    return ExtractionError::FromErrno(ErrorOperation::kWritePicture,
                                      folder_.Path() / FreeImageName(folder_.Descriptor(), names_),
                                      error);
  }

  OutputFolder& folder_;
  const PictureName& names_;
  FileDescriptor fd_;
  std::string temporary_name_;
};

}  // namespace

PictureName PictureName::Numbered(std::int64_t n) {
  PictureName names;
  names.number_ = n;
  return names;
}

PictureName PictureName::Recorded(std::string name) {
  PictureName names;
  names.recorded_ = true;
  // A leading dot starts a hidden file's name, not an extension.
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) {
    names.extension_ = name.substr(dot);
    name.resize(dot);
  }
  names.stem_ = std::move(name);
  return names;
}

std::string PictureName::Candidate(std::int64_t k) const {
  if (recorded_) {
    if (k == 0) return stem_ + extension_;
    if (k == 1) return stem_ + "-rename-pls" + extension_;
    return stem_ + "-rename-pls-" + std::to_string(k) + extension_;
  }
  const std::string number = std::to_string(number_);
  if (k == 0) return "image" + number + ".jpg";
  if (k == 1) return "image-rename-pls-" + number + ".jpg";
  return "image-rename-pls-" + number + "-" + std::to_string(k) + ".jpg";
}

// Copies up to `count` bytes of `input` from `offset` on to the end of the
// picture file open as `picture_fd` within the kernel (from cache to cache,
// or sharing the blocks where the file system can), sparing the copy into a
// buffer and out of it. Returns how many it copied: fewer where the file
// ends, and where the kernel cannot copy (another file system, a block
// device) or meets an error, which the buffered copy then meets and names.
std::int64_t CopyWithinKernel(const InputFile& input, std::int64_t offset, std::int64_t count,
                              int picture_fd) {
  std::int64_t done = 0;
  while (done < count) {
    loff_t from = offset + done;
    const ssize_t copied = ::copy_file_range(input.fd_, &from, picture_fd, nullptr,
                                             static_cast<std::size_t>(count - done), 0);
    if (copied < 0 && errno == EINTR) continue;
    if (copied <= 0) break;
    done += copied;
  }
  return done;
}

std::optional<std::filesystem::path> CopyPicture(const InputFile& input, std::int64_t start,
                                                 std::int64_t end, OutputFolder& folder,
                                                 std::int64_t n, Pacer& pacer) {
  const Fragment whole{start, end - start + 2};
  return CopyPicture(input, std::span(&whole, 1), folder, n, pacer);
}

std::optional<std::filesystem::path> CopyPicture(const InputFile& input,
                                                 std::span<const Fragment> fragments,
                                                 OutputFolder& folder, std::int64_t n,
                                                 Pacer& pacer) {
  return CopyPicture(input, fragments, folder, PictureName::Numbered(n), pacer);
}

std::optional<std::filesystem::path> CopyPicture(const InputFile& input,
                                                 std::span<const Fragment> fragments,
                                                 OutputFolder& folder, const PictureName& name,
                                                 Pacer& pacer) {
  for (const Fragment& fragment : fragments) {
    if (fragment.offset < 0 || fragment.length < 2) {
      throw ExtractionError(ErrorOperation::kCopyPicture, input.Path(),
                            "invalid range " + std::to_string(fragment.offset) + ".." +
                                std::to_string(fragment.offset + fragment.length - 1));
    }
  }
  PendingPicture picture(folder, name);
  std::array<std::uint8_t, kCopyBlockBytes> block;
  bool within_kernel = true;
  std::int64_t last_block = 0;  // bytes of the block copied last
  for (const Fragment& fragment : fragments) {
    const std::int64_t start = fragment.offset;
    const std::int64_t length = fragment.length;
    for (std::int64_t copied = 0; copied < length;) {
      // A stop drops the pending file with `picture`.
      if (!pacer.Continue(std::exchange(last_block, 0))) return std::nullopt;
      if (within_kernel) {
        const std::int64_t want = std::min(length - copied, kKernelCopyBytes);
        const std::int64_t got =
            CopyWithinKernel(input, start + copied, want, picture.Descriptor());
        copied += got;
        last_block = got;
        within_kernel = got == want;
        continue;
      }
      const std::int64_t want = std::min<std::int64_t>(length - copied, block.size());
      const std::int64_t got = input.ReadAt(block.data(), want, start + copied);
      if (got < want) {
        throw ExtractionError(
            ErrorOperation::kReadInput, input.Path(),
            input.EndedEarly(start + copied + got,
                             "the picture's end at byte " + std::to_string(start + length)));
      }
      picture.WriteAll(block.data(), static_cast<std::size_t>(got));
      copied += got;
      last_block = got;
    }
  }
  return picture.Publish();
}

UnnamedCopy::UnnamedCopy(UnnamedCopy&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UnnamedCopy& UnnamedCopy::operator=(UnnamedCopy&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UnnamedCopy::~UnnamedCopy() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<UnnamedCopy> CopyUnnamed(const InputFile& input, std::span<const Fragment> fragments,
                                       OutputFolder& folder, Pacer& pacer) {
  if (!folder.UnnamedFilesUsable()) return std::nullopt;
  for (const Fragment& fragment : fragments) {
    if (fragment.offset < 0 || fragment.length < 2) return std::nullopt;
  }
  UnnamedCopy copy(::openat(folder.Descriptor(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644));
  if (copy.fd_ < 0) return std::nullopt;
  std::array<std::uint8_t, kCopyBlockBytes> block;
  bool within_kernel = true;
  std::int64_t last_block = 0;
  for (const Fragment& fragment : fragments) {
    for (std::int64_t copied = 0; copied < fragment.length;) {
      if (!pacer.Continue(std::exchange(last_block, 0))) return std::nullopt;
      const std::int64_t at = fragment.offset + copied;
      if (within_kernel) {
        const std::int64_t want = std::min(fragment.length - copied, kKernelCopyBytes);
        const std::int64_t got = CopyWithinKernel(input, at, want, copy.fd_);
        copied += got;
        last_block = got;
        within_kernel = got == want;
        continue;
      }
      const std::int64_t want = std::min<std::int64_t>(fragment.length - copied, block.size());
      if (input.ReadAt(block.data(), want, at) < want) return std::nullopt;
      for (std::int64_t written = 0; written < want;) {
        const ssize_t count =
            ::write(copy.fd_, block.data() + written, static_cast<std::size_t>(want - written));
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return std::nullopt;
        written += count;
      }
      copied += want;
      last_block = want;
    }
  }
  return copy;
}

std::optional<std::filesystem::path> PutInPlace(UnnamedCopy& copy, OutputFolder& into,
                                                const PictureName& names) {
  if (copy.fd_ < 0 || !into.UnnamedFilesUsable()) return std::nullopt;
  const std::string self = "/proc/self/fd/" + std::to_string(copy.fd_);
  for (std::int64_t k = 0;; ++k) {
    const std::string name = names.Candidate(k);
    if (::linkat(AT_FDCWD, self.c_str(), into.Descriptor(), name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      if (::close(std::exchange(copy.fd_, -1)) != 0) {
        // Not known to be whole: taken back, to be copied in its turn.
        ::unlinkat(into.Descriptor(), name.c_str(), 0);
        return std::nullopt;
      }
      return into.Path() / name;
    }
    if (errno != EEXIST) return std::nullopt;
  }
}

std::optional<std::filesystem::path> CopyRecordedPicture(const InputFile& input,
                                                         const Picture& picture,
                                                         OutputFolder& folder, const SafePath& path,
                                                         Pacer& pacer, UnnamedCopy* ahead) {
  std::vector<std::unique_ptr<OutputFolder>> folders;
  OutputFolder* inside = &folder;
  for (const std::string& name : path.folders) {
    folders.push_back(std::make_unique<OutputFolder>(*inside, name));
    inside = folders.back().get();
  }
  const Fragment whole{picture.start, picture.end - picture.start + 2};
  const std::span<const Fragment> fragments = picture.fragments.empty()
                                                  ? std::span<const Fragment>(&whole, 1)
                                                  : std::span<const Fragment>(picture.fragments);
  const PictureName name = PictureName::Recorded(path.name);
  if (ahead != nullptr) {
    if (auto file = PutInPlace(*ahead, *inside, name)) return file;
  }
  return CopyPicture(input, fragments, *inside, name, pacer);
}

std::string ChooseImageName(const std::filesystem::path& folder, std::int64_t n) {
  FileDescriptor folder_fd(
      ::open(FolderOrCurrent(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return FreeImageName(folder_fd.Get(), PictureName::Numbered(n));
}

std::filesystem::path WriteImage(const std::filesystem::path& source, std::int64_t start,
                                 std::int64_t end, const std::filesystem::path& folder,
                                 std::int64_t n) {
  const InputFile input(source);
  OutputFolder output(folder);
  Pacer never_stopped;
  return *CopyPicture(input, start, end, output, n, never_stopped);
}

std::int64_t FileSize(const std::filesystem::path& path) { return InputFile(path).Size(); }

}  // namespace karvex
