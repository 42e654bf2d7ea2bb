#include "Recognition.h"

#include "Probes.h"

namespace karvex {

bool Recogniser::IsCandidate(int code) const {
  if (recognition_ == Recognition::Extended && CanBeginHeader(code)) return true;
  if (live_ != nullptr) return live_->FamilyLive(code);
  return !LayoutFamily(code).empty();
}

// The first layout of the family that finds an end marker gives the picture,
// with the verdict on its bytes.
std::optional<Picture> Recogniser::TryFamily(std::int64_t P, int code) {
  bool tried = false;
  for (const LayoutEntry& entry : LayoutFamily(code)) {
    if (live_ != nullptr && !live_->CanMatch(entry, P)) continue;
    tried = true;
    if (const auto end = entry.function(context_, P)) {
      Picture picture{P, *end, entry.layout};
      const StreamReading verdict = reader_.ReadPicture(P, *end);
      picture.intact = verdict.intact;
      if (!verdict.intact) {
        picture.problem = verdict.ProblemText();
        picture.problem_offset = verdict.break_offset;
      }
      return picture;
    }
  }
  // No layout of the family can match from here on (nor here: a family the
  // extended reading sends here may already be out).
  if (!tried && live_ != nullptr && live_->FamilyLive(code)) live_->RuleOut(code, P);
  return std::nullopt;
}

CandidateOutcome Recogniser::Examine(std::int64_t P, int code) {
  if (recognition_ == Recognition::Classic) {
    auto picture = TryFamily(P, code);
    const std::int64_t resume = picture ? picture->end + 1 : P + 1;
    return {std::move(picture), resume};
  }
  // Without a scan header anywhere after it, the stream breaks among its
  // first headers: where matters only when a layout confirms a picture, so
  // the fast walk reads it only then. The outcome is the same.
  if (reader_.Memoised() && !context_.search.FindMarker(P, marker::kSOS)) {
    std::optional<Picture> picture;
    if (P > classic_end_) picture = TryFamily(P, code);
    if (!picture) return {std::nullopt, P + 1};
    classic_end_ = picture->end;
    return {std::move(picture), reader_.Read(P).break_offset};
  }
  const StreamReading stream = reader_.Read(P);
  if (stream.intact) return {Picture{P, stream.end, Layout::Stream}, stream.end + 1};
  std::optional<Picture> picture;
  if (P > classic_end_) picture = TryFamily(P, code);
  if (picture) classic_end_ = picture->end;
  const bool past_break = picture.has_value() || stream.in_scans;
  return {std::move(picture), past_break ? stream.break_offset : P + 1, stream.in_scans};
}

}  // namespace karvex
