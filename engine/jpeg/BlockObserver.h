// BlockObserver.h — what the ScanValidator tells of the blocks it decodes,
// for a caller that judges a picture by its content.
//
// Reassembly compares each block decoded across a seam with the block above
// it: the true continuation of a picture goes on smoothly, another file's
// data does not. The validator produces no pixels; it tells the observer the
// coefficients it decodes, in the units of the scan that codes them. Without
// an observer (the default) it costs one test per block.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace karvex {

// A component's grid of blocks, without the padding blocks of the MCUs.
struct BlockGrid {
  int blocks_wide = 0;
  int blocks_high = 0;
};

class BlockObserver {
 public:
  virtual ~BlockObserver() = default;
  // The frame header has been read: one grid per component, in frame order.
  virtual void Frame(std::span<const BlockGrid> components) = 0;
  // A block of component `component` (its index in the frame) has been
  // decoded, at `row` and `column` of that component's grid (padding blocks
  // of the MCUs included: they may lie beyond the grid). The scan codes the
  // zigzag coefficients [first, last]; `values[k]` for k in that band is the
  // coefficient's value as this scan leaves it (shifted by the point
  // transform), values[0] being the block's DC value itself, not its
  // difference from the one before.
  virtual void Block(int component, std::int64_t row, std::int64_t column, int first, int last,
                     const std::array<int, 64>& values) = 0;
  // A block of an AC refinement scan: `values` holds the coefficients that
  // become nonzero in it (plus or minus one, shifted by the point transform),
  // zero elsewhere. DC refinement scans are not told.
  virtual void Refined(int component, std::int64_t row, std::int64_t column, int first, int last,
                       const std::array<int, 64>& values) = 0;
};

}  // namespace karvex
