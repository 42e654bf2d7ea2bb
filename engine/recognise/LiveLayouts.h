// LiveLayouts.h — the layouts that can still match from the fast walk's
// position on.
//
// Every layout needs certain markers at or after its candidate P: its
// family's code at P + 2 and the markers LayoutNeeds names. Once one of them
// stands nowhere from the walk's position on, the layout can match neither
// this candidate nor any later one, so the fast walk stops trying it; once no
// layout of any family is left, it stops looking for candidates. The pictures
// found are the same. What it saves is the time hostile data asks for:
// millions of candidates whose layouts all want a marker the data lacks.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "memo/MarkerPresence.h"
#include "memo/MarkerSearch.h"
#include "recognise/Layouts.h"

namespace karvex {

class LiveLayouts {
 public:
  explicit LiveLayouts(MarkerSearch& search);

  // Whether a candidate whose first marker has `code` may still give a
  // picture: its family has a layout not yet ruled out.
  bool FamilyLive(int code) const { return code >= 0 && family_live_[code]; }

  // Whether every marker `entry` needs stands somewhere at or after P.
  // Candidates must be asked about in increasing order.
  bool CanMatch(const LayoutEntry& entry, std::int64_t P) {
    for (const std::uint8_t code : needs_[static_cast<std::size_t>(entry.layout)]) {
      if (!presence_.PresentFrom(P, code)) return false;
    }
    return true;
  }

  // Whether some family may still give a picture.
  bool AnyFamilyLive() const { return any_family_live_; }

  // The family of `code` has no layout that CanMatch at P: rules it out, and
  // every other family that can no longer match from P on.
  void RuleOut(int code, std::int64_t P);

 private:
  bool FamilyCanMatch(int code, std::int64_t P);

  MarkerPresence presence_;
  // LayoutNeeds of each layout, by its value.
  std::array<std::span<const std::uint8_t>, 256> needs_{};
  std::array<bool, 256> family_live_{};
  bool any_family_live_ = true;
};

}  // namespace karvex
