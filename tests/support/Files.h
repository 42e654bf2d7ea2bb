// Whole files read and written at once, and folders listed, for tests that
// compare what a run wrote with what it should have written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace karvex::testing {

using Bytes = std::vector<std::uint8_t>;

// The bytes of the whole file; throws std::runtime_error naming the file
// when it cannot be opened.
Bytes ReadFile(const std::filesystem::path& path);
// The same as text.
std::string ReadText(const std::filesystem::path& path);
// Creates or replaces `path` with `bytes`; throws std::runtime_error naming
// the file when it cannot be written whole.
void WriteFile(const std::filesystem::path& path, const Bytes& bytes);

// `length` bytes of `bytes` from `start`.
Bytes Slice(const Bytes& bytes, std::int64_t start, std::int64_t length);

// The names of everything in `folder` (hidden entries too), sorted.
std::set<std::string> FolderEntries(const std::filesystem::path& folder);

}  // namespace karvex::testing
