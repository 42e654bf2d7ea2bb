// Layouts.h — the eleven header layouts and the family table that picks them.
//
// A layout receives the candidate offset P (FF D8 at P, the first marker after
// it at P + 2), checks that the markers of its header stand where it expects
// them, following segments by their length fields, and then searches for the
// end marker. It returns the offset of the FF of that end marker, or kNoEnd.
//
// The fast walk's shortcuts rely on this contract, which every layout keeps:
//   * it reads only bytes at or after its candidate P;
//   * it ends with an end-marker search (MarkerSearch::FindEnd) from an offset
//     at or after P, and confirms nothing when that search finds none: so once
//     no end marker is left from P on, no candidate at or after P can succeed;
//   * it has no effect beyond the memos of the searches and the run skipper,
//     which answer every question as the plain walk would.
//
// Every layout is one row of the table in Layouts.cpp: its `Layout` value, its
// name, the marker code of its family and its function. Adding a layout means
// one function and one row there (and its value in the `Layout` enum).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "input/ScanData.h"
#include "karvex/Extraction.h"
#include "memo/MarkerSearch.h"
#include "memo/SegmentRunSkipper.h"

namespace karvex {

// What every layout reads through.
struct LayoutContext {
  ScanData& data;
  MarkerSearch& search;
  SegmentRunSkipper& runs;
};

// What a layout returns when it confirms no picture.
inline constexpr std::int64_t kNoEnd = -1;

// A plain number rather than an optional: the walk calls a layout for every
// candidate, and an optional returned through a pointer costs it a stall.
using LayoutFunction = std::int64_t (*)(LayoutContext&, std::int64_t);

// One row of the layout table.
struct LayoutEntry {
  Layout layout;
  std::string_view name;  // as LayoutName gives it
  // The code of the first marker after the start marker that selects the
  // layout's family.
  std::uint8_t family_code;
  LayoutFunction function;
};

// The marker codes `layout` needs at or after its candidate besides its
// family's code: it cannot match unless each of them stands somewhere there.
std::span<const std::uint8_t> LayoutNeeds(Layout layout);

// Every layout, in the order of their `Layout` values, which is also the order
// in which the layouts of one family are tried.
std::span<const LayoutEntry> AllLayouts();

// The layouts tried, in order, for a candidate whose first marker after the
// start marker has `code`: E0 -> 1–6, E1 -> 7–10, DB -> 11, others -> none.
std::span<const LayoutEntry> LayoutFamily(int code);

// The family code of `layout`; -1 for a value the table does not hold.
int FamilyCode(Layout layout);

}  // namespace karvex
