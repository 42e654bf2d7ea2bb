/*
 * Reads and writes whole files as byte vectors, throwing when a file cannot be opened or written,
 * and offers small helpers for slices and folder listings.
 */
#include "Files.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace karvex::testing {

Bytes ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string ReadText(const std::filesystem::path& path) {
  const Bytes bytes = ReadFile(path);
  return std::string(bytes.begin(), bytes.end());
}

void WriteFile(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // Closing first flushes the buffer, so the check below also sees an error that appears only
  // then.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

Bytes Slice(const Bytes& bytes, std::int64_t start, std::int64_t length) {
  // The range must lie within `bytes`; nothing is clipped.
  return Bytes(bytes.begin() + start, bytes.begin() + start + length);
}

std::set<std::string> FolderEntries(const std::filesystem::path& folder) {
  std::set<std::string> names;
  // Lists one level only: subfolders appear by name, their content does not.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

}  // namespace karvex::testing
