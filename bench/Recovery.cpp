/*
 * Scores a carving run against the carrier's manifest. ReadManifest turns the text into a list,
 * and CountRecovered takes the expected bytes from the carrier itself, not from the source
 * pictures, then looks for them among the output files by size and content. File names play no
 * part in the match.
 */
#include "Recovery.h"

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>

namespace karvex::bench {
namespace {

// A short read throws, so a truncated carrier is not scored as missed pictures.
std::string ReadRange(std::ifstream& in, std::int64_t offset, std::int64_t length) {
  std::string bytes(static_cast<std::size_t>(length), '\0');
  in.seekg(offset);
  in.read(bytes.data(), length);
  if (in.gcount() != length) throw std::runtime_error("carrier shorter than its manifest");
  return bytes;
}

std::string ReadWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

std::vector<PlacedPicture> ReadManifest(const std::filesystem::path& manifest) {
  std::ifstream in(manifest);
  if (!in) throw std::runtime_error("cannot open manifest '" + manifest.string() + "'");
  std::vector<PlacedPicture> pictures;
  std::string line;
  while (std::getline(in, line)) {
    // Blank lines are skipped, but a line lacking any of the four fields stops the whole read.
    if (line.empty()) continue;
    std::istringstream fields(line);
    PlacedPicture picture;
    if (!(fields >> picture.offset >> picture.length >> picture.kind >> picture.source)) {
      throw std::runtime_error("bad manifest line: " + line);
    }
    pictures.push_back(picture);
  }
  return pictures;
}

RecoveryCount CountRecovered(const std::filesystem::path& carrier,
                             const std::vector<PlacedPicture>& manifest,
                             const std::filesystem::path& output_folder) {
  // Placed pictures by length, then compared byte for byte.
  std::ifstream in(carrier, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open carrier '" + carrier.string() + "'");
  // Several pictures may share a length, hence a multimap. Each value keeps the manifest index
  // with the bytes, so all placed pictures are in memory at once.
  std::multimap<std::int64_t, std::pair<std::size_t, std::string>> by_length;
  for (std::size_t i = 0; i < manifest.size(); ++i) {
    by_length.emplace(manifest[i].length,
                      std::pair{i, ReadRange(in, manifest[i].offset, manifest[i].length)});
  }

  RecoveryCount count;
  count.placed = static_cast<std::int64_t>(manifest.size());
  // Flags rather than a counter, so two outputs with the same picture count as one recovery.
  std::vector<bool> found(manifest.size(), false);
  // A missing folder means no outputs, so every picture is reported missed.
  if (std::filesystem::exists(output_folder)) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(output_folder)) {
      if (!entry.is_regular_file()) continue;
      ++count.outputs;
      auto size = static_cast<std::int64_t>(entry.file_size());
      // Only an output whose size equals some picture's length is read at all.
      auto [first, last] = by_length.equal_range(size);
      bool matched = false;
      if (first != last) {
        std::string bytes = ReadWhole(entry.path());
        // Goes on after a match: if identical pictures were placed twice, one output marks both as
        // found.
        for (auto it = first; it != last; ++it) {
          if (it->second.second == bytes) {
            found[it->second.first] = true;
            matched = true;
          }
        }
      }
      if (!matched) ++count.others;
    }
  }
  for (std::size_t i = 0; i < manifest.size(); ++i) {
    if (found[i]) {
      ++count.recovered;
    } else {
      count.missed.push_back(manifest[i]);
    }
  }
  return count;
}

}  // namespace karvex::bench
