#include "recognise/RepeatedPictureVerdict.h"

#include <cstring>

namespace karvex {

namespace {

std::uint64_t Load8(const std::uint8_t* at) {
  std::uint64_t word = 0;
  std::memcpy(&word, at, 8);
  return word;
}

std::uint32_t Load4(const std::uint8_t* at) {
  std::uint32_t word = 0;
  std::memcpy(&word, at, 4);
  return word;
}

// Whether the `length` bytes at `given` and `kept` are the same: eight at a
// time, the last eight (or four) overlapping those before, since a library
// call or a loop over bytes costs more than comparing a tiny picture.
bool SameBytes(const std::uint8_t* given, const std::uint8_t* kept, std::int64_t length) {
  const auto size = static_cast<std::size_t>(length);
  if (size >= 8) {
    for (std::size_t at = 0; at + 8 < size; at += 8) {
      if (Load8(given + at) != Load8(kept + at)) return false;
    }
    return Load8(given + size - 8) == Load8(kept + size - 8);
  }
  if (size >= 4) {
    return Load4(given) == Load4(kept) && Load4(given + size - 4) == Load4(kept + size - 4);
  }
  for (std::size_t at = 0; at < size; ++at) {
    if (given[at] != kept[at]) return false;
  }
  return true;
}

// The first eight bytes of a tiny picture, to tell most pictures apart with
// one comparison; of a shorter one its first four and last four (any of its
// bytes, the same for the same bytes: its entry's head is made alike).
std::uint64_t HeadOf(const std::uint8_t* bytes, std::int64_t length) {
  if (length >= 8) return Load8(bytes);
  if (length >= 4) {
    return Load4(bytes) | (std::uint64_t{Load4(bytes + length - 4)} << 32);
  }
  std::uint64_t head = 0;
  for (std::int64_t at = 0; at < length; ++at) head |= std::uint64_t{bytes[at]} << (8 * at);
  return head;
}

}  // namespace

const StreamReading& RepeatedPictureVerdict::Verdict(ScanData& data, StreamReader& reader,
                                                     std::int64_t start, std::int64_t end) {
  const std::int64_t length = end + 2 - start;
  const auto view = data.View(start);
  last_repeated_ = 0;
  if (length > kMaxBytes || static_cast<std::int64_t>(view.size()) < length) {
    read_ = reader.ReadPicture(start, end);
    return read_;
  }
  Remembered* kept = found_;
  std::uint64_t head = 0;
  if (kept->length != length || !SameBytes(view.data(), kept->bytes.data(), length)) {
    head = HeadOf(view.data(), length);
    kept = FindOther(view.data(), length, head);
  }
  if (kept != nullptr) {
    // Moved along with the picture; the rest of it stands as it was.
    const std::int64_t shift = start - kept->start;
    if (kept->verdict.end >= 0) kept->verdict.end += shift;
    if (kept->verdict.break_offset >= 0) kept->verdict.break_offset += shift;
    kept->start = start;
    last_repeated_ = kept->name;
    return kept->verdict;
  }
  // Reading the picture may move the view: its bytes are copied first, and
  // count as remembered once their verdict is in.
  Remembered& entry = remembered_[next_];
  found_ = &entry;
  next_ = (next_ + 1) % kRemembered;
  entry.length = 0;
  std::memcpy(entry.bytes.data(), view.data(), static_cast<std::size_t>(length));
  entry.verdict = reader.ReadPicture(start, end);
  entry.length = length;
  entry.head = head;
  entry.start = start;
  entry.name = ++last_name_;
  return entry.verdict;
}

RepeatedPictureVerdict::Remembered* RepeatedPictureVerdict::FindOther(const std::uint8_t* bytes,
                                                                      std::int64_t length,
                                                                      std::uint64_t head) {
  for (Remembered& entry : remembered_) {
    if (entry.head == head && entry.length == length && &entry != found_ &&
        SameBytes(bytes, entry.bytes.data(), length)) {
      found_ = &entry;
      return &entry;
    }
  }
  return nullptr;
}

}  // namespace karvex
