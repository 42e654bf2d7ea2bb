/*
 * Draws a synthetic image in memory, has cjpeg encode it and keeps the result in a map that lives
 * as long as the process. The key holds all five arguments, so an equal request is answered
 * without running cjpeg again. A separate walk over the JPEG segments finds where the first scan's
 * data begins.
 */
#include "EncodedPictures.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include "ToolCache.h"

namespace karvex::testing {

namespace {

std::string DrawPpm(int width, int height, unsigned seed, bool grayscale) {
  std::string image = (grayscale ? "P5\n" : "P6\n") + std::to_string(width) + " " +
                      std::to_string(height) + "\n255\n";
  // Unsigned arithmetic wraps at 32 bits, so a seed always draws the same image.
  std::uint32_t noise = seed * 2654435761u + 1;
  const int channels = grayscale ? 1 : 3;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) {
        noise = noise * 1664525u + 1013904223u;
        // With seed 1, x 10, y 20 and channel 0 this is 30 + 100 + 37 = 167; both quotients below
        // are 0, so it is inverted to 88.
        int value = (x * (3 + c) + y * (5 - c) + static_cast<int>(seed) * 37) % 256;
        if (((x / (17 + seed % 13)) + (y / 23)) % 3 == 0) value = 255 - value;  // edges
        // The top five bits give 0 to 31, so the noise is -16 to 15, and the sum can leave the
        // byte range until it is clamped.
        value += static_cast<int>(noise >> 27) - 16;
        image.push_back(static_cast<char>(std::clamp(value, 0, 255)));
      }
    }
  }
  return image;
}

}  // namespace

std::vector<std::uint8_t> EncodePicture(int width, int height, unsigned seed,
                                        const std::string& cjpeg_options, bool grayscale) {
  using Key = std::tuple<int, int, unsigned, std::string, bool>;
  static std::map<Key, std::vector<std::uint8_t>> cache;
  const Key key{width, height, seed, cjpeg_options, grayscale};
  if (auto found = cache.find(key); found != cache.end()) return found->second;

  const auto folder =
      std::filesystem::temp_directory_path() /
      ("karvex-encode-" + std::to_string(::getpid()) + "-" + std::to_string(cache.size()));
  std::filesystem::create_directories(folder);
  // Its destructor removes the folder on every way out, exceptions included.
  const struct Cleanup {
    std::filesystem::path folder;
    ~Cleanup() {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }
  } cleanup{folder};
  const auto ppm = folder / "image.ppm";
  const auto jpeg = folder / "image.jpg";
  const std::string image = DrawPpm(width, height, seed, grayscale);
  std::vector<std::string> arguments;
  std::istringstream options(cjpeg_options);
  for (std::string option; options >> option;) arguments.push_back(option);
  arguments.insert(arguments.end(), {"-outfile", jpeg.string(), ppm.string()});
  std::vector<std::uint8_t> bytes =
      RunPictureTool("cjpeg", arguments, {{ppm, image}}, jpeg, folder);
  cache.emplace(key, bytes);
  return bytes;
}

std::int64_t FirstScanData(const std::vector<std::uint8_t>& jpeg) {
  // Starts after the two-byte SOI. A segment's big-endian length counts its own two bytes but not
  // the marker, so an APP0 of length 16 at 2 leads to 20. The result is -1 if no SOS (0xDA) turns
  // up.
  std::size_t at = 2;
  while (at + 4 <= jpeg.size()) {
    const std::uint8_t code = jpeg[at + 1];
    const std::size_t length = std::size_t{jpeg[at + 2]} << 8 | jpeg[at + 3];
    if (code == 0xDA) return static_cast<std::int64_t>(at + 2 + length);
    at += 2 + length;
  }
  return -1;
}

}  // namespace karvex::testing
