#include "reassembly/ExifLayout.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "jpeg/ScanValidator.h"

namespace karvex {

namespace {

// How far the headers are read through a picture's fragments: its segments
// are at most 64 KiB each, and cameras write a few of them.
constexpr std::int64_t kHeaderBytes = std::int64_t{1} << 20;

// Bytes per value of each TIFF field type (1 to 13); 0 for no type.
constexpr std::array<std::uint32_t, 14> kTypeBytes = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};

class Tiff {
 public:
  Tiff(std::span<const std::uint8_t> bytes, bool little) : bytes_(bytes), little_(little) {}

  std::uint32_t U16(std::size_t at) const {
    return little_ ? bytes_[at] | bytes_[at + 1] << 8 : bytes_[at] << 8 | bytes_[at + 1];
  }
  std::uint32_t U32(std::size_t at) const {
    const std::uint32_t a = U16(at);
    const std::uint32_t b = U16(at + 2);
    return little_ ? a | b << 16 : a << 16 | b;
  }

  // Checks the directory at `offset` and, through their pointers, the
  // directories it leads to; `depth` bounds the chain.
  bool Directory(std::uint32_t offset, int depth) {
    if (depth > 8 || offset < 8 || offset + 2 > bytes_.size()) return false;
    const std::uint32_t count = U16(offset);
    if (count == 0 || offset + 2 + std::size_t{12} * count + 4 > bytes_.size()) return false;
    std::uint32_t thumbnail = 0;
    std::uint32_t thumbnail_bytes = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::size_t entry = offset + 2 + std::size_t{12} * i;
      const std::uint32_t tag = U16(entry);
      const std::uint32_t type = U16(entry + 2);
      const std::uint32_t values = U32(entry + 4);
      const std::uint32_t value = U32(entry + 8);
      if (type == 0 || type >= kTypeBytes.size()) return false;
      const std::uint64_t size = std::uint64_t{values} * kTypeBytes[type];
      if (size > 4 && (value < 8 || value + size > bytes_.size())) return false;
      // Text is text: another file's bytes put into it are seldom.
      if (size > 4 && !TextHolds(tag, type, value, static_cast<std::size_t>(size))) return false;
      const bool pointer = tag == 0x8769 || tag == 0x8825 || tag == 0xA005;
      if (pointer && values == 1 && (type == 4 || type == 13) && !Directory(value, depth + 1)) {
        return false;
      }
      if (tag == 0x0201 && values == 1) thumbnail = value;
      if (tag == 0x0202 && values == 1) thumbnail_bytes = value;
    }
    if (thumbnail != 0 && thumbnail_bytes != 0 && !Thumbnail(thumbnail, thumbnail_bytes)) {
      return false;
    }
    const std::uint32_t next = U32(offset + 2 + std::size_t{12} * count);
    return next == 0 || Directory(next, depth + 1);
  }

 private:
  // A thumbnail that lies in the segment decodes to its end marker.
  bool Thumbnail(std::uint32_t offset, std::uint32_t length) const {
    if (std::uint64_t{offset} + length > bytes_.size()) return true;  // elsewhere: not judged
    const auto picture = bytes_.subspan(offset, length);
    if (picture.size() < 4 || picture[0] != 0xFF || picture[1] != 0xD8) return false;
    ScanValidator validator;
    validator.Feed(picture);
    return validator.verdict() != ScanValidator::Verdict::Invalid;
  }

  // An ASCII value, or a user comment declared ASCII, holds no control
  // character but the ones text has (tab, line ends) and the ending zeros.
  bool TextHolds(std::uint32_t tag, std::uint32_t type, std::size_t offset,
                 std::size_t size) const {
    static constexpr std::array<std::uint8_t, 8> kAscii = {'A', 'S', 'C', 'I', 'I', 0, 0, 0};
    auto text = bytes_.subspan(offset, size);
    if (type != 2) {
      if (tag != 0x9286 || type != 7 || size < kAscii.size() ||
          !std::equal(kAscii.begin(), kAscii.end(), text.begin())) {
        return true;
      }
      text = text.subspan(kAscii.size());
    }
    return std::none_of(text.begin(), text.end(), [](std::uint8_t c) {
      return (c >= 0x01 && c <= 0x08) || (c >= 0x0E && c <= 0x1F) || c == 0x7F;
    });
  }

  std::span<const std::uint8_t> bytes_;
  bool little_;
};

bool SegmentHolds(std::span<const std::uint8_t> segment) {
  static constexpr std::array<std::uint8_t, 6> kExif = {'E', 'x', 'i', 'f', 0, 0};
  if (segment.size() < kExif.size() + 8 ||
      !std::equal(kExif.begin(), kExif.end(), segment.begin())) {
    return true;
  }
  const auto tiff = segment.subspan(kExif.size());
  const bool little = tiff[0] == 'I' && tiff[1] == 'I' && tiff[2] == 42 && tiff[3] == 0;
  const bool big = tiff[0] == 'M' && tiff[1] == 'M' && tiff[2] == 0 && tiff[3] == 42;
  if (!little && !big) return true;  // not TIFF: nothing to go by
  Tiff reader(tiff, little);
  return reader.Directory(reader.U32(4), 0);
}

}  // namespace

bool ExifHolds(std::span<const std::uint8_t> stream) {
  if (stream.size() < 4 || stream[0] != 0xFF || stream[1] != 0xD8) return true;
  std::size_t at = 2;
  while (at + 4 <= stream.size()) {
    if (stream[at] != 0xFF) return true;
    const std::uint8_t code = stream[at + 1];
    if (code == 0xFF) {
      ++at;  // a fill byte
      continue;
    }
    // Only the segments before the frame are looked at.
    if (code < 0xE0 || code > 0xEF) return true;
    const std::size_t length = std::size_t{stream[at + 2]} << 8 | stream[at + 3];
    if (length < 2 || at + 2 + length > stream.size()) return true;
    if (code == 0xE1 && !SegmentHolds(stream.subspan(at + 4, length - 2))) return false;
    at += 2 + length;
  }
  return true;
}

bool ExifHolds(ByteSource& source, const std::vector<Fragment>& fragments) {
  std::vector<std::uint8_t> bytes;
  for (const Fragment& fragment : fragments) {
    const auto want = std::min(fragment.length, kHeaderBytes - std::ssize(bytes));
    if (want <= 0) break;
    const std::size_t old = bytes.size();
    bytes.resize(old + static_cast<std::size_t>(want));
    const std::size_t got = source.ReadAt(
        fragment.offset, std::span(bytes).subspan(old, static_cast<std::size_t>(want)));
    bytes.resize(old + got);
  }
  return ExifHolds(bytes);
}

}  // namespace karvex
