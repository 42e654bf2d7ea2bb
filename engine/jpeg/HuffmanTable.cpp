/*
 * Turns the code counts and symbols of a JPEG Huffman table into tables indexed by the next bits
 * of the stream, so that a decoder need not go bit by bit. The constructor fills the entries for
 * codes of up to kLookupBits bits and keeps bounds per length, with which DecodeLong finds the
 * longer ones. The Prepare methods derive further tables from those entries, each built on its
 * first call and then kept: two pack up to three AC symbols into one step, the third recasts
 * single symbols for refinement scans.
 */
#include "jpeg/HuffmanTable.h"

#include <algorithm>

namespace karvex {

HuffmanTable::HuffmanTable(Class table_class, const std::array<int, 17>& counts,
                           std::span<const std::uint8_t> values)
    : dc_(table_class == Class::Dc) {
  auto data = std::make_shared<Data>();
  std::copy(values.begin(), values.end(), data->values.begin());
  data->dc_values =
      std::all_of(values.begin(), values.end(), [](std::uint8_t value) { return value <= 15; });
  std::int32_t code = 0;
  int index = 0;
  for (int length = 1; length <= 16; ++length) {
    // Codes of one length are consecutive, so this difference turns a code into its symbol's
    // index. With two codes of length 2 (00, 01), length 3 starts at code 4 and index 2: the
    // offset is -2, and code 100 gives index 2.
    data->value_offset[static_cast<std::size_t>(length)] = index - code;
    for (int i = 0; i < counts[static_cast<std::size_t>(length)]; ++i) {
      if (length <= kLookupBits) {
        const std::uint8_t symbol = data->values[static_cast<std::size_t>(index)];
        const int category = dc_ ? symbol : symbol & 15;
        const int limit = dc_ ? kMaxDcCategory : kMaxAcCategory;
        // An AC symbol of category 0 has no coefficient bits, so its total is not set here.
        const bool whole =
            (dc_ || category != 0) && category <= limit && length + category <= kLookupBits;
        // Every continuation of the code within the look-up's bits.
        const int free_bits = kLookupBits - length;
        const int first = code << free_bits;
        for (int j = 0; j < 1 << free_bits; ++j) {
          Entry& entry =
              data->entries[static_cast<std::size_t>(first) + static_cast<std::size_t>(j)];
          entry.length = static_cast<std::uint8_t>(length);
          entry.payload = symbol;
          if (whole) {
            entry.total = static_cast<std::uint8_t>(length + category);
            if (dc_) {
              // The value bits follow the code within the look-up.
              const int raw = category == 0 ? 0 : j >> (free_bits - category);
              // The lower half of a category's range stands for negative values: in category 3,
              // raw 2 is below 4 and gives 2 - 8 + 1 = -5, while raw 5 stays 5. Category 0 is
              // tested first, as the shift by category - 1 would be negative.
              entry.payload = static_cast<std::int16_t>(
                  category == 0 || raw >= (1 << (category - 1)) ? raw : raw - (1 << category) + 1);
            }
          }
        }
      }
      ++code;
      ++index;
    }
    // With -1 for a length without codes, the signed comparison in DecodeLong passes over that
    // length.
    data->max_code[static_cast<std::size_t>(length)] =
        counts[static_cast<std::size_t>(length)] != 0 ? code - 1 : -1;
    code <<= 1;
  }
  data->max_code[17] = 0x7FFFFFFF;
  data_ = std::move(data);
}

// Meant for an AC table, since a DC entry's payload may be a value instead of a run and size. A
// symbol 0x52 with a 4-bit code adds 6 to both used and along: 4 + 2 bits, and 5 zeros plus the
// coefficient.
void HuffmanTable::PrepareSteps() {
  if (steps_ != nullptr) return;
  auto steps = std::make_shared<std::array<std::uint16_t, std::size_t{1} << kStepBits>>();
  for (std::size_t bits = 0; bits < steps->size(); ++bits) {
    int used = 0;
    int along = 0;
    bool ends = false;
    for (int symbols = 0; symbols < 3 && !ends && used < kStepBits; ++symbols) {
      // A code within the bits left is told apart whatever follows them.
      const std::uint64_t window = std::uint64_t{bits} << (64 - kStepBits + used);
      const Entry& entry = Look(window);
      const int left = kStepBits - used;
      if (entry.length == 0 || entry.length > left) break;
      const int run = entry.payload >> 4;
      const int size = entry.payload & 15;
      if (size != 0) {
        if (size > kMaxAcCategory) break;
        // Value bits past the step's bits end it: the next code's start is
        // not among them.
        used += entry.length + size;
        along += run + 1;
        if (used > kStepBits) break;
      } else {
        used += entry.length;
        along += run == 15 ? 16 : 1;
        ends = run != 15;
      }
    }
    // A zero step means that not even the first symbol could be resolved from these bits.
    if (used != 0) {
      (*steps)[bits] =
          static_cast<std::uint16_t>(used | along << kStepAlongShift | (ends ? kStepEndsBlock : 0));
    }
  }
  steps_ = std::move(steps);
}

void HuffmanTable::PrepareBandSteps() {
  if (band_steps_ != nullptr) return;
  auto steps = std::make_shared<std::array<std::uint64_t, std::size_t{1} << kStepBits>>();
  for (std::size_t bits = 0; bits < steps->size(); ++bits) {
    int used = 0;
    int along = 0;
    bool ends = false;
    int run_bits = 0;
    std::uint64_t places = 0;
    for (int symbols = 0; symbols < 3 && !ends && used < kStepBits; ++symbols) {
      const std::uint64_t window = std::uint64_t{bits} << (64 - kStepBits + used);
      const Entry& entry = Look(window);
      const int left = kStepBits - used;
      if (entry.length == 0 || entry.length > left) break;
      const int run = entry.payload >> 4;
      const int size = entry.payload & 15;
      if (size != 0) {
        // Checked before anything is added, so a coefficient whose place has no bit in the mask is
        // left out of the step whole.
        if (size > kMaxAcCategory || along + run >= kBandStepPlaces) break;
        // Symbols 0x11 and 0x02 in turn set bits 1 and 2: the first skips one zero, the second
        // follows directly.
        places |= std::uint64_t{1} << (along + run);
        used += entry.length + size;
        along += run + 1;
        if (used > kStepBits) break;
      } else if (run == 15) {
        used += entry.length;
        along += 16;
      } else {
        // The end of the band, its count's bits (if any) following the step.
        used += entry.length;
        along += 1;
        ends = true;
        run_bits = run;
      }
    }
    if (used != 0) {
      (*steps)[bits] =
          static_cast<std::uint64_t>(used | along << kStepAlongShift | (ends ? kStepEndsBlock : 0) |
                                     run_bits << kBandStepRunBitsShift) |
          places << kBandStepPlacesShift;
    }
  }
  band_steps_ = std::move(steps);
}

// Zero can only mean that the symbol is not covered, as 1 << run sets a bit in every other result.
// A new coefficient takes one bit beyond its code, its sign: length 4 and symbol 0x21 give run 2
// and 5 bits taken. For an end of band, the bits of its count are not included in those taken.
std::uint32_t HuffmanTable::RefinementSymbol(int length, int symbol) {
  const int run = symbol >> 4;
  const int size = symbol & 15;
  std::uint32_t packed = 1U << run | static_cast<std::uint32_t>(run) << kRefineRunShift;
  if (size == 1) {
    packed |= static_cast<std::uint32_t>(length + 1) << kRefineTakenShift | kRefineNew;
  } else if (size == 0) {
    packed |= static_cast<std::uint32_t>(length) << kRefineTakenShift |
              (run == 15 ? 0 : kRefineEndOfBand);
  } else {
    return 0;  // no refinement codes a coefficient of more than one bit
  }
  return packed;
}

void HuffmanTable::PrepareRefinement() {
  if (refinement_ != nullptr) return;
  auto refinement = std::make_shared<std::array<std::uint32_t, std::size_t{1} << kLookupBits>>();
  for (std::size_t bits = 0; bits < refinement->size(); ++bits) {
    const Entry& entry = data_->entries[bits];
    (*refinement)[bits] = entry.length == 0 ? 0 : RefinementSymbol(entry.length, entry.payload);
  }
  refinement_ = std::move(refinement);
}

// Relies on the look-up having failed first: the search starts past kLookupBits, and a window that
// begins with a shorter code would give a wrong index. On false, length and symbol are left as
// they were. The symbol is the raw one, also for a DC table.
bool HuffmanTable::DecodeLong(std::uint64_t window, int& length, int& symbol) const {
  const auto top = static_cast<std::uint32_t>(window >> 48);
  int bits = kLookupBits + 1;
  // A prefix of a longer code is greater than every code of the prefix's own length, so the first
  // length whose bound is not exceeded is the right one.
  while (bits <= 16 && static_cast<std::int32_t>(top >> (16 - bits)) >
                           data_->max_code[static_cast<std::size_t>(bits)]) {
    ++bits;
  }
  if (bits > 16) return false;
  const auto code = static_cast<std::int32_t>(top >> (16 - bits));
  length = bits;
  const std::int32_t index = data_->value_offset[static_cast<std::size_t>(bits)] + code;
  symbol = data_->values[static_cast<std::size_t>(index)];
  return true;
}

}  // namespace karvex
