// Layouts.h — the eleven header layouts and the family table that picks them.
//
// A layout receives the candidate offset P (FF D8 at P, the first marker after
// it at P + 2), checks that the markers of its header stand where it expects
// them, following segments by their length fields, and then searches for the
// end marker. It returns the offset of the FF of that end marker, or none.
// Layouts have no effect beyond the searches' memos.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "MarkerSearch.h"
#include "ScanData.h"
#include "SegmentRunSkipper.h"
#include "karvex/Extraction.h"

namespace karvex {

// What every layout reads through.
struct LayoutContext {
  ScanData& data;
  MarkerSearch& search;
  SegmentRunSkipper& runs;
};

using LayoutFunction = std::optional<std::int64_t> (*)(LayoutContext&, std::int64_t);

std::optional<std::int64_t> App0Photoshop(LayoutContext& context, std::int64_t P);
std::optional<std::int64_t> App0PhotoshopQuant(LayoutContext& context, std::int64_t P);
std::optional<std::int64_t> App0Comment(LayoutContext& context, std::int64_t P);
std::optional<std::int64_t> App0App12(LayoutContext& context, std::int64_t P);
std::optional<std::int64_t> App0Quant(LayoutContext& context, std::int64_t P);
std::optional<std::int64_t> App0Any(LayoutContext& context, std::int64_t P);
std::optional<std::int64_t> App1Quant(LayoutContext& context, std::int64_t P);
std::optional<std::int64_t> App1CommentFrame(LayoutContext& context, std::int64_t P);
std::optional<std::int64_t> App1App13(LayoutContext& context, std::int64_t P);
std::optional<std::int64_t> App1Frame(LayoutContext& context, std::int64_t P);
std::optional<std::int64_t> BareQuant(LayoutContext& context, std::int64_t P);

struct LayoutEntry {
  Layout layout;
  LayoutFunction function;
};

// The marker codes `layout` needs at or after its candidate besides its
// family's code: it cannot match unless each of them stands somewhere there.
std::span<const std::uint8_t> LayoutNeeds(Layout layout);

// The layouts tried, in order, for a candidate whose first marker after the
// start marker has `code`: E0 -> 1–6, E1 -> 7–10, DB -> 11, others -> none.
std::span<const LayoutEntry> LayoutFamily(int code);

}  // namespace karvex
