/*
 * Turns a recorded path into folder names and a file name by splitting it at slashes, cleaning and
 * shortening each component on its own, and then limiting the total length. The last component
 * that is not empty becomes the file name and the ones before it the folders.
 */
#include "output/RecordedPath.h"

#include <cstddef>

namespace karvex {
namespace {

constexpr std::size_t kMostComponentBytes = 200;
constexpr std::size_t kMostExtensionBytes = 16;
constexpr std::size_t kMostPathBytes = 1024;

// The length of `text` cut to at most `most` bytes, not inside a UTF-8
// sequence.
std::size_t CutAt(std::string_view text, std::size_t most) {
  if (text.size() <= most) return text.size();
  // `text[cut]` is the first byte left out; while it is a continuation byte, the cut would split a
  // character. With a limit of 200 and a three-byte character at 198 to 200, the cut moves back to
  // 198.
  std::size_t cut = most;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

std::string SafeComponent(std::string_view component) {
  if (component == ".") return "_";
  if (component == "..") return "__";
  std::string safe(component);
  for (char& c : safe) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) c = '_';
  }
  if (safe.size() <= kMostComponentBytes) return safe;
  const std::size_t dot = safe.rfind('.');
  std::string extension;
  // The 16 bytes include the dot, and a dot in first place starts no extension. A 250-byte name
  // ending in ".JPG" keeps 196 bytes of stem and those 4.
  if (dot != std::string::npos && dot > 0 && safe.size() - dot <= kMostExtensionBytes) {
    extension = safe.substr(dot);
  }
  const std::string_view stem(safe.data(), safe.size() - extension.size());
  return std::string(stem.substr(0, CutAt(stem, kMostComponentBytes - extension.size()))) +
         extension;
}

}  // namespace

SafePath MakeSafePath(std::string_view recorded) {
  std::vector<std::string> components;
  std::size_t begin = 0;
  // `<=` lets an empty tail pass through harmlessly: "/a//b/" yields just "a" and "b".
  while (begin <= recorded.size()) {
    std::size_t end = recorded.find('/', begin);
    if (end == std::string_view::npos) end = recorded.size();
    if (end > begin) components.push_back(SafeComponent(recorded.substr(begin, end - begin)));
    begin = end + 1;
  }
  SafePath path;
  if (components.empty()) {
    path.name = "unnamed";
    return path;
  }
  path.name = std::move(components.back());
  components.pop_back();
  std::size_t total = path.name.size();
  for (const std::string& folder : components) total += folder.size() + 1;
  std::size_t first = 0;
  // Six folders and a name of 200 bytes each make 1406 with separators; dropping two folders
  // leaves 1004. The name alone always fits.
  while (total > kMostPathBytes && first < components.size()) {
    total -= components[first].size() + 1;
    ++first;
  }
  path.folders.assign(components.begin() + static_cast<std::ptrdiff_t>(first), components.end());
  return path;
}

}  // namespace karvex
