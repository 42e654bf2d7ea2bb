// HeaderChainBands.h — where the header chain from any offset ends, learnt by
// reading the data backwards, so that millions of candidates leading into
// thousands of interleaved chains that leap far ahead are each answered by
// one look-up instead of a walk along their chain.
//
// A stream's headers before its first scan form a chain: from the offset where
// a marker must stand, in a phase (frame header seen or not), the bytes decide
// the next such offset or the chain's end (a break, or a well-formed first
// scan header). A step leaps at most 2 + 65535 bytes past its marker's last
// fill byte, and a run of fill bytes ends where its last byte's chain ends. So
// reading the data backwards with the ends of the last kBand offsets at hand
// gives the end of every offset's chain: a band — the bytes of [c, c + kBand)
// for a checkpoint c with the chain ends of the markers there — lets a
// backward sweep start at c.
//
// The ends are learnt in sweeps at three spacings: the coarse sweep reads from
// the end of the data back to the first stretch asked about and keeps bands
// `coarse` bytes apart; a medium sweep reads one coarse stretch from its upper
// band and keeps bands `medium` apart; a fine sweep reads one medium stretch
// and keeps bands `fine` apart. With `fine` at most kBand the fine bands cover
// every offset of their stretch, and a look-up is answered from one of them.
// Every byte is read three times more in all, and at most data size / coarse
// + coarse / medium + medium / fine bands are held, each of at most kBand bytes
// and half as many ends. Over large data a fourth spacing, `top`, comes first:
// the top sweep keeps bands `top` bytes apart and a coarse sweep reads one top
// stretch; every byte is then read four times, and the bands held are data
// size / top + top / coarse + coarse / medium + medium / fine, which grows
// with the fourth root of the size rather than the square root.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "input/ScanData.h"
#include "jpeg/HeaderStep.h"

namespace karvex {

struct HeaderBandSpacing {
  // A multiple of `coarse`, or 0 for no top sweep. Chosen with `coarse`
  // when that is 0.
  std::int64_t top = 0;
  // A multiple of `medium`; 0 chooses it, and `top`, from the data's size:
  // 16 MiB, and no top sweep up to 256 MiB of data (about the square root of
  // size × medium); over that, a top sweep about the square root of size ×
  // 16 MiB apart.
  std::int64_t coarse = 0;
  std::int64_t medium = std::int64_t{1} << 20;  // a multiple of `fine`
  std::int64_t fine = std::int64_t{64} << 10;   // at most kBand
};

class HeaderChainBands {
 public:
  // A step's reach from its marker's last fill byte, plus one.
  static constexpr std::int64_t kBand = 2 + 65535 + 1;

  HeaderChainBands(ScanData& data, HeaderBandSpacing spacing);

  // The end of the chain from `at` (where a marker must stand, at most
  // Limit()) in `phase` (before the first scan), over the whole data. Offsets
  // must be asked about in an order that never goes below a Forget.
  ChainEnd EndFrom(std::int64_t at, Phase phase);

  // No offset below `offset` will be asked about again.
  void Forget(std::int64_t offset);

 private:
  // The bytes of [checkpoint, checkpoint + kBand) (fewer at the end of the
  // data) and the chain ends, in both phases, of its markers: the last FF
  // before a byte other than FF or before the end of the data.
  struct Band {
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint16_t> marker_of;  // fine bands: index of the first marker at or after
    std::vector<std::int32_t> markers;     // offsets from the checkpoint, increasing
    std::array<std::vector<std::int64_t>, 2> ends;  // encoded ChainEnd by phase, one per marker
    std::array<std::int64_t, 2> past_end{};         // a fill run going past the band: its end
  };
  struct Level {
    std::int64_t every = 0;
    std::int64_t stretch = -1;  // the stretch of the level above whose bands are held
    std::map<std::int64_t, Band> bands;
  };

  static std::int64_t EndIn(const Band& band, std::int64_t checkpoint, std::int64_t at,
                            Phase phase);
  // A band to fill, reusing the storage of one dropped before.
  Band& NewBand(Level& level, std::int64_t checkpoint);
  void Drop(Level& level, std::map<std::int64_t, Band>::iterator first,
            std::map<std::int64_t, Band>::iterator last);
  void Learn(std::size_t level, std::int64_t stretch);
  void Sweep(std::int64_t low, std::int64_t high, const Band* above, Level& into, bool fine);

  ScanData& data_;
  // From the top (or coarse) level down to the fine one: levels_[0] is
  // swept once, each other level one stretch of the level above at a time.
  std::array<Level, 4> levels_;
  std::size_t level_count_ = 3;
  bool swept_ = false;
  std::vector<Band> spare_bands_;             // dropped bands, their storage kept
  std::vector<std::uint8_t> ring_bytes_;      // a sweep's rings, kept between sweeps
  std::vector<std::int64_t> ring_ends_;       // both phases of an offset side by side
  std::vector<std::int32_t> marker_scratch_;  // a band's markers, while it is kept
};

}  // namespace karvex
