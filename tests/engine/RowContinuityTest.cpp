// A picture put back together from another picture's data that decodes
// validly to its end is not called intact: its rows of blocks stop going on
// from the rows above.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "EncodedPictures.h"
#include "TempFolder.h"
#include "ToolCache.h"
#include "karvex/PictureChecks.h"
#include "reassembly/ByteSource.h"
#include "reassembly/RowContinuity.h"

namespace karvex {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::EncodePicture;

// The offset just after the `n`th restart marker of the stream (1-based).
std::size_t AfterRestart(const Bytes& jpeg, int n) {
  for (std::size_t at = static_cast<std::size_t>(testing::FirstScanData(jpeg));
       at + 1 < jpeg.size(); ++at) {
    if (jpeg[at] == 0xFF && jpeg[at + 1] >= 0xD0 && jpeg[at + 1] <= 0xD7 && --n == 0) {
      return at + 2;
    }
  }
  return 0;
}

// A plasma picture by ImageMagick, as smooth from block to block as a
// photograph, coded by cjpeg with `options`.
Bytes PlasmaPicture(int width, int height, int seed, const std::string& options) {
  const testing::TempFolder folder;
  const auto ppm = folder.Path() / "plasma.ppm";
  const auto jpeg = folder.Path() / "plasma.jpg";
  const Bytes image = testing::RunPictureTool(
      "convert",
      {"-seed", std::to_string(seed), "-size", std::to_string(width) + "x" + std::to_string(height),
       "plasma:fractal", ppm.string()},
      {}, ppm, folder.Path());
  std::vector<std::string> arguments;
  for (std::size_t at = 0; at < options.size();) {
    const std::size_t end = std::min(options.find(' ', at), options.size());
    arguments.push_back(options.substr(at, end - at));
    at = end + 1;
  }
  arguments.insert(arguments.end(), {"-outfile", jpeg.string(), ppm.string()});
  return testing::RunPictureTool("cjpeg", arguments, {{ppm, testing::AsText(image)}}, jpeg,
                                 folder.Path());
}

// Two pictures of the same 300 MCUs and the same tables (cjpeg's standard
// ones), one 320 wide and one 240: restarted every 60 MCUs, the first's data
// up to its second restart marker and the second's after its own second
// marker make a stream that decodes validly to its end, as a continuation
// chosen wrongly on a card would.
struct Spliced {
  Bytes card;  // the first picture, then the second
  std::vector<Fragment> fragments;
};

Spliced SplicedPicture() {
  const Bytes first = PlasmaPicture(320, 240, 3, "-quality 85 -restart 60B");
  const Bytes second = PlasmaPicture(240, 320, 4, "-quality 85 -restart 60B");
  Spliced spliced;
  spliced.card = first;
  spliced.card.insert(spliced.card.end(), second.begin(), second.end());
  const std::size_t cut = AfterRestart(first, 2);
  const std::size_t resume = AfterRestart(second, 2);
  spliced.fragments = {{0, static_cast<std::int64_t>(cut)},
                       {static_cast<std::int64_t>(first.size() + resume),
                        static_cast<std::int64_t>(second.size() - resume)}};
  return spliced;
}

Bytes Join(const Bytes& card, const std::vector<Fragment>& fragments) {
  Bytes joined;
  for (const Fragment& f : fragments) {
    joined.insert(joined.end(), card.begin() + f.offset, card.begin() + f.offset + f.length);
  }
  return joined;
}

TEST(RowContinuityTest, AnotherPicturesDataThatDecodesValidlyIsFound) {
  const Spliced spliced = SplicedPicture();
  ASSERT_NE(spliced.fragments[0].length, 0);
  // libjpeg decodes it without a word: only its content gives it away.
  ASSERT_TRUE(CheckDecoding(Join(spliced.card, spliced.fragments)).decodes);
  MemoryByteSource source(spliced.card);
  const auto off = CheckRows(source, spliced.fragments);
  ASSERT_TRUE(off.has_value());
  // 120 MCUs of 20 a row from the first picture: its 12 rows of luma blocks.
  EXPECT_EQ(off->row, 12);
  EXPECT_EQ(off->offset, spliced.fragments[1].offset);
}

TEST(RowContinuityTest, PicturesPutBackTogetherTrulyGoOn) {
  const struct {
    const char* name;
    Bytes jpeg;
  } cases[] = {
      {"Baseline", PlasmaPicture(320, 240, 3, "-quality 85 -restart 60B")},
      {"Plasma progressive", PlasmaPicture(480, 320, 7, "-progressive")},
      {"Progressive", EncodePicture(640, 480, 5, "-progressive")},
      {"Grey444", EncodePicture(400, 304, 6, "-quality 95", true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In three fragments, the middle one stored after the last.
    const auto third = static_cast<std::int64_t>(c.jpeg.size() / 3);
    const auto size = static_cast<std::int64_t>(c.jpeg.size());
    Bytes card(c.jpeg.begin(), c.jpeg.begin() + third);
    card.insert(card.end(), c.jpeg.begin() + 2 * third, c.jpeg.end());
    card.insert(card.end(), c.jpeg.begin() + third, c.jpeg.begin() + 2 * third);
    const std::vector<Fragment> fragments = {
        {0, third}, {size - third, third}, {third, size - 2 * third}};
    ASSERT_EQ(Join(card, fragments), c.jpeg);
    MemoryByteSource source(card);
    EXPECT_FALSE(CheckRows(source, fragments).has_value());
  }
}

// The rule on grids of DC values: a horizon or stripes across the picture
// are rows that change from those above, but not a stretch of the picture
// whose rows stop lining up.
TEST(RowContinuityTest, OnlyAStretchOfRowsThatDoNotLineUpCounts) {
  constexpr int kWide = 40;
  constexpr int kHigh = 30;
  const auto grid = [&](auto value) {
    std::vector<std::int32_t> dc;
    for (int row = 0; row < kHigh; ++row) {
      for (int column = 0; column < kWide; ++column) dc.push_back(value(row, column));
    }
    return dc;
  };
  const auto smooth = [](int row, int column) { return 3 * row + 2 * column; };
  // From row 10 on, another picture's blocks of 30 a row laid 40 a row.
  const auto sheared = [&](int row, int column) {
    if (row < 10) return smooth(row, column);
    const int n = (row - 10) * kWide + column;
    return 5 * (n % 30) + 40 * (n / 30 % 2);
  };
  const auto horizon = [&](int row, int column) { return row < 15 ? column : 200 + column; };
  const auto stripes = [&](int row, int column) { return (row / 4 % 2) * 150 + column; };
  EXPECT_FALSE(RowsThatDoNotGoOn(grid(smooth), kWide, kHigh).has_value());
  EXPECT_EQ(RowsThatDoNotGoOn(grid(sheared), kWide, kHigh), 10);
  EXPECT_FALSE(RowsThatDoNotGoOn(grid(horizon), kWide, kHigh).has_value());
  EXPECT_FALSE(RowsThatDoNotGoOn(grid(stripes), kWide, kHigh).has_value());
  EXPECT_FALSE(RowsThatDoNotGoOn(grid(sheared), kWide, 6).has_value());  // too few rows
}

}  // namespace
}  // namespace karvex
