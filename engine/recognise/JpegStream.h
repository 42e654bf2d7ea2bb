// JpegStream.h — reading a JPEG stream by its structure, from its start
// marker to its end marker.
//
// A stream starts with SOI (FF D8) and is read as follows:
//   * Before the first scan, marker segments are followed by their length
//     fields: APPn (E0–EF), COM (FE), DQT (DB), DHT (C4), DAC (CC), DRI (DD)
//     and exactly one frame header SOFn (C0–C3, C5–C7, C9–CB, CD–CF). Any
//     number of fill bytes FF may stand before a marker; the marker's offset is
//     that of the FF right before its code.
//   * SOS (DA) needs a frame header before it. Its header is read (the length
//     must be 6 + 2 × its component count of 1 to 4; a frame header's length
//     must be 8 + 3 × its component count of at least 1) and the entropy-coded
//     data after it runs to the next marker: FF 00, RST0–RST7 (D0–D7) and fill
//     bytes are data.
//   * After a scan's data: DQT, DHT, DAC, DRI, COM, APPn, DNL (DC) and further
//     SOS continue the stream (progressive and multi-scan pictures); EOI (D9)
//     ends it, and the stream is intact.
// Anything else breaks the stream at an offset: a byte other than FF where a
// marker must stand, a marker that cannot stand where it stands (SOI, EOI
// before any scan, RSTn outside scan data, TEM, a second frame header, a code
// every reader refuses: marker::IsRefused), a segment length below 2 or one that runs past the end
// of the data, a malformed frame or scan header, headers that reach kMaxHeaderBytes past the start
// without a scan, or the end of the data.
//
// Reading is linear in the bytes read: segments are stepped over by their
// lengths and scan data is searched for FF at memory speed. The data is read
// through ScanData, so streams inside files of any size are read in bounded
// memory.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "input/ScanData.h"
#include "jpeg/StreamProblem.h"
#include "karvex/Extraction.h"
#include "memo/HeaderChainBands.h"
#include "memo/RunEndTable.h"

namespace karvex {

// The markers before the first scan must stand within this distance of the
// start marker. Real pictures stay far below it (a header segment holds at
// most 64 KiB; dozens of them make a few MiB); it bounds what the walk keeps
// about header chains that many candidates lead into.
inline constexpr std::int64_t kMaxHeaderBytes = std::int64_t{16} << 20;

// The outcome of reading one stream.
struct StreamReading {
  bool intact = false;
  // Intact: the offset of the FF of the end marker (the stream's bytes are
  // start … end + 1).
  std::int64_t end = -1;
  // Not intact: where it broke — the FF of the marker at fault, the first
  // byte of a segment at fault, the byte that should have been FF, or the
  // end of the data.
  std::int64_t break_offset = -1;
  StreamProblem problem = StreamProblem::kNone;
  // The byte found at the break: the marker code for kUnexpectedMarker, the
  // byte that should have been FF for kNotAMarker; -1 otherwise.
  int found = -1;
  // Whether the entropy-coded data of a first scan was reached: the stream
  // had well-formed headers up to and including its first scan header.
  bool in_scans = false;

  // A short English description, e.g. "unexpected marker FF D8 (SOI) after a
  // scan"; empty when intact.
  std::string ProblemText() const;
  // The same text written over `into`, reusing its storage: a walk that
  // reports millions of damaged pictures allocates nothing per picture.
  void WriteProblemText(std::string& into) const;

  friend bool operator==(const StreamReading&, const StreamReading&) = default;
};

// Told about the structure of a stream while it is read, in stream order.
// Every method has a default that does nothing.
class StreamVisitor {
 public:
  virtual ~StreamVisitor() = default;
  // A marker segment with a length field (tables, APPn, COM, SOFn, DRI, DNL
  // and scan headers alike): its marker at `offset`, its length field's value.
  virtual void Segment(std::uint8_t code, std::int64_t offset, std::int64_t length) {
    (void)code, (void)offset, (void)length;
  }
  // The entropy-coded data of the scan whose header was the last SOS segment
  // reported: bytes [begin, end), where `end` is the FF of the marker after it
  // (or the end of the data).
  virtual void EntropyCoded(std::int64_t begin, std::int64_t end) { (void)begin, (void)end; }
};

// A visitor that keeps what it is told.
class StreamMap : public StreamVisitor {
 public:
  struct SegmentAt {
    std::uint8_t code;
    std::int64_t offset;
    std::int64_t length;
    friend bool operator==(const SegmentAt&, const SegmentAt&) = default;
  };
  struct Scan {
    std::int64_t header;  // offset of the SOS marker
    std::int64_t begin;   // entropy-coded data [begin, end)
    std::int64_t end;
    friend bool operator==(const Scan&, const Scan&) = default;
  };

  void Segment(std::uint8_t code, std::int64_t offset, std::int64_t length) override;
  void EntropyCoded(std::int64_t begin, std::int64_t end) override;

  std::vector<SegmentAt> segments;  // every segment, scan headers included
  std::vector<Scan> scans;
};

// Whether a marker with `code` can stand right after SOI at the start of a
// picture: APPn, COM, DQT, DHT, DAC, DRI or any SOFn.
bool CanBeginHeader(int code);

// Reads the stream whose SOI stands at `start`, looking at no byte at or
// beyond `limit` (which is at most data.Limit()).
StreamReading ReadJpegStream(ScanData& data, std::int64_t start, std::int64_t limit,
                             StreamVisitor* visitor = nullptr);

// The end of entropy-coded data that starts at `from`: the offset of the FF
// of the first marker other than FF 00 and RST0–RST7 (the last FF of a run of
// fill bytes), or `limit` when the data ends first.
std::int64_t EntropyCodedEnd(ScanData& data, std::int64_t from, std::int64_t limit);

// The walk's reader. Read() reads a stream to the end of the data; ReadPicture
// gives the verdict on given bytes. In the fast mode Read() remembers where
// header chains end (a break, or the first scan header) and the runs of fill
// bytes it crossed, so that however many candidates lead into one chain it is
// followed about once; and once chains leap far ahead it learns every chain's
// end in bands (HeaderChainBands), so that thousands of interleaved chains are
// not followed at all. With candidates examined in increasing order and Forget
// called for each, a whole walk reads in time linear in the data.
// How the fast reader learns header chains; tests shrink the distances.
struct HeaderChainTuning {
  // When the memo of chain ends sweeps out what the walk has passed.
  std::size_t sweep_threshold = RunEndTable::kDefaultSweepThreshold;
  // Once more than `far_chains_before_bands` readings had headers reaching
  // over `far_chain_bytes` past their start, the reader learns the ends of
  // all chains in bands and answers every later reading with one look-up
  // (below 0: from the first reading on).
  std::int64_t far_chain_bytes = std::int64_t{1} << 20;
  int far_chains_before_bands = 16;
  HeaderBandSpacing spacing;
};

class StreamReader {
 public:
  StreamReader(ScanData& data, WalkMode mode, HeaderChainTuning tuning = {});

  // The stream whose SOI stands at `start`, read up to the end of the data.
  StreamReading Read(std::int64_t start);

  // The verdict on the bytes start … end + 1: intact when they read as a
  // stream whose end marker is the one at `end`; kDataAfterEnd when the stream
  // ends before it.
  StreamReading ReadPicture(std::int64_t start, std::int64_t end);

  // No stream will be read from before `offset` again.
  void Forget(std::int64_t offset);

  bool Memoised() const { return memoised_; }

  // Where the first scan's entropy-coded data began in the stream Read last,
  // or -1 when that stream broke before its first scan.
  std::int64_t FirstScanData() const { return first_scan_data_; }

 private:
  friend class StreamParser;

  // A filter in front of the memo: a key whose bit is clear was never
  // remembered, so most steps of a chain skip the table look-up. It has
  // kKnownKeyBits bits, or eight per key when the data has fewer keys, so
  // that a walk over a few bytes does not clear a large filter.
  static constexpr std::size_t kKnownKeyBits = std::size_t{1} << 20;
  std::size_t KnownKeyBit(std::int64_t key) const;
  bool MayKnow(std::int64_t key) const;
  void MarkKnown(std::int64_t key);

  ScanData& data_;
  bool memoised_;
  HeaderChainTuning bands_tuning_;
  // (marker position × 2 + frame seen) -> the encoded ChainEnd it leads to.
  RunEndTable header_ends_;
  int far_chains_ = 0;
  std::optional<HeaderChainBands> bands_;
  std::vector<std::uint64_t> known_keys_;
  int known_key_shift_ = 64;  // 64 less the filter's bits as a power of two
  // Runs of fill bytes: first FF -> the first byte after the run.
  std::map<std::int64_t, std::int64_t> fill_runs_;
  std::int64_t first_scan_data_ = -1;
};

}  // namespace karvex
