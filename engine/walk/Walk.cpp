#include "walk/Walk.h"

#include <exception>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "input/BytePairSearch.h"
#include "jpeg/Markers.h"
#include "jpeg/Probes.h"
#include "memo/MarkerSearch.h"
#include "recognise/Layouts.h"
#include "recognise/LiveLayouts.h"
#include "recognise/Recognition.h"
#include "walk/Progress.h"

namespace karvex {
namespace {

// While it lives, `data` hands out `pacer` to the loops that read it, and
// `pacer` beats `beat`.
class PacedWalk {
 public:
  PacedWalk(ScanData& data, Pacer& pacer, std::function<void()> beat)
      : data_(data), pacer_(pacer), previous_beat_(pacer.SetBeat(std::move(beat))) {
    data.SetPacer(&pacer);
  }
  ~PacedWalk() {
    data_.SetPacer(nullptr);
    pacer_.SetBeat(std::move(previous_beat_));
  }
  PacedWalk(const PacedWalk&) = delete;
  PacedWalk& operator=(const PacedWalk&) = delete;

 private:
  ScanData& data_;
  Pacer& pacer_;
  std::function<void()> previous_beat_;
};

// The walk exactly as stated: every offset probed one byte at a time, every
// percentage reported. It is the reference the fast walk is checked against.
std::int64_t WalkPlain(ScanData& data, WalkSink& sink, Recognition recognition, Pacer& pacer,
                       BrokenStreamSink* broken) {
  MarkerSearch search(data, WalkMode::Plain);
  SegmentRunSkipper runs(data, WalkMode::Plain);
  LayoutContext context{data, search, runs};
  StreamReader reader(data, WalkMode::Plain);
  Recogniser recogniser(context, reader, recognition);
  recogniser.ReportHeaderBreaks(broken != nullptr);
  const std::int64_t data_size = data.DataSize();
  std::int64_t count = 0;
  std::int64_t position = 0;
  const PacedWalk paced(data, pacer, [&] { sink.Walked(position); });
  try {
    while (position < data_size && !pacer.StopRequested()) {
      pacer.Advance(1);
      data.Anchor(position);
      std::int64_t next = position + 1;
      if (ByteAt(data, position) == marker::kPrefix && ByteAt(data, position + 1) == marker::kSOI &&
          ByteAt(data, position + 2) == marker::kPrefix) {
        const int code = ByteAt(data, position + 3);
        if (recogniser.IsCandidate(code)) {
          auto outcome = recogniser.Examine(position, code);
          if (outcome.picture) {
            sink.PictureFound(*outcome.picture);
            ++count;
          } else if ((outcome.broken_in_scans || outcome.broken_in_headers) && broken != nullptr) {
            broken->BrokenStream(position);
          }
          next = outcome.resume;
        }
      }
      position = next;
      sink.Progress(Percent(position, data_size));
    }
  } catch (const RunStopped&) {
  }
  return count;
}

// Stands between the fast walk and its sink. A picture is handed on when
// found, while its bytes are in the walk's window; the pictures after it
// whose bytes repeat its own, with the same layout and verdict moved along,
// are held and handed on together (PicturesRepeated): among millions of tiny
// pictures, each costs the sinks behind the walk a few numbers rather than a
// call through all of them. Any other picture, a percentage and the end of
// the walk hand on what is held first, so the sink hears everything in the
// walk's order. Walked, which the pacer beats from within the walk's loops,
// is passed on alone.
class RunHolder final : public WalkSink {
 public:
  // At most this many pictures are held.
  static constexpr std::size_t kMostHeld = 256;

  explicit RunHolder(WalkSink& sink) : sink_(sink) { later_.reserve(kMostHeld); }

  // `picture` found; `repeated_bytes` as CandidateOutcome says.
  void Found(const Picture& picture, std::uint64_t repeated_bytes) {
    if (repeated_bytes != 0 && repeated_bytes == told_bytes_ && Repeats(picture)) {
      later_.push_back(picture.start);
      if (later_.size() == kMostHeld) HandOn();
      return;
    }
    HandOn();
    told_bytes_ = 0;
    sink_.PictureFound(picture);
    if (repeated_bytes != 0 && picture.fragments.empty() && !picture.recorded) {
      told_ = picture;
      told_bytes_ = repeated_bytes;
    }
  }

  // Hands on the repeats held, if any.
  void HandOn() {
    if (later_.empty()) return;
    try {
      sink_.PicturesRepeated(told_, later_);
    } catch (...) {
      later_.clear();
      throw;
    }
    later_.clear();
  }

  void PictureFound(const Picture& picture) override { Found(picture, 0); }
  void Progress(int percent) override {
    HandOn();
    sink_.Progress(percent);
  }
  void Walked(std::int64_t bytes) override { sink_.Walked(bytes); }

 private:
  // Whether `picture`, whose bytes and verdict are told_'s moved along
  // (the same repeated_bytes), is told_ moved to its start: the layout that
  // confirmed it may differ.
  bool Repeats(const Picture& picture) const {
    const std::int64_t shift = picture.start - told_.start;
    return picture.layout == told_.layout && picture.verdict == told_.verdict &&
           picture.end == told_.end + shift &&
           (told_.problem_offset < 0 ? picture.problem_offset < 0
                                     : picture.problem_offset == told_.problem_offset + shift);
  }

  WalkSink& sink_;
  Picture told_;                     // the picture last handed on by PictureFound
  std::uint64_t told_bytes_ = 0;     // its CandidateOutcome::repeated_bytes; 0: none to repeat
  std::vector<std::int64_t> later_;  // the starts of the repeats held
};

// The first offset at or after `from` that holds FF D8 FF followed by a code
// the recogniser takes as a candidate, or none. `from` is where the walk
// stands: `progress` hears of every offset passed on the way, as the search
// goes.
std::optional<std::int64_t> NextCandidate(ScanData& data, std::int64_t from,
                                          const Recogniser& recogniser,
                                          ProgressReporter& progress) {
  Pacer& pace = data.Pace();
  std::int64_t offset = from;
  while (true) {
    // The scouts, or the file's holes, may tell where no start marker
    // stands: the walk passes every position there, a chunk or a stretch at
    // a time.
    for (std::int64_t next; (next = data.SkipToStartMarker(offset)) > offset; offset = next) {
      progress.PassedThrough(from + 1, next);
      pace.Advance(next - offset);
    }
    // No candidate stands before `offset` either.
    progress.PassedThrough(from + 1, offset);
    data.Anchor(offset);
    const auto view = data.SearchView(offset, data.Limit());
    if (view.empty()) return std::nullopt;
    const std::size_t found = FindBytePair(view.data(), view.size(), marker::kPrefix, marker::kSOI);
    std::int64_t start;
    if (found < view.size()) {
      start = offset + static_cast<std::int64_t>(found);
    } else {
      // A start marker whose D8 lies beyond the view.
      start = offset + static_cast<std::int64_t>(view.size()) - 1;
      if (view.back() != marker::kPrefix || ByteAt(data, start + 1) != marker::kSOI) {
        offset = start + 1;
        pace.Advance(static_cast<std::int64_t>(view.size()));
        continue;
      }
    }
    pace.Advance(start + 1 - offset);
    data.Anchor(start);
    if (ByteAt(data, start + 2) == marker::kPrefix &&
        recogniser.IsCandidate(ByteAt(data, start + 3))) {
      return start;
    }
    offset = start + 1;
  }
}

std::int64_t WalkFast(ScanData& data, WalkSink& sink, Recognition recognition, Pacer& pacer,
                      BrokenStreamSink* broken, const FastWalkTuning& tuning) {
  MarkerSearch search(data, WalkMode::Fast);
  SegmentRunSkipper runs(data, WalkMode::Fast);
  LayoutContext context{data, search, runs};
  StreamReader reader(data, WalkMode::Fast, tuning.header_chains);
  Recogniser recogniser(context, reader, recognition);
  recogniser.ReportHeaderBreaks(broken != nullptr);
  LiveLayouts live(search);
  RunHolder runs_held(sink);
  ProgressReporter progress(data.DataSize(), runs_held, pacer);
  const PacedWalk paced(data, pacer, [&] { sink.Walked(progress.Walked()); });
  const std::int64_t data_size = data.DataSize();
  std::int64_t count = 0;
  std::int64_t position = 0;   // the next offset to examine
  std::int64_t tried = 0;      // candidates examined so far
  std::int64_t forget_at = 0;  // where the run and stream memos are next told to forget
  try {
    while (position < data_size && !pacer.StopRequested()) {
      // Each candidate costs at least a few looks at the data.
      pacer.Advance(Pacer::kStepCost);
      // Ruling layouts out costs a pass over the rest of the data for each
      // marker found missing, which pays only where candidates abound.
      if (tried++ == tuning.candidates_before_ruling_out) recogniser.RuleOutWith(live);
      // Every classic picture ends with an end marker at or after its
      // candidate: once none is left, or no layout of any family can match
      // any more, no candidate can give one. The extended walk stops only
      // when no layout can match and no stream can reach its scans either,
      // let alone its end. (It reads on while end markers are missing: a
      // stream broken in its scans still tells the reassembly.)
      const bool classic = recognition == Recognition::Classic;
      const bool none_left =
          !live.AnyFamilyLive() && (classic || !recogniser.ScanReachableFrom(position));
      // With no layout left to match, and no broken streams to tell of, a
      // candidate of the extended walk gives something only where its stream
      // can reach a scan header within its headers' bound: the walk passes
      // every offset before the first such one.
      std::int64_t from = position;
      if (!none_left && !classic && broken == nullptr && !live.AnyFamilyLive()) {
        from = recogniser.FirstReachingScanHeader(position);
        if (from > position) progress.PassedThrough(position + 1, from);
      }
      const auto candidate =
          none_left ? std::nullopt : NextCandidate(data, from, recogniser, progress);
      const bool no_end_left =
          classic && candidate && search.KnownAbsentFrom(marker::kEOI) <= *candidate;
      if (!candidate || no_end_left) {
        progress.PassedThrough(position + 1, data_size);
        break;
      }
      const std::int64_t P = *candidate;
      progress.PassedThrough(position + 1, P);
      search.Forget(P);
      // The run and stream memos hold only facts about the data, whatever
      // they keep: they drop what lies behind the walk a stretch at a time,
      // since among millions of tiny pictures dropping at each one costs more
      // than examining it.
      if (P >= forget_at) {
        runs.Forget(P);
        reader.Forget(P);
        forget_at = P + tuning.forget_stride;
      }
      auto outcome = recogniser.Examine(P, ByteAt(data, P + 3));
      if (outcome.picture) {
        runs_held.Found(*outcome.picture, outcome.repeated_bytes);
        ++count;
      } else if ((outcome.broken_in_scans || outcome.broken_in_headers) && broken != nullptr) {
        runs_held.HandOn();
        broken->BrokenStream(P);
      }
      position = outcome.resume;
      progress.StandsAt(position);
    }
    runs_held.HandOn();
  } catch (const RunStopped&) {
    // What was found before the stop is handed on, as it would have been at
    // once; the sinks behind drop it as they see fit.
    try {
      runs_held.HandOn();
    } catch (const RunStopped&) {
    }
  } catch (...) {
    // And before a failure, which stays the walk's answer.
    const std::exception_ptr failure = std::current_exception();
    try {
      runs_held.HandOn();
    } catch (...) {
    }
    std::rethrow_exception(failure);
  }
  return count;
}

}  // namespace

std::int64_t Walk(ScanData& data, WalkSink& sink, const WalkOptions& options, Pacer& pacer,
                  BrokenStreamSink* broken, const FastWalkTuning& tuning) {
  return options.mode == WalkMode::Plain
             ? WalkPlain(data, sink, options.recognition, pacer, broken)
             : WalkFast(data, sink, options.recognition, pacer, broken, tuning);
}

}  // namespace karvex
