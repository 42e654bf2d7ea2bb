/*
 * Makes a fixed list of JPEG test pictures and labels each with the order of its header segments.
 * MakeAll gets a few base pictures from outside tools and builds others by splitting a picture
 * into segments, dropping, moving or adding some, and joining it again. Each label is read back
 * from the final bytes, so it tells what the picture really holds. HeaderOrderPictures keeps the
 * finished list of a size until the process ends, so later calls for that size return the same
 * pictures.
 */
#include "HeaderOrders.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>

#include "EncodedPictures.h"
#include "Files.h"
#include "Stream.h"
#include "ToolCache.h"

namespace karvex::testing {
namespace {

namespace fs = std::filesystem;

// A picture taken apart: the segments between SOI and the first scan header,
// each with its marker, and everything from the first scan header on.
struct Segments {
  // Whole segments, from the marker's FF to the last content byte, so header[1] is the marker code
  // and the content starts at header[4].
  std::vector<Bytes> headers;
  // Starts with the FF DA of the first scan header. Further scans of a progressive picture, and
  // tables between them, stay in here untouched.
  Bytes rest;
};

// Walks the segments by their length fields and never searches for markers. Join undoes it, so a
// picture that is split and joined unchanged comes back byte for byte.
Segments Split(const Bytes& jpeg) {
  if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) {
    throw std::runtime_error("not a JPEG picture");
  }
  Segments segments;
  // The SOI is not stored as a segment; Join writes it again.
  std::size_t at = 2;
  while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF) {
    if (jpeg[at + 1] == 0xDA) {
      segments.rest.assign(jpeg.begin() + static_cast<std::ptrdiff_t>(at), jpeg.end());
      return segments;
    }
    // The length is big-endian and counts its own two bytes but not the marker, hence the 2 added
    // below. A JFIF segment at offset 2 with length 00 10 (16) takes 18 bytes, so the next marker
    // is looked for at 20.
    const std::size_t length = std::size_t{jpeg[at + 2]} << 8 | jpeg[at + 3];
    const auto first = jpeg.begin() + static_cast<std::ptrdiff_t>(at);
    segments.headers.emplace_back(first, first + static_cast<std::ptrdiff_t>(2 + length));
    at += 2 + length;
  }
  // Reached when a segment is not followed by FF, or when fewer than four bytes are left.
  throw std::runtime_error("a JPEG picture without a scan header");
}

Bytes Join(const Segments& segments) {
  Bytes jpeg = {0xFF, 0xD8};
  for (const Bytes& header : segments.headers)
    jpeg.insert(jpeg.end(), header.begin(), header.end());
  jpeg.insert(jpeg.end(), segments.rest.begin(), segments.rest.end());
  return jpeg;
}

Bytes MakeSegment(std::uint8_t code, const std::string& content) {
  return SegmentBytes(code, Bytes(content.begin(), content.end()));
}

// The picture without its JFIF APP0 segment.
Bytes WithoutJfif(const Bytes& jpeg) {
  Segments segments = Split(jpeg);
  std::erase_if(segments.headers, [](const Bytes& header) { return header[1] == 0xE0; });
  return Join(segments);
}

// `index` counts header segments after the SOI: 0 puts `segment` right behind the SOI, 1 behind
// the first segment. It must not exceed the number of segments.
Bytes Inserted(const Bytes& jpeg, std::size_t index, const Bytes& segment) {
  Segments segments = Split(jpeg);
  segments.headers.insert(segments.headers.begin() + static_cast<std::ptrdiff_t>(index), segment);
  return Join(segments);
}

Bytes HuffmanTablesFirst(const Bytes& jpeg) {
  Segments segments = Split(jpeg);
  // A stable partition, because a later Huffman table replaces an earlier one of the same number;
  // the tables, and the other segments too, must keep their order among themselves.
  std::stable_partition(segments.headers.begin(), segments.headers.end(),
                        [](const Bytes& header) { return header[1] == 0xC4; });
  return Join(segments);
}

// An APP2 ICC profile of one chunk: a bare profile header with no tags.
Bytes IccSegment() {
  // 128 bytes of header and a four-byte tag count, which stays zero.
  std::string profile(132, '\0');
  profile[3] = static_cast<char>(132);  // profile size, big-endian
  // The explicit length is needed because the text contains zero bytes, at which a plain literal
  // would end.
  profile.replace(8, 4, std::string("\x02\x10\x00\x00", 4));
  profile.replace(12, 12, "mntrRGB XYZ ");
  profile.replace(36, 4, "acsp");
  profile.replace(68, 12, std::string("\x00\x00\xF6\xD6\x00\x01\x00\x00\x00\x00\xD3\x2D", 12));
  // The 14 bytes are the identifier with its closing zero (12), the chunk's number and the number
  // of chunks, both 1.
  return MakeSegment(0xE2, std::string("ICC_PROFILE\0\x01\x01", 14) + profile);
}

// An APP2 multi-picture index holding only its version, as phones write
// before the index of their further pictures.
Bytes MpfSegment() {
  // The literal is cut in two before "0100" because digits right after \0 would be read as part of
  // that octal escape.
  return MakeSegment(0xE2, std::string("MPF\0II*\0\x08\0\0\0\x01\0\x00\xB0\x07\0\x04\0\0\0"
                                       "0100\0\0\0\0",
                                       30));
}

// An APP2 FlashPix contents list, as some cameras write after Exif.
Bytes FlashPixSegment() {
  return MakeSegment(0xE2, std::string("FPXR\0\0\x01\0\x01\0\0\0\x0C\0\0\0\0", 17));
}

Bytes AdobeSegment() { return MakeSegment(0xEE, std::string("Adobe\0\x64\0\0\0\0\x01", 12)); }

Bytes CommentSegment() { return MakeSegment(0xFE, "Karvex test picture"); }

// Runs exiftool with `arguments` on a copy of `jpeg` and returns the result;
// `more` are the other files the arguments name.
Bytes WithExiftool(const fs::path& folder, const Bytes& jpeg,
                   const std::vector<std::string>& arguments,
                   const std::vector<ToolInput>& more = {}) {
  // Both input and output: the tool edits the copy in place, so the result is read back from the
  // same path.
  const fs::path file = folder / "exiftool.jpg";
  std::vector<std::string> all = {"-q", "-q", "-overwrite_original"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  all.push_back(file.string());
  std::vector<ToolInput> inputs = more;
  // ToolInput holds only a view, so `jpeg` must outlive the run.
  inputs.push_back({file, AsText(jpeg)});
  return RunPictureTool("exiftool", all, inputs, file, folder);
}

Bytes ToCmyk(const fs::path& folder, const Bytes& jpeg) {
  const fs::path in = folder / "rgb.jpg";
  const fs::path out = folder / "cmyk.jpg";
  return RunPictureTool("convert",
                        {in.string(), "-colorspace", "CMYK", "-quality", "85", out.string()},
                        {{in, AsText(jpeg)}}, out, folder);
}

// Locates the thumbnail inside the first APP1 segment, if any.
void FindThumbnail(HeaderOrderPicture& picture) {
  const Bytes& bytes = picture.bytes;
  if (bytes.size() < 6 || bytes[3] != 0xE1) return;
  // The length counts from offset 4, where its own field lies, so 4 plus the length is the first
  // offset after the segment. A length of 4660 gives 4664.
  const std::size_t app1_end = 4 + (std::size_t{bytes[4]} << 8 | bytes[5]);
  for (std::size_t at = 6; at + 3 < app1_end; ++at) {
    if (bytes[at] == 0xFF && bytes[at + 1] == 0xD8 && bytes[at + 2] == 0xFF) {
      for (std::size_t end = at + 2; end + 1 < app1_end; ++end) {
        if (bytes[end] == 0xFF && bytes[end + 1] == 0xD9) {
          picture.thumbnail_start = static_cast<std::int64_t>(at);
          picture.thumbnail_end = static_cast<std::int64_t>(end);
          return;
        }
      }
    }
  }
}

std::vector<HeaderOrderPicture> MakeAll(int size) {
  // The process number and the size keep test processes that run side by side out of each other's
  // files.
  const fs::path folder =
      fs::temp_directory_path() /
      ("karvex-orders-" + std::to_string(::getpid()) + "-" + std::to_string(size));
  fs::create_directories(folder);

  const int width = 96 * size;
  const int height = 64 * size;
  const Bytes jfif = EncodePicture(width, height, 3, "-quality 85");
  const Bytes bare = WithoutJfif(jfif);
  const Bytes thumbnail = WithoutJfif(EncodePicture(32, 24, 7, "-quality 75"));
  // A view into `thumbnail`, which therefore has to live until both exiftool runs below are done.
  // The tag list names this file by path, so it must also be passed as an input to be on disk when
  // the tool runs.
  const std::vector<ToolInput> thumbnail_file = {{folder / "thumbnail.jpg", AsText(thumbnail)}};
  std::vector<std::string> exif_tags = {"-Make=Karvex", "-Model=Card",
                                        "-DateTimeOriginal=2026:12:15 10:00:00",
                                        "-ThumbnailImage<=" + (folder / "thumbnail.jpg").string()};
  const Bytes exif = WithExiftool(folder, bare, exif_tags, thumbnail_file);
  // Added only after `exif` was made, so the two pictures differ by this one tag.
  exif_tags.push_back("-XMP-dc:Title=Karvex");
  const Bytes exif_xmp = WithExiftool(folder, bare, exif_tags, thumbnail_file);

  std::vector<HeaderOrderPicture> pictures;
  auto add = [&pictures](const std::string& name, const Bytes& bytes) {
    // The thumbnail offsets keep their default of -1 unless FindThumbnail sets them.
    HeaderOrderPicture picture{name, DescribeHeaders(bytes), bytes};
    FindThumbnail(picture);
    pictures.push_back(std::move(picture));
  };
  add("jfif", jfif);
  add("exif", exif);
  add("exif-xmp", exif_xmp);
  add("exif-icc", Inserted(exif, 1, IccSegment()));
  // Index 2 comes behind the two APP1 segments, Exif and XMP; the MPF segment then goes to 3,
  // right behind the profile just inserted.
  add("exif-xmp-icc-mpf", Inserted(Inserted(exif_xmp, 2, IccSegment()), 3, MpfSegment()));
  add("exif-flashpix", Inserted(exif, 1, FlashPixSegment()));
  add("adobe-first", Inserted(bare, 0, AdobeSegment()));
  add("icc-first", Inserted(bare, 0, IccSegment()));
  add("comment-first", Inserted(bare, 0, CommentSegment()));
  add("photoshop-first", WithExiftool(folder, bare, {"-IPTC:Keywords=Karvex"}));
  add("bare-dqt", bare);
  add("dht-first", HuffmanTablesFirst(bare));
  add("progressive", EncodePicture(width, height, 3, "-quality 85 -progressive"));
  add("restart", EncodePicture(width, height, 3, "-quality 85 -restart 1"));
  add("cmyk", ToCmyk(folder, jfif));

  // All pictures are in memory by now, so a folder that cannot be removed does not fail the call.
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return pictures;
}

// Reads printable ASCII from the content's start, at most 36 characters, and stops at the first
// other byte: "Exif\0\0" gives "Exif". The long XMP and Photoshop identifiers are matched by their
// beginning and shortened.
std::string Identifier(const Bytes& header) {
  std::string id;
  for (std::size_t i = 4; i < header.size() && i < 40 && header[i] >= 0x20 && header[i] < 0x7F;
       ++i) {
    id.push_back(static_cast<char>(header[i]));
  }
  if (id.rfind("http://ns.adobe.com/xap", 0) == 0) return "XMP";
  if (id.rfind("Photoshop", 0) == 0) return "Photoshop";
  return id;
}

}  // namespace

std::string DescribeHeaders(const std::vector<std::uint8_t>& jpeg) {
  std::string order;
  for (const Bytes& header : Split(jpeg).headers) {
    const int code = header[1];
    std::string name;
    if (code >= 0xE0 && code <= 0xEF) {
      name = "APP" + std::to_string(code - 0xE0) + "(" + Identifier(header) + ")";
    } else if (code == 0xC4) {
      name = "DHT";
    } else if (code == 0xDB) {
      name = "DQT";
    } else if (code == 0xDD) {
      name = "DRI";
    } else if (code == 0xFE) {
      name = "COM";
    } else if (code >= 0xC0 && code <= 0xCF) {
      // C4 lies in this range too, which is why DHT is tested first. A progressive picture's C2
      // gives "SOF2".
      name = "SOF" + std::to_string(code - 0xC0);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "FF%02X", code);
      name = hex;
    }
    order += (order.empty() ? "" : " ") + name;
  }
  return order;
}

const std::vector<HeaderOrderPicture>& HeaderOrderPictures(int size) {
  static std::map<int, std::vector<HeaderOrderPicture>> made;
  auto found = made.find(size);
  // MakeAll runs before anything is inserted, so when it throws, the size stays unmade and the
  // next call tries again. References handed out earlier stay valid, since a std::map does not
  // move its elements.
  if (found == made.end()) found = made.emplace(size, MakeAll(size)).first;
  return found->second;
}

}  // namespace karvex::testing
