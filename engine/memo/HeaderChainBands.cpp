#include "memo/HeaderChainBands.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace karvex {
namespace {

using marker::kFill;

// The backward sweep keeps the bytes, and the chain ends of the markers, of
// the last kRingSize offsets it read (more than a band) in rings; of all of
// them when the data is smaller, so that a walk over a few bytes does not
// fill megabytes.
constexpr std::int64_t kRingSize = std::int64_t{1} << 17;
static_assert(kRingSize > HeaderChainBands::kBand, "the ring must hold a whole band");

// The size of the rings over data of `limit` bytes: a power of two.
std::int64_t RingSize(std::int64_t limit) {
  return std::min(kRingSize, static_cast<std::int64_t>(std::bit_ceil(
                                 static_cast<std::uint64_t>(std::max<std::int64_t>(limit, 2)))));
}
// The sweep reads the data kChunkBytes at a time and works through it a
// block at a time, telling its pacer of each block.
constexpr std::int64_t kChunkBytes = std::int64_t{1} << 20;
constexpr std::int64_t kBlockBytes = std::int64_t{32} << 10;
static_assert(kBlockBytes + HeaderChainBands::kBand <= kRingSize,
              "a block and a band's reach past it must fit in the ring");

// Whether one of the eight bytes of `word` is FF.
bool HasFillByte(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  const std::uint64_t flipped = ~word;  // an FF becomes a zero byte
  return ((flipped - kOnes) & ~flipped & kHighs) != 0;
}

std::int64_t RoundUp(std::int64_t value, std::int64_t step) {
  return (value + step - 1) / step * step;
}

std::int64_t RoundDown(std::int64_t value, std::int64_t step) { return value / step * step; }

std::int64_t NotAMarker(std::int64_t at, int byte) {
  return ChainEnd{.offset = at, .problem = StreamProblem::kNotAMarker, .found = byte}.Encode();
}

std::int64_t EndOfData(std::int64_t limit) {
  return ChainEnd{.offset = limit, .problem = StreamProblem::kEndOfData}.Encode();
}

// The rings of a sweep: bytes and chain ends by offset, for the offsets of
// [at, at + mask + 1) where the sweep stands at `at`.
struct SweepRings {
  std::size_t Index(std::int64_t offset) const { return static_cast<std::size_t>(offset & mask); }
  int Byte(std::int64_t offset) const { return offset < limit ? bytes[Index(offset)] : -1; }
  // The end of the chain from `offset`, which the sweep has passed.
  std::int64_t End(std::int64_t offset, Phase phase) const {
    if (offset >= limit) return EndOfData(limit);
    const int byte = bytes[Index(offset)];
    if (byte != kFill) return NotAMarker(offset, byte);
    return ends[2 * Index(offset) + static_cast<std::size_t>(phase)];
  }
  // Works out the chain ends from `offset`, an FF whose following offsets the
  // sweep has passed.
  // `code` is the byte after it (-1 past the end of the data).
  void Settle(std::int64_t offset, int code) {
    const std::size_t here = Index(offset);
    if (code == kFill) {  // a fill byte: the run's end decides
      const std::size_t next = Index(offset + 1);
      ends[2 * here] = ends[2 * next];
      ends[2 * here + 1] = ends[2 * next + 1];
      return;
    }
    const auto byte_at = [this](std::int64_t at) { return Byte(at); };
    const HeaderStep step = StepOverMarker(offset, Phase::kBeforeFrame, limit, byte_at);
    // Only a frame header or a scan header steps differently once a frame
    // header has been seen.
    const bool same_in_both = !marker::IsFrameHeader(code) && code != marker::kSOS;
    if (step.kind == HeaderStep::Kind::kNext && same_in_both) {
      // A table or APPn/COM segment: the same step in both phases.
      ends[2 * here] = End(step.offset, Phase::kBeforeFrame);
      ends[2 * here + 1] = End(step.offset, Phase::kBeforeScan);
      return;
    }
    ends[2 * here] = Settled(step);
    if (same_in_both) {  // a break, wherever the chain comes from
      ends[2 * here + 1] = ends[2 * here];
      return;
    }
    ends[2 * here + 1] = Settled(StepOverMarker(offset, Phase::kBeforeScan, limit, byte_at));
  }
  std::int64_t Settled(const HeaderStep& step) const {
    return step.kind == HeaderStep::Kind::kNext ? End(step.offset, step.phase)
                                                : ChainEnd::Of(step).Encode();
  }

  std::int64_t limit;
  std::int64_t mask;  // the rings' size less one
  std::uint8_t* bytes;
  std::int64_t* ends;  // by offset, both phases side by side
};

}  // namespace

HeaderChainBands::HeaderChainBands(ScanData& data, HeaderBandSpacing spacing) : data_(data) {
  const auto balanced = [&data](std::int64_t every) {
    return static_cast<std::int64_t>(
        std::sqrt(static_cast<double>(data.Limit()) * static_cast<double>(every)));
  };
  if (spacing.coarse <= 0) {
    constexpr std::int64_t kLeastCoarse = std::int64_t{16} << 20;
    spacing.coarse = RoundUp(kLeastCoarse, spacing.medium);
    spacing.top = 0;
    if (balanced(spacing.medium) > spacing.coarse) {
      spacing.top = RoundUp(balanced(spacing.coarse), spacing.coarse);
    }
  }
  level_count_ = 0;
  if (spacing.top > 0) levels_[level_count_++].every = spacing.top;
  levels_[level_count_++].every = spacing.coarse;
  levels_[level_count_++].every = spacing.medium;
  levels_[level_count_++].every = std::min(spacing.fine, kBand);
}

ChainEnd HeaderChainBands::EndFrom(std::int64_t at, Phase phase) {
  const std::int64_t limit = data_.Limit();
  if (at >= limit) return ChainEnd::Decode(EndOfData(limit));
  if (!swept_) {
    swept_ = true;
    const std::int64_t first = RoundDown(at, levels_[0].every) + levels_[0].every;
    if (first < limit) Sweep(first, limit, nullptr, levels_[0], false);
  }
  for (std::size_t level = 1; level < level_count_; ++level) {
    const std::int64_t stretch = RoundDown(at, levels_[level - 1].every);
    if (levels_[level].stretch != stretch) Learn(level, stretch);
  }
  const Level& fine = levels_[level_count_ - 1];
  const std::int64_t checkpoint = RoundDown(at, fine.every);
  return ChainEnd::Decode(EndIn(fine.bands.at(checkpoint), checkpoint, at, phase));
}

void HeaderChainBands::Forget(std::int64_t offset) {
  for (std::size_t index = 0; index < level_count_; ++index) {
    Level& level = levels_[index];
    Drop(level, level.bands.begin(), level.bands.lower_bound(RoundDown(offset, level.every)));
  }
}

HeaderChainBands::Band& HeaderChainBands::NewBand(Level& level, std::int64_t checkpoint) {
  Band& band = level.bands[checkpoint];
  if (!spare_bands_.empty()) {
    band = std::move(spare_bands_.back());
    spare_bands_.pop_back();
  }
  band.bytes.clear();
  band.marker_of.clear();
  band.markers.clear();
  for (int phase = 0; phase < 2; ++phase) {
    band.ends[phase].clear();
    band.past_end[phase] = 0;
  }
  return band;
}

void HeaderChainBands::Drop(Level& level, std::map<std::int64_t, Band>::iterator first,
                            std::map<std::int64_t, Band>::iterator last) {
  for (auto band = first; band != last; ++band) spare_bands_.push_back(std::move(band->second));
  level.bands.erase(first, last);
}

std::int64_t HeaderChainBands::EndIn(const Band& band, std::int64_t checkpoint, std::int64_t at,
                                     Phase phase) {
  const auto offset = static_cast<std::size_t>(at - checkpoint);
  const int byte = band.bytes[offset];
  if (byte != kFill) return NotAMarker(at, byte);
  std::size_t marker;
  if (!band.marker_of.empty()) {
    marker = band.marker_of[offset];
  } else {
    marker = static_cast<std::size_t>(std::lower_bound(band.markers.begin(), band.markers.end(),
                                                       static_cast<std::int32_t>(offset)) -
                                      band.markers.begin());
  }
  const int which = static_cast<int>(phase);
  return marker < band.markers.size() ? band.ends[which][marker] : band.past_end[which];
}

void HeaderChainBands::Learn(std::size_t level, std::int64_t stretch) {
  Level& into = levels_[level];
  Drop(into, into.bands.begin(), into.bands.end());
  into.stretch = stretch;
  const std::int64_t high = std::min(stretch + levels_[level - 1].every, data_.Limit());
  const auto above = levels_[level - 1].bands.find(high);
  Sweep(stretch, high, above == levels_[level - 1].bands.end() ? nullptr : &above->second, into,
        level == level_count_ - 1);
}

void HeaderChainBands::Sweep(std::int64_t low, std::int64_t high, const Band* above, Level& into,
                             bool fine) {
  const std::int64_t limit = data_.Limit();
  const std::int64_t ring_size = RingSize(limit);
  ring_bytes_.resize(static_cast<std::size_t>(ring_size));
  ring_ends_.resize(2 * static_cast<std::size_t>(ring_size));
  SweepRings rings{limit, ring_size - 1, ring_bytes_.data(), ring_ends_.data()};
  if (above != nullptr) {
    // As EndIn answers for each FF, with the band's markers taken in order.
    std::size_t marker = 0;
    for (std::size_t i = 0; i < above->bytes.size(); ++i) {
      const std::int64_t at = high + static_cast<std::int64_t>(i);
      rings.bytes[rings.Index(at)] = above->bytes[i];
      if (above->bytes[i] != kFill) continue;
      while (marker < above->markers.size() &&
             static_cast<std::size_t>(above->markers[marker]) < i) {
        ++marker;
      }
      for (std::size_t phase = 0; phase < 2; ++phase) {
        rings.ends[2 * rings.Index(at) + phase] =
            marker < above->markers.size() ? above->ends[phase][marker] : above->past_end[phase];
      }
    }
    if (high % into.every == 0) {
      Band& copy = NewBand(into, high);
      copy.bytes = above->bytes;
      copy.markers = above->markers;
      for (int phase = 0; phase < 2; ++phase) {
        copy.ends[phase] = above->ends[phase];
        copy.past_end[phase] = above->past_end[phase];
      }
    }
  }

  const auto keep = [&](std::int64_t checkpoint) {
    Band& band = NewBand(into, checkpoint);
    const std::int64_t end = std::min(checkpoint + kBand, limit);
    const auto size = static_cast<std::size_t>(end - checkpoint);
    // The bytes, in at most two pieces of the ring.
    band.bytes.resize(size);
    const std::size_t first = rings.Index(checkpoint);
    const std::size_t first_piece = std::min(size, static_cast<std::size_t>(ring_size) - first);
    std::memcpy(band.bytes.data(), rings.bytes + first, first_piece);
    std::memcpy(band.bytes.data() + first_piece, rings.bytes, size - first_piece);
    // The markers: an FF before a byte other than FF, or before the end of
    // the data. Gathered first, so that the band takes room for exactly
    // them: a band holds tens of thousands, and grown one at a time their
    // vectors would take up to twice as much.
    marker_scratch_.clear();
    const std::uint8_t* bytes = band.bytes.data();
    for (std::size_t i = 0; i + 1 < size; ++i) {
      if (bytes[i] == kFill && bytes[i + 1] != kFill) {
        marker_scratch_.push_back(static_cast<std::int32_t>(i));
      }
    }
    if (bytes[size - 1] == kFill && rings.Byte(end) != kFill) {
      marker_scratch_.push_back(static_cast<std::int32_t>(size - 1));
    }
    band.markers.reserve(marker_scratch_.size());
    band.markers.assign(marker_scratch_.begin(), marker_scratch_.end());
    for (std::size_t phase = 0; phase < 2; ++phase) {
      auto& ends = band.ends[phase];
      ends.reserve(marker_scratch_.size());
      for (const std::int32_t marker : marker_scratch_) {
        ends.push_back(rings.ends[2 * rings.Index(checkpoint + marker) + phase]);
      }
    }
    if (end < limit && band.bytes.back() == kFill) {
      for (std::size_t phase = 0; phase < 2; ++phase)
        band.past_end[phase] = rings.ends[2 * rings.Index(end - 1) + phase];
    }
    if (fine) {
      // Each marker's index for the offsets from the one after the marker
      // before it up to its own.
      band.marker_of.resize(band.bytes.size());
      std::uint16_t* marker_of = band.marker_of.data();
      std::size_t offset = 0;
      for (std::size_t marker = 0; marker < band.markers.size(); ++marker) {
        const auto last = static_cast<std::size_t>(band.markers[marker]);
        for (; offset <= last; ++offset) marker_of[offset] = static_cast<std::uint16_t>(marker);
      }
      for (; offset < band.bytes.size(); ++offset) {
        marker_of[offset] = static_cast<std::uint16_t>(band.markers.size());
      }
    }
  };

  // The data is read a block at a time straight into the byte ring; a block
  // leaves room in the ring for a band's reach past its lowest offset, so no
  // byte the steps may look at is written over.
  // The data itself is read a chunk at a time, since each read fills a
  // window forwards from where it starts.
  const std::int64_t block = std::min(kBlockBytes, ring_size);
  std::int64_t checkpoint = RoundDown(high - 1, into.every);
  std::vector<std::uint8_t> chunk;
  std::int64_t chunk_start = high;
  for (std::int64_t block_end = high; block_end > low;) {
    const std::int64_t block_start = std::max(low, RoundDown(block_end - 1, block));
    if (block_start < chunk_start) {
      // The new chunk ends where the block does: a chunk's start need not
      // fall on a block's, so the block may begin in the chunk read before.
      const std::int64_t chunk_end = block_end;
      chunk_start = std::max(low, std::min(block_start, chunk_end - kChunkBytes));
      chunk.resize(static_cast<std::size_t>(chunk_end - chunk_start));
      data_.CopyOut(chunk_start, chunk_end, chunk.data());
    }
    std::uint8_t* const base = rings.bytes + rings.Index(block_start);
    std::memcpy(base, chunk.data() + (block_start - chunk_start),
                static_cast<std::size_t>(block_end - block_start));
    data_.Pace().Advance(block_end - block_start);
    // Backwards: offsets that hold no FF only need their byte in the ring;
    // every FF has its chain ends worked out from the offsets after it.
    // Eight bytes without an FF are passed with one look.
    for (std::int64_t at = block_end;;) {
      const std::int64_t stop = std::max(block_start, checkpoint);
      std::int64_t i = at - 1;
      while (i >= stop) {
        if (i - 7 >= stop) {
          std::uint64_t word = 0;
          std::memcpy(&word, base + (i - 7 - block_start), 8);
          if (!HasFillByte(word)) {
            i -= 8;
            continue;
          }
        }
        if (base[i - block_start] == kFill) rings.Settle(i, rings.Byte(i + 1));
        --i;
      }
      at = stop;
      if (at != checkpoint) break;
      keep(at);
      checkpoint -= into.every;
    }
    block_end = block_start;
  }
}

}  // namespace karvex
