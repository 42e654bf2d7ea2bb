/*
 * Keeps a table of live families by marker code, filled from the layout table; each ruling out
 * tests the remaining ones again, and none comes back.
 */
#include "recognise/LiveLayouts.h"

namespace karvex {

LiveLayouts::LiveLayouts(MarkerSearch& search) : presence_(search) {
  for (int code = 0; code < 256; ++code) family_live_[code] = !LayoutFamily(code).empty();
  for (const LayoutEntry& entry : AllLayouts()) {
    needs_[static_cast<std::size_t>(entry.layout)] = LayoutNeeds(entry.layout);
  }
}

bool LiveLayouts::FamilyCanMatch(int code, std::int64_t P) {
  // LayoutNeeds leaves out the family's own code, so CanMatch alone would miss its absence.
  if (!presence_.PresentFrom(P, static_cast<std::uint8_t>(code))) return false;
  for (const LayoutEntry& entry : LayoutFamily(code)) {
    if (CanMatch(entry, P)) return true;
  }
  return false;
}

void LiveLayouts::RuleOut(int code, std::int64_t P) {
  family_live_[code] = false;
  // Rebuilt by the loop: stays false when no other family survives.
  any_family_live_ = false;
  for (int other = 0; other < 256; ++other) {
    if (!family_live_[other]) continue;
    family_live_[other] = FamilyCanMatch(other, P);
    any_family_live_ = any_family_live_ || family_live_[other];
  }
}

}  // namespace karvex
