// Real JPEG pictures in the header orders that cameras, phones and editing
// software write, made at test time: cjpeg encodes the image data, exiftool
// adds Exif (with a thumbnail), XMP and IPTC, ImageMagick converts to CMYK,
// and the remaining segments (ICC profile, MPF, FlashPix, Adobe, comment) are
// put in place here, segment by segment.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace karvex::testing {

struct HeaderOrderPicture {
  std::string name;   // e.g. "exif-xmp-icc-mpf"
  std::string order;  // the markers before the first scan, e.g. "APP1(Exif) DQT DQT SOF0 …"
  std::vector<std::uint8_t> bytes;
  // The embedded Exif thumbnail, a whole picture of its own inside the APP1
  // segment: its SOI offset and the offset of its end marker's FF, or -1.
  std::int64_t thumbnail_start = -1;
  std::int64_t thumbnail_end = -1;
};

// Every header order, in this order: "jfif", "exif", "exif-xmp", "exif-icc",
// "exif-xmp-icc-mpf" (phone), "exif-flashpix" (camera), "adobe-first",
// "icc-first", "comment-first", "photoshop-first", "bare-dqt", "dht-first",
// "progressive", "restart", "cmyk". `size` scales the image (1 is 96 × 64,
// 2 is twice as wide and high, …). Made once per process and size. Throws
// std::runtime_error when a tool fails.
const std::vector<HeaderOrderPicture>& HeaderOrderPictures(int size = 1);

// The markers of `jpeg` before its first scan, as in HeaderOrderPicture::order.
std::string DescribeHeaders(const std::vector<std::uint8_t>& jpeg);

}  // namespace karvex::testing
