/*
 * Builds byte streams shaped like JPEG files and lays them out among filler, so that tests know
 * beforehand what a scan should report. The stream functions join a start marker, table segments,
 * a body and an end marker. FixtureBuilder appends to one buffer and notes each picture's offset,
 * length, layout and verdict as it goes, so the order of the calls fixes the offsets. ReadFile and
 * WriteFile throw on failure, so a test does not go on with missing data.
 */
#include "Fixtures.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace karvex::testing {
namespace {

// Body bytes never hold FF, so no marker appears where none is meant.
void AppendBody(Bytes& bytes, std::size_t count) {
  // The remainder is at most 250 (FA): i = 35 gives 245, i = 36 gives 252 % 251 = 1.
  for (std::size_t i = 0; i < count; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 7 % 251));
}

void AppendSegment(Bytes& bytes, std::uint8_t code, const Bytes& contents) {
  // The length field counts its own two bytes but not the marker: 4 bytes of contents give 00 06.
  // It has 16 bits, so contents may be at most 65533 bytes.
  const std::size_t length = contents.size() + 2;
  bytes.insert(bytes.end(), {0xFF, code, static_cast<std::uint8_t>(length >> 8),
                             static_cast<std::uint8_t>(length & 0xFF)});
  bytes.insert(bytes.end(), contents.begin(), contents.end());
}

void AppendQuantAndEnd(Bytes& bytes, std::size_t body_bytes) {
  AppendSegment(bytes, 0xDB, {0x00, 0x10, 0x0B, 0x0C});
  AppendBody(bytes, body_bytes);
  bytes.insert(bytes.end(), {0xFF, 0xD9});
}

}  // namespace

Bytes BareQuantStream(std::size_t body_bytes) {
  Bytes bytes = {0xFF, 0xD8};
  AppendQuantAndEnd(bytes, body_bytes);
  return bytes;
}

Bytes App0QuantStream(std::size_t body_bytes) {
  Bytes bytes = {0xFF, 0xD8};
  AppendSegment(bytes, 0xE0, {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
  AppendQuantAndEnd(bytes, body_bytes);
  return bytes;
}

// The thumbnail is a whole stream with its own start and end markers inside the segment, so only a
// reader that skips by segment length passes over it.
Bytes App1QuantStream(std::size_t body_bytes) {
  Bytes exif = {'E', 'x', 'i', 'f', 0, 0};
  const Bytes thumbnail = BareQuantStream(20);
  exif.insert(exif.end(), thumbnail.begin(), thumbnail.end());
  Bytes bytes = {0xFF, 0xD8};
  AppendSegment(bytes, 0xE1, exif);
  AppendQuantAndEnd(bytes, body_bytes);
  return bytes;
}

FixtureBuilder& FixtureBuilder::Filler(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) bytes_.push_back(static_cast<std::uint8_t>('a' + i % 26));
  return *this;
}

// The stream needs a body of at least one byte: with none, the walk would take the end marker for
// a segment and at() would throw.
FixtureBuilder& FixtureBuilder::Picture(const Bytes& stream, std::string layout) {
  // Past the start marker, the segments by their lengths up to the first
  // byte that is no marker.
  std::size_t tables_end = 2;
  while (stream.at(tables_end) == 0xFF) {
    tables_end += 2 + (std::size_t{stream.at(tables_end + 2)} << 8) + stream.at(tables_end + 3);
  }
  const auto offset = static_cast<std::int64_t>(bytes_.size());
  pictures_.push_back(
      {offset, static_cast<std::int64_t>(stream.size()), std::move(layout),
       "damaged@" + std::to_string(offset + static_cast<std::int64_t>(tables_end))});
  bytes_.insert(bytes_.end(), stream.begin(), stream.end());
  return *this;
}

FixtureBuilder& FixtureBuilder::IntactPicture(const Bytes& stream, std::string layout) {
  pictures_.push_back({static_cast<std::int64_t>(bytes_.size()),
                       static_cast<std::int64_t>(stream.size()), std::move(layout), "intact"});
  bytes_.insert(bytes_.end(), stream.begin(), stream.end());
  return *this;
}

Bytes FixtureBuilder::Slice(const PlacedPicture& picture) const {
  const auto begin = bytes_.begin() + picture.offset;
  return Bytes(begin, begin + picture.length);
}

void FixtureBuilder::WriteTo(const std::filesystem::path& file) const { WriteFile(file, bytes_); }

// The pictures start at 100, 469 and 3023 and are 312, 2554 and 70 bytes long. The third follows
// the second with no gap. The first one's tables take 10 bytes, so its verdict is damaged@110.
FixtureBuilder ThreeKindsOfPicture() {
  FixtureBuilder fixture;
  fixture.Filler(100)
      .Picture(BareQuantStream(300), "BareQuant")
      .Filler(57)
      .Picture(App1QuantStream(2500), "App1Quant")
      .Picture(App0QuantStream(40), "App0Quant")
      .Filler(9);
  return fixture;
}

Bytes ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::filesystem::path& file, const Bytes& bytes) {
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace karvex::testing
