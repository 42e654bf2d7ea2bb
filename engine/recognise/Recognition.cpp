#include "recognise/Recognition.h"

#include <algorithm>
#include <cstddef>

#include "jpeg/HeaderStep.h"
#include "jpeg/Markers.h"
#include "jpeg/Probes.h"

namespace karvex {

Recogniser::Recogniser(LayoutContext& context, StreamReader& reader, Recognition recognition)
    : context_(context), reader_(reader), recognition_(recognition) {
  for (int code = 0; code < 256; ++code) {
    const auto index = static_cast<std::size_t>(code);
    families_[index] = LayoutFamily(code);
    has_family_[index] = !families_[index].empty();
    begins_stream_[index] = recognition == Recognition::Extended && CanBeginHeader(code);
  }
}

const StreamReading& Recogniser::Verdict(std::int64_t P, std::int64_t end) {
  if (reader_.Memoised()) {
    const StreamReading& verdict = repeated_.Verdict(context_.data, reader_, P, end);
    verdict_repeats_ = repeated_.LastRepeated();
    return verdict;
  }
  plain_verdict_ = reader_.ReadPicture(P, end);
  return plain_verdict_;
}

void Recogniser::SetPicture(std::int64_t P, std::int64_t end, Layout layout,
                            const StreamReading& verdict) {
  picture_.start = P;
  picture_.end = end;
  picture_.layout = layout;
  // The structure's verdict; the stage behind the walk gives the run's own.
  picture_.verdict = verdict.intact ? Verdict::Intact : Verdict::Damaged;
  const bool same_text = verdict.problem == problem_written_.problem &&
                         verdict.found == problem_written_.found &&
                         verdict.in_scans == problem_written_.in_scans;
  if (!same_text) {
    std::size_t at = 0;
    while (at < kProblemTexts &&
           !(problem_texts_[at].kept && problem_texts_[at].problem == verdict.problem &&
             problem_texts_[at].found == verdict.found &&
             problem_texts_[at].in_scans == verdict.in_scans)) {
      ++at;
    }
    if (at == kProblemTexts) {
      at = next_problem_text_;
      next_problem_text_ = (next_problem_text_ + 1) % kProblemTexts;
      ProblemText& kept = problem_texts_[at];
      kept.kept = false;
      verdict.WriteProblemText(kept.text);
      kept.problem = verdict.problem;
      kept.found = verdict.found;
      kept.in_scans = verdict.in_scans;
      kept.kept = true;
    }
    // Assigned into the capacity picture_.problem already has.
    picture_.problem.assign(problem_texts_[at].text);
    problem_written_ = verdict;
  }
  picture_.problem_offset = verdict.intact ? -1 : verdict.break_offset;
}

// The first layout of the family that finds an end marker gives the picture,
// with the verdict on its bytes.
bool Recogniser::TryFamily(std::int64_t P, int code) {
  if (code < 0 || code > 0xFF) return false;
  // A family ruled out stays out: none of its layouts can match any more.
  if (live_ != nullptr && !live_->FamilyLive(code)) return false;
  bool tried = false;
  for (const LayoutEntry& entry : families_[static_cast<std::size_t>(code)]) {
    if (live_ != nullptr && !live_->CanMatch(entry, P)) continue;
    tried = true;
    if (const std::int64_t end = entry.function(context_, P); end != kNoEnd) {
      SetPicture(P, end, entry.layout, Verdict(P, end));
      return true;
    }
  }
  // No layout of the family can match from here on (nor here: a family the
  // extended reading sends here may already be out).
  if (!tried && live_ != nullptr && live_->FamilyLive(code)) live_->RuleOut(code, P);
  return false;
}

namespace {

// The smallest i in [1, size) with bytes[i] a frame header's code and
// bytes[i - 1] FF, or `size`. Codes of frame headers are rare in most data:
// blocks of 64 bytes none of which is C0–CF are passed with one look each.
std::size_t FindFrameHeaderCode(const std::uint8_t* bytes, std::size_t size) {
  constexpr std::size_t kBlock = 64;
  std::size_t i = 1;
  while (i < size) {
    if (i + kBlock <= size) {
      unsigned hit = 0;
      for (std::size_t j = 0; j < kBlock; ++j) hit |= (bytes[i + j] & 0xF0U) == 0xC0U ? 1U : 0U;
      if (hit == 0) {
        i += kBlock;
        continue;
      }
    }
    const std::size_t end = std::min(size, i + kBlock);
    for (; i < end; ++i) {
      if (bytes[i - 1] == marker::kPrefix && marker::IsFrameHeader(bytes[i])) return i;
    }
  }
  return size;
}

}  // namespace

bool Recogniser::ScanReachableFrom(std::int64_t P) {
  if (!context_.search.FindMarker(P, marker::kSOS)) return false;
  if (P > next_frame_marker_) {
    // The first FF at or after P followed by a frame header's code.
    ScanData& data = context_.data;
    Pacer& pace = data.Pace();
    std::int64_t at = P;
    next_frame_marker_ = data.Limit();
    while (at + 1 < data.Limit()) {
      // Holes are leapt over: no FF stands in them.
      const auto view = data.SearchView(at, data.Limit());
      if (view.empty()) break;
      const std::size_t code = FindFrameHeaderCode(view.data(), view.size());
      if (code < view.size()) {
        next_frame_marker_ = at + static_cast<std::int64_t>(code) - 1;
        pace.Advance(static_cast<std::int64_t>(code));
        break;
      }
      // A marker whose code lies beyond the view.
      const auto size = static_cast<std::int64_t>(view.size());
      pace.Advance(size);
      if (view.back() == marker::kPrefix && marker::IsFrameHeader(ByteAt(data, at + size))) {
        next_frame_marker_ = at + size - 1;
        break;
      }
      at += size;
    }
  }
  return next_frame_marker_ < context_.data.Limit();
}

bool Recogniser::ScanHeaderWithinReach(std::int64_t P) {
  // A stream from P begins its scans at a scan header whose FF stands before
  // P + kMaxHeaderBytes, or breaks.
  const auto scan_header = context_.search.FindMarker(P, marker::kSOS);
  return scan_header && *scan_header - P < kMaxHeaderBytes;
}

std::int64_t Recogniser::FirstReachingScanHeader(std::int64_t P) {
  const auto scan_header = context_.search.FindMarker(P, marker::kSOS);
  if (!scan_header) return context_.data.Limit();
  return std::max(P, *scan_header - kMaxHeaderBytes + 1);
}

std::int64_t Recogniser::ResumeAfterSegments(std::int64_t P, std::int64_t next, Phase phase) {
  // So for the segments after it: a chain of them that reaches past the
  // picture's end marker leaves the walk just after the picture, one that
  // breaks inside the picture leaves it where it breaks, without the stream
  // read; the headers break at their bound at the earliest. The segments are
  // stepped over as the reader steps over them; a few at most, and none
  // after fill bytes or at a scan header, which the reader is left to.
  const std::int64_t after = picture_.end + 1;
  if (after <= P + kMaxHeaderBytes) {
    ScanData& data = context_.data;
    const std::int64_t limit = data.Limit();
    const auto byte_at = [&data](std::int64_t offset) { return ByteAt(data, offset); };
    HeaderStep step{.kind = HeaderStep::Kind::kNext, .offset = next, .phase = phase};
    for (int steps = 0; steps < 8 && step.kind == HeaderStep::Kind::kNext; ++steps) {
      const std::int64_t at = step.offset;  // where the next marker must stand
      if (at >= after) return after;
      if (at + 1 >= limit) break;
      if (byte_at(at) != marker::kFill) return at;  // not a marker, where one must stand
      if (byte_at(at + 1) == marker::kFill) break;
      step = StepOverMarker(at, step.phase, limit, byte_at);
      if (step.kind == HeaderStep::Kind::kBreak) return std::min(step.offset, after);
    }
  }
  return std::min(reader_.Read(P).break_offset, after);
}

CandidateOutcome Recogniser::ExamineCandidate(std::int64_t P, int code) {
  if (recognition_ == Recognition::Classic) {
    if (!TryFamily(P, code)) return {nullptr, P + 1};
    return {&picture_, picture_.end + 1};
  }
  // Without a frame header and a scan header somewhere after it, or without
  // a scan header within the headers' bound past it, the stream breaks among
  // its headers: where matters only when a layout confirms a picture (or for
  // the breaks among headers, which need a frame header and a scan header
  // after P alone), so the fast walk reads it only then. The outcome is the
  // same.
  if (reader_.Memoised() &&
      (!ScanReachableFrom(P) || (!report_header_breaks_ && !ScanHeaderWithinReach(P)))) {
    if (P <= classic_end_ || !TryFamily(P, code)) return {nullptr, P + 1};
    classic_end_ = picture_.end;
    // Past its first segment the stream can break nowhere before that
    // segment's end: one that reaches past the picture's end marker (a table
    // whose length field is the end marker, among millions of tiny pictures)
    // leaves the walk just after the picture without the stream read.
    const HeaderStep first =
        StepOverMarker(P + 2, Phase::kBeforeFrame, context_.data.Limit(),
                       [this](std::int64_t offset) { return ByteAt(context_.data, offset); });
    if (first.kind == HeaderStep::Kind::kNext && first.offset > picture_.end) {
      return {&picture_, picture_.end + 1};
    }
    if (first.kind == HeaderStep::Kind::kNext) {
      return {&picture_, ResumeAfterSegments(P, first.offset, first.phase)};
    }
    return {&picture_, std::min(reader_.Read(P).break_offset, picture_.end + 1)};
  }
  const StreamReading stream = reader_.Read(P);
  if (stream.intact) {
    SetPicture(P, stream.end, Layout::Stream, stream);
    return {&picture_, stream.end + 1};
  }
  const bool found = P > classic_end_ && TryFamily(P, code);
  if (found) classic_end_ = picture_.end;
  const bool past_break = found || stream.in_scans;
  std::int64_t resume = past_break ? stream.break_offset : P + 1;
  // What a layout confirms ends at its end marker: the bytes after it belong
  // to no picture reported, so a stream that broke further on (a length
  // field reading over other pictures) does not hide them.
  if (found) resume = std::min(resume, picture_.end + 1);
  // Nor do the bytes that a broken stream read by length fields past its
  // first scan (a fragmented photo's scans run on into another file, whose
  // bytes it takes for a table): a start marker there cannot be scan data,
  // so it is another picture's, and the walk goes on at it.
  if (stream.in_scans && resume > reader_.FirstScanData()) {
    if (const auto start = context_.search.FindMarker(reader_.FirstScanData(), marker::kSOI)) {
      resume = std::min(resume, std::max(*start, P + 1));
    }
  }
  CandidateOutcome outcome{found ? &picture_ : nullptr, resume, stream.in_scans};
  if (!found && !stream.in_scans && report_header_breaks_) {
    // SOI, then a segment's marker and length at least.
    const bool segment_passed = stream.break_offset >= P + 6;
    const bool where_marker_stands = stream.problem == StreamProblem::kNotAMarker ||
                                     stream.problem == StreamProblem::kUnexpectedMarker ||
                                     stream.problem == StreamProblem::kBadLength;
    outcome.broken_in_headers = segment_passed && where_marker_stands && ScanReachableFrom(P);
  }
  return outcome;
}

}  // namespace karvex
