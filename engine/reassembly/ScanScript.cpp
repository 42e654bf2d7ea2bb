/*
 * Walks a JPEG stream's markers and decides whether its scans leave a coefficient uncoded or short
 * of its last bit. FragmentReader joins the fragments into one run of bytes, and
 * CodesEveryCoefficient follows the segments over it without stepping back. The frame header lists
 * the components, each scan header records the bit reached for the coefficients it names, and the
 * end marker brings the verdict.
 */
#include "reassembly/ScanScript.h"

#include <array>
#include <cstdint>
#include <map>

namespace karvex {

namespace {

// The bytes of the fragments in order, read a block at a time.
class FragmentReader {
 public:
  FragmentReader(ByteSource& source, const std::vector<Fragment>& fragments)
      : source_(source), fragments_(fragments) {}

  // The next byte, or -1 after the last.
  int Next() {
    if (at_ == count_ && !Refill()) return -1;
    return buffer_[at_++];
  }

 private:
  bool Refill() {
    while (fragment_ < fragments_.size()) {
      const Fragment& fragment = fragments_[fragment_];
      if (within_ < fragment.length) {
        // Fills at most one buffer and does not cross a fragment's end: a fragment of 100000 bytes
        // is asked for as 65536, then 34464.
        const auto want = static_cast<std::size_t>(
            std::min<std::int64_t>(fragment.length - within_, std::ssize(buffer_)));
        count_ = source_.ReadAt(fragment.offset + within_, std::span(buffer_).first(want));
        at_ = 0;
        within_ += static_cast<std::int64_t>(want);
        if (count_ == 0) return false;
        return true;
      }
      ++fragment_;
      within_ = 0;
    }
    return false;
  }

  ByteSource& source_;
  const std::vector<Fragment>& fragments_;
  std::size_t fragment_ = 0;
  std::int64_t within_ = 0;
  std::array<std::uint8_t, 65536> buffer_{};
  std::size_t count_ = 0;
  std::size_t at_ = 0;
};

constexpr int kUncoded = 64;  // a coefficient no scan has coded yet

}  // namespace

bool CodesEveryCoefficient(ByteSource& source, const std::vector<Fragment>& fragments) {
  FragmentReader reader(source, fragments);
  if (reader.Next() != 0xFF || reader.Next() != 0xD8) return true;
  // By component identifier: for each coefficient, the lowest bit coded so
  // far (0: in full).
  std::map<int, std::array<int, 64>> components;
  bool framed = false;
  int code = -1;
  const auto length = [&]() -> int {
    const int high = reader.Next();
    const int low = reader.Next();
    return high < 0 || low < 0 ? -1 : (high << 8 | low);
  };
  for (int segments = 0; segments < 1 << 20; ++segments) {
    // A scan's data ends by consuming the next marker, whose code is then already here; otherwise
    // an FF and its code are read.
    if (code < 0) {
      if (reader.Next() != 0xFF) return true;
      code = reader.Next();
      while (code == 0xFF) code = reader.Next();
      if (code < 0) return true;
    }
    const int marker = code;
    code = -1;
    if (marker == 0xD9) break;
    // Restart markers carry no length, so reading one would swallow the next two bytes.
    if (marker >= 0xD0 && marker <= 0xD7) continue;
    const int size = length();
    if (size < 2) return true;
    if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
      if (framed || size < 8) return true;
      framed = true;
      for (int i = 0; i < 5; ++i) reader.Next();  // precision, height, width
      const int count = reader.Next();
      // The 8 are the length field's own 2 bytes, precision, height, width and count; three
      // components give 17.
      if (count < 1 || size != 8 + 3 * count) return true;
      for (int i = 0; i < count; ++i) {
        const int id = reader.Next();
        reader.Next();
        reader.Next();
        // A component that no scan names keeps this value, so the last check finds it uncoded.
        components[id].fill(kUncoded);
      }
      continue;
    }
    if (marker != 0xDA) {
      for (int i = 2; i < size; ++i) {
        if (reader.Next() < 0) return true;
      }
      continue;
    }
    if (!framed) return true;
    const int count = reader.Next();
    if (count < 1 || count > 4 || size != 6 + 2 * count) return true;
    std::array<int, 4> ids{};
    for (int i = 0; i < count; ++i) {
      ids[static_cast<std::size_t>(i)] = reader.Next();
      reader.Next();
    }
    const int first = reader.Next();
    const int last = reader.Next();
    const int bits = reader.Next();
    if (first < 0 || last > 63 || first > last || bits < 0) return true;
    for (int i = 0; i < count; ++i) {
      const auto found = components.find(ids[static_cast<std::size_t>(i)]);
      if (found == components.end()) return true;
      // The low four bits give the bit position this scan stops at, and a later scan replaces it:
      // coefficients 1 to 5 coded to bit 2, then refined to 1 and 0, end at 0. A sequential scan
      // covers 0 to 63 with 0 at once.
      for (int k = first; k <= last; ++k) found->second[static_cast<std::size_t>(k)] = bits & 15;
    }
    // The entropy-coded data, up to the marker that ends it.
    while (code < 0) {
      const int byte = reader.Next();
      if (byte < 0) return true;
      if (byte != 0xFF) continue;
      int next = reader.Next();
      while (next == 0xFF) next = reader.Next();
      if (next < 0) return true;
      // FF 00 is a data byte FF, and D0–D7 are restarts inside the scan; another code ends it and
      // is handed to the next turn.
      if (next != 0x00 && !(next >= 0xD0 && next <= 0xD7)) code = next;
    }
  }
  if (!framed) return true;
  for (const auto& [id, lowest] : components) {
    for (const int bit : lowest) {
      if (bit != 0) return false;
    }
  }
  return true;
}

}  // namespace karvex
