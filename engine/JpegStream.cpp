/*
 * Walks a JPEG stream from its start marker to its end marker and reports either where it ended or
 * where and why it broke. StreamParser holds the state of one walk: it hops from marker to marker
 * by the length fields, searches entropy-coded data for the next real marker, and tells an
 * optional visitor what it passed. StreamReader outlives the walks and lends them its memos of
 * broken header chains and long fill runs, so that walks running into the same bytes can stop
 * early. Forget drops what lies behind an offset.
 */
#include "JpegStream.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "Probes.h"

namespace karvex {
namespace {

constexpr int kFill = 0xFF;
constexpr int kTEM = 0x01;
constexpr int kRST0 = 0xD0;
constexpr int kRST7 = 0xD7;
constexpr int kDHT = 0xC4;
constexpr int kDAC = 0xCC;
constexpr int kDNL = 0xDC;
constexpr int kDRI = 0xDD;

// C4, C8 and CC lie inside the range of frame header codes without being frame headers, so each is
// left out by hand. C8 is no table segment either, so StreamParser::Read refuses it as unexpected.
bool IsFrameHeader(int code) {
  return code >= 0xC0 && code <= 0xCF && code != kDHT && code != 0xC8 && code != kDAC;
}

bool IsApp(int code) { return code >= 0xE0 && code <= 0xEF; }

// Segments that may stand among the headers before the first scan and, bar
// frame headers, between scans.
bool IsTableOrMisc(int code) {
  return IsApp(code) || code == marker::kCOM || code == marker::kDQT || code == kDHT ||
         code == kDAC || code == kDRI;
}

// What the reader has seen so far. The stream's future depends on nothing else
// but where it stands.
enum class Phase : std::uint8_t { kBeforeFrame, kBeforeScan, kInScans };

// The table is indexed by code - C0, so it needs all 16 names in code order: C9 takes entry 9,
// "SOF9". The RST codes share one name, as do the APP codes; the message built from the name
// prints the code beside it.
const char* MarkerName(int code) {
  static constexpr const char* kNames[] = {"SOF0", "SOF1",  "SOF2",  "SOF3", "DHT",   "SOF5",
                                           "SOF6", "SOF7",  "JPG",   "SOF9", "SOF10", "SOF11",
                                           "DAC",  "SOF13", "SOF14", "SOF15"};
  if (code >= 0xC0 && code <= 0xCF) return kNames[code - 0xC0];
  if (code >= kRST0 && code <= kRST7) return "RST";
  switch (code) {
    case marker::kSOI:
      return "SOI";
    case marker::kEOI:
      return "EOI";
    case marker::kSOS:
      return "SOS";
    case marker::kDQT:
      return "DQT";
    case kDNL:
      return "DNL";
    case kDRI:
      return "DRI";
    case marker::kCOM:
      return "COM";
    case kTEM:
      return "TEM";
    case 0x00:
      return "stuffed zero";
    default:
      return IsApp(code) ? "APP" : "reserved";
  }
}

// The first offset in [from, limit) whose byte is not FF, or `limit`.
std::int64_t SkipFillBytes(ScanData& data, std::int64_t from, std::int64_t limit) {
  std::int64_t offset = from;
  while (offset < limit) {
    const auto view = data.View(offset);
    if (view.empty()) return limit;
    const auto size = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(view.size()), limit - offset));
    const auto* first_other =
        std::find_if(view.data(), view.data() + size, [](std::uint8_t b) { return b != kFill; });
    offset += first_other - view.data();
    // A view that holds nothing but FF does not show where the run ends, so the loop goes on with
    // the next view.
    if (first_other != view.data() + size) return offset;
  }
  return limit;
}

// Outcomes of header chains are kept in the memo as one number.
std::int64_t EncodeBreak(const StreamReading& reading) {
  // From the top: the offset, 4 bits of problem, 9 bits of found + 1. The added 1 turns the absent
  // value -1 into 0 and a byte FF into 256, which 8 bits could not hold. A StreamProblem value
  // above 15 would spill into the offset.
  return (reading.break_offset << 13) | (static_cast<std::int64_t>(reading.problem) << 9) |
         (reading.found + 1);
}

// in_scans is not part of the number, so only breaks before the first scan may be stored this way;
// Remember sees to that.
StreamReading DecodeBreak(std::int64_t value) {
  StreamReading reading;
  reading.break_offset = value >> 13;
  reading.problem = static_cast<StreamProblem>((value >> 9) & 15);
  reading.found = static_cast<int>(value & 511) - 1;
  return reading;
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

 private:
  // Every so many marker positions of a header chain are remembered: a chain
  // that joins one walked before stops within that many steps.
  static constexpr std::size_t kRememberEvery = 16;
  // Fill runs shorter than this are cheaper to cross again than to look up.
  static constexpr std::int64_t kShortestRemembered = 64;

  // Writes into reading_ instead of a fresh object, so that in_scans, set when the first scan
  // begins, goes out with the break and picks the wording in WriteProblemText.
  StreamReading Break(std::int64_t offset, StreamProblem problem, int found = -1) {
    reading_.break_offset = offset;
    reading_.problem = problem;
    reading_.found = found;
    return reading_;
  }
  // The offset of the FF right before the code of the marker whose fill bytes
  // start at `at` (a byte FF).
  std::int64_t LastFillByte(std::int64_t at);
  // Called before the first scan at each marker position the chain reaches.
  std::optional<StreamReading> Remembered(std::int64_t at, Phase phase);
  void Remember(const StreamReading& reading);

  ScanData& data_;
  std::int64_t limit_;
  StreamVisitor* visitor_;
  StreamReader* memo_;
  StreamReading reading_;
  std::vector<std::int64_t> chain_;  // memo keys passed, every sixteenth
  std::size_t chain_steps_ = 0;
};

// The key packs position and phase: position 50 becomes 100 before the frame header and 101 after
// it. The two must stay apart because a frame header is accepted in the first phase and refused in
// the second.
std::optional<StreamReading> StreamParser::Remembered(std::int64_t at, Phase phase) {
  if (memo_ == nullptr) return std::nullopt;
  const std::int64_t key = at * 2 + (phase == Phase::kBeforeScan ? 1 : 0);
  if (memo_->MayKnow(key)) {
    if (const auto known = memo_->header_breaks_.Find(key)) return DecodeBreak(*known);
  }
  // The counter starts at 0, so the 16th position is the first one kept, and a chain that breaks
  // sooner leaves nothing in the memo.
  if (chain_steps_++ % kRememberEvery == kRememberEvery - 1) chain_.push_back(key);
  return std::nullopt;
}

void StreamParser::Remember(const StreamReading& reading) {
  if (memo_ == nullptr || reading.in_scans) return;
  const std::int64_t value = EncodeBreak(reading);
  for (const std::int64_t key : chain_) {
    memo_->header_breaks_.Insert(key, value);
    // Each inserted key must be marked too, or MayKnow would answer no and the entry would never
    // be looked up.
    memo_->MarkKnown(key);
  }
}

// fill_runs_ maps the start of a run to the first offset past it, and the runs do not overlap.
// With 200 to 300 stored, a call at 250 returns 299 without scanning. A call at 100 with FF all
// the way to 200 scans only 100 to 199, replaces the entry by 100 to 300 and returns 299 as well.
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

StreamReading StreamParser::Read(std::int64_t start) {
  if (!IsMarker(data_, start, marker::kSOI) || start + 2 > limit_) {
    return Break(start, StreamProblem::kNoStartMarker);
  }
  Phase phase = Phase::kBeforeFrame;
  std::int64_t at = start + 2;  // where the next marker must stand
  const std::int64_t headers_end = start + kMaxHeaderBytes;
  while (true) {
    if (phase != Phase::kInScans) {
      if (auto known = Remembered(at, phase)) return *known;
    }
    const auto broken = [&](std::int64_t offset, StreamProblem problem, int found = -1) {
      const auto result = Break(offset, problem, found);
      Remember(result);
      return result;
    };
    if (at >= limit_) return broken(limit_, StreamProblem::kEndOfData);
    if (phase != Phase::kInScans && at >= headers_end) {
      return broken(at, StreamProblem::kHeadersTooLong);
    }
    const int first = ByteAt(data_, at);
    if (first != kFill) return broken(at, StreamProblem::kNotAMarker, first);
    const std::int64_t m = LastFillByte(at);
    if (m + 1 >= limit_) return broken(limit_, StreamProblem::kEndOfData);
    // Tested a second time because a long run of fill bytes can carry the marker code past the
    // header limit although the run began before it.
    if (phase != Phase::kInScans && m >= headers_end) {
      return broken(m, StreamProblem::kHeadersTooLong);
    }
    const int code = ByteAt(data_, m + 1);

    // An end marker counts only once a scan has begun; before that it is not among the allowed
    // codes and breaks the stream. The end reported is the FF right before D9, behind any fill
    // bytes.
    if (code == marker::kEOI && phase == Phase::kInScans) {
      reading_.intact = true;
      reading_.end = m;
      return reading_;
    }
    // A frame header is taken once and a DNL only after a scan has begun. SOS passes here in every
    // phase, so that one standing before the frame header gets its own, clearer problem below.
    const bool allowed = IsTableOrMisc(code) || code == marker::kSOS ||
                         (IsFrameHeader(code) && phase == Phase::kBeforeFrame) ||
                         (code == kDNL && phase == Phase::kInScans);
    if (!allowed) return broken(m, StreamProblem::kUnexpectedMarker, code);

    if (m + 4 > limit_) return broken(limit_, StreamProblem::kEndOfData);
    // The length is big-endian and counts its own two bytes but not the marker: 00 10 with m = 100
    // gives 16 and puts the next marker at 118. A value below 2 would end the segment inside its
    // own length field.
    const std::int64_t length = (ByteAt(data_, m + 2) << 8) | ByteAt(data_, m + 3);
    if (length < 2) return broken(m, StreamProblem::kBadLength);
    const std::int64_t next = m + 2 + length;
    // A segment that ends exactly at the limit passes; the next turn of the loop then reports the
    // end of the data.
    if (next > limit_) return broken(m, StreamProblem::kLengthPastEnd);

    if (IsFrameHeader(code)) {
      // The component count is read only where the length reaches it. The fixed part takes 8 bytes
      // and each component 3, so one component demands a length of 11 and three demand 17.
      const int components = length >= 8 ? ByteAt(data_, m + 9) : 0;
      if (components < 1 || length != 8 + 3 * components) {
        return broken(m, StreamProblem::kBadFrameHeader);
      }
      phase = Phase::kBeforeScan;
    }
    if (code == marker::kSOS) {
      if (phase == Phase::kBeforeFrame) return broken(m, StreamProblem::kScanBeforeFrame);
      // The same test with 6 fixed bytes and 2 for each component: three components demand a
      // length of 12.
      const int components = length >= 3 ? ByteAt(data_, m + 4) : 0;
      if (components < 1 || components > 4 || length != 6 + 2 * components) {
        return broken(m, StreamProblem::kBadScanHeader);
      }
    }
    // Called only after all checks, so a visitor is not told of the segment that breaks the walk.
    if (visitor_ != nullptr) visitor_->Segment(static_cast<std::uint8_t>(code), m, length);
    at = next;
    if (code != marker::kSOS) continue;

    phase = Phase::kInScans;
    reading_.in_scans = true;
    const std::int64_t data_end = EntropyCodedEnd(data_, next, limit_);
    if (visitor_ != nullptr) visitor_->EntropyCoded(next, data_end);
    // Plain Break is enough here: in_scans is already set, so Remember would store nothing.
    if (data_end >= limit_) return Break(limit_, StreamProblem::kEndOfData);
    at = data_end;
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
  // snprintf returns the length the whole text would have had, or a negative number on failure.
  // The clamp turns these into the 95 characters that fit before the closing zero, or into an
  // empty text.
  return {text, static_cast<std::size_t>(std::clamp(written, 0, 95))};
}

}  // namespace

// `fixed` may point into `text`, which lives on this method's stack, so it has to be copied into
// the caller's string before returning. With kNone it stays empty and clears that string.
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
                                            found & 0xFF, MarkerName(found),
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

// The parser reports a scan header right before the data that follows it, so the last segment is
// the SOS this data belongs to. -1 stands for data with no segment before it.
void StreamMap::EntropyCoded(std::int64_t begin, std::int64_t end) {
  scans.push_back({segments.empty() ? -1 : segments.back().offset, begin, end});
}

bool CanBeginHeader(int code) { return IsTableOrMisc(code) || IsFrameHeader(code); }

// No memo is passed, so the visitor hears of every accepted segment; a remembered break would end
// the walk before its remaining segments were reported.
StreamReading ReadJpegStream(ScanData& data, std::int64_t start, std::int64_t limit,
                             StreamVisitor* visitor) {
  return StreamParser(data, std::min(limit, data.Limit()), visitor, nullptr).Read(start);
}

// FF 00 is a data byte and RST markers belong to the data, so both are stepped over. Of several FF
// before a code the last is returned: with FF FF D9 at 10, the answer is 11. An FF right before
// the limit has no code to judge by and gives the limit.
std::int64_t EntropyCodedEnd(ScanData& data, std::int64_t from, std::int64_t limit) {
  std::int64_t offset = from;
  while (offset < limit) {
    const auto view = data.View(offset);
    if (view.empty()) return limit;
    const auto size = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(view.size()), limit - offset));
    const void* found = std::memchr(view.data(), kFill, size);
    if (found == nullptr) {
      offset += static_cast<std::int64_t>(size);
      continue;
    }
    const std::int64_t fill = offset + (static_cast<const std::uint8_t*>(found) - view.data());
    if (fill + 1 >= limit) return limit;
    const int code = ByteAt(data, fill + 1);
    if (code == kFill) {
      offset = fill + 1;  // a fill byte: the marker, if any, is further on
    } else if (code == 0x00 || (code >= kRST0 && code <= kRST7)) {
      offset = fill + 2;
    } else {
      return fill;
    }
  }
  return limit;
}

// Members are initialised in the order the class declares them, so memoised_ has to be declared
// before known_keys_, whose size depends on it. Without memos the bit table is empty and MayKnow
// must not be called.
StreamReader::StreamReader(ScanData& data, WalkMode mode, std::size_t sweep_threshold)
    : data_(data),
      memoised_(mode == WalkMode::Fast),
      header_breaks_(sweep_threshold),
      known_keys_(memoised_ ? kKnownKeyBits / 64 : 0) {}

// The wrapping product spreads neighbouring keys, and the shift keeps its top 20 bits. The mask
// reaches every bit of the table only if kKnownKeyBits is a power of two no greater than 2^20.
std::size_t StreamReader::KnownKeyBit(std::int64_t key) {
  return static_cast<std::size_t>((static_cast<std::uint64_t>(key) * 0x9E3779B97F4A7C15ull) >> 44) &
         (kKnownKeyBits - 1);
}

// A clear bit proves that the key was never marked. A set bit may come from another key that
// shares it, so the caller still has to look into header_breaks_.
bool StreamReader::MayKnow(std::int64_t key) const {
  const std::size_t bit = KnownKeyBit(key);
  return (known_keys_[bit / 64] >> (bit % 64)) & 1;
}

void StreamReader::MarkKnown(std::int64_t key) {
  const std::size_t bit = KnownKeyBit(key);
  known_keys_[bit / 64] |= std::uint64_t{1} << (bit % 64);
}

StreamReading StreamReader::Read(std::int64_t start) {
  return StreamParser(data_, data_.Limit(), nullptr, memoised_ ? this : nullptr).Read(start);
}

// `end` is the offset of the FF of the expected end marker, and the walk may read no further than
// its two bytes. An end marker found earlier becomes a break: with end = 500 and a marker at 300,
// break_offset is 302 and the reading is no longer intact.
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

// Doubling matches the keys made in Remembered: those of positions before `offset` are all below
// offset * 2. Fill runs are ordered and apart, so the loop can stop at the first that reaches past
// `offset`; that one stays whole, as a later walk may enter it in its middle.
void StreamReader::Forget(std::int64_t offset) {
  header_breaks_.Forget(offset * 2);
  while (!fill_runs_.empty() && fill_runs_.begin()->second <= offset) {
    fill_runs_.erase(fill_runs_.begin());
  }
}

}  // namespace karvex
