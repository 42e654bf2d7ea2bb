// RepeatedPictureVerdict.h — the verdict on a short picture whose bytes repeat
// those of the last short picture judged.
//
// The verdict StreamReader::ReadPicture gives on bytes start … end + 1 depends
// on those bytes alone, and its offsets move with the picture. So a picture
// whose bytes equal those of the last one judged gets that one's verdict,
// shifted to its own start, at the cost of comparing a few bytes: data made of
// millions of copies of one tiny picture is judged without reading a stream
// per picture. Only pictures of at most kMaxBytes are remembered; others, and
// pictures whose bytes the data cannot show in one view, are always read.
#pragma once

#include <array>
#include <cstdint>

#include "input/ScanData.h"
#include "recognise/JpegStream.h"

namespace karvex {

class RepeatedPictureVerdict {
 public:
  static constexpr std::int64_t kMaxBytes = 64;

  // The verdict on bytes start … end + 1 of `data`, as reader.ReadPicture
  // gives it; valid until the next call.
  const StreamReading& Verdict(ScanData& data, StreamReader& reader, std::int64_t start,
                               std::int64_t end);
  // Nonzero when the last call's picture repeated the bytes remembered: then
  // a number that changes whenever other bytes are remembered, so that two
  // pictures given the same nonzero number hold the same bytes.
  std::uint64_t LastRepeated() const { return last_repeated_ ? remembered_ : 0; }

 private:
  // Whether `bytes` are those of the picture remembered.
  bool Repeats(const std::uint8_t* bytes, std::int64_t length) const;

  std::array<std::uint8_t, kMaxBytes> bytes_{};
  std::int64_t length_ = 0;  // 0: nothing remembered
  std::int64_t start_ = 0;
  std::uint64_t remembered_ = 1;  // counts the bytes remembered, or forgotten
  bool last_repeated_ = false;
  StreamReading verdict_;  // on the picture at start_, or the last one read
};

}  // namespace karvex
