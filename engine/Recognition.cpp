#include "Recognition.h"

#include "Probes.h"

namespace karvex {

bool Recogniser::IsCandidate(int code) const {
  if (recognition_ == Recognition::Extended && CanBeginHeader(code)) return true;
  if (live_ != nullptr) return live_->FamilyLive(code);
  return !LayoutFamily(code).empty();
}

void Recogniser::SetPicture(std::int64_t P, std::int64_t end, Layout layout,
                            const StreamReading& verdict) {
  picture_.start = P;
  picture_.end = end;
  picture_.layout = layout;
  picture_.intact = verdict.intact;
  verdict.WriteProblemText(picture_.problem);
  picture_.problem_offset = verdict.intact ? -1 : verdict.break_offset;
}

// The first layout of the family that finds an end marker gives the picture,
// with the verdict on its bytes.
bool Recogniser::TryFamily(std::int64_t P, int code) {
  // A family ruled out stays out: none of its layouts can match any more.
  if (live_ != nullptr && !live_->FamilyLive(code)) return false;
  bool tried = false;
  for (const LayoutEntry& entry : LayoutFamily(code)) {
    if (live_ != nullptr && !live_->CanMatch(entry, P)) continue;
    tried = true;
    if (const auto end = entry.function(context_, P)) {
      SetPicture(P, *end, entry.layout, reader_.ReadPicture(P, *end));
      return true;
    }
  }
  // No layout of the family can match from here on (nor here: a family the
  // extended reading sends here may already be out).
  if (!tried && live_ != nullptr && live_->FamilyLive(code)) live_->RuleOut(code, P);
  return false;
}

CandidateOutcome Recogniser::Examine(std::int64_t P, int code) {
  if (recognition_ == Recognition::Classic) {
    if (!TryFamily(P, code)) return {nullptr, P + 1};
    return {&picture_, picture_.end + 1};
  }
  // Without a scan header anywhere after it, the stream breaks among its
  // first headers: where matters only when a layout confirms a picture, so
  // the fast walk reads it only then. The outcome is the same.
  if (reader_.Memoised() && !context_.search.FindMarker(P, marker::kSOS)) {
    if (P <= classic_end_ || !TryFamily(P, code)) return {nullptr, P + 1};
    classic_end_ = picture_.end;
    return {&picture_, reader_.Read(P).break_offset};
  }
  const StreamReading stream = reader_.Read(P);
  if (stream.intact) {
    SetPicture(P, stream.end, Layout::Stream, stream);
    return {&picture_, stream.end + 1};
  }
  const bool found = P > classic_end_ && TryFamily(P, code);
  if (found) classic_end_ = picture_.end;
  const bool past_break = found || stream.in_scans;
  return {found ? &picture_ : nullptr, past_break ? stream.break_offset : P + 1, stream.in_scans};
}

}  // namespace karvex
