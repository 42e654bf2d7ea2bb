#include "reassembly/RowContinuity.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "jpeg/BlockObserver.h"
#include "jpeg/ScanValidator.h"

namespace karvex {
namespace {

// A row "does not go on" when its mean change from the row above is over
// kRowRatio times its mean change along the row (plus one unit). A picture's
// rows do not go on when at least kFewestRows such rows, the first of them
// below the picture's first kFirstRow rows, make up at least kDensity of the
// rows from the first to the last of them, and the largest change between
// two rows is over kJump times the picture's typical change along a row. A
// horizon is one such row; stripes across a picture are sparse; a stretch of
// another picture's rows laid out at this one's width is about every other
// row. The pictures put back together truly on the bench's cards have no
// such row at all, and their largest change is under twice the typical one.
constexpr double kRowRatio = 3.0;
constexpr std::int64_t kFewestRows = 3;
constexpr std::int64_t kFirstRow = 2;
constexpr double kDensity = 0.4;
constexpr double kJump = 4.0;
// Pictures of fewer rows or columns of blocks are not judged.
constexpr int kFewest = 8;

class LumaDc : public BlockObserver {
 public:
  void Frame(std::span<const BlockGrid> components) override {
    if (components.empty()) return;
    wide_ = components[0].blocks_wide;
    high_ = components[0].blocks_high;
    if (wide_ < kFewest || high_ < kFewest ||
        std::int64_t{wide_} * high_ > (std::int64_t{1} << 24)) {
      wide_ = high_ = 0;
      return;
    }
    dc_.assign(static_cast<std::size_t>(wide_) * static_cast<std::size_t>(high_), 0);
    seen_.assign(dc_.size(), false);
    left_ = std::ssize(dc_);
    fragment_of_row_.assign(static_cast<std::size_t>(high_), -1);
  }
  // Whether every block's DC value has come (in a progressive picture, with
  // its first scan: the rest need not be read).
  bool Complete() const { return wide_ > 0 && left_ == 0; }
  void Block(int component, std::int64_t row, std::int64_t column, int first, int /*last*/,
             const std::array<int, 64>& values) override {
    if (component != 0 || first != 0 || row >= high_ || column >= wide_) return;
    const auto at = static_cast<std::size_t>(row * wide_ + column);
    dc_[at] = values[0];
    if (!seen_[at]) {
      seen_[at] = true;
      --left_;
    }
    auto& fragment = fragment_of_row_[static_cast<std::size_t>(row)];
    if (fragment < 0) fragment = fragment_;
  }
  void Refined(int, std::int64_t, std::int64_t, int, int, const std::array<int, 64>&) override {}

  int fragment_ = 0;
  int wide_ = 0;
  int high_ = 0;
  std::vector<std::int32_t> dc_;
  std::vector<bool> seen_;
  std::int64_t left_ = 0;  // blocks whose DC value has not come yet
  std::vector<int> fragment_of_row_;
};

}  // namespace

std::optional<std::int64_t> RowsThatDoNotGoOn(const std::vector<std::int32_t>& dc, int wide,
                                              int high) {
  if (wide < kFewest || high < kFewest) return std::nullopt;
  const auto at = [&](int row, int column) {
    return dc[static_cast<std::size_t>(row) * static_cast<std::size_t>(wide) +
              static_cast<std::size_t>(column)];
  };
  std::vector<double> across(static_cast<std::size_t>(high - 1));
  std::vector<double> along(static_cast<std::size_t>(high - 1));
  for (int row = 1; row < high; ++row) {
    double down = 0;
    double side = 0;
    for (int column = 0; column < wide; ++column) {
      down += std::abs(at(row, column) - at(row - 1, column));
      if (column > 0) side += std::abs(at(row, column) - at(row, column - 1));
    }
    across[static_cast<std::size_t>(row - 1)] = down / wide;
    along[static_cast<std::size_t>(row - 1)] = side / (wide - 1);
  }
  std::vector<double> sorted = along;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2),
                   sorted.end());
  const double typical = sorted[sorted.size() / 2] + 1.0;
  std::int64_t first = -1;
  std::int64_t last = -1;
  std::int64_t rows = 0;
  double largest = 0;
  for (std::size_t i = 0; i < across.size(); ++i) {
    largest = std::max(largest, across[i]);
    if (across[i] > kRowRatio * (along[i] + 1.0)) {
      if (first < 0) first = static_cast<std::int64_t>(i) + 1;
      last = static_cast<std::int64_t>(i) + 1;
      ++rows;
    }
  }
  if (rows < kFewestRows || first < kFirstRow || largest <= kJump * typical ||
      static_cast<double>(rows) < kDensity * static_cast<double>(last - first + 1)) {
    return std::nullopt;
  }
  return first;
}

std::optional<RowsBreakOff> CheckRows(ByteSource& source, const std::vector<Fragment>& fragments) {
  LumaDc luma;
  ScanValidator validator;
  validator.Observe(&luma);
  std::vector<std::uint8_t> buffer(std::size_t{1} << 16);
  for (std::size_t i = 0; i < fragments.size(); ++i) {
    luma.fragment_ = static_cast<int>(i);
    for (std::int64_t at = fragments[i].offset, end = at + fragments[i].length; at < end;) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::int64_t>(end - at, std::ssize(buffer)));
      const std::size_t got = source.ReadAt(at, std::span(buffer.data(), want));
      if (got == 0) return std::nullopt;
      validator.Feed(std::span<const std::uint8_t>(buffer.data(), got));
      if (validator.verdict() != ScanValidator::Verdict::Going &&
          validator.verdict() != ScanValidator::Verdict::Complete) {
        return std::nullopt;
      }
      at += static_cast<std::int64_t>(got);
      if (luma.Complete()) break;
    }
    if (luma.Complete()) break;
  }
  if (luma.wide_ == 0) return std::nullopt;
  const auto row = RowsThatDoNotGoOn(luma.dc_, luma.wide_, luma.high_);
  if (!row) return std::nullopt;
  const int fragment = std::max(0, luma.fragment_of_row_[static_cast<std::size_t>(*row)]);
  return RowsBreakOff{*row, fragments[static_cast<std::size_t>(fragment)].offset};
}

}  // namespace karvex
