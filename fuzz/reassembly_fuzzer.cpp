// reassembly_fuzzer.cpp — the walk with reassembly on a small card in memory.
//
// The bytes are a card of small clusters: the first byte steers the cluster
// size (256 to 2048 bytes, or none given: then it is read from a boot sector
// or inferred) and how far continuations are looked for, and is walked like
// every other byte. The fast and the plain walk must report the
// same pictures; every picture must keep the walk's contract (in order, its
// bounds inside the data, FF D8 FF at its start and FF D9 at its end), and a
// reassembled one must also be a chain of fragments inside the data, each
// after the one before, that starts at the picture's start and ends at its
// end marker. Any breach aborts.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "karvex/Extraction.h"

namespace {

struct Record : karvex::WalkSink {
  std::vector<karvex::Picture> pictures;
  void PictureFound(const karvex::Picture& picture) override { pictures.push_back(picture); }
};

void Require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "reassembly_fuzzer: %s\n", what);
  std::abort();
}

void RequireWellFormed(std::span<const std::uint8_t> data, const Record& record) {
  const auto size = static_cast<std::int64_t>(data.size());
  std::int64_t previous_start = -1;
  for (const karvex::Picture& picture : record.pictures) {
    Require(picture.start > previous_start, "pictures out of order");
    previous_start = picture.start;
    Require(picture.start >= 0 && picture.end + 1 < size, "picture bounds outside the data");
    Require(data[picture.start] == 0xFF && data[picture.start + 1] == 0xD8 &&
                data[picture.start + 2] == 0xFF,
            "picture does not begin with FF D8 FF");
    Require(data[picture.end] == 0xFF && data[picture.end + 1] == 0xD9,
            "picture does not end with FF D9");
    if (picture.fragments.empty()) {
      Require(picture.end > picture.start, "picture ends before it starts");
      continue;
    }
    Require(picture.fragments.front().offset == picture.start,
            "first fragment is not at the picture's start");
    // A continuation may lie before the fragment it continues, but no byte
    // of the data is in two fragments.
    std::vector<karvex::Fragment> in_order = picture.fragments;
    std::sort(in_order.begin(), in_order.end(),
              [](const auto& a, const auto& b) { return a.offset < b.offset; });
    std::int64_t after = 0;
    for (const karvex::Fragment& fragment : in_order) {
      Require(fragment.length > 0 && fragment.offset >= after &&
                  fragment.offset + fragment.length <= size,
              "fragment outside the data or overlapping another");
      after = fragment.offset + fragment.length;
    }
    const karvex::Fragment& last = picture.fragments.back();
    Require(picture.end + 2 == last.offset + last.length,
            "last fragment does not end with the end marker");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::span<const std::uint8_t> data(bytes, size);
  const std::uint8_t steer = data.empty() ? 0 : data[0];
  karvex::WalkOptions options;
  options.recognition = karvex::Recognition::Extended;
  options.reassemble = true;
  // Bit 7 set: no cluster size given, so that the boot sector at the card's
  // start, or where its pictures start, tells it (else 4096).
  const std::int64_t unit = std::int64_t{256} << (steer & 3);
  options.cluster_bytes = (steer & 128) != 0 ? 0 : unit;
  options.search_bytes = unit * (1 + ((steer >> 2) & 15));

  Record fast;
  options.mode = karvex::WalkMode::Fast;
  const std::int64_t found = karvex::WalkBytes(data, fast, options);
  Require(found == static_cast<std::int64_t>(fast.pictures.size()),
          "returned count differs from pictures reported");
  RequireWellFormed(data, fast);

  Record plain;
  options.mode = karvex::WalkMode::Plain;
  karvex::WalkBytes(data, plain, options);
  Require(plain.pictures == fast.pictures, "fast and plain walks disagree");
  return 0;
}
