// RepeatedPictureVerdict.h — the verdict on a short picture whose bytes repeat
// those of one of the last few short pictures judged.
//
// The verdict StreamReader::ReadPicture gives on bytes start … end + 1 depends
// on those bytes alone, and its offsets move with the picture. So a picture
// whose bytes equal those of a picture remembered gets that one's verdict,
// shifted to its own start, at the cost of comparing a few bytes: data made of
// millions of copies of one tiny picture, or of a few taking turns in any
// order, is judged without reading a stream per picture. The last kRemembered
// short pictures read are remembered (each new one takes the place of the
// one read longest ago); only pictures of at most kMaxBytes are, and others,
// and pictures whose bytes the data cannot show in one view, are always read.
#pragma once

#include <array>
#include <cstdint>

#include "input/ScanData.h"
#include "recognise/JpegStream.h"

namespace karvex {

class RepeatedPictureVerdict {
 public:
  RepeatedPictureVerdict() = default;
  // Not copied: it points into itself.
  RepeatedPictureVerdict(const RepeatedPictureVerdict&) = delete;
  RepeatedPictureVerdict& operator=(const RepeatedPictureVerdict&) = delete;
  RepeatedPictureVerdict(RepeatedPictureVerdict&&) = delete;
  RepeatedPictureVerdict& operator=(RepeatedPictureVerdict&&) = delete;
  ~RepeatedPictureVerdict() = default;

  static constexpr std::int64_t kMaxBytes = 64;
  static constexpr std::size_t kRemembered = 16;

  // The verdict on bytes start … end + 1 of `data`, as reader.ReadPicture
  // gives it; valid until the next call.
  const StreamReading& Verdict(ScanData& data, StreamReader& reader, std::int64_t start,
                               std::int64_t end);
  // Nonzero when the last call's picture repeated the bytes of a picture
  // remembered: then a number that names those bytes for as long as they
  // are remembered and is never given to other bytes, so that two pictures
  // given the same nonzero number hold the same bytes.
  std::uint64_t LastRepeated() const { return last_repeated_; }

 private:
  struct Remembered {
    std::array<std::uint8_t, kMaxBytes> bytes{};
    std::int64_t length = 0;  // 0: nothing remembered here
    std::uint64_t head = 0;   // HeadOf its bytes: the first eight, or the first and last four
    std::int64_t start = 0;
    std::uint64_t name = 0;
    StreamReading verdict;  // on the picture at start
  };

  // The entry holding `bytes`, whose HeadOf is `head`, or null,
  // but for the one last found or read (looked at first: a run of copies of
  // one picture finds it at once).
  Remembered* FindOther(const std::uint8_t* bytes, std::int64_t length, std::uint64_t head);

  std::array<Remembered, kRemembered> remembered_{};
  std::size_t next_ = 0;                    // the entry the next picture read takes
  Remembered* found_ = remembered_.data();  // the entry last found or read
  std::uint64_t last_name_ = 0;             // the name given last
  std::uint64_t last_repeated_ = 0;
  StreamReading read_;  // the verdict on the last picture not remembered
};

}  // namespace karvex
