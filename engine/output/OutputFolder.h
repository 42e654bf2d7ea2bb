// OutputFolder.h — the folder a run writes its pictures into, opened once.
//
// Every picture of a run is created, named and removed relative to the one
// descriptor opened here, so swapping the folder for a symlink while the run
// lasts sends nothing elsewhere. A symlink given as the folder is followed
// once, when it is opened.
//
// A finished picture is put in place from an unnamed file when the file
// system has them and /proc/self/fd can name it; otherwise it is written under
// a hidden temporary name that is linked to the picture's name when complete.
#pragma once

#include <filesystem>

namespace karvex {

class OutputFolder {
 public:
  // `path` "" means the current folder. Throws
  // ExtractionError("open output folder", path, reason); the reason says
  // "is not a folder" when the path names a file or a dangling symlink.
  explicit OutputFolder(const std::filesystem::path& path);
  ~OutputFolder();
  OutputFolder(const OutputFolder&) = delete;
  OutputFolder& operator=(const OutputFolder&) = delete;

  int Descriptor() const { return fd_; }
  // As given, "." for "".
  const std::filesystem::path& Path() const { return path_; }
  // Whether pictures may be put in place from unnamed files.
  bool UnnamedFilesUsable() const { return unnamed_files_usable_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool unnamed_files_usable_ = false;
};

// For tests: folders opened while this is on write every picture under a
// hidden temporary name, as they do on a system without /proc.
void ForceNamedTemporaryFiles(bool force);

}  // namespace karvex
