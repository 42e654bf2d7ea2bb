// HuffmanTable.h — a DHT segment's code, ready for decoding.
//
// Beside the canonical code (the largest code of each length, for codes of
// any length up to 16), a table answers from the next kLookupBits bits of the
// data in one look-up: the code's length and symbol, and for a coefficient
// whose code and value bits both fit the look-up, their total length (and,
// for a DC table, the value itself). A validator that needs no coefficient
// values then consumes a whole coefficient in one step.
//
// The decoding data is built once and shared, read-only, between copies: a
// copy of a table is as cheap as a pointer.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace karvex {

class HuffmanTable {
 public:
  static constexpr int kLookupBits = 11;
  // The largest coefficient category an 8-bit picture allows: DC, AC.
  static constexpr int kMaxDcCategory = 11;
  static constexpr int kMaxAcCategory = 10;

  enum class Class { Dc, Ac };

  // What the next kLookupBits bits say. `length` 0: the code is longer (or
  // the bits begin no code). `total` nonzero: the code and its value bits
  // (a category within the class's limit) take `total` bits, and `payload` is
  // for a DC table the value, for an AC table the symbol; when `total` is 0
  // `payload` is the symbol. An AC entry has `total` 0 for every symbol of
  // category 0 (end of block, run of zeros, end-of-band run).
  struct Entry {
    std::uint8_t total = 0;
    std::uint8_t length = 0;
    std::int16_t payload = 0;
  };

  HuffmanTable() = default;
  // Builds the table of a DHT segment's counts (by length 1–16, counts[0]
  // unused) and values, which the caller has checked fit the code space.
  HuffmanTable(Class table_class, const std::array<int, 17>& counts,
               std::span<const std::uint8_t> values);

  bool defined() const { return data_ != nullptr; }
  // Whether every value fits a DC table (a category of 0–15): a decoder
  // refuses a DC table holding any other when a scan first uses it.
  bool dc_values() const { return data_->dc_values; }

  const Entry* Entries() const { return data_->entries.data(); }
  const Entry& Look(std::uint64_t window) const {
    return data_->entries[static_cast<std::size_t>(window >> (64 - kLookupBits))];
  }

  // Steps of sequential AC decoding by the next kStepBits bits: up to three
  // symbols whose codes lie within them, the value bits of all but the last
  // within them too (the last one's may go beyond: a check needs only their
  // number), so that a step takes at most 22 bits and moves at most 48
  // coefficients along; each a coefficient of a category up to
  // kMaxAcCategory, a run of sixteen
  // zeros or (the last) the end of the block. A step is 0 when the bits
  // begin no such symbol; otherwise its bits 0–5 are the bits it takes
  // (bit 5 zero, so that the step itself is a shift's count for them), bits
  // 6–11 how far it moves along the block (the end of the block counting
  // one, so that a step is only taken where it may be: where the block then
  // holds no more than 64 coefficients), and bit 12 says it ends the block.
  // Built on first use, for an AC table.
  static constexpr int kStepBits = 12;
  static constexpr unsigned kStepBitsTaken = 63;
  static constexpr int kStepAlongShift = 6;
  static constexpr unsigned kStepEndsBlock = 1U << 12;
  bool HasSteps() const { return steps_ != nullptr; }
  void PrepareSteps();
  const std::uint16_t* Steps() const { return steps_->data(); }

  // Steps of a first AC scan by the next kStepBits bits, as the sequential
  // ones, with the coefficients' places: bits 0-12 as a sequential step
  // (bit 12 then says it ends with an end of band), bits 13-16 the number
  // of bits that follow the step and count the blocks after it that its end
  // of band covers too, and bits 17-63 the coefficients it codes, bit 17 + i
  // for the one i places along from where the step starts (a step ends
  // before a coefficient kBandStepPlaces or more places along). Built on
  // first use, for an AC table.
  static constexpr int kBandStepRunBitsShift = 13;
  static constexpr int kBandStepPlacesShift = 17;
  static constexpr int kBandStepPlaces = 64 - kBandStepPlacesShift;
  bool HasBandSteps() const { return band_steps_ != nullptr; }
  void PrepareBandSteps();
  const std::uint64_t* BandSteps() const { return band_steps_->data(); }

  // Symbols of an AC refinement scan by the next kLookupBits bits, where
  // only the code's length and the run it gives count: bits 0-15 the run as
  // a single bit (1 << run), so that the entry as it is tells a bit deposit
  // which zero the run ends on; bits 16-19 the run (of zeros to pass, or for
  // an end-of-band run the number of its bits, which follow and are not
  // counted in the bits taken), bits 20-24 the bits taken (the code, and
  // for a new coefficient its sign bit), bit 25 a new coefficient, bit 26 an
  // end-of-band run. 0 where the code is longer, the bits begin no code or
  // its symbol cannot stand in a refinement scan. Built on first use, for
  // an AC table.
  static constexpr unsigned kRefineRunBit = 0xFFFF;
  static constexpr unsigned kRefineRun = 15;
  static constexpr int kRefineRunShift = 16;
  static constexpr unsigned kRefineTaken = 31;
  static constexpr int kRefineTakenShift = 20;
  static constexpr unsigned kRefineNew = 1U << 25;
  static constexpr unsigned kRefineEndOfBand = 1U << 26;
  static std::uint32_t RefinementSymbol(int length, int symbol);
  bool HasRefinement() const { return refinement_ != nullptr; }
  void PrepareRefinement();
  const std::uint32_t* Refinement() const { return refinement_->data(); }

  // Decodes the code at the top of `window`: its length and symbol, or
  // false when the bits begin no code of the table.
  bool Decode(std::uint64_t window, int& length, int& symbol) const {
    const Entry& entry = Look(window);
    if (entry.length != 0) {
      length = entry.length;
      symbol = dc_ && entry.total != 0 ? Category(entry) : entry.payload;
      return true;
    }
    return DecodeLong(window, length, symbol);
  }

 private:
  struct Data {
    bool dc_values = true;
    std::array<std::int32_t, 18> max_code{};  // by length 1–16; -1 when none; [17] sentinel
    std::array<std::int32_t, 17> value_offset{};
    std::array<std::uint8_t, 256> values{};
    std::array<Entry, std::size_t{1} << kLookupBits> entries{};
  };

  static int Category(const Entry& entry) { return entry.total - entry.length; }
  bool DecodeLong(std::uint64_t window, int& length, int& symbol) const;

  std::shared_ptr<const Data> data_;
  std::shared_ptr<const std::array<std::uint16_t, std::size_t{1} << kStepBits>> steps_;
  std::shared_ptr<const std::array<std::uint64_t, std::size_t{1} << kStepBits>> band_steps_;
  std::shared_ptr<const std::array<std::uint32_t, std::size_t{1} << kLookupBits>> refinement_;
  bool dc_ = false;
};

}  // namespace karvex
