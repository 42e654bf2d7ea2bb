// BitReader.h — the bits of a scan's entropy-coded data, most significant
// first, as the ScanValidator reads them.
//
// It holds the bytes with their stuffing already removed (the validator takes
// FF 00 apart as it is fed) and a bit position in them, and where each byte
// stood in the stream: the offset of the first one held and those of the
// stuffed FFs, after each of which the stream holds one byte more (its 00)
// than the reader, so that a fault found at a bit is told at its byte. Bytes
// are appended as they arrive and dropped once read, and the reader is an
// ordinary value: a copy goes on independently of the original, which is how
// the reassembler tries other continuations of a stream.
//
// Every read is a 64-bit big-endian load at the position, so a Huffman code
// and the bits after it come from one word. Past the buffered bytes the bits
// read as ones, like an encoder's padding before a marker; a read that goes
// past them marks the reader overrun.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace karvex {

class BitReader {
 public:
  // Appends `count` bytes that stand in the stream from `offset` on, with no
  // FF among them.
  void Append(const std::uint8_t* bytes, std::size_t count, std::int64_t offset) {
    if (bytes_.empty()) origin_ = offset;
    bytes_.insert(bytes_.end(), bytes, bytes + count);
  }
  void Push(std::uint8_t byte, std::int64_t offset) {
    if (bytes_.empty()) origin_ = offset;
    bytes_.push_back(byte);
  }
  // Appends the FF of an FF 00 pair whose FF stands at `offset`.
  void PushStuffed(std::int64_t offset) {
    if (bytes_.empty()) origin_ = offset;
    stuffed_.push_back({Size(), offset});
    bytes_.push_back(0xFF);
  }
  // Drops every byte, read or not: a new interval or scan starts.
  void Clear() {
    bytes_.clear();
    stuffed_.clear();
    position_ = 0;
    overrun_ = false;
  }
  // The stream offset of buffered byte `index` (of the bytes held now, the
  // first 0; one past the last: where the next byte would stand, were it
  // data).
  std::int64_t StreamOffset(std::int64_t index) const {
    for (auto stuffed = stuffed_.rbegin(); stuffed != stuffed_.rend(); ++stuffed) {
      if (stuffed->index == index) return stuffed->offset;
      if (stuffed->index < index) return stuffed->offset + 1 + (index - stuffed->index);
    }
    return origin_ + index;
  }
  // Appends `count` bytes of ones past the data, for a decoder that reads
  // ahead on its own and checks where it ends; Unpad() takes them away.
  void Pad(std::size_t count) {
    bytes_.insert(bytes_.end(), count, 0xFF);
    padding_ = count;
  }
  void Unpad() {
    bytes_.resize(bytes_.size() - padding_);
    padding_ = 0;
  }
  // Drops the bytes read so far, once enough of them have gathered.
  void Compact(std::int64_t at_least_bytes) {
    if (position_ < at_least_bytes * 8) return;
    const auto whole = static_cast<std::ptrdiff_t>(position_ / 8);
    origin_ = StreamOffset(whole);
    const auto kept = std::find_if(stuffed_.begin(), stuffed_.end(),
                                   [&](const Stuffed& s) { return s.index >= whole; });
    stuffed_.erase(stuffed_.begin(), kept);
    for (auto& s : stuffed_) s.index -= whole;
    bytes_.erase(bytes_.begin(), bytes_.begin() + whole);
    position_ -= std::int64_t{whole} * 8;
  }

  // Bits buffered and not yet read (negative once overrun).
  std::int64_t Buffered() const { return Size() * 8 - position_; }
  std::int64_t Position() const { return position_; }
  // The buffered bytes, for a decoder that reads ahead on its own.
  const std::uint8_t* Data() const { return bytes_.data(); }
  bool Overrun() const { return overrun_; }
  void MarkOverrun() { overrun_ = true; }

  // The 64 bits from bit `position` on, the first of them the most
  // significant; ones past the buffered bytes.
  std::uint64_t WindowAt(std::int64_t position) const {
    const auto first = static_cast<std::size_t>(position >> 3);
    std::uint64_t word;
    if (first + 8 <= bytes_.size()) {
      std::memcpy(&word, bytes_.data() + first, 8);
      if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
    } else {
      word = 0;
      for (std::size_t i = 0; i < 8; ++i) {
        word = word << 8 | (first + i < bytes_.size() ? bytes_[first + i] : 0xFFU);
      }
    }
    // The low bits shifted in are zeros; at most 7 of them, never read.
    return word << (position & 7);
  }
  std::uint64_t Window() const { return WindowAt(position_); }

  // Moves the position to `position`, as a decoder that read ahead on its own
  // settles up; marks the reader overrun when that lies past the bytes.
  void MoveTo(std::int64_t position) {
    position_ = position;
    if (position_ > Size() * 8) overrun_ = true;
  }
  void Skip(int count) { MoveTo(position_ + count); }

  // The next `count` (0–16) bits as a number.
  int ReadBits(int count) {
    if (count == 0) return 0;
    const auto value = static_cast<int>(Window() >> (64 - count));
    Skip(count);
    return value;
  }
  int ReadBit() { return ReadBits(1); }
  // The next `category` bits as a coefficient's signed value.
  int ReadSigned(int category) {
    if (category == 0) return 0;
    const int raw = ReadBits(category);
    return raw < (1 << (category - 1)) ? raw - (1 << category) + 1 : raw;
  }

 private:
  std::int64_t Size() const { return static_cast<std::int64_t>(bytes_.size()); }

  struct Stuffed {
    std::int64_t index;   // among the bytes held
    std::int64_t offset;  // of its FF in the stream
  };

  std::vector<std::uint8_t> bytes_;
  std::int64_t origin_ = 0;  // the stream offset of the first byte held
  std::vector<Stuffed> stuffed_;
  std::size_t padding_ = 0;
  std::int64_t position_ = 0;
  bool overrun_ = false;
};

}  // namespace karvex
