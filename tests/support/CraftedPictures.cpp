/*
 * Builds small JPEG streams of chosen layouts and files that hold them at known offsets. The
 * quantisation-table streams share QuantStream and differ in the segments before the table, while
 * MakePicture fills a picture up to an exact size. FixtureBuilder appends filler and streams to
 * one buffer and records each picture's place, layout and expected state for tests to compare
 * with.
 */
#include "CraftedPictures.h"

#include <stdexcept>

#include "Files.h"

namespace karvex::testing {
namespace {

// `count` bytes that never hold FF, so no marker appears where none is meant.
Bytes Body(std::size_t count) {
  Bytes bytes(count);
  // The remainder is at most 250, which is below FF.
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 % 251);
  return bytes;
}

// A well-formed quantisation table: number 0, 64 values of 8 bits.
Bytes QuantTable() {
  Bytes table{0x00};
  for (std::uint8_t value = 1; value <= 64; ++value) table.push_back(value);
  return table;
}

Bytes QuantStream(const Bytes& head, std::size_t body_bytes) {
  Stream s;
  s.Soi();
  s.Raw(head);
  s.Segment(0xDB, QuantTable());
  s.Raw(Body(body_bytes));
  s.Eoi();
  return s.Get();
}

// Segment content counting up from 1, free of FF.
Bytes Counting(std::size_t count) {
  Bytes bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(i % 200 + 1);
  return bytes;
}

}  // namespace

Bytes BareQuantStream(std::size_t body_bytes) { return QuantStream({}, body_bytes); }

Bytes App0QuantStream(std::size_t body_bytes) { return QuantStream(JfifSegment(), body_bytes); }

Bytes App1QuantStream(std::size_t body_bytes) {
  Bytes exif = {'E', 'x', 'i', 'f', 0, 0};
  // The segment holds a whole small stream with its own start and end markers, so a reader that
  // does not skip it by its length meets them inside the outer picture.
  const Bytes thumbnail = BareQuantStream(20);
  exif.insert(exif.end(), thumbnail.begin(), thumbnail.end());
  return QuantStream(SegmentBytes(0xE1, exif), body_bytes);
}

Bytes MakePicture(Layout layout, std::size_t total_bytes) {
  Stream s;
  s.Soi();
  switch (layout) {
    case Layout::App0Quant:
      s.Jfif();
      break;
    case Layout::App0Comment:
      s.Jfif();
      s.Segment(0xFE, Counting(9));
      break;
    case Layout::App1Quant:
      s.Segment(0xE1, Counting(30));
      break;
    case Layout::BareQuant:
      break;
    default:
      throw std::invalid_argument("MakePicture: layout not offered");
  }
  s.Segment(0xDB, Counting(65));
  s.Segment(0xC0, Counting(15));
  s.Segment(0xDA, Counting(10));
  const auto head = static_cast<std::size_t>(s.Size());
  // The 2 bytes are for the end marker, so the result has exactly total_bytes; a total of head + 2
  // gives an empty body.
  if (total_bytes < head + 2) throw std::invalid_argument("MakePicture: too small");
  Bytes data(total_bytes - head - 2);
  for (std::size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<std::uint8_t>((i * 7 + 3) % 0xFF);  // never FF
  }
  s.Raw(data);
  s.Eoi();
  return s.Get();
}

FixtureBuilder& FixtureBuilder::Filler(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) bytes_.push_back(static_cast<std::uint8_t>('a' + i % 26));
  return *this;
}

FixtureBuilder& FixtureBuilder::Picture(const Bytes& stream, std::string layout) {
  // Past the start marker, the segments by their lengths up to the first
  // byte that is no marker.
  std::size_t tables_end = 2;
  // A segment's length counts its own two bytes but not the marker, hence the extra 2. A table
  // segment of length 67 moves tables_end from 2 to 71; at offset 100 the state is then
  // "damaged@171". A stream with no other byte after its segments runs past its end, and at()
  // throws.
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
  // The qualifier is needed because this member's name hides the free function.
  return testing::Slice(bytes_, picture.offset, picture.length);
}

void FixtureBuilder::WriteTo(const std::filesystem::path& file) const { WriteFile(file, bytes_); }

// The second and third pictures touch, so one's end marker is followed directly by the next one's
// start marker; the first stands apart between fillers.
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

}  // namespace karvex::testing
