#include "Walk.h"

#include <optional>

#include "BytePairSearch.h"
#include "Layouts.h"
#include "MarkerSearch.h"
#include "Probes.h"
#include "Progress.h"

namespace karvex {
namespace {

// A candidate that the family table does not send anywhere can be passed over
// like any offset without a start marker.
bool HasFamily(int code) { return !LayoutFamily(code).empty(); }

// Tries the family of the candidate at P; the first layout that finds an end
// marker gives the picture.
std::optional<Picture> TryCandidate(LayoutContext& context, std::int64_t P, int code) {
  for (const LayoutEntry& entry : LayoutFamily(code)) {
    if (const auto end = entry.function(context, P)) return Picture{P, *end, entry.layout};
  }
  return std::nullopt;
}

// The walk exactly as stated: every offset probed one byte at a time, every
// percentage reported. It is the reference the fast walk is checked against.
std::int64_t WalkPlain(ScanData& data, WalkSink& sink, StopRequest& stop) {
  MarkerSearch search(data, WalkMode::Plain);
  SegmentRunSkipper runs(data, WalkMode::Plain);
  LayoutContext context{data, search, runs};
  const std::int64_t data_size = data.DataSize();
  std::int64_t count = 0;
  for (std::int64_t position = 0; position < data_size && !stop.Requested();) {
    data.Anchor(position);
    if (ByteAt(data, position) == 0xFF && ByteAt(data, position + 1) == marker::kSOI &&
        ByteAt(data, position + 2) == 0xFF) {
      const int code = ByteAt(data, position + 3);
      if (const auto picture = TryCandidate(context, position, code)) {
        sink.PictureFound(*picture);
        ++count;
        position = picture->end;
      }
    }
    ++position;
    sink.Progress(Percent(position, data_size));
  }
  return count;
}

// The first offset at or after `from` that holds FF D8 FF followed by a code
// with a layout family, or none.
std::optional<std::int64_t> NextCandidate(ScanData& data, std::int64_t from) {
  std::int64_t offset = from;
  while (true) {
    data.Anchor(offset);
    const auto view = data.View(offset);
    if (view.empty()) return std::nullopt;
    const std::size_t found = FindBytePair(view.data(), view.size(), 0xFF, marker::kSOI);
    std::int64_t start;
    if (found < view.size()) {
      start = offset + static_cast<std::int64_t>(found);
    } else {
      // A start marker whose D8 lies beyond the view.
      start = offset + static_cast<std::int64_t>(view.size()) - 1;
      if (view.back() != 0xFF || ByteAt(data, start + 1) != marker::kSOI) {
        offset = start + 1;
        continue;
      }
    }
    data.Anchor(start);
    if (ByteAt(data, start + 2) == 0xFF && HasFamily(ByteAt(data, start + 3))) return start;
    offset = start + 1;
  }
}

std::int64_t WalkFast(ScanData& data, WalkSink& sink, StopRequest& stop) {
  MarkerSearch search(data, WalkMode::Fast);
  SegmentRunSkipper runs(data, WalkMode::Fast);
  LayoutContext context{data, search, runs};
  ProgressReporter progress(data.DataSize(), sink);
  const std::int64_t data_size = data.DataSize();
  std::int64_t count = 0;
  std::int64_t position = 0;  // the next offset to examine
  while (position < data_size && !stop.Requested()) {
    const auto candidate = NextCandidate(data, position);
    // Every layout ends by searching for an end marker at or after the
    // candidate: once none is left, no candidate can give a picture.
    if (!candidate || search.KnownAbsentFrom(marker::kEOI) <= *candidate) {
      progress.PassedThrough(position + 1, data_size);
      break;
    }
    const std::int64_t P = *candidate;
    progress.PassedThrough(position + 1, P);
    search.Forget(P);
    runs.Forget(P);
    const auto picture = TryCandidate(context, P, ByteAt(data, P + 3));
    if (picture) {
      sink.PictureFound(*picture);
      ++count;
      position = picture->end + 1;
    } else {
      position = P + 1;
    }
    progress.StandsAt(position);
  }
  return count;
}

}  // namespace

std::int64_t Walk(ScanData& data, WalkSink& sink, WalkMode mode, StopRequest& stop) {
  return mode == WalkMode::Plain ? WalkPlain(data, sink, stop) : WalkFast(data, sink, stop);
}

std::int64_t WalkBytes(std::span<const std::uint8_t> data, WalkSink& sink, WalkOptions options) {
  ScanData scan_data(data);
  StopRequest stop(options.stop);
  return Walk(scan_data, sink, options.mode, stop);
}

std::int64_t WalkFile(const std::filesystem::path& path, std::int64_t data_size, WalkSink& sink,
                      WalkOptions options) {
  const InputFile input(path);
  ScanData scan_data(input, data_size, options.window_bytes);
  StopRequest stop(options.stop);
  return Walk(scan_data, sink, options.mode, stop);
}

}  // namespace karvex
