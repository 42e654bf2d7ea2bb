// RowContinuity.h — whether the rows of blocks of a picture put back together
// go on from the rows above them.
//
// Choosing each continuation by how its first blocks go on from the blocks
// above them can still let through a path whose later clusters are another
// picture's data coded with the same tables: it decodes validly to its end,
// and its rows of blocks no longer line up with those above (another
// picture's rows are of another width), so each row's DC values change far
// more from the row above than along the row itself. In a photograph, and in
// every picture put back together truly on the bench's cards, the two stay
// alike. A picture put back together is read once more, its luma DC values
// kept, and checked for such a stretch of rows before it is called intact.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "karvex/Extraction.h"
#include "reassembly/ByteSource.h"

namespace karvex {

struct RowsBreakOff {
  std::int64_t row = 0;     // the first row of luma blocks that does not go on
  std::int64_t offset = 0;  // where the fragment holding its data begins
};

// What the check finds of the picture made of `fragments` read from `source`;
// nullopt when its rows go on (or when the picture is too small to tell).
std::optional<RowsBreakOff> CheckRows(ByteSource& source, const std::vector<Fragment>& fragments);

// The same on a grid of luma DC values (`wide` by `high`, row by row): the
// first row of the stretch that does not go on.
std::optional<std::int64_t> RowsThatDoNotGoOn(const std::vector<std::int32_t>& dc, int wide,
                                              int high);

}  // namespace karvex
