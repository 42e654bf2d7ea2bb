// ScanValidator.h — checks that bytes form a JPEG stream down to its
// entropy-coded data, without producing pixels.
//
// The validator reads a stream from its SOI: it follows the segments, parses
// the tables it needs itself (DHT, SOF, SOS, DRI) and decodes every Huffman
// code and coefficient of every scan, baseline, extended sequential or
// progressive (spectral selection and successive approximation). It keeps the
// decoder's whole state between calls, so the stream can be fed in pieces of
// any size, and a copy of the validator taken at any point can go on with
// other bytes than the original: that is how a candidate continuation of a
// cut-off stream is tried.
//
// It rejects, at the byte where the stream can no longer be valid:
//   * a Huffman code no table defines, a coefficient category too large for
//     the precision, a DC value out of range;
//   * more coefficients in a block than the scan's spectral band holds;
//   * a marker that cannot stand where it stands (SOI inside the stream, a
//     scan before its frame header, a scan ending before its last MCU, data
//     where a restart marker or the end of the scan must come);
//   * a restart marker with the wrong number, or where none is due;
//   * the codes libjpeg refuses wherever they stand (JPG, JPGn, DHP, EXP);
//   * tables that are malformed or missing when a scan needs them.
// When every MCU of a scan has been read, only a marker may follow; the EOI
// after a complete scan ends the stream (Verdict::Complete).
//
// Within one call to Feed, entropy-coded data gathers (16 KiB at a time)
// before its blocks are decoded, so that the runs at speed below are long;
// before a marker in the data is read and by the time Feed returns, every
// block that can be decoded is, as if the bytes had come one at a time.
//
// Blocks are decoded two ways that give one answer. Where the data buffered
// cannot run short within a block and no observer is told of it, blocks are
// decoded at speed, as many in a run as come before a marker is due: the
// Huffman tables' look-ups (HuffmanTable) give a code and its value bits in
// one step, up to three sequential AC symbols at once, or a refinement
// symbol's bits and run, from a 64-bit word of the data carried from block
// to block; a refinement's correction bits are counted from each block's
// nonzero coefficients, kept as a 64-bit mask, and a DC refinement scan is
// passed over a bit a block. Once the marker after an interval has come,
// its last blocks are decoded at speed too, from the data padded with ones,
// as long as each ends within the data. A block that does not decode cleanly
// that way, one near the end of what is buffered before that marker has
// come and every block an observer watches are decoded the plain way,
// symbol by symbol through the BitReader, which finds what is wrong and
// where.
//
// Arithmetic-coded, lossless and hierarchical pictures are not checked, nor
// those libjpeg does not decode although the format allows them (12-bit
// samples, a height given by a DNL segment, more than 65500 pixels a side,
// fractional sampling, more than 4 components): the validator stops at their
// frame header with Verdict::Unsupported, and Problem() says why ("not
// checked: arithmetic coding").
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "jpeg/BitReader.h"
#include "jpeg/BlockObserver.h"
#include "jpeg/HuffmanTable.h"

namespace karvex {

class ScanValidator {
 public:
  enum class Verdict {
    Going,        // every byte so far can begin a valid stream
    Complete,     // the EOI has been read after a complete scan
    Invalid,      // the stream broke; see ProblemOffset() and Problem()
    Unsupported,  // a coding process the validator does not check
  };

  ScanValidator();

  // As a validator just built, to read another stream from its SOI (the
  // observer forgotten too), clearing only what the last stream used:
  // cheaper than building one for each of many tiny pictures. The memory of
  // a progressive stream's nonzero-coefficient chunks that no copy shares is
  // kept for the next one (up to 4 MiB).
  void Reset();

  // Reads the next bytes of the stream. Once the verdict is no longer Going,
  // further bytes are ignored. Returns the verdict.
  Verdict Feed(std::span<const std::uint8_t> bytes);

  Verdict verdict() const { return verdict_; }
  // Bytes read so far. When Complete: the stream's length through its EOI.
  std::int64_t Consumed() const { return consumed_; }
  // When Invalid or Unsupported: the offset (counted from the first byte fed)
  // of the first byte at which the stream can no longer be valid, and what
  // was found there. Outside entropy-coded data that is the byte it was
  // found at (a marker's code, the last byte of a segment whose body is
  // wrong). Inside it, it is the byte holding the first bit of the code that
  // cannot stand (no table defines it, or its symbol or value cannot stand
  // there); the first byte after the fill bits where data stands but a
  // marker must; and the marker's code where one comes before the data is
  // complete. It does not depend on the pieces the stream was fed in, nor on
  // whether the blocks were decoded at speed or the plain way.
  std::int64_t ProblemOffset() const { return problem_offset_; }
  const std::string& Problem() const { return problem_; }
  // Whether the last byte read lies in entropy-coded data.
  bool InScanData() const;

  // Tells `observer` (null: no one) of the frame and of every block decoded
  // from now on. Copies of the validator tell the same observer.
  void Observe(BlockObserver* observer) { observer_ = observer; }

 private:
  struct Component {
    int id = 0;
    int horizontal = 1;
    int vertical = 1;
    int blocks_wide = 0;  // the component's own block grid, without MCU padding
    int blocks_high = 0;
    int quantisation = 0;             // the index of its quantisation table
    bool quantisation_taken = false;  // by its first scan
  };
  struct ScanComponent {
    int component = 0;  // index into components_
    int dc_table = 0;
    int ac_table = 0;
  };
  // Which coefficients of each block have become nonzero in earlier scans
  // (progressive only): one bit per coefficient, in chunks shared between
  // copies of the validator until one of them writes.
  using NonzeroChunk = std::array<std::uint64_t, 512>;
  using NonzeroMap = std::vector<std::shared_ptr<NonzeroChunk>>;

  enum class Place {
    Soi0,
    Soi1,
    MarkerPrefix,
    MarkerCode,
    Length0,
    Length1,
    Body,
    ScanData,
    ScanDataFF,
    Done,
  };

  void ReadByte(std::uint8_t byte);
  // Fail at the byte being read (a marker's code, a segment's last byte).
  void Fail(std::string problem);
  // Fail in the entropy-coded data: at the byte holding `bit` of the reader.
  void FailInData(std::string problem, std::int64_t bit);
  // ... at the first bit of the symbol the plain decoding read last.
  void FailSymbol(std::string problem);
  // ... at the first byte after the one the data so far ends in.
  void FailAfterData(std::string problem);
  void ParseQuantisationTables();
  void ParseArithmeticConditioning();
  void ExamineJfif();
  void ExamineAdobe();
  void Marker(std::uint8_t code);
  void SegmentDone();
  bool ParseFrame();
  bool ParseHuffmanTables();
  bool ParseScan();
  bool ParseRestartInterval();
  // A byte of entropy-coded data; `stuffed`: an FF, whose 00 is being read.
  void ScanByte(std::uint8_t byte, bool stuffed);
  void ScanMarker(std::uint8_t code);
  // Decodes blocks while enough data is buffered that none can run short.
  void DecodeAhead();
  // The same once enough data has gathered; until then it waits.
  void GatherOrDecode();
  // Decodes the rest of the current interval from what is buffered; false
  // (after Fail, with `short_problem` when the data runs out first).
  bool DecodeToIntervalEnd(const std::string& short_problem);
  // With the whole interval buffered: decodes at speed the blocks that end
  // within it, up to the first that does not decode cleanly that way.
  void DecodeTailAtSpeed();
  bool DecodeBlock();
  // The same blocks decoded at speed, for when the data cannot run short and
  // no one observes, in a run: every block that decodes cleanly, begins a
  // block's worth of bits or more before the end of what is buffered and
  // comes before a marker is due. True when at least one did, its state
  // taken up (the block and MCU counts included); false, with nothing
  // changed, when the first did not (the plain decoding then finds what is
  // wrong, exactly where).
  // A sequential scan's (`dc_only`: a progressive picture's first DC scan's).
  bool FastSequentialBlocks(bool dc_only);
  // A sequential scan's.
  bool FastSequentialRun();
  // The MCUs left before the end of the scan or of its restart interval,
  // where a marker is due (as many as there may be when neither is known).
  std::int64_t McusBeforeMarker() const;
  // An AC scan's, first or refinement.
  bool FastAcBlocks(const ScanComponent& sc);
  // Passes over the whole MCUs of a DC refinement scan that are buffered and
  // come before a marker is due, from an MCU's start: false when none.
  bool PassDcRefinement();
  // Passes over blocks of an end-of-band run at once, as many as can be.
  void PassBandRun(const ScanComponent& sc);
  bool DecodeSequentialBlock(const ScanComponent& sc);
  bool DecodeDcFirst(const ScanComponent& sc);
  bool DecodeAcFirst(const ScanComponent& sc, std::int64_t block);
  bool DecodeAcRefine(const ScanComponent& sc, std::int64_t block);
  void BlockDone();
  void TellBlock(const ScanComponent& sc, int first, int last, bool refinement = false);
  bool DcInRange(int component);

  int DecodeSymbol(const HuffmanTable& table);

  std::uint64_t Nonzero(int component, std::int64_t block) const;
  void SetNonzero(int component, std::int64_t block, std::uint64_t bits);
  // The block's bits to read and write in place: its chunk made this
  // validator's own, and kept at hand for the blocks after it.
  std::uint64_t& NonzeroSlot(int component, std::int64_t block);

  Verdict verdict_ = Verdict::Going;
  std::int64_t consumed_ = 0;
  std::int64_t problem_offset_ = -1;
  std::string problem_;

  Place place_ = Place::Soi0;
  std::uint8_t marker_ = 0;
  int length_ = 0;
  int body_remaining_ = 0;
  bool keep_body_ = false;
  std::size_t keep_bytes_ = 0;  // of the segment's body, into body_
  // Per component, per coefficient: the approximation bit the last scan of it
  // left (-1 before any), for the progression's order.
  std::vector<std::array<int, 64>> coefficient_bits_;
  std::array<bool, 4> quantisation_defined_{};
  bool saw_jfif_ = false;
  bool saw_adobe_ = false;
  int adobe_transform_ = 0;
  std::vector<std::uint8_t> body_;

  // Frame.
  bool frame_seen_ = false;
  bool progressive_ = false;
  int precision_ = 8;
  int height_ = 0;
  int width_ = 0;
  int max_horizontal_ = 1;
  int max_vertical_ = 1;
  std::vector<Component> components_;
  std::array<HuffmanTable, 4> dc_tables_{};
  std::array<HuffmanTable, 4> ac_tables_{};
  int restart_interval_ = 0;
  bool scan_seen_ = false;
  std::vector<NonzeroMap> nonzero_;
  // The chunk NonzeroSlot last gave out. A copy of the validator starts
  // without one, and the validator copied forgets its own: the chunk is
  // then shared, and each must make its own copy before writing.
  class ChunkAtHand {
   public:
    ChunkAtHand() = default;
    ChunkAtHand(const ChunkAtHand& other) { other.Forget(); }
    ChunkAtHand& operator=(const ChunkAtHand& other) {
      if (this != &other) other.Forget();
      Forget();
      return *this;
    }
    // Moved, it is forgotten too: the chunk's owner may be gone or shared.
    ChunkAtHand(ChunkAtHand&& other) noexcept { other.Forget(); }
    ChunkAtHand& operator=(ChunkAtHand&& other) noexcept {
      if (this != &other) other.Forget();
      Forget();
      return *this;
    }
    ~ChunkAtHand() = default;
    void Forget() const {
      component_ = -1;
      chunk_ = -1;
      slots_ = nullptr;
    }
    std::uint64_t* Find(int component, std::int64_t chunk) const {
      return component == component_ && chunk == chunk_ ? slots_ : nullptr;
    }
    void Keep(int component, std::int64_t chunk, std::uint64_t* slots) {
      component_ = component;
      chunk_ = chunk;
      slots_ = slots;
    }

   private:
    mutable int component_ = -1;
    mutable std::int64_t chunk_ = -1;
    mutable std::uint64_t* slots_ = nullptr;
  };
  ChunkAtHand chunk_at_hand_;
  // Chunks of the streams read before, kept by Reset() for the next stream
  // to take rather than have the memory given back and asked for again for
  // every picture. A copy of the validator starts without any.
  class SpareChunks {
   public:
    SpareChunks() = default;
    SpareChunks(const SpareChunks& /*other*/) {}
    SpareChunks& operator=(const SpareChunks& /*other*/) { return *this; }
    SpareChunks(SpareChunks&& /*other*/) noexcept {}
    SpareChunks& operator=(SpareChunks&& /*other*/) noexcept { return *this; }
    ~SpareChunks() = default;
    // Keeps the chunks of `maps` that no copy shares, up to kSpareChunks.
    void KeepFrom(std::vector<NonzeroMap>& maps);
    // A chunk of zeros.
    std::shared_ptr<NonzeroChunk> Take();

   private:
    std::vector<std::shared_ptr<NonzeroChunk>> chunks_;
  };
  SpareChunks spare_chunks_;

  // Current scan.
  std::vector<ScanComponent> scan_;
  int spectral_start_ = 0;
  int spectral_end_ = 63;
  int approximation_high_ = 0;
  int approximation_low_ = 0;
  int scan_restart_interval_ = 0;
  std::int64_t mcus_wide_ = 0;
  std::int64_t total_mcus_ = 0;  // 0: unknown (height given later by DNL)
  std::int64_t mcus_done_ = 0;
  int mcus_in_interval_ = 0;
  int next_restart_ = 0;
  int scan_member_ = 0;                 // component of the scan whose blocks are being read
  int block_in_member_ = 0;             // block of that component within the MCU
  std::array<int, 4> member_blocks_{};  // blocks of each component of the scan in an MCU
  int end_of_band_run_ = 0;
  bool awaiting_marker_ = false;
  // While DecodeTailAtSpeed runs: where the data ends, every block decoded
  // at speed ending by it (the bytes after it padding); -1 otherwise.
  std::int64_t tail_end_ = -1;
  std::array<int, 4> dc_predictor_{};

  // Entropy-coded bytes (stuffing removed) not yet fully read.
  BitReader reader_;
  // The reader's position at the start of the symbol the plain decoding read
  // last, where a fault found in it lies.
  std::int64_t symbol_at_ = 0;

  BlockObserver* observer_ = nullptr;
  std::array<int, 64> values_{};  // the block being decoded, for the observer
};

}  // namespace karvex
