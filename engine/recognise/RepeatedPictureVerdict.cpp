#include "recognise/RepeatedPictureVerdict.h"

#include <cstring>

namespace karvex {

const StreamReading& RepeatedPictureVerdict::Verdict(ScanData& data, StreamReader& reader,
                                                     std::int64_t start, std::int64_t end) {
  const std::int64_t length = end + 2 - start;
  const auto view = data.View(start);
  last_repeated_ = false;
  if (length > kMaxBytes || static_cast<std::int64_t>(view.size()) < length) {
    length_ = 0;
    ++remembered_;
    verdict_ = reader.ReadPicture(start, end);
    return verdict_;
  }
  if (Repeats(view.data(), length)) {
    // Moved along with the picture; the rest of it stands as it was.
    const std::int64_t shift = start - start_;
    if (verdict_.end >= 0) verdict_.end += shift;
    if (verdict_.break_offset >= 0) verdict_.break_offset += shift;
    start_ = start;
    last_repeated_ = true;
    return verdict_;
  }
  // Reading the picture may move the view: its bytes are copied first, and
  // count as remembered once their verdict is in.
  length_ = 0;
  ++remembered_;
  std::memcpy(bytes_.data(), view.data(), static_cast<std::size_t>(length));
  verdict_ = reader.ReadPicture(start, end);
  length_ = length;
  start_ = start;
  return verdict_;
}

bool RepeatedPictureVerdict::Repeats(const std::uint8_t* bytes, std::int64_t length) const {
  if (length != length_) return false;
  // Eight bytes at a time, then the rest: a library call costs more than
  // comparing a tiny picture.
  const auto size = static_cast<std::size_t>(length);
  std::size_t at = 0;
  for (; at + 8 <= size; at += 8) {
    std::uint64_t given = 0;
    std::uint64_t kept = 0;
    std::memcpy(&given, bytes + at, 8);
    std::memcpy(&kept, bytes_.data() + at, 8);
    if (given != kept) return false;
  }
  for (; at < size; ++at) {
    if (bytes[at] != bytes_[at]) return false;
  }
  return true;
}

}  // namespace karvex
