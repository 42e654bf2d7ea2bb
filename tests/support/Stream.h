// Builds JPEG-like byte streams marker by marker, for tests, benchmarks and
// the fuzzers' seeds. Only the standard library: the seed maker, which is
// built apart from the tests, includes it too.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace karvex::testing {

using Bytes = std::vector<std::uint8_t>;

// A marker: FF and its code.
inline Bytes MarkerBytes(std::uint8_t code) { return {0xFF, code}; }

// A segment: its marker, its length field (2 + content size) and content.
inline Bytes SegmentBytes(std::uint8_t code, const Bytes& content) {
  const std::size_t length = content.size() + 2;
  Bytes bytes(length + 2);
  bytes[0] = 0xFF;
  bytes[1] = code;
  bytes[2] = static_cast<std::uint8_t>(length >> 8);
  bytes[3] = static_cast<std::uint8_t>(length & 0xFF);
  std::copy(content.begin(), content.end(), bytes.begin() + 4);
  return bytes;
}

// APP0 of the usual length 16: "JFIF\0", version, density, no thumbnail.
inline Bytes JfifSegment() {
  return SegmentBytes(0xE0, Bytes{'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
}

// Appends to a stream; every method returns the offset at which what it
// appended starts.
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
  std::int64_t Marker(std::uint8_t code) { return Raw(MarkerBytes(code)); }
  std::int64_t Segment(std::uint8_t code, const Bytes& content) {
    return Raw(SegmentBytes(code, content));
  }
  std::int64_t Segment(std::uint8_t code, std::size_t content_size) {
    return Segment(code, Bytes(content_size, 0x22));
  }
  std::int64_t Soi() { return Marker(0xD8); }
  std::int64_t Eoi() { return Marker(0xD9); }
  std::int64_t Jfif() { return Raw(JfifSegment()); }
  // Entropy-coded filler free of FF.
  std::int64_t ScanData(std::size_t count) { return Fill(count, 0x5A); }
  // A well-formed frame header (SOF0 unless told) of one 16 × 16 component.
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

}  // namespace karvex::testing
