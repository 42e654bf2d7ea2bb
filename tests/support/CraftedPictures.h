// Whole crafted pictures built with Stream, and input files laid out from
// them: filler bytes and pictures one after another, with where each picture
// stands remembered, so a test can tell what a run must find and what each
// written file must hold.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Stream.h"
#include "karvex/Extraction.h"

namespace karvex::testing {

// SOI, DQT, `body_bytes` bare bytes free of FF, EOI.
Bytes BareQuantStream(std::size_t body_bytes);
// SOI, APP0 of length 16, DQT, body, EOI.
Bytes App0QuantStream(std::size_t body_bytes);
// SOI, APP1 holding a whole thumbnail stream, DQT, body, EOI.
Bytes App1QuantStream(std::size_t body_bytes);

// A picture of `total_bytes` bytes (at least 64) laid out for `layout`, one of
// App0Quant, App0Comment, App1Quant or BareQuant: its tables, a frame and a
// scan header, then entropy-coded bytes free of FF, so its only end marker is
// its last two bytes. Throws std::invalid_argument for other layouts or too
// few bytes.
Bytes MakePicture(Layout layout, std::size_t total_bytes);

struct PlacedPicture {
  std::int64_t offset = 0;
  std::int64_t length = 0;
  std::string layout;
  std::string verdict = "intact";  // or "damaged@<offset in the input>"
};

class FixtureBuilder {
 public:
  // Bytes that are no part of a picture and start none.
  FixtureBuilder& Filler(std::size_t count);
  // A crafted stream of the kinds above: its tables are followed by bare
  // bytes, where it stops being a well-formed JPEG stream.
  FixtureBuilder& Picture(const Bytes& stream, std::string layout);
  // A real picture, a well-formed stream from its first byte to its last.
  FixtureBuilder& IntactPicture(const Bytes& stream, std::string layout);

  const Bytes& bytes() const { return bytes_; }
  const std::vector<PlacedPicture>& pictures() const { return pictures_; }
  // The bytes of `picture`, as a written picture file must hold them.
  Bytes Slice(const PlacedPicture& picture) const;
  void WriteTo(const std::filesystem::path& file) const;

 private:
  Bytes bytes_;
  std::vector<PlacedPicture> pictures_;
};

// Three pictures of three layouts, filler around them. None is a well-formed
// stream: each breaks where its tables end and bare bytes stand in place of a
// frame header and a scan.
FixtureBuilder ThreeKindsOfPicture();

}  // namespace karvex::testing
