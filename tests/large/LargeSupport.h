// Helpers of the large- and hostile-file tests: small pictures the layouts
// confirm, carrier files built around them, temporary folders, reading a
// folder back, and running a check in a child process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "karvex/Extraction.h"

namespace karvex::large {

using Bytes = std::vector<std::uint8_t>;

// A picture of `total_bytes` bytes (at least 64) laid out for `layout`, one of
// App0Quant, App0Comment, App1Quant or BareQuant. Its entropy-coded part holds
// no FF, so its only end marker is its last two bytes.
Bytes MakePicture(Layout layout, std::size_t total_bytes);

// A picture placed in a carrier file.
struct Placed {
  std::int64_t offset = 0;
  Bytes bytes;
  Layout layout = Layout::BareQuant;

  std::int64_t End() const { return offset + static_cast<std::int64_t>(bytes.size()) - 2; }
};

// Creates `path` as a sparse file of `size` bytes (zeros everywhere) and
// writes each picture at its offset.
void WriteSparseCarrier(const std::filesystem::path& path, std::int64_t size,
                        const std::vector<Placed>& pictures);

// A file of zero filler with the pictures placed back to back after `gap`
// bytes each; returns the pictures with their offsets.
std::vector<Placed> WriteSmallCarrier(const std::filesystem::path& path,
                                      const std::vector<Bytes>& pictures, std::int64_t gap);

// The bytes of the whole file.
Bytes ReadFile(const std::filesystem::path& path);

// The regular files and other entries of `folder` by name, with their bytes
// (other entries map to an empty vector).
std::map<std::string, Bytes> FolderContents(const std::filesystem::path& folder);

// A fresh folder under the temporary folder, removed with its content.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class SilentProgress : public ProgressSink {
 public:
  void Progress(int) override {}
  void Result(const std::string&) override {}
};

class PictureList : public WalkSink {
 public:
  void PictureFound(const Picture& picture) override { pictures.push_back(picture); }
  void Progress(int) override {}
  std::vector<Picture> pictures;
};

// What a check run in a child process told: its exit status and what it wrote.
struct ChildReport {
  int exit_status = -1;  // -1 when it ended by a signal
  std::string text;
};

// Runs `check` in a forked child; the child writes check's result to the
// parent and exits with its status code (kChildSkipped asks to skip).
inline constexpr int kChildSkipped = 77;
ChildReport RunInChild(const std::function<int(std::string& text)>& check);

}  // namespace karvex::large
