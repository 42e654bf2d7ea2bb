// Builds JPEG-like byte streams marker by marker, for tests and the fuzzers'
// seeds. Only the standard library: the seed maker, which is built apart from
// the tests, compiles Stream.cpp too.
#pragma once

#include <cstdint>
#include <vector>

namespace karvex::testing {

using Bytes = std::vector<std::uint8_t>;

// A marker: FF and its code.
Bytes MarkerBytes(std::uint8_t code);
// A segment: its marker, its length field (2 + content size) and content.
Bytes SegmentBytes(std::uint8_t code, const Bytes& content);
// APP0 of the usual length 16: "JFIF\0", version, density, no thumbnail.
Bytes JfifSegment();

// Appends to a stream; every method returns the offset at which what it
// appended starts.
class Stream {
 public:
  std::int64_t Raw(const Bytes& bytes);
  std::int64_t Fill(std::size_t count, std::uint8_t value = 0x11);
  std::int64_t Marker(std::uint8_t code);
  std::int64_t Segment(std::uint8_t code, const Bytes& content);
  // A segment of `content_size` bytes of 22.
  std::int64_t Segment(std::uint8_t code, std::size_t content_size);
  std::int64_t Soi();
  std::int64_t Eoi();
  std::int64_t Jfif();
  // Entropy-coded filler free of FF.
  std::int64_t ScanData(std::size_t count);
  // A well-formed frame header (SOF0 unless told) of one 16 × 16 component.
  std::int64_t Frame(std::uint8_t code = 0xC0);
  // A well-formed scan header of one component.
  std::int64_t ScanHeader();
  // A whole small well-formed picture SOI, DQT, SOF0, SOS, data, EOI; returns
  // its start and stores the offset of its end marker in `end`.
  std::int64_t Thumbnail(std::int64_t& end);
  // An Exif APP1 segment whose content is "Exif\0\0", a whole Thumbnail()
  // and `after_thumbnail` filler bytes; returns the segment's start.
  std::int64_t ExifWithThumbnail(std::size_t after_thumbnail = 0);

  std::int64_t Size() const { return static_cast<std::int64_t>(bytes_.size()); }
  const Bytes& Get() const { return bytes_; }

 private:
  Bytes bytes_;
};

}  // namespace karvex::testing
