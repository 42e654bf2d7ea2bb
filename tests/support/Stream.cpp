/*
 * Lays out markers and segments as bytes and appends them to a growing stream. The Stream methods
 * all end in Raw, which gives the offset they return; the order of the parts is up to the caller.
 */
#include "Stream.h"

#include <algorithm>

namespace karvex::testing {

Bytes MarkerBytes(std::uint8_t code) { return {0xFF, code}; }

Bytes SegmentBytes(std::uint8_t code, const Bytes& content) {
  // The length counts its own two bytes but not the marker: 14 content bytes give 16, stored as 00
  // 10. Content must stay within 65533 bytes to fit the field.
  const std::size_t length = content.size() + 2;
  Bytes bytes(2 + length);
  bytes[0] = 0xFF;
  bytes[1] = code;
  bytes[2] = static_cast<std::uint8_t>(length >> 8);
  bytes[3] = static_cast<std::uint8_t>(length & 0xFF);
  std::copy(content.begin(), content.end(), bytes.begin() + 4);
  return bytes;
}

Bytes JfifSegment() {
  return SegmentBytes(0xE0, Bytes{'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
}

std::int64_t Stream::Raw(const Bytes& bytes) {
  // Taken before the insertion, which moves the end.
  const auto at = Size();
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return at;
}

std::int64_t Stream::Fill(std::size_t count, std::uint8_t value) {
  return Raw(Bytes(count, value));
}

std::int64_t Stream::Marker(std::uint8_t code) { return Raw(MarkerBytes(code)); }

std::int64_t Stream::Segment(std::uint8_t code, const Bytes& content) {
  return Raw(SegmentBytes(code, content));
}

std::int64_t Stream::Segment(std::uint8_t code, std::size_t content_size) {
  return Segment(code, Bytes(content_size, 0x22));
}

std::int64_t Stream::Soi() { return Marker(0xD8); }

std::int64_t Stream::Eoi() { return Marker(0xD9); }

std::int64_t Stream::Jfif() { return Raw(JfifSegment()); }

std::int64_t Stream::ScanData(std::size_t count) { return Fill(count, 0x5A); }

std::int64_t Stream::Frame(std::uint8_t code) {
  return Segment(code, Bytes{8, 0, 16, 0, 16, 1, 1, 0x11, 0});
}

std::int64_t Stream::ScanHeader() { return Segment(0xDA, Bytes{1, 1, 0x00, 0, 63, 0}); }

std::int64_t Stream::Thumbnail(std::int64_t& end) {
  const auto start = Soi();
  Segment(0xDB, 5);
  Frame();
  ScanHeader();
  ScanData(7);
  // In an empty stream this is 41: 2 + 9 + 13 + 10 + 7 bytes come before it.
  end = Eoi();
  return start;
}

std::int64_t Stream::ExifWithThumbnail(std::size_t after_thumbnail) {
  // Built apart, because the segment's length must be known before its content is written. Offsets
  // in here are not those of the outer stream: the thumbnail starts 10 bytes after the returned
  // offset.
  Stream exif;
  exif.Raw({'E', 'x', 'i', 'f', 0, 0});
  std::int64_t thumbnail_end = 0;
  exif.Thumbnail(thumbnail_end);
  exif.Fill(after_thumbnail);
  return Segment(0xE1, exif.Get());
}

}  // namespace karvex::testing
