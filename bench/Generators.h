// Generators.h — the benchmark's inputs, made from a seed so that every run
// of the benchmark measures the same bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace karvex::bench {

// A picture to be placed in a carrier file: its bytes come from `file`,
// `kind` names how it was made (e.g. "jfif-progressive").
struct PictureSource {
  std::string kind;
  std::filesystem::path file;
};

// A photo-like binary PPM of `width` × `height` (smooth gradients, waves and
// a little noise, so that it compresses like a photograph).
void WritePhotoPpm(const std::filesystem::path& out, int width, int height, std::uint64_t seed);

// `size` pseudo-random bytes in which no FF D8 FF occurs, so that the only
// candidate starts in a carrier are those of the pictures placed in it.
void WriteFiller(const std::filesystem::path& out, std::int64_t size, std::uint64_t seed);

// `size` bytes of FF D8 FF DB repeated, with no end marker: every fourth
// offset is a candidate whose end search runs to the end of the data.
void WriteStartsWithoutEnd(const std::filesystem::path& out, std::int64_t size);

// A carrier of `size` filler bytes with each picture placed once, at a
// pseudo-random offset in its own slice of the file (in the order given).
// Writes the manifest: one line "offset length kind source" per picture.
void WriteCarrier(const std::filesystem::path& out, std::int64_t size, std::uint64_t seed,
                  const std::vector<PictureSource>& pictures,
                  const std::filesystem::path& manifest);

}  // namespace karvex::bench
