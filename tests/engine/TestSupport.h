// Shared helpers of the engine tests: a builder for crafted JPEG-like byte
// streams, temporary folders, and sinks that record what a walk reports.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "karvex/Extraction.h"

namespace karvex::testing {

using Bytes = std::vector<std::uint8_t>;

// Builds a stream marker by marker; every method returns the offset at which
// what it appended starts.
class Stream {
 public:
  std::int64_t Raw(const Bytes& bytes) {
    const auto at = Size();
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return at;
  }
  std::int64_t Fill(std::size_t count, std::uint8_t value = 0x11) {
    return Raw(Bytes(count, value));
  }
  std::int64_t Marker(std::uint8_t code) { return Raw({0xFF, code}); }
  // A segment with its length field (2 + content size) and content.
  std::int64_t Segment(std::uint8_t code, const Bytes& content) {
    const auto at = Marker(code);
    const std::size_t length = content.size() + 2;
    Raw({static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length & 0xFF)});
    Raw(content);
    return at;
  }
  std::int64_t Segment(std::uint8_t code, std::size_t content_size) {
    return Segment(code, Bytes(content_size, 0x22));
  }
  std::int64_t Soi() { return Marker(0xD8); }
  std::int64_t Eoi() { return Marker(0xD9); }
  // APP0 of the usual length 16.
  std::int64_t Jfif() {
    return Segment(0xE0, Bytes{'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
  }
  // Entropy-coded filler free of FF.
  std::int64_t ScanData(std::size_t count) { return Fill(count, 0x5A); }
  // A well-formed frame header (SOF0 unless told) of one component.
  std::int64_t Frame(std::uint8_t code = 0xC0) {
    return Segment(code, Bytes{8, 0, 16, 0, 16, 1, 1, 0x11, 0});
  }
  // A well-formed scan header of one component.
  std::int64_t ScanHeader() { return Segment(0xDA, Bytes{1, 1, 0x00, 0, 63, 0}); }
  // A whole small well-formed picture SOI, DQT, SOF0, SOS, data, EOI; returns
  // its start and stores the offset of its end marker in `end`.
  std::int64_t Thumbnail(std::int64_t& end) {
    const auto start = Soi();
    Segment(0xDB, 5);
    Frame();
    ScanHeader();
    ScanData(7);
    end = Eoi();
    return start;
  }

  std::int64_t Size() const { return static_cast<std::int64_t>(bytes_.size()); }
  const Bytes& Get() const { return bytes_; }

 private:
  Bytes bytes_;
};

// A fresh folder under the system's temporary folder, removed with its content.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "karvex-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& Path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline void WriteFile(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline Bytes ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline Bytes Slice(const Bytes& bytes, std::int64_t start, std::int64_t length) {
  return Bytes(bytes.begin() + start, bytes.begin() + start + length);
}

// Records the pictures and the percentages a walk reports.
class RecordingWalkSink : public WalkSink {
 public:
  void PictureFound(const Picture& picture) override { pictures.push_back(picture); }
  void Progress(int percent) override { percentages.push_back(percent); }

  // The percentages with consecutive repeats dropped.
  std::vector<int> DistinctPercentages() const {
    std::vector<int> distinct;
    for (int percent : percentages) {
      if (distinct.empty() || distinct.back() != percent) distinct.push_back(percent);
    }
    return distinct;
  }

  std::vector<Picture> pictures;
  std::vector<int> percentages;
};

class RecordingProgressSink : public ProgressSink {
 public:
  void Progress(int percent) override { percentages.push_back(percent); }
  void Result(const std::string& text) override { results.push_back(text); }

  std::vector<int> percentages;
  std::vector<std::string> results;
};

}  // namespace karvex::testing
