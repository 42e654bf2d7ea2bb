// probes_fuzzer.cpp — the hexadecimal parser and the segment-length probe
// against straightforward references.
//
// The input is parsed whole as text by HexToInt64 and compared with the
// reference below; then it is taken as scanned bytes, and SegmentLength and
// Skip are asked at every offset from just before the data to just past it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "HexToInt64.h"
#include "input/ScanData.h"
#include "jpeg/Probes.h"

namespace {

[[noreturn]] void Fail(const char* what, long long offset, long long expected, long long actual) {
  std::fprintf(stderr, "probes_fuzzer: %s at %lld: expected %lld, got %lld\n", what, offset,
               expected, actual);
  std::abort();
}

// Upper-case the text, drop one trailing H, then value = value * 16 + digit
// for each character; any other character makes the result 0. Wraps at 64
// bits.
std::int64_t ReferenceHexToInt64(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (!upper.empty() && upper.back() == 'H') upper.pop_back();
  std::uint64_t value = 0;
  for (char c : upper) {
    std::uint64_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint64_t>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<std::uint64_t>(c - 'A' + 10);
    } else {
      return 0;
    }
    value = value * 16 + digit;
  }
  return static_cast<std::int64_t>(value);
}

// (b0 << 8) | b1, none when either byte is outside the data.
std::optional<std::int64_t> ReferenceSegmentLength(std::span<const std::uint8_t> data,
                                                   std::int64_t offset) {
  auto size = static_cast<std::int64_t>(data.size());
  if (offset < 0 || offset + 1 >= size) return std::nullopt;
  return (std::int64_t{data[offset]} << 8) | data[offset + 1];
}

long long Shown(std::optional<std::int64_t> value) { return value ? *value : -1; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(bytes), size);
  std::int64_t expected = ReferenceHexToInt64(text);
  std::int64_t actual = karvex::HexToInt64(text);
  if (expected != actual) Fail("HexToInt64", static_cast<long long>(size), expected, actual);

  std::span<const std::uint8_t> data(bytes, size);
  karvex::ScanData scan(data);
  auto end = static_cast<std::int64_t>(size);
  for (std::int64_t offset = -2; offset <= end + 1; ++offset) {
    auto length = karvex::SegmentLength(scan, offset);
    auto reference = ReferenceSegmentLength(data, offset);
    if (length != reference) Fail("SegmentLength", offset, Shown(reference), Shown(length));

    // Skip(m) reads the length at m + 2.
    auto skip = karvex::Skip(scan, offset);
    auto skip_length = ReferenceSegmentLength(data, offset + 2);
    std::optional<std::int64_t> skip_reference;
    if (skip_length) skip_reference = offset + 2 + *skip_length;
    if (skip != skip_reference) Fail("Skip", offset, Shown(skip_reference), Shown(skip));
  }
  return 0;
}
