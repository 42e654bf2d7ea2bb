// RunEndBands.h — where the runs of APPn/COM segments that cross given
// offsets end, learnt by reading the data backwards once, so that thousands
// of interleaved runs leaping far ahead are each followed only to the next
// band instead of to their end.
//
// A step along a run moves at most 2 + 65535 bytes. So a run that starts
// before a checkpoint c and goes on past it lands in the band [c, c + kBand),
// and from there it goes on exactly as the run from where it landed. The
// bands hold, for each checkpoint, the end of the run from every segment
// position in its band (a position missing from a band is no segment: a run
// that lands there ends there).
//
// The bands are learnt in two sweeps, each reading bytes backwards from
// ahead, so that the end of a run is known before anything that leads into
// it: the coarse sweep reads from the end of the data back to the first
// offset asked about, keeping the bands of checkpoints `coarse` bytes apart;
// when a run is first asked about within a coarse stretch, the fine sweep
// reads that stretch from its upper checkpoint's band and keeps bands
// `fine` bytes apart. Every byte is thus read twice more in all, and at most
// (data size / coarse + coarse / fine) bands are held, each of at most 32 Ki
// positions.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "input/ScanData.h"

namespace karvex {

struct RunBandSpacing {
  // A multiple of `fine`; 0 chooses it from the data's size: at least 16 MiB,
  // and about the square root of size × fine, which keeps the bands held
  // fewest on large inputs.
  std::int64_t coarse = 0;
  std::int64_t fine = std::int64_t{512} << 10;
};

class RunEndBands {
 public:
  // A step's reach, and so the width of every band.
  static constexpr std::int64_t kBand = 2 + 65535 + 1;
  // The answer for a run that fails: a length field lies beyond the data.
  static constexpr std::int64_t kFails = -1;

  RunEndBands(ScanData& data, RunBandSpacing spacing);

  // The first checkpoint at or after `from` whose band is known or can be
  // learnt; none below `from` will be asked about again. Past the data's
  // last checkpoint it is Limit() + kBand, beyond any run's step.
  std::int64_t CheckpointFrom(std::int64_t from);

  // The end of the run from `position`, which lies in the band of
  // `checkpoint` (as given by CheckpointFrom).
  std::int64_t RunEnd(std::int64_t checkpoint, std::int64_t position) const;

  // No offset below `offset` will be asked about again.
  void Forget(std::int64_t offset);

 private:
  // Run ends of the segment positions of one band, by position.
  struct Band {
    std::vector<std::int32_t> offsets;  // from the checkpoint, increasing
    std::vector<std::int64_t> ends;
  };

  // Reads [low, high) backwards, starting from `above`, the band at `high`
  // (none when the data ends there), and keeps in `into` the bands of the
  // multiples of `every` in [low, high].
  void Sweep(std::int64_t low, std::int64_t high, std::int64_t every, const Band* above,
             std::map<std::int64_t, Band>& into);
  void LearnFine(std::int64_t stretch);

  ScanData& data_;
  RunBandSpacing spacing_;
  bool swept_ = false;
  std::map<std::int64_t, Band> coarse_;
  std::int64_t fine_stretch_ = -1;  // the coarse stretch whose fine bands are held
  std::map<std::int64_t, Band> fine_;
};

}  // namespace karvex
