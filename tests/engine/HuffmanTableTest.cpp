// The validator's Huffman table and bit reader on their own: every code of a
// table whose lengths run from 1 to 16 bits, across the look-up's width,
// decodes to its symbol with its value; the look-ups that take a check along
// several symbols at once, held against symbol-by-symbol decoding; and the
// reader's bits past the data.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "jpeg/BitReader.h"
#include "jpeg/HuffmanTable.h"

namespace karvex {
namespace {

struct Code {
  int length;
  std::uint32_t bits;
  std::uint8_t symbol;
};

// The canonical code of the counts, assigned the plain way.
std::vector<Code> Canonical(const std::array<int, 17>& counts,
                            const std::vector<std::uint8_t>& values) {
  std::vector<Code> codes;
  std::uint32_t code = 0;
  std::size_t index = 0;
  for (int length = 1; length <= 16; ++length) {
    for (int i = 0; i < counts[static_cast<std::size_t>(length)]; ++i) {
      codes.push_back({length, code++, values[index++]});
    }
    code <<= 1;
  }
  return codes;
}

// `code` at the top of a window, then `extra` of `extra_bits` bits, then ones.
std::uint64_t WindowOf(const Code& code, std::uint32_t extra, int extra_bits) {
  const int used = code.length + extra_bits;
  std::uint64_t window = std::uint64_t{code.bits} << (64 - code.length);
  if (extra_bits != 0) window |= std::uint64_t{extra} << (64 - used);
  return window | (~std::uint64_t{0} >> used);
}

int Extend(std::uint32_t raw, int category) {
  if (category == 0) return 0;
  const auto value = static_cast<int>(raw);
  return value < (1 << (category - 1)) ? value - (1 << category) + 1 : value;
}

// One code of each length 1–16 (sixteen ones are none), so that codes end
// before, at and after the look-up's width.
constexpr std::array<int, 17> kCounts = {0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};

TEST(HuffmanTableTest, EveryCodeDecodesWithItsValueAcrossTheLookUpsWidth) {
  struct Case {
    const char* name;
    HuffmanTable::Class table_class;
    std::vector<std::uint8_t> values;
  };
  const Case cases[] = {
      // DC categories 0–11 and then ones a DC table may not use.
      {"Dc", HuffmanTable::Class::Dc, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 14}},
      // End of block, runs, a zero run, categories up to 10 and beyond.
      {"Ac",
       HuffmanTable::Class::Ac,
       {0x01, 0x00, 0x11, 0x23, 0xF0, 0x05, 0x0A, 0x31, 0x12, 0xF1, 0x0B, 0x45, 0x07, 0x20, 0x0E,
        0x7A}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool dc = c.table_class == HuffmanTable::Class::Dc;
    const HuffmanTable table(c.table_class, kCounts, c.values);
    for (const Code& code : Canonical(kCounts, c.values)) {
      SCOPED_TRACE(code.length);
      const int category = dc ? code.symbol : code.symbol & 15;
      // The value bits: their first and last pattern, and one between.
      for (const std::uint32_t extra : {0U, (1U << category) - 1, (1U << category) / 3}) {
        const std::uint64_t window = WindowOf(code, extra, category);
        int length = 0;
        int symbol = 0;
        ASSERT_TRUE(table.Decode(window, length, symbol));
        EXPECT_EQ(length, code.length);
        EXPECT_EQ(symbol, code.symbol);
        const HuffmanTable::Entry& entry = table.Look(window);
        const int limit = dc ? HuffmanTable::kMaxDcCategory : HuffmanTable::kMaxAcCategory;
        const bool whole = (dc || category != 0) && category <= limit &&
                           code.length + category <= HuffmanTable::kLookupBits;
        ASSERT_EQ(entry.total, whole ? code.length + category : 0);
        if (whole) {
          EXPECT_EQ(entry.payload, dc ? Extend(extra, category) : code.symbol);
        }
      }
    }
    // Sixteen ones begin no code.
    int length = 0;
    int symbol = 0;
    EXPECT_FALSE(table.Decode(~std::uint64_t{0}, length, symbol));
  }
}

// The AC table of the test above, whose codes run from 1 to 16 bits.
const std::vector<std::uint8_t> kAcValues = {0x01, 0x00, 0x11, 0x23, 0xF0, 0x05, 0x0A, 0x31,
                                             0x12, 0xF1, 0x0B, 0x45, 0x07, 0x20, 0x0E, 0x7A};

// Every sequential step is the sum of the symbols that the plain decoding
// finds in the same bits, whatever bits follow the step's: one to three of
// them, each of a category the step may pass, with the end of the block
// only last, all codes within the step's bits.
TEST(HuffmanTableTest, StepsAreWhatSymbolBySymbolDecodingFinds) {
  HuffmanTable table(HuffmanTable::Class::Ac, kCounts, kAcValues);
  table.PrepareSteps();
  int steps_taken = 0;
  for (std::uint64_t bits = 0; bits < (std::uint64_t{1} << HuffmanTable::kStepBits); ++bits) {
    SCOPED_TRACE(bits);
    const unsigned step = table.Steps()[bits];
    if (step == 0) continue;
    ++steps_taken;
    const int step_bits = static_cast<int>(step & HuffmanTable::kStepBitsTaken);
    const int step_along = static_cast<int>(step >> HuffmanTable::kStepAlongShift & 63);
    const bool step_ends = (step & HuffmanTable::kStepEndsBlock) != 0;
    for (const std::uint64_t after : {std::uint64_t{0}, ~std::uint64_t{0}}) {
      const std::uint64_t window =
          bits << (64 - HuffmanTable::kStepBits) | after >> HuffmanTable::kStepBits;
      int used = 0;
      int along = 0;
      bool ends = false;
      int symbols = 0;
      while (used < step_bits && !ends) {
        ASSERT_LT(symbols, 3);
        int length = 0;
        int symbol = 0;
        ASSERT_TRUE(table.Decode(window << used, length, symbol));
        ASSERT_LE(used + length, HuffmanTable::kStepBits);
        const int size = symbol & 15;
        ASSERT_LE(size, HuffmanTable::kMaxAcCategory);
        used += length + size;
        along += size == 0 && symbol >> 4 == 15 ? 16 : (symbol >> 4) + 1;
        ends = size == 0 && symbol >> 4 != 15;
        ++symbols;
      }
      EXPECT_EQ(used, step_bits);
      EXPECT_EQ(along, step_along);
      EXPECT_EQ(ends, step_ends);
    }
  }
  EXPECT_GT(steps_taken, 0);
}

// Every step of a first AC scan is what the plain decoding finds in the
// same bits, whatever follows them: the bits, the distance along the band,
// the places of the coefficients coded, and an end of band only last, with
// the number of bits of its count that follow.
// The table above, and one whose short codes hold end-of-band runs (the
// longest count among them) after coefficients, as first AC scans' do.
TEST(HuffmanTableTest, BandStepsAreWhatSymbolBySymbolDecodingFinds) {
  std::array<int, 17> band_counts{};
  band_counts[2] = 2;
  band_counts[3] = 3;
  band_counts[4] = 1;
  band_counts[5] = 1;
  band_counts[6] = 1;
  const std::vector<std::uint8_t> band_values = {0x01, 0x00, 0x10, 0x11, 0x02, 0x20, 0xF0, 0xE0};
  struct Case {
    const std::array<int, 17>& counts;
    const std::vector<std::uint8_t>& values;
    bool has_runs;
  };
  for (const Case& c : {Case{kCounts, kAcValues, false}, Case{band_counts, band_values, true}}) {
    SCOPED_TRACE(c.has_runs);
    HuffmanTable table(HuffmanTable::Class::Ac, c.counts, c.values);
    table.PrepareBandSteps();
    int steps_taken = 0;
    int steps_with_runs = 0;
    for (std::uint64_t bits = 0; bits < (std::uint64_t{1} << HuffmanTable::kStepBits); ++bits) {
      SCOPED_TRACE(bits);
      const std::uint64_t step = table.BandSteps()[bits];
      if (step == 0) continue;
      ++steps_taken;
      const int step_bits = static_cast<int>(step & HuffmanTable::kStepBitsTaken);
      const int step_along = static_cast<int>(step >> HuffmanTable::kStepAlongShift & 63);
      const bool step_ends = (step & HuffmanTable::kStepEndsBlock) != 0;
      const int step_run_bits = static_cast<int>(step >> HuffmanTable::kBandStepRunBitsShift & 15);
      const std::uint64_t step_places = step >> HuffmanTable::kBandStepPlacesShift;
      if (step_run_bits != 0) ++steps_with_runs;
      for (const std::uint64_t after : {std::uint64_t{0}, ~std::uint64_t{0}}) {
        const std::uint64_t window =
            bits << (64 - HuffmanTable::kStepBits) | after >> HuffmanTable::kStepBits;
        int used = 0;
        int along = 0;
        bool ends = false;
        std::uint64_t places = 0;
        int run_bits = 0;
        int symbols = 0;
        while (used < step_bits && !ends) {
          ASSERT_LT(symbols, 3);
          int length = 0;
          int symbol = 0;
          ASSERT_TRUE(table.Decode(window << used, length, symbol));
          ASSERT_LE(used + length, HuffmanTable::kStepBits);
          const int run = symbol >> 4;
          const int size = symbol & 15;
          ASSERT_LE(size, HuffmanTable::kMaxAcCategory);
          if (size != 0) places |= std::uint64_t{1} << (along + run);
          used += length + size;
          ends = size == 0 && run != 15;
          along += size == 0 ? (ends ? 1 : 16) : run + 1;
          if (ends) run_bits = run;
          ++symbols;
        }
        EXPECT_EQ(used, step_bits);
        EXPECT_EQ(along, step_along);
        EXPECT_EQ(ends, step_ends);
        EXPECT_EQ(places, step_places);
        EXPECT_EQ(run_bits, step_run_bits);
      }
    }
    EXPECT_GT(steps_taken, 0);
    EXPECT_EQ(steps_with_runs > 0, c.has_runs);
  }
}

// A refinement's look-up gives, for every code within its bits, what the
// plain decoding finds: the code's bits (and a new coefficient's sign), the
// run, and whether it is a new coefficient, an end-of-band run or a run of
// zeros; nothing for categories a refinement cannot hold, nor for longer codes.
TEST(HuffmanTableTest, RefinementLookUpIsWhatTheCodeSays) {
  HuffmanTable table(HuffmanTable::Class::Ac, kCounts, kAcValues);
  table.PrepareRefinement();
  for (std::uint64_t bits = 0; bits < (std::uint64_t{1} << HuffmanTable::kLookupBits); ++bits) {
    SCOPED_TRACE(bits);
    const std::uint64_t window = bits << (64 - HuffmanTable::kLookupBits);
    const unsigned packed = table.Refinement()[bits];
    int length = 0;
    int symbol = 0;
    const bool decoded = table.Decode(window, length, symbol);
    const int size = symbol & 15;
    if (!decoded || length > HuffmanTable::kLookupBits || size > 1) {
      EXPECT_EQ(packed, 0U);
      continue;
    }
    EXPECT_EQ(static_cast<int>(packed >> HuffmanTable::kRefineRunShift & HuffmanTable::kRefineRun),
              symbol >> 4);
    EXPECT_EQ(packed & HuffmanTable::kRefineRunBit, 1U << (symbol >> 4));
    EXPECT_EQ(
        static_cast<int>(packed >> HuffmanTable::kRefineTakenShift & HuffmanTable::kRefineTaken),
        length + size);
    EXPECT_EQ((packed & HuffmanTable::kRefineNew) != 0, size == 1);
    EXPECT_EQ((packed & HuffmanTable::kRefineEndOfBand) != 0, size == 0 && symbol >> 4 != 15);
  }
}

TEST(HuffmanTableTest, BitReaderReadsOnesPastItsDataAndCopiesGoOnAlone) {
  BitReader reader;
  const std::uint8_t bytes[] = {0xA5, 0x0F, 0x80};
  reader.Append(bytes, 2, 0);
  EXPECT_EQ(reader.ReadBits(4), 0xA);
  EXPECT_EQ(reader.ReadSigned(4), 5 - 15);  // 0101: below half, a negative value
  BitReader copy = reader;
  // The padding is ones, and reading into it overruns.
  EXPECT_EQ(reader.ReadBits(12), 0x0FF);
  EXPECT_TRUE(reader.Overrun());
  // The copy, given its next byte, reads it as data.
  copy.Append(bytes + 2, 1, 2);
  EXPECT_EQ(copy.ReadBits(9), 0x01F);
  EXPECT_FALSE(copy.Overrun());
  EXPECT_EQ(copy.Buffered(), 7);
  copy.Compact(1);
  EXPECT_EQ(copy.ReadBits(7), 0);
  EXPECT_EQ(copy.Buffered(), 0);
  EXPECT_FALSE(copy.Overrun());
}

}  // namespace
}  // namespace karvex
