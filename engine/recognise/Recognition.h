// Recognition.h — what one candidate gives: the picture it starts, with its
// verdict, and the offset at which the walk goes on.
//
// Classic: the candidate's layout family is tried as the layouts define it;
// a picture one of them confirms gets the verdict of its own bytes' structure
// (see StreamReader::ReadPicture; VerdictStage, behind the walk, gives the
// verdict the run asked for) and the walk goes on just after its end marker,
// otherwise at the next offset.
//
// Extended: the candidate is read as a stream to the end of the data. An
// intact stream is the picture (layout Stream) and the walk goes on after its
// end marker, so nothing inside it (a thumbnail, say) is reported alone. A
// broken stream falls back to the classic family; what it confirms is the
// picture, with the verdict of its own bytes (never intact), and the walk goes
// on at the break, so that a picture whose start cut the stream short is
// found too, or just after the picture's end marker where that comes first
// (what follows belongs to no picture reported, whatever the stream read). Like the classic walk,
// it never reports a classic picture that starts inside the last one it reported: every input byte
// lies in at most one classic picture and one whole stream. Unconfirmed, the walk goes on at the
// break when the stream had reached its scans (what lies before belongs to a
// cut-off picture), and at the next offset when it broke among its first
// headers (it may be no picture at all).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "jpeg/HeaderStep.h"
#include "karvex/Extraction.h"
#include "recognise/JpegStream.h"
#include "recognise/Layouts.h"
#include "recognise/LiveLayouts.h"
#include "recognise/RepeatedPictureVerdict.h"

namespace karvex {

struct CandidateOutcome {
  // The picture found, or null; it lives in the Recogniser and stays valid
  // until the next Examine (reusing it spares an allocation per picture).
  const Picture* picture = nullptr;
  std::int64_t resume = 0;  // the next offset the walk examines
  // Extended: the candidate's stream broke after reaching its scans (whether
  // or not a layout confirmed a picture): it may be a fragmented picture.
  bool broken_in_scans = false;
  // Extended, when asked for (ReportHeaderBreaks): no layout confirmed a
  // picture, and the stream broke among its headers after at least one whole
  // segment, where a marker must stand, while a frame header and a scan
  // header stand somewhere after it: it may be a picture whose headers are
  // split over two runs of clusters.
  bool broken_in_headers = false;
  // Nonzero when the picture's bytes are known to repeat those of the
  // picture before it that had a verdict: pictures given the same nonzero
  // number hold the same bytes and were given one verdict on them, moved
  // along, problem text and all (fast walk only).
  std::uint64_t repeated_bytes = 0;
};

class Recogniser {
 public:
  Recogniser(LayoutContext& context, StreamReader& reader, Recognition recognition);

  // From now on, layouts `live` rules out are not tried, and a family it
  // rules out gives no candidates but those the extended reading takes.
  void RuleOutWith(LiveLayouts& live) { live_ = &live; }

  // Whether FF D8 FF followed by `code` is a candidate worth examining.
  bool IsCandidate(int code) const {
    if (code < 0) return false;
    if (begins_stream_[static_cast<std::size_t>(code)]) return true;
    if (live_ != nullptr) return live_->FamilyLive(code);
    return has_family_[static_cast<std::size_t>(code)];
  }

  // The candidate at P, whose FF D8 FF is followed by `code`.
  CandidateOutcome Examine(std::int64_t P, int code) {
    verdict_repeats_ = 0;
    CandidateOutcome outcome = ExamineCandidate(P, code);
    if (outcome.picture != nullptr) outcome.repeated_bytes = verdict_repeats_;
    return outcome;
  }

  // Whether Examine tells of streams broken among their headers.
  void ReportHeaderBreaks(bool report) { report_header_breaks_ = report; }

  // Whether a stream from P or later may reach its scans: a frame header and
  // a scan header both stand somewhere after P. P never decreases.
  bool ScanReachableFrom(std::int64_t P);
  // Whether a scan header marker stands close enough after P for a stream
  // from P to reach it within its headers' bound (kMaxHeaderBytes).
  bool ScanHeaderWithinReach(std::int64_t P);
  // The first offset at or after P for which ScanHeaderWithinReach holds
  // (the data's limit when none does).
  std::int64_t FirstReachingScanHeader(std::int64_t P);

 private:
  // Fills picture_ with what the first layout that confirms one gives; false
  // when none does.
  bool TryFamily(std::int64_t P, int code);
  // Where the walk goes on after the picture confirmed at P, in picture_,
  // whose stream cannot reach its scans and whose first segment leads on
  // within the picture to a marker due at `next`, in `phase`: where its
  // stream breaks, or just after the picture when that is further on.
  std::int64_t ResumeAfterSegments(std::int64_t P, std::int64_t next, Phase phase);
  // Examine, but for CandidateOutcome::repeated_bytes.
  CandidateOutcome ExamineCandidate(std::int64_t P, int code);
  // The verdict on the bytes P … end + 1. The fast walk answers a picture
  // that repeats the last short one from what it gave.
  // The verdict stays valid until the next call.
  const StreamReading& Verdict(std::int64_t P, std::int64_t end);
  // picture_ as the picture P … end of `layout`, with its verdict `verdict`.
  void SetPicture(std::int64_t P, std::int64_t end, Layout layout, const StreamReading& verdict);

  LayoutContext& context_;
  StreamReader& reader_;
  Recognition recognition_;
  std::int64_t classic_end_ = -1;  // end of the last classic picture reported
  // The first frame header marker at or after the last P asked about (the
  // data's limit when there is none).
  std::int64_t next_frame_marker_ = -1;
  LiveLayouts* live_ = nullptr;
  bool report_header_breaks_ = false;
  // Per code: whether it has a layout family; whether the extended reading
  // takes it as a candidate whatever its family.
  std::array<bool, 256> has_family_{};
  std::array<std::span<const LayoutEntry>, 256> families_{};  // LayoutFamily of each code
  std::array<bool, 256> begins_stream_{};
  RepeatedPictureVerdict repeated_;
  StreamReading plain_verdict_;  // the plain walk's last verdict
  // RepeatedPictureVerdict::LastRepeated of the last verdict in this Examine.
  std::uint64_t verdict_repeats_ = 0;
  Picture picture_;
  // The verdict whose problem text picture_.problem holds: the text follows
  // from the kind of problem, the byte found and the phase alone, so a run of
  // pictures broken alike writes it once.
  StreamReading problem_written_;
  // The texts of the last few kinds of problem written, so that pictures
  // broken in a few ways taking turns have each text formatted once.
  struct ProblemText {
    StreamProblem problem = StreamProblem::kNone;
    int found = -1;
    bool in_scans = false;
    bool kept = false;
    std::string text;
  };
  static constexpr std::size_t kProblemTexts = 8;
  std::array<ProblemText, kProblemTexts> problem_texts_{};
  std::size_t next_problem_text_ = 0;  // the place the next text formatted takes
};

}  // namespace karvex
