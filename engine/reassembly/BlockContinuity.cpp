/*
 * Scores how well decoded picture blocks continue the picture above them. Judge compares a block's
 * DC value, its two lowest AC values or its AC energy with those of the block one row up, divides
 * the differences by typical ones, and adds the result to the window's sum. While recording,
 * differences wait in a pending list until Commit folds them into the running means; otherwise
 * overwritten grid entries go to an undo list that Rollback restores. Frame must set up the grids
 * first. Measure scores in the same way but only reads the shared grids and means, keeping its
 * window's blocks in a hash set, and needs Begin before its first block.
 */
#include "reassembly/BlockContinuity.h"

#include <algorithm>
#include <cstdlib>

namespace karvex {

namespace {

// The weight of each new block in the running mean of the differences.
constexpr double kAdapt = 1.0 / 1024;
// Keeps a flat picture's typical difference (near 0) from making every
// small difference look huge.
constexpr double kFloor = 1.0;

// A block's band, the key its AC features compare within (one band of one
// scan), and the window's count of the scans it has crossed moved on when the
// block is of another scan than the last one.
std::uint16_t EnterBand(int component, int first, int last, bool refinement,
                        std::uint32_t& window_band, int& bands_in_window) {
  // The top bit marks refinement, so a first pass and a refinement over the same coefficients
  // never compare: 1 to 5 gives 0x0105, or 0x8105 when refining.
  const auto band = static_cast<std::uint16_t>((refinement ? 0x8000 : 0) | first << 8 | last);
  // The component counts only for bands without DC. A scan that interleaves components from
  // coefficient 0 therefore stays one scan instead of counting anew at each change of component.
  const std::uint32_t scan = band | (first > 0 ? static_cast<std::uint32_t>(component) << 16 : 0);
  // Stored plus one so that 0 can mean no scan seen yet; a band of 0, a DC-only first pass, would
  // otherwise look like the starting state.
  if (scan + 1 != window_band) {
    window_band = scan + 1;
    ++bands_in_window;
  }
  return band;
}

}  // namespace

// Unlike the band, the key includes the component in all cases, so each component learns its own
// typical differences even within an interleaved scan.
std::uint32_t BlockContinuity::TypicalKey(bool refinement, int component, int first, int last) {
  return static_cast<std::uint32_t>(refinement) << 24 |
         static_cast<std::uint32_t>(component) << 16 | static_cast<std::uint32_t>(first) << 8 |
         static_cast<std::uint32_t>(last);
}

// Sums difference / (mean + kFloor) over the kinds that are present and have learnt from at least
// kTrustBlocks blocks. A difference of 30 against a mean of 9 adds 3. With no trusted kind, kinds
// stays as constructed and the caller adds nothing to its window.
BlockContinuity::Relative BlockContinuity::RelativeToTypical(
    const Typical& stats, const std::array<bool, kKinds>& present,
    const std::array<double, kKinds>& difference) {
  Relative relative;
  for (int kind = 0; kind < kKinds; ++kind) {
    const auto k = static_cast<std::size_t>(kind);
    if (present[k] && stats.learnt[k] >= kTrustBlocks) {
      relative.sum += difference[k] / (stats.mean[k] + kFloor);
      ++relative.kinds;
    }
  }
  return relative;
}

// Features are kept in 16 bits, so larger values saturate rather than wrap: 40000 becomes 32767.
std::int16_t BlockContinuity::Clamp(int value) {
  return static_cast<std::int16_t>(std::clamp(value, -32768, 32767));
}

// Starts a new picture and forgets everything learnt. last_typical_ and the pending lessons point
// into typical_, so they have to be dropped together with it.
void BlockContinuity::Frame(std::span<const BlockGrid> components) {
  grids_.clear();
  typical_.clear();
  last_typical_ = nullptr;
  pending_.clear();
  undo_.clear();
  std::int64_t total = 0;
  for (const BlockGrid& grid : components) {
    total += std::int64_t{grid.blocks_wide} * grid.blocks_high;
  }
  // An empty or oversized picture turns judging off before any grid is allocated; the total is
  // summed in 64 bits so that the limit is tested on the real count.
  enabled_ = total > 0 && total <= kMaxBlocks;
  if (!enabled_) return;
  for (const BlockGrid& grid : components) {
    Grid g;
    g.wide = grid.blocks_wide;
    g.high = grid.blocks_high;
    const auto size = static_cast<std::size_t>(g.wide) * static_cast<std::size_t>(g.high);
    g.dc.assign(size, 0);
    g.horizontal.assign(size, 0);
    g.vertical.assign(size, 0);
    g.energy.assign(size, 0);
    g.window.assign(size, 0);
    g.band.assign(size, 0);
    grids_.push_back(std::move(g));
  }
}

// True once one kind under one key has reached kTrustBlocks; until then RelativeToTypical trusts
// nothing and window sums cannot grow.
bool BlockContinuity::Learnt() const {
  if (!enabled_) return false;
  for (const auto& [key, typical] : typical_) {
    for (const std::int64_t count : typical.learnt) {
      if (count >= kTrustBlocks) return true;
    }
  }
  return false;
}

void BlockContinuity::Block(int component, std::int64_t row, std::int64_t column, int first,
                            int last, const std::array<int, 64>& values) {
  Judge(component, row, column, first, last, values, false);
}

// A refinement scan's newly nonzero coefficients follow where the picture
// has detail: their count is compared like an energy.
void BlockContinuity::Refined(int component, std::int64_t row, std::int64_t column, int first,
                              int last, const std::array<int, 64>& values) {
  Judge(component, row, column, first, last, values, true);
}

// Stores the block's features in the grid and compares them with the block above. Blocks outside
// the grid are ignored before any state changes.
void BlockContinuity::Judge(int component, std::int64_t row, std::int64_t column, int first,
                            int last, const std::array<int, 64>& values, bool refinement) {
  if (!enabled_ || component < 0 || component >= static_cast<int>(grids_.size())) return;
  Grid& g = grids_[static_cast<std::size_t>(component)];
  if (row < 0 || column < 0 || row >= g.high || column >= g.wide) return;  // MCU padding
  const auto at = static_cast<std::size_t>(row * g.wide + column);
  // In row 0 this subtraction wraps around; the value is used as an index only after row > 0 has
  // been checked.
  const auto above = at - static_cast<std::size_t>(g.wide);
  const std::uint16_t band =
      EnterBand(component, first, last, refinement, window_band_, bands_in_window_);
  // A block above from the same window is not compared, so only the seam to earlier data is
  // judged. In a grid 10 wide with a window starting at block 25, blocks 25 to 34 compare with 15
  // to 24, while block 35 finds 25 above it and is skipped.
  const bool has_above = row > 0 && g.window[above] != window_;
  const bool same_band = has_above && g.band[above] == band;
  // The old entry must be saved before the window number and features below overwrite it.
  if (!recording_) {
    undo_.push_back({static_cast<std::uint32_t>(component), static_cast<std::uint32_t>(at),
                     g.dc[at], g.horizontal[at], g.vertical[at], g.energy[at], g.window[at],
                     g.band[at]});
  }
  g.window[at] = window_;
  // A DC-only scan leaves the band alone, so the AC features stored earlier keep the band they
  // belong to.
  if (first > 0 || last > 0) g.band[at] = band;
  std::array<double, kKinds> difference{};
  std::array<bool, kKinds> present{};
  if (first == 0) {
    g.dc[at] = Clamp(values[0]);
    if (has_above) {
      present[kDc] = true;
      difference[kDc] = std::abs(g.dc[at] - g.dc[above]);
    }
  }
  // First-pass bands covering coefficients 1 and 2 use the low AC pair; other bands without DC use
  // energy. So 0 to 63 yields DC and low AC, 1 to 5 low AC, and 6 to 63 or a refinement of 1 to 63
  // energy. Requiring the same band above ensures that the feature read there was written by the
  // same branch.
  if (first <= 1 && last >= 2 && !refinement) {
    // Zigzag 1 and 2: the lowest horizontal and vertical frequencies.
    g.horizontal[at] = Clamp(values[1]);
    g.vertical[at] = Clamp(values[2]);
    if (same_band) {
      present[kLowAc] = true;
      difference[kLowAc] = std::abs(g.horizontal[at] - g.horizontal[above]) +
                           std::abs(g.vertical[at] - g.vertical[above]);
    }
  } else if (first >= 1) {
    g.energy[at] = Energy(first, last, values);
    if (same_band) {
      present[kEnergy] = true;
      difference[kEnergy] = std::abs(g.energy[at] - g.energy[above]);
    }
  }
  // Returning here also avoids creating an entry in typical_ for a block that has nothing to
  // compare.
  if (!present[kDc] && !present[kLowAc] && !present[kEnergy]) return;
  // Blocks come in runs of one scan: the last kind's entry is kept at hand.
  const std::uint32_t key = TypicalKey(refinement, component, first, last);
  if (last_typical_ == nullptr || key != last_key_) {
    // This pointer, like those in pending_, is kept while other keys are inserted, so typical_
    // must be a container whose elements do not move.
    last_typical_ = &typical_[key];
    last_key_ = key;
  }
  Typical& stats = *last_typical_;
  const Relative relative = RelativeToTypical(stats, present, difference);
  // The means do not change yet: blocks judged before the next Commit are all measured against the
  // same typical values.
  if (recording_) {
    for (int kind = 0; kind < kKinds; ++kind) {
      if (present[static_cast<std::size_t>(kind)]) {
        pending_.push_back({&stats, kind, difference[static_cast<std::size_t>(kind)]});
      }
    }
  }
  if (relative.kinds > 0) {
    // The kinds are averaged so that a block weighs the same however many it has: ratios 2 and 4
    // add 3 to the sum and 1 to the count.
    window_sum_ += relative.sum / static_cast<double>(relative.kinds);
    ++window_count_;
  }
}

std::int16_t BlockContinuity::Energy(int first, int last, const std::array<int, 64>& values) {
  int energy = 0;
  for (int k = first; k <= last; ++k) energy += std::abs(values[static_cast<std::size_t>(k)]);
  return Clamp(energy);
}

namespace {

// No real key equals this value, since a key is a small component number above a grid index.
constexpr std::uint64_t kEmptySlot = ~std::uint64_t{0};

// Masking replaces a modulo, which requires a power-of-two table size.
std::size_t SlotOf(std::uint64_t key, std::size_t mask) {
  return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> 32) & mask;
}

}  // namespace

bool BlockContinuity::Measure::Written(std::uint64_t key) const {
  // Also covers the table before its first write, when it has no slots and the mask would be
  // meaningless.
  if (filled_.empty()) return false;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = SlotOf(key, mask);; i = (i + 1) & mask) {
    if (slots_[i] == key) return true;
    if (slots_[i] == kEmptySlot) return false;
  }
}

void BlockContinuity::Measure::Write(std::uint64_t key) {
  // Free slots are what end the probing loops. The first write makes 1024 slots; the 513th
  // distinct key doubles them to 2048. The keys are copied out first because filled_ holds slot
  // positions, which the new size invalidates. Putting them back cannot trigger another growth.
  if (2 * (filled_.size() + 1) > slots_.size()) {
    // Grown to keep it at most half full: the keys are put in again.
    std::vector<std::uint64_t> keys;
    keys.reserve(filled_.size());
    for (const std::uint32_t i : filled_) keys.push_back(slots_[i]);
    slots_.assign(std::max<std::size_t>(1024, 2 * slots_.size()), kEmptySlot);
    filled_.clear();
    for (const std::uint64_t k : keys) Write(k);
  }
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = SlotOf(key, mask);; i = (i + 1) & mask) {
    if (slots_[i] == key) return;
    if (slots_[i] == kEmptySlot) {
      slots_[i] = key;
      filled_.push_back(static_cast<std::uint32_t>(i));
      return;
    }
  }
}

void BlockContinuity::Measure::Begin(const BlockContinuity& shared) {
  shared_ = &shared;
  framed_ = false;
  // Empties just the slots in use, so the cost follows the previous window's blocks and not the
  // table's size, and the capacity is kept.
  for (const std::uint32_t i : filled_) slots_[i] = kEmptySlot;
  filled_.clear();
  window_band_ = 0;
  bands_in_window_ = 0;
  window_sum_ = 0;
  window_count_ = 0;
}

// A new frame header in a candidate's data would start another picture: its
// blocks are not measured against this one.
void BlockContinuity::Measure::Frame(std::span<const BlockGrid> /*components*/) { framed_ = true; }

void BlockContinuity::Measure::Block(int component, std::int64_t row, std::int64_t column,
                                     int first, int last, const std::array<int, 64>& values) {
  Judge(component, row, column, first, last, values, false);
}

void BlockContinuity::Measure::Refined(int component, std::int64_t row, std::int64_t column,
                                       int first, int last, const std::array<int, 64>& values) {
  Judge(component, row, column, first, last, values, true);
}

// As BlockContinuity::Judge measuring, with the window's blocks kept apart:
// a block's own features are only ever read as the block above another, and
// a block above that was decoded in the window does not count.
void BlockContinuity::Measure::Judge(int component, std::int64_t row, std::int64_t column,
                                     int first, int last, const std::array<int, 64>& values,
                                     bool refinement) {
  const BlockContinuity& c = *shared_;
  // After a Frame call, blocks are ignored until the next Begin.
  if (framed_ || !c.enabled_ || component < 0 || component >= static_cast<int>(c.grids_.size())) {
    return;
  }
  const Grid& g = c.grids_[static_cast<std::size_t>(component)];
  if (row < 0 || column < 0 || row >= g.high || column >= g.wide) return;  // MCU padding
  const auto at = static_cast<std::size_t>(row * g.wide + column);
  const auto above = at - static_cast<std::size_t>(g.wide);
  const std::uint16_t band =
      EnterBand(component, first, last, refinement, window_band_, bands_in_window_);
  const auto key_of = [&](std::size_t place) {
    return static_cast<std::uint64_t>(component) << 40 | static_cast<std::uint64_t>(place);
  };
  const bool has_above = row > 0 && !Written(key_of(above));
  const bool same_band = has_above && g.band[above] == band;
  // Noted even when nothing can be compared, because the block below must know that this one
  // belongs to the window.
  Write(key_of(at));
  std::array<double, kKinds> difference{};
  std::array<bool, kKinds> present{};
  if (first == 0 && has_above) {
    present[kDc] = true;
    // The block's own value comes straight from the input, clamped as the grid would store it, so
    // the result matches BlockContinuity::Judge without writing to the shared grid.
    difference[kDc] = std::abs(Clamp(values[0]) - g.dc[above]);
  }
  if (first <= 1 && last >= 2 && !refinement) {
    if (same_band) {
      present[kLowAc] = true;
      difference[kLowAc] = std::abs(Clamp(values[1]) - g.horizontal[above]) +
                           std::abs(Clamp(values[2]) - g.vertical[above]);
    }
  } else if (first >= 1) {
    if (same_band) {
      present[kEnergy] = true;
      difference[kEnergy] = std::abs(Energy(first, last, values) - g.energy[above]);
    }
  }
  if (!present[kDc] && !present[kLowAc] && !present[kEnergy]) return;
  const auto found = c.typical_.find(TypicalKey(refinement, component, first, last));
  if (found == c.typical_.end()) return;  // nothing taught: no kind is trusted
  const Relative relative = RelativeToTypical(found->second, present, difference);
  if (relative.kinds > 0) {
    window_sum_ += relative.sum / static_cast<double>(relative.kinds);
    ++window_count_;
  }
}

// Undoes in reverse order, so a block written twice gets its oldest values back: a DC that went 5,
// 7, 9 is set to 7 and then to 5.
void BlockContinuity::Rollback() {
  for (auto undo = undo_.rbegin(); undo != undo_.rend(); ++undo) {
    Grid& g = grids_[undo->component];
    g.dc[undo->at] = undo->dc;
    g.horizontal[undo->at] = undo->horizontal;
    g.vertical[undo->at] = undo->vertical;
    g.energy[undo->at] = undo->energy;
    g.window[undo->at] = undo->window;
    g.band[undo->at] = undo->band;
  }
  undo_.clear();
}

void BlockContinuity::Commit() {
  for (const Lesson& lesson : pending_) {
    double& mean = lesson.typical->mean[static_cast<std::size_t>(lesson.kind)];
    std::int64_t& learnt = lesson.typical->learnt[static_cast<std::size_t>(lesson.kind)];
    ++learnt;
    // A plain average at first, then a slowly moving one: in the first phase differences 4 and 8
    // give means 4 and 6. From kLearnBlocks on, each lesson moves the mean by 1/1024 of its
    // distance.
    const double weight = learnt < kLearnBlocks ? 1.0 / static_cast<double>(learnt) : kAdapt;
    mean += (lesson.difference - mean) * weight;
  }
  pending_.clear();
}

}  // namespace karvex
