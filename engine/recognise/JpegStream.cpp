#include "recognise/JpegStream.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "jpeg/HeaderStep.h"
#include "jpeg/Markers.h"
#include "jpeg/Probes.h"
#include "jpeg/SegmentRules.h"

namespace karvex {
namespace {

using marker::IsFrameHeader;
using marker::IsRestart;
using marker::IsTableOrMisc;
using marker::kFill;

// The first offset in [from, limit) whose byte is not FF, or `limit`.
std::int64_t SkipFillBytes(ScanData& data, std::int64_t from, std::int64_t limit) {
  std::int64_t offset = from;
  while (offset < limit) {
    const auto view = data.View(offset);
    if (view.empty()) return limit;
    const auto size = static_cast<std::size_t>(std::min<std::int64_t>(
        {static_cast<std::int64_t>(view.size()), limit - offset, ScanData::kSearchViewBytes}));
    const auto* first_other =
        std::find_if(view.data(), view.data() + size, [](std::uint8_t b) { return b != kFill; });
    offset += first_other - view.data();
    if (first_other != view.data() + size) return offset;
    data.Pace().Advance(static_cast<std::int64_t>(size));
  }
  return limit;
}

}  // namespace

// One reading of one stream. With a reader whose memos it may use (only for
// readings to the end of the data without a visitor), it consults and feeds
// them.
class StreamParser {
 public:
  StreamParser(ScanData& data, std::int64_t limit, StreamVisitor* visitor, StreamReader* memo)
      : data_(data), limit_(limit), visitor_(visitor), memo_(memo) {}

  StreamReading Read(std::int64_t start);
  // Where the first scan's entropy-coded data began in the stream read, or -1
  // when it broke before.
  std::int64_t FirstScanData() const { return first_scan_data_; }

 private:
  // Every so many marker positions of a header chain are remembered: a chain
  // that joins one walked before stops within that many steps.
  static constexpr std::size_t kRememberEvery = 16;
  // Fill runs shorter than this are cheaper to cross again than to look up.
  static constexpr std::int64_t kShortestRemembered = 64;

  StreamReading Break(std::int64_t offset, StreamProblem problem, int found = -1) {
    reading_.break_offset = offset;
    reading_.problem = problem;
    reading_.found = found;
    return reading_;
  }
  // The offset of the FF right before the code of the marker whose fill bytes
  // start at `at` (a byte FF).
  std::int64_t LastFillByte(std::int64_t at);
  // Called before the first scan at each offset the chain reaches: where the
  // chain from there ends, when the reader knows.
  std::optional<ChainEnd> Known(std::int64_t at, Phase phase);
  // The chain ended at `end`, within the headers' bound: the reader keeps it
  // for the offsets passed.
  void Remember(const ChainEnd& end);
  // Told how far past the start the headers reached.
  void Reached(std::int64_t start, std::int64_t at);

  ScanData& data_;
  std::int64_t limit_;
  StreamVisitor* visitor_;
  StreamReader* memo_;
  StreamReading reading_;
  std::int64_t first_scan_data_ = -1;
  std::vector<std::int64_t> chain_;  // memo keys passed, every sixteenth
  std::size_t chain_steps_ = 0;
};

std::optional<ChainEnd> StreamParser::Known(std::int64_t at, Phase phase) {
  if (memo_ == nullptr) return std::nullopt;
  if (memo_->bands_) return memo_->bands_->EndFrom(at, phase);
  const std::int64_t key = at * 2 + (phase == Phase::kBeforeScan ? 1 : 0);
  if (memo_->MayKnow(key)) {
    if (const auto known = memo_->header_ends_.Find(key)) return ChainEnd::Decode(*known);
  }
  if (chain_steps_++ % kRememberEvery == kRememberEvery - 1) chain_.push_back(key);
  return std::nullopt;
}

void StreamParser::Remember(const ChainEnd& end) {
  if (memo_ == nullptr) return;
  const std::int64_t value = end.Encode();
  for (const std::int64_t key : chain_) {
    memo_->header_ends_.Insert(key, value);
    memo_->MarkKnown(key);
  }
  chain_.clear();
}

void StreamParser::Reached(std::int64_t start, std::int64_t at) {
  if (memo_ != nullptr && !memo_->bands_ && at - start > memo_->bands_tuning_.far_chain_bytes &&
      ++memo_->far_chains_ > memo_->bands_tuning_.far_chains_before_bands) {
    memo_->bands_.emplace(data_, memo_->bands_tuning_.spacing);
  }
}

std::int64_t StreamParser::LastFillByte(std::int64_t at) {
  if (at + 1 >= limit_ || ByteAt(data_, at + 1) != kFill) return at;
  if (memo_ == nullptr) return SkipFillBytes(data_, at, limit_) - 1;
  // Runs already crossed are not crossed again: the scan stops at the next
  // known run, and a run entered in its middle is answered at once.
  auto& runs = memo_->fill_runs_;
  auto next = runs.upper_bound(at);
  if (next != runs.begin() && at < std::prev(next)->second) return std::prev(next)->second - 1;
  const std::int64_t stop = next == runs.end() ? limit_ : next->first;
  std::int64_t after = SkipFillBytes(data_, at, stop);
  if (after == stop && next != runs.end()) {
    after = next->second;
    runs.erase(next);
    runs.emplace(at, after);
  } else if (after - at >= kShortestRemembered) {
    runs.emplace(at, after);
  }
  return after - 1;
}

// Before the first scan the headers may reach no further than kMaxHeaderBytes
// past the start marker: a chain that ends at or beyond that bound (with a
// break or a scan header there) breaks at the bound itself, so that where it
// breaks depends on the chain's end and the start alone.
StreamReading StreamParser::Read(std::int64_t start) {
  if (!IsMarker(data_, start, marker::kSOI) || start + 2 > limit_) {
    return Break(start, StreamProblem::kNoStartMarker);
  }
  Phase phase = Phase::kBeforeFrame;
  std::int64_t at = start + 2;  // where the next marker must stand
  const std::int64_t headers_end = start + kMaxHeaderBytes;
  const auto too_long = [&] {
    Reached(start, headers_end);
    return Break(headers_end, StreamProblem::kHeadersTooLong);
  };
  // The chain's end, once known: a break, or nothing for a scan header to go
  // on from.
  const auto ended = [&](const ChainEnd& end) -> std::optional<StreamReading> {
    if (end.offset >= headers_end) return too_long();
    Reached(start, end.offset);
    Remember(end);
    if (!end.scan) return Break(end.offset, end.problem, end.found);
    return std::nullopt;
  };
  bool at_scan_header = false;  // `at` is the first scan header, as the reader knew
  Pacer& pace = data_.Pace();
  while (phase != Phase::kInScans) {
    pace.Advance(Pacer::kStepCost);
    if (!at_scan_header) {
      if (const auto known = Known(at, phase)) {
        if (auto broken = ended(*known)) return *broken;
        at = known->offset;
        phase = Phase::kBeforeScan;
        at_scan_header = true;
        continue;
      }
    }
    if (at >= limit_) {
      return *ended({.offset = limit_, .problem = StreamProblem::kEndOfData});
    }
    if (at >= headers_end) return too_long();
    const int first = ByteAt(data_, at);
    if (first != kFill) {
      return *ended({.offset = at, .problem = StreamProblem::kNotAMarker, .found = first});
    }
    const std::int64_t m = LastFillByte(at);
    if (m >= headers_end) return too_long();
    const HeaderStep step = StepOverMarker(
        m, phase, limit_, [this](std::int64_t offset) { return ByteAt(data_, offset); });
    if (step.kind == HeaderStep::Kind::kBreak) return *ended(ChainEnd::Of(step));
    if (step.kind == HeaderStep::Kind::kScan && !at_scan_header) {
      if (auto broken = ended(ChainEnd::Of(step))) return *broken;
    }
    if (visitor_ != nullptr) {
      visitor_->Segment(static_cast<std::uint8_t>(step.code), m, step.length);
    }
    at = m + 2 + step.length;
    phase = step.kind == HeaderStep::Kind::kScan ? Phase::kInScans : step.phase;
  }

  // The scans: each scan header's entropy-coded data, then the markers after
  // it, up to the end marker.
  reading_.in_scans = true;
  first_scan_data_ = at;
  while (true) {
    const std::int64_t data_end = EntropyCodedEnd(data_, at, limit_);
    if (visitor_ != nullptr) visitor_->EntropyCoded(at, data_end);
    if (data_end >= limit_) return Break(limit_, StreamProblem::kEndOfData);
    at = data_end;
    bool scan_header = false;
    while (!scan_header) {
      pace.Advance(Pacer::kStepCost);
      if (at >= limit_) return Break(limit_, StreamProblem::kEndOfData);
      const int first = ByteAt(data_, at);
      if (first != kFill) return Break(at, StreamProblem::kNotAMarker, first);
      const std::int64_t m = LastFillByte(at);
      if (m + 1 >= limit_) return Break(limit_, StreamProblem::kEndOfData);
      const int code = ByteAt(data_, m + 1);
      if (code == marker::kEOI) {
        reading_.intact = true;
        reading_.end = m;
        return reading_;
      }
      if (!IsTableOrMisc(code) && code != marker::kSOS && code != marker::kDNL) {
        return Break(m, StreamProblem::kUnexpectedMarker, code);
      }
      if (m + 4 > limit_) return Break(limit_, StreamProblem::kEndOfData);
      const std::int64_t length = (ByteAt(data_, m + 2) << 8) | ByteAt(data_, m + 3);
      if (length < 2) return Break(m, StreamProblem::kBadLength);
      const std::int64_t next = m + 2 + length;
      if (next > limit_) return Break(m, StreamProblem::kLengthPastEnd);
      if (code == marker::kSOS) {
        if (!segment::HeaderFits(segment::kScanHeader, m, length,
                                 [this](std::int64_t offset) { return ByteAt(data_, offset); })) {
          return Break(m, StreamProblem::kBadScanHeader);
        }
        scan_header = true;
      }
      if (visitor_ != nullptr) visitor_->Segment(static_cast<std::uint8_t>(code), m, length);
      at = next;
    }
  }
}

std::string StreamReading::ProblemText() const {
  std::string text;
  WriteProblemText(text);
  return text;
}

namespace {

// The text snprintf wrote into `text` (of 96 bytes), by its return value.
std::string_view Formatted(const char* text, int written) {
  return {text, static_cast<std::size_t>(std::clamp(written, 0, 95))};
}

}  // namespace

void StreamReading::WriteProblemText(std::string& into) const {
  char text[96];
  std::string_view fixed;
  switch (problem) {
    case StreamProblem::kNone:
      break;
    case StreamProblem::kNoStartMarker:
      fixed = "no start marker";
      break;
    case StreamProblem::kNotAMarker:
      fixed = Formatted(text, std::snprintf(text, sizeof text,
                                            "byte %02X where a marker should stand", found & 0xFF));
      break;
    case StreamProblem::kUnexpectedMarker:
      fixed = Formatted(text, std::snprintf(text, sizeof text, "unexpected marker FF %02X (%s) %s",
                                            found & 0xFF, marker::NameOf(found),
                                            in_scans ? "after a scan" : "before the first scan"));
      break;
    case StreamProblem::kBadLength:
      fixed = "segment length below 2";
      break;
    case StreamProblem::kBadFrameHeader:
      fixed = "malformed frame header";
      break;
    case StreamProblem::kBadScanHeader:
      fixed = "malformed scan header";
      break;
    case StreamProblem::kScanBeforeFrame:
      fixed = "scan header before any frame header";
      break;
    case StreamProblem::kLengthPastEnd:
      fixed = "segment runs past the end of the data";
      break;
    case StreamProblem::kEndOfData:
      fixed = "data ends before the end marker";
      break;
    case StreamProblem::kDataAfterEnd:
      fixed = "end marker before the last byte";
      break;
    case StreamProblem::kHeadersTooLong:
      fixed = "headers before the first scan longer than 16 MiB";
      break;
  }
  // Assigned into the capacity `into` already has.
  into.assign(fixed.data(), fixed.size());
}

void StreamMap::Segment(std::uint8_t code, std::int64_t offset, std::int64_t length) {
  segments.push_back({code, offset, length});
}

void StreamMap::EntropyCoded(std::int64_t begin, std::int64_t end) {
  scans.push_back({segments.empty() ? -1 : segments.back().offset, begin, end});
}

bool CanBeginHeader(int code) { return IsTableOrMisc(code) || IsFrameHeader(code); }

StreamReading ReadJpegStream(ScanData& data, std::int64_t start, std::int64_t limit,
                             StreamVisitor* visitor) {
  return StreamParser(data, std::min(limit, data.Limit()), visitor, nullptr).Read(start);
}

std::int64_t EntropyCodedEnd(ScanData& data, std::int64_t from, std::int64_t limit) {
  Pacer& pace = data.Pace();
  std::int64_t offset = from;
  while (offset < limit) {
    // Holes are leapt over: they read as zeros, which are data.
    const auto view = data.SearchView(offset, limit);
    if (view.empty()) return limit;
    const void* found = std::memchr(view.data(), kFill, view.size());
    if (found == nullptr) {
      offset += static_cast<std::int64_t>(view.size());
      pace.Advance(static_cast<std::int64_t>(view.size()));
      continue;
    }
    const std::int64_t fill = offset + (static_cast<const std::uint8_t*>(found) - view.data());
    pace.Advance(fill + 1 - offset);
    if (fill + 1 >= limit) return limit;
    const int code = ByteAt(data, fill + 1);
    if (code == kFill) {
      offset = fill + 1;  // a fill byte: the marker, if any, is further on
    } else if (code == marker::kStuffedZero || IsRestart(code)) {
      offset = fill + 2;
    } else {
      return fill;
    }
  }
  return limit;
}

StreamReader::StreamReader(ScanData& data, WalkMode mode, HeaderChainTuning tuning)
    : data_(data),
      memoised_(mode == WalkMode::Fast),
      bands_tuning_(tuning),
      header_ends_(tuning.sweep_threshold) {
  if (memoised_) {
    // Keys are twice the offsets: eight bits per key, 64 at least.
    const auto keys = static_cast<std::size_t>(
        std::clamp<std::int64_t>(data.DataSize(), 1, std::int64_t{kKnownKeyBits}));
    const std::size_t bits = std::clamp<std::size_t>(std::bit_ceil(keys * 16), 64, kKnownKeyBits);
    known_keys_.resize(bits / 64);
    known_key_shift_ = 64 - std::countr_zero(bits);
  }
  if (memoised_ && tuning.far_chains_before_bands < 0) bands_.emplace(data, tuning.spacing);
}

std::size_t StreamReader::KnownKeyBit(std::int64_t key) const {
  return static_cast<std::size_t>((static_cast<std::uint64_t>(key) * 0x9E3779B97F4A7C15ull) >>
                                  known_key_shift_);
}

bool StreamReader::MayKnow(std::int64_t key) const {
  const std::size_t bit = KnownKeyBit(key);
  return (known_keys_[bit / 64] >> (bit % 64)) & 1;
}

void StreamReader::MarkKnown(std::int64_t key) {
  const std::size_t bit = KnownKeyBit(key);
  known_keys_[bit / 64] |= std::uint64_t{1} << (bit % 64);
}

StreamReading StreamReader::Read(std::int64_t start) {
  StreamParser parser(data_, data_.Limit(), nullptr, memoised_ ? this : nullptr);
  StreamReading reading = parser.Read(start);
  first_scan_data_ = parser.FirstScanData();
  return reading;
}

StreamReading StreamReader::ReadPicture(std::int64_t start, std::int64_t end) {
  StreamReading reading = ReadJpegStream(data_, start, end + 2);
  if (reading.intact && reading.end != end) {
    reading.intact = false;
    reading.break_offset = reading.end + 2;
    reading.problem = StreamProblem::kDataAfterEnd;
    reading.end = -1;
  }
  return reading;
}

void StreamReader::Forget(std::int64_t offset) {
  header_ends_.Forget(offset * 2);
  if (bands_) bands_->Forget(offset);
  while (!fill_runs_.empty() && fill_runs_.begin()->second <= offset) {
    fill_runs_.erase(fill_runs_.begin());
  }
}

}  // namespace karvex
