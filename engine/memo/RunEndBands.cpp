#include "memo/RunEndBands.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#include "jpeg/Markers.h"

namespace karvex {
namespace {

// The backward sweep keeps the run end of every position of the last
// kRingSize bytes it read (more than a step's reach) in a ring.
constexpr std::int64_t kRingSize = std::int64_t{1} << 17;
// A step lands at most 65537 bytes ahead, so the slot of its target has not yet been overwritten
// by a position 131072 bytes lower.
static_assert(kRingSize > RunEndBands::kBand, "the ring must hold a whole band");
constexpr std::int64_t kRingMask = kRingSize - 1;
// In the ring: a position that holds no segment, where a run ends.
constexpr std::int64_t kNoSegment = -2;
// The sweep reads this many bytes at a time, and tells its pacer of every
// kPacedBytes it has got through.
constexpr std::int64_t kChunkBytes = std::int64_t{1} << 20;
constexpr std::int64_t kPacedBytes = std::int64_t{64} << 10;

std::int64_t RoundUp(std::int64_t value, std::int64_t step) {
  return (value + step - 1) / step * step;
}

}  // namespace

RunEndBands::RunEndBands(ScanData& data, RunBandSpacing spacing) : data_(data), spacing_(spacing) {
  // For 8 GiB of data and a fine spacing of 512 KiB this gives 64 MiB, so 128 coarse and 128 fine
  // bands; below 512 MiB the floor of 16 MiB decides. Rounding up makes each coarse checkpoint a
  // fine one too.
  if (spacing_.coarse <= 0) {
    const auto balanced = static_cast<std::int64_t>(
        std::sqrt(static_cast<double>(data.Limit()) * static_cast<double>(spacing_.fine)));
    spacing_.coarse = RoundUp(std::max(balanced, std::int64_t{16} << 20), spacing_.fine);
  }
}

std::int64_t RunEndBands::CheckpointFrom(std::int64_t from) {
  const std::int64_t limit = data_.Limit();
  const std::int64_t checkpoint = RoundUp(std::max<std::int64_t>(from, 0), spacing_.fine);
  if (checkpoint >= limit) return limit + kBand;
  // Taken from `from`, not from the checkpoint: with 16 MiB stretches, an offset of 16 MiB - 1 has
  // its checkpoint at 16 MiB but belongs to stretch 0, whose fine sweep also keeps the band at its
  // upper end.
  const std::int64_t stretch = from / spacing_.coarse * spacing_.coarse;
  if (!swept_) {
    swept_ = true;
    const std::int64_t first = stretch + spacing_.coarse;
    if (first < limit) Sweep(first, limit, spacing_.coarse, nullptr, coarse_);
  }
  if (stretch != fine_stretch_) LearnFine(stretch);
  return checkpoint;
}

std::int64_t RunEndBands::RunEnd(std::int64_t checkpoint, std::int64_t position) const {
  const auto band = fine_.find(checkpoint);
  if (band == fine_.end()) return position;
  const auto offset = static_cast<std::int32_t>(position - checkpoint);
  const auto& offsets = band->second.offsets;
  const auto found = std::lower_bound(offsets.begin(), offsets.end(), offset);
  if (found == offsets.end() || *found != offset) return position;
  return band->second.ends[static_cast<std::size_t>(found - offsets.begin())];
}

void RunEndBands::Forget(std::int64_t offset) {
  coarse_.erase(coarse_.begin(), coarse_.lower_bound(offset));
  fine_.erase(fine_.begin(), fine_.lower_bound(offset));
}

void RunEndBands::LearnFine(std::int64_t stretch) {
  fine_.clear();
  fine_stretch_ = stretch;
  const std::int64_t high = std::min(stretch + spacing_.coarse, data_.Limit());
  const auto above = coarse_.find(high);
  Sweep(stretch, high, spacing_.fine, above == coarse_.end() ? nullptr : &above->second, fine_);
}

void RunEndBands::Sweep(std::int64_t low, std::int64_t high, std::int64_t every, const Band* above,
                        std::map<std::int64_t, Band>& into) {
  const std::int64_t limit = data_.Limit();
  std::vector<std::int64_t> ring(static_cast<std::size_t>(kRingSize), kNoSegment);
  if (above != nullptr) {
    for (std::size_t i = 0; i < above->offsets.size(); ++i) {
      ring[static_cast<std::size_t>((high + above->offsets[i]) & kRingMask)] = above->ends[i];
    }
  }
  const auto keep = [&](std::int64_t checkpoint) {
    Band& band = into[checkpoint];
    const std::int64_t end = std::min(checkpoint + kBand, limit);
    for (std::int64_t position = checkpoint; position < end; ++position) {
      const std::int64_t run_end = ring[static_cast<std::size_t>(position & kRingMask)];
      if (run_end == kNoSegment) continue;
      band.offsets.push_back(static_cast<std::int32_t>(position - checkpoint));
      band.ends.push_back(run_end);
    }
  };
  if (high % every == 0 && high < limit) keep(high);
  // The chunk read, then the three bytes after it that its last segments
  // need: the first of the chunk read before it, or read singly at first.
  std::vector<std::uint8_t> bytes;
  std::uint8_t after[3];
  for (int i = 0; i < 3; ++i) after[i] = static_cast<std::uint8_t>(data_.ByteAt(high + i) & 0xFF);
  for (std::int64_t chunk_end = high; chunk_end > low;) {
    const std::int64_t chunk_start = std::max(low, chunk_end - kChunkBytes);
    const std::int64_t read_end = std::min(chunk_end + 3, limit);
    bytes.resize(static_cast<std::size_t>(chunk_end - chunk_start + 3));
    data_.CopyOut(chunk_start, chunk_end, bytes.data());
    std::memcpy(bytes.data() + (chunk_end - chunk_start), after, 3);
    std::memcpy(after, bytes.data(), 3);
    const auto byte = [&](std::int64_t position) {
      return position < read_end ? int{bytes[static_cast<std::size_t>(position - chunk_start)]}
                                 : -1;
    };
    // The next multiples of kPacedBytes and of `every` the sweep meets, so
    // that no byte costs a division.
    std::int64_t paced = (chunk_end - 1) / kPacedBytes * kPacedBytes;
    std::int64_t checkpoint = (chunk_end - 1) / every * every;
    for (std::int64_t position = chunk_end - 1; position >= chunk_start; --position) {
      if (position == paced) {
        data_.Pace().Advance(kPacedBytes);
        paced -= kPacedBytes;
      }
      std::int64_t run_end = kNoSegment;
      if (byte(position) == marker::kPrefix && marker::IsAppOrComment(byte(position + 1))) {
        if (position + 3 >= limit) {
          run_end = kFails;
        } else {
          const std::int64_t next = position + 2 + (byte(position + 2) << 8 | byte(position + 3));
          const std::int64_t onward = ring[static_cast<std::size_t>(next & kRingMask)];
          run_end = onward == kNoSegment ? next : onward;
        }
      }
      ring[static_cast<std::size_t>(position & kRingMask)] = run_end;
      if (position == checkpoint) {
        keep(position);
        checkpoint -= every;
      }
    }
    chunk_end = chunk_start;
  }
}

}  // namespace karvex
