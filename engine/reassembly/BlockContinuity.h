// BlockContinuity.h — how smoothly a picture's blocks go on from the blocks
// above them: what tells a picture's own next cluster from another file's
// data that happens to decode validly.
//
// In a photograph a block resembles the block above it: its DC value (the
// block's mean), its lowest horizontal and vertical frequencies, or (for the
// high frequencies of a progressive scan) the sum of its coefficients'
// magnitudes. The true continuation of a cut-off stream keeps that
// resemblance across the seam; a cluster of another picture, decoded with
// this one's tables and from this one's state, does not: its blocks land at
// the wrong places and its DC values drift off.
//
// As a BlockObserver of the validators that follow one picture, it keeps
// those features of every block decoded (one copy per picture, shared by all
// paths tried: a block is always decoded again before a block below it reads
// it), and for each block decoded with the block above it known, the
// difference between them divided by what is typical for this picture and
// this kind of block in this band of this component. Typical values are learnt only from the blocks
// of the path being followed (Record); the blocks of a candidate (Measure) are counted in the
// window that Score() reads. A cluster of the picture's own data scores about 1; another file's
// data scores several times that.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "jpeg/BlockObserver.h"

namespace karvex {

class BlockContinuity : public BlockObserver {
 public:
  // Pictures of more blocks than this are not judged (a few hundred
  // megapixels).
  static constexpr std::int64_t kMaxBlocks = std::int64_t{16} << 20;
  // Blocks of one kind over which the typical difference is a plain mean
  // (a running one after them).
  static constexpr std::int64_t kLearnBlocks = 48;
  // Blocks of one kind after which the typical difference is trusted: what
  // a picture's second row of blocks gives when its first fragment is short.
  static constexpr std::int64_t kTrustBlocks = 16;

  void Frame(std::span<const BlockGrid> components) override;
  void Block(int component, std::int64_t row, std::int64_t column, int first, int last,
             const std::array<int, 64>& values) override;
  void Refined(int component, std::int64_t row, std::int64_t column, int first, int last,
               const std::array<int, 64>& values) override;

  // Whether the blocks decoded from now on may teach what is typical (the
  // picture's path) or are only measured (a candidate). What the path's
  // blocks teach waits for Commit (they are the picture's own) or Discard
  // (they are not). A candidate's blocks are forgotten by Rollback, so that
  // the next candidate sees the path's blocks above it.
  void Record(bool record) {
    recording_ = record;
    undo_.clear();
  }
  void Rollback();
  void Commit();
  void Discard() { pending_.clear(); }
  // Starts a new window of blocks to score. Only the blocks whose block
  // above was decoded before the window count: those that cross the seam.
  void BeginWindow() {
    window_sum_ = 0;
    window_count_ = 0;
    ++window_;
    window_band_ = 0;
    bands_in_window_ = 0;
  }
  // The mean of the window's differences relative to the typical ones, and
  // how many blocks it holds.
  double Score() const {
    return window_count_ > 0 ? window_sum_ / static_cast<double>(window_count_) : 0.0;
  }
  std::int64_t Blocks() const { return window_count_; }
  // Whether the window's blocks came from more than one scan: a scan ended in
  // it exactly at its last MCU and the next one began, which foreign data
  // seldom manages.
  bool CrossedScans() const { return bands_in_window_ > 1; }
  // Whether enough of the picture has been seen to know what is typical.
  bool Learnt() const;
  bool Enabled() const { return enabled_; }

  // Measures a candidate's blocks against a BlockContinuity that it leaves
  // as it is: it scores exactly as the continuity itself would in a window
  // begun for the candidate and rolled back after, and several measures may
  // read one continuity at once, each on its own thread, while nothing else
  // touches it.
  class Measure : public BlockObserver {
   public:
    // Begins a window over `shared`, forgetting the last one.
    void Begin(const BlockContinuity& shared);
    void Frame(std::span<const BlockGrid> components) override;
    void Block(int component, std::int64_t row, std::int64_t column, int first, int last,
               const std::array<int, 64>& values) override;
    void Refined(int component, std::int64_t row, std::int64_t column, int first, int last,
                 const std::array<int, 64>& values) override;
    double Score() const {
      return window_count_ > 0 ? window_sum_ / static_cast<double>(window_count_) : 0.0;
    }
    std::int64_t Blocks() const { return window_count_; }
    bool CrossedScans() const { return bands_in_window_ > 1; }

   private:
    void Judge(int component, std::int64_t row, std::int64_t column, int first, int last,
               const std::array<int, 64>& values, bool refinement);
    const BlockContinuity* shared_ = nullptr;
    bool framed_ = false;
    // The blocks decoded in the window (component and place): none of them
    // is a block above for another. An open-addressed set, kept between
    // windows and emptied through the list of the slots it filled.
    bool Written(std::uint64_t key) const;
    void Write(std::uint64_t key);
    std::vector<std::uint64_t> slots_;
    std::vector<std::uint32_t> filled_;
    std::uint32_t window_band_ = 0;
    int bands_in_window_ = 0;
    double window_sum_ = 0;
    std::int64_t window_count_ = 0;
  };

 private:
  enum Kind { kDc, kLowAc, kEnergy, kKinds };
  struct Grid {
    int wide = 0;
    int high = 0;
    std::vector<std::int16_t> dc, horizontal, vertical, energy;
    std::vector<std::uint32_t> window;  // the window in which each block was decoded
    std::vector<std::uint16_t> band;    // the scan band that last wrote its AC features
  };
  // A block's differences from the blocks before it, against what is
  // typical for its component and band: the sum over the kinds present and
  // trusted of each difference relative to its typical value, and how many
  // kinds that was.
  struct Relative {
    double sum = 0;
    int kinds = 0;
  };
  struct Typical;
  static std::uint32_t TypicalKey(bool refinement, int component, int first, int last);
  static Relative RelativeToTypical(const Typical& stats, const std::array<bool, kKinds>& present,
                                    const std::array<double, kKinds>& difference);
  static std::int16_t Clamp(int value);
  // The AC features a block keeps for the block below it.
  static std::int16_t Energy(int first, int last, const std::array<int, 64>& values);
  void Judge(int component, std::int64_t row, std::int64_t column, int first, int last,
             const std::array<int, 64>& values, bool refinement);

  bool enabled_ = false;
  bool recording_ = true;
  std::vector<Grid> grids_;
  // By component and band of the scan (their scales differ), per kind: the
  // running mean of the differences on the path, and how many blocks taught it.
  struct Typical {
    std::array<double, kKinds> mean{};
    std::array<std::int64_t, kKinds> learnt{};
  };
  std::map<std::uint32_t, Typical> typical_;  // entries stay put: pointers to them hold
  Typical* last_typical_ = nullptr;
  std::uint32_t last_key_ = 0;
  struct Lesson {
    Typical* typical;
    int kind;
    double difference;
  };
  std::vector<Lesson> pending_;
  struct Undo {
    std::uint32_t component;
    std::uint32_t at;
    std::int16_t dc, horizontal, vertical, energy;
    std::uint32_t window;
    std::uint16_t band;
  };
  std::vector<Undo> undo_;
  std::uint32_t window_ = 0;
  std::uint32_t window_band_ = 0;  // the last band seen in the window, + 1
  int bands_in_window_ = 0;
  double window_sum_ = 0;
  std::int64_t window_count_ = 0;
};

}  // namespace karvex
