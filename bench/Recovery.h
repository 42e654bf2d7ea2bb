// Recovery.h — which of the pictures placed in a carrier a carver recovered.
//
// A picture counts as recovered when some output file holds exactly its
// bytes; output files that hold anything else are counted as other outputs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace karvex::bench {

// One line of a carrier's manifest.
struct PlacedPicture {
  std::int64_t offset = 0;
  std::int64_t length = 0;
  std::string kind;
  std::string source;
};

std::vector<PlacedPicture> ReadManifest(const std::filesystem::path& manifest);

struct RecoveryCount {
  std::int64_t placed = 0;
  std::int64_t recovered = 0;  // placed pictures found byte-exact
  std::int64_t outputs = 0;    // regular files under the output folder
  std::int64_t others = 0;     // outputs that are no placed picture
  std::vector<PlacedPicture> missed;
};

// Compares every regular file under `output_folder` (recursively) with the
// pictures of `carrier` listed in `manifest`.
RecoveryCount CountRecovered(const std::filesystem::path& carrier,
                             const std::vector<PlacedPicture>& manifest,
                             const std::filesystem::path& output_folder);

}  // namespace karvex::bench
