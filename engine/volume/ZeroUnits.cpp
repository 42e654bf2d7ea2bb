#include "volume/ZeroUnits.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <system_error>
#include <thread>

namespace karvex {

std::vector<Fragment> StoredUnits(const InputFile& input, std::int64_t origin, std::int64_t end,
                                  std::int64_t unit) {
  std::vector<Fragment> stretches;
  for (std::int64_t at = origin; at < end;) {
    const auto [first, stored_end] = input.StoredStretch(at, end);
    if (first >= stored_end) break;
    const std::int64_t from = origin + (first - origin) / unit * unit;
    const std::int64_t to = std::min(end, origin + (stored_end - origin + unit - 1) / unit * unit);
    if (!stretches.empty() && stretches.back().offset + stretches.back().length >= from) {
      stretches.back().length = to - stretches.back().offset;
    } else {
      stretches.push_back({from, to - from});
    }
    at = to;
  }
  return stretches;
}

namespace {

bool AllZeros(const std::uint8_t* bytes, std::size_t count) {
  return count == 0 || (bytes[0] == 0 && std::memcmp(bytes, bytes + 1, count - 1) == 0);
}

// Read at most this much at a time (a cluster larger than that in several
// reads), and handed to a thread at a time (or one cluster, when larger).
constexpr std::int64_t kZeroScanRead = std::int64_t{256} << 10;
constexpr std::int64_t kZeroScanPiece = std::int64_t{4} << 20;

// The units of `stretch` (whole units of `cluster` bytes from its first
// byte, the last one perhaps cut short) that hold a byte other than zero, as
// stretches in order, read kZeroScanRead bytes at most at a time into
// `buffer`: a unit larger than that is read in several reads, and no further
// than its first byte other than zero.
std::vector<Fragment> UnitsNotZero(const InputFile& input, const Fragment& stretch,
                                   std::int64_t cluster, StopRequest& stop,
                                   std::vector<std::uint8_t>& buffer) {
  const std::int64_t read_size =
      cluster >= kZeroScanRead ? kZeroScanRead : kZeroScanRead / cluster * cluster;
  buffer.resize(static_cast<std::size_t>(read_size));
  std::vector<Fragment> kept;
  const auto keep = [&kept](std::int64_t from, std::int64_t length) {
    if (!kept.empty() && kept.back().offset + kept.back().length == from) {
      kept.back().length += length;
    } else {
      kept.push_back({from, length});
    }
  };
  const std::int64_t end = stretch.offset + stretch.length;
  std::int64_t cluster_start = stretch.offset;  // of the cluster being read
  for (std::int64_t at = stretch.offset; at < end;) {
    const std::int64_t wanted = std::min(read_size, end - at);
    std::int64_t got = 0;
    try {
      if (!stop.Requested()) got = input.ReadAt(buffer.data(), wanted, at);
    } catch (const ExtractionError&) {
      got = -1;
    }
    if (got != wanted) {  // past the input's end, unreadable, or the run stops
      keep(cluster_start, end - cluster_start);
      return kept;
    }
    std::int64_t next = at + wanted;
    for (std::int64_t in = 0; in < wanted;) {
      const std::int64_t cluster_end = std::min(end, cluster_start + cluster);
      const std::int64_t length = std::min(cluster_end - (at + in), wanted - in);
      if (!AllZeros(buffer.data() + in, static_cast<std::size_t>(length))) {
        keep(cluster_start, cluster_end - cluster_start);
        // What is left of a cluster larger than a read is not read.
        next = std::max(next, cluster_end);
        in = cluster_end - at;
        cluster_start = cluster_end;
        continue;
      }
      in += length;
      if (at + in == cluster_end) cluster_start = cluster_end;  // all zeros
    }
    at = next;
  }
  return kept;
}

}  // namespace

std::vector<Fragment> UnitsNotZero(const InputFile& input, const std::vector<Fragment>& stretches,
                                   std::int64_t unit, StopRequest& stop, unsigned threads) {
  const std::int64_t cluster = std::max<std::int64_t>(1, unit);
  const std::int64_t piece_size = std::max(cluster, kZeroScanPiece / cluster * cluster);
  std::vector<Fragment> pieces;
  for (const Fragment& stretch : stretches) {
    for (std::int64_t at = stretch.offset; at < stretch.offset + stretch.length; at += piece_size) {
      pieces.push_back({at, std::min(piece_size, stretch.offset + stretch.length - at)});
    }
  }
  std::vector<std::vector<Fragment>> kept(pieces.size());
  std::atomic<std::size_t> next{0};
  // Each thread asks a view of the request of its own.
  const auto scan = [&](StopRequest own) {
    std::vector<std::uint8_t> buffer;
    for (std::size_t i = next++; i < pieces.size(); i = next++) {
      kept[i] = UnitsNotZero(input, pieces[i], cluster, own, buffer);
    }
  };
  {
    std::vector<std::jthread> helpers;
    const std::size_t wanted = std::min<std::size_t>(pieces.size(), std::max(1U, threads));
    for (std::size_t i = 1; i < wanted; ++i) {
      try {
        helpers.emplace_back(scan, stop);
      } catch (const std::system_error&) {
        break;  // no thread to be had: fewer read
      }
    }
    scan(stop);
  }
  std::vector<Fragment> joined;
  for (const std::vector<Fragment>& part : kept) {
    for (const Fragment& stretch : part) {
      if (!joined.empty() && joined.back().offset + joined.back().length == stretch.offset) {
        joined.back().length += stretch.length;
      } else {
        joined.push_back(stretch);
      }
    }
  }
  return joined;
}

}  // namespace karvex
