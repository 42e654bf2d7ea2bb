// SegmentRules.h — the rules a frame header and a scan header must meet, as
// every reader of the format checks them.
//
// Both headers store a component count in their body (the bytes after the
// two-byte length field), and their length must agree with it:
//   * frame header (SOFn): P, Y, X, Nf, then 3 bytes per component; the
//     length is 8 + 3 × Nf, with Nf at least 1;
//   * scan header (SOS): Ns, then 2 bytes per component, then Ss, Se, Ah/Al;
//     the length is 6 + 2 × Ns, with Ns from 1 to 4.
// A length too short to hold the count fails the rule, as does a count of 0.
// Other checks (precision, sampling factors, table numbers) belong to the
// readers that need them; these two decide whether a header chain goes on.
#pragma once

#include <cstdint>

namespace karvex::segment {

// A header whose length field must agree with the component count it holds.
struct CountedHeader {
  std::int64_t count_at;       // the count's offset in the body
  std::int64_t fixed_length;   // the length field's value before the components
  std::int64_t per_component;  // bytes each component adds
  int most_components;         // the largest count allowed

  // Whether a body of `length` - 2 bytes reaches the count.
  constexpr bool HoldsCount(std::int64_t length) const { return length - 2 > count_at; }

  // Whether the length field `length` agrees with the count `components`
  // (pass 0 when the body does not hold it).
  constexpr bool Fits(std::int64_t length, int components) const {
    return components >= 1 && components <= most_components &&
           length == fixed_length + per_component * components;
  }
};

inline constexpr CountedHeader kFrameHeader{
    .count_at = 5, .fixed_length = 8, .per_component = 3, .most_components = 255};
inline constexpr CountedHeader kScanHeader{
    .count_at = 0, .fixed_length = 6, .per_component = 2, .most_components = 4};

// Whether the header whose marker's FF stands at `m`, with the length field
// `length` (the whole segment lying within the data), meets `rule`.
// `byte_at(offset)` gives a byte of the segment; only the count's is asked.
template <typename ByteAt>
bool HeaderFits(const CountedHeader& rule, std::int64_t m, std::int64_t length, ByteAt&& byte_at) {
  const int components = rule.HoldsCount(length) ? byte_at(m + 4 + rule.count_at) : 0;
  return rule.Fits(length, components);
}

}  // namespace karvex::segment
