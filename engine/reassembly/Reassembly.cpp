#include "reassembly/Reassembly.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "input/Processors.h"
#include "jpeg/HeaderStep.h"
#include "reassembly/ExifLayout.h"
#include "reassembly/ScanScript.h"
#include "reassembly/TaskThreads.h"

namespace karvex {

namespace {

// Header snapshots kept while the stream is in its headers: every boundary of
// the longest header a picture has (64 KiB segments, a few of them) at the
// smallest cluster.
constexpr std::size_t kMaxSnapshots = 512;
// How far a candidate inside the headers is followed to reach its scan data.
constexpr std::int64_t kHeaderReach = std::int64_t{192} << 10;

std::uint32_t Entry(std::span<const std::uint8_t> cluster, std::size_t i) {
  std::uint32_t value;
  std::memcpy(&value, cluster.data() + 4 * i, 4);
  if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap32(value);
  return value;
}

// The number of leading entries of an ext2/ext3 block table: nonzero
// little-endian block numbers in ascending order, then only zeros. 0 when the
// cluster is no such table.
std::size_t BlockTableEntries(std::span<const std::uint8_t> cluster) {
  const std::size_t entries = cluster.size() / 4;
  if (entries < 128 || Entry(cluster, 0) == 0) return 0;
  std::size_t n = 1;
  while (n < entries && Entry(cluster, n) != 0) {
    if (Entry(cluster, n) <= Entry(cluster, n - 1)) return 0;
    ++n;
  }
  for (std::size_t i = n; i < entries; ++i) {
    if (Entry(cluster, i) != 0) return 0;
  }
  return n;
}

// Codes that may follow the last entropy-coded byte of a scan.
bool CanEndScan(std::uint8_t code) {
  return code == 0xD9 || code == 0xC4 || code == 0xDA || code == 0xDB || code == 0xDD ||
         code == 0xDC || code == 0xFE;
}

// Gives back what `scratch` holds: a search keeps its frame while the paths it
// chose are followed through the searches nested in it, one per fragment.
template <typename T>
void Release(std::vector<T>& scratch) {
  std::vector<T>().swap(scratch);
}

}  // namespace

// A few blocks of the input kept for the single bytes the cheap tests read.
class Reassembler::Cache {
 public:
  explicit Cache(ByteSource& source) : source_(source) {}

  // The byte at `offset`, or -1 past the input's end.
  int ByteAt(std::int64_t offset) {
    if (offset < 0 || offset >= source_.Size()) return -1;
    const std::int64_t index = offset / kBlockBytes;
    Block* block = nullptr;
    for (auto& candidate : blocks_) {
      if (candidate.index == index) block = &candidate;
    }
    if (block == nullptr) {
      block = &blocks_[next_];
      next_ = (next_ + 1) % blocks_.size();
      block->index = index;
      block->bytes.resize(static_cast<std::size_t>(kBlockBytes));
      block->count = source_.ReadAt(index * kBlockBytes, block->bytes);
    }
    const auto at = static_cast<std::size_t>(offset - index * kBlockBytes);
    return at < block->count ? block->bytes[at] : -1;
  }

 private:
  static constexpr std::int64_t kBlockBytes = 64 << 10;
  struct Block {
    std::int64_t index = -1;
    std::vector<std::uint8_t> bytes;
    std::size_t count = 0;
  };
  ByteSource& source_;
  std::array<Block, 8> blocks_;
  std::size_t next_ = 0;
};

// The threads that score candidates: the calling thread and up to
// `most` - 1 others, each with a measure of its own.
class Reassembler::Scorers {
 public:
  explicit Scorers(std::size_t most) : threads_(std::min<std::size_t>(most, UsableProcessors())) {
    measures_.resize(threads_.Threads());
  }

  std::size_t Threads() const { return threads_.Threads(); }
  BlockContinuity::Measure& MeasureOf(std::size_t thread) { return measures_[thread].measure; }

  // Calls task(i, thread) for every i below count, spread over the threads;
  // returns when all are done.
  void Run(std::size_t count, const TaskThreads::Task& task) { threads_.Run(count, task); }

 private:
  // Each thread's measure on cache lines of its own: it is written for every
  // block decoded, and shared lines made the threads wait on each other.
  static constexpr std::size_t kLineBytes = 128;
  struct alignas(kLineBytes) OwnMeasure {
    BlockContinuity::Measure measure;
  };
  TaskThreads threads_;
  std::vector<OwnMeasure> measures_;
};

struct Reassembler::Snapshot {
  std::int64_t boundary;
  ScanValidator state;
};

Reassembler::Reassembler(ByteSource& source, ReassemblyLimits limits)
    : source_(source),
      own_index_(std::make_unique<SectorIndex>(source)),
      index_(own_index_.get()),
      cache_(std::make_unique<Cache>(source)),
      limits_(limits) {
  limits_.cluster_bytes = std::max<std::int64_t>(limits_.cluster_bytes, 512);
}

Reassembler::Reassembler(ByteSource& source, SectorIndex& index, ReassemblyLimits limits)
    : source_(source), index_(&index), cache_(std::make_unique<Cache>(source)), limits_(limits) {
  limits_.cluster_bytes = std::max<std::int64_t>(limits_.cluster_bytes, 512);
}

Reassembler::~Reassembler() = default;

std::span<const std::uint8_t> Reassembler::Read(std::int64_t offset,
                                                std::vector<std::uint8_t>& buffer,
                                                std::int64_t most) {
  const std::int64_t length = std::min(cluster_, most);
  if (buffer.size() < static_cast<std::size_t>(length)) {
    buffer.resize(static_cast<std::size_t>(length));
  }
  const std::int64_t end = std::min(offset + length, high_);
  if (end <= offset) return {};
  const std::size_t count =
      source_.ReadAt(offset, std::span(buffer).first(static_cast<std::size_t>(end - offset)));
  return std::span<const std::uint8_t>(buffer).first(count);
}

bool WandersAmongItsOwn(std::span<const Fragment> fragments, std::int64_t cluster_bytes) {
  const std::int64_t near = std::min<std::int64_t>(16 * cluster_bytes, 64 << 10);
  int lone = 0;
  for (std::size_t i = 0; i + 1 < fragments.size(); ++i) {
    const Fragment& f = fragments[i];
    if (f.length > cluster_bytes) continue;
    bool before = false;
    bool after = false;
    for (std::size_t j = 0; j < i; ++j) {
      const Fragment& o = fragments[j];
      const std::int64_t o_end = o.offset + o.length;
      before = before || (o_end <= f.offset && f.offset - o_end <= near);
      after =
          after || (o.offset >= f.offset + f.length && o.offset - (f.offset + f.length) <= near);
    }
    if (before && after && ++lone > 1) return true;
  }
  return false;
}

std::vector<Fragment> Reassembler::Reassemble(std::int64_t start) {
  return Reassemble(start, limits_.cluster_bytes, 0, source_.Size()).fragments;
}

Reassembled Reassembler::Reassemble(std::int64_t start, std::int64_t cluster_bytes,
                                    std::int64_t low, std::int64_t high) {
  cluster_ = std::max<std::int64_t>(cluster_bytes, 512);
  low_ = std::max<std::int64_t>(low, 0);
  high_ = std::min(high, source_.Size());
  looks_ = 0;
  trials_ = 0;
  fed_ = 0;
  reached_ = 0;
  exhausted_ = false;
  fragment_limit_ = std::numeric_limits<std::size_t>::max();
  Reassembled result;
  std::vector<Fragment> fragments;
  ScanValidator first;
  first.Observe(&continuity_);
  if (start >= low_ && start < high_ && Follow(first, start, fragments)) {
    // A run followed on after a suspected seam is one fragment.
    for (const Fragment& fragment : fragments) {
      if (!result.fragments.empty() &&
          result.fragments.back().offset + result.fragments.back().length == fragment.offset) {
        result.fragments.back().length += fragment.length;
      } else {
        result.fragments.push_back(fragment);
      }
    }
    // A path that leaves coefficients uncoded ended a progressive picture
    // early, in clusters that are not its own.
    if (result.fragments.size() > 1 && !CodesEveryCoefficient(source_, result.fragments)) {
      result.fragments.clear();
    }
    // A path that put other bytes into an Exif segment decodes as well as the
    // picture's own: its directories and thumbnail show it.
    if (result.fragments.size() > 1 && !ExifHolds(source_, result.fragments)) {
      result.fragments.clear();
    }
    // A path that went back to fill the gaps among its own clusters with
    // single ones may still code every coefficient and meet the end marker.
    if (WandersAmongItsOwn(result.fragments, cluster_)) result.fragments.clear();
  }
  return result;
}

bool Reassembler::Mine(std::int64_t offset, const std::vector<Fragment>& fragments,
                       std::int64_t from) const {
  for (const Fragment& fragment : fragments) {
    if (offset < fragment.offset + fragment.length && offset + cluster_ > fragment.offset) {
      return true;
    }
  }
  return offset < from + cluster_ && offset + cluster_ > from;
}

std::int64_t Reassembler::BlockTablesAt(std::int64_t offset) {
  if (cluster_ < 1024 || cluster_ > 65536) return 0;
  std::vector<std::uint8_t> buffer;
  std::array<std::uint32_t, 3> first{};
  std::array<std::size_t, 3> entries{};
  std::size_t found = 0;
  for (; found < first.size(); ++found) {
    const auto cluster = Read(offset + static_cast<std::int64_t>(found) * cluster_, buffer);
    if (static_cast<std::int64_t>(cluster.size()) != cluster_) break;
    entries[found] = BlockTableEntries(cluster);
    if (entries[found] == 0) break;
    first[found] = Entry(cluster, 0);
  }
  // A table of one or two entries (a double indirect block of a short file)
  // counts only when the table it points to follows it.
  std::size_t tables = 0;
  while (tables < found &&
         (entries[tables] >= 3 || (tables + 1 < found && first[tables + 1] == first[tables] + 1))) {
    ++tables;
  }
  return static_cast<std::int64_t>(tables);
}

bool Reassembler::Follow(const ScanValidator& state, std::int64_t from,
                         std::vector<Fragment>& fragments) {
  if (fragments.size() + 1 > fragment_limit_) {
    cut_ = true;
    return false;
  }
  std::deque<Snapshot> recent;  // boundaries passed, oldest first
  const std::int64_t base = state.Consumed();
  ScanValidator current = state;
  std::vector<std::uint8_t> buffer;
  std::int64_t at = from;
  Break broke;
  const auto remember = [&](std::int64_t boundary) {
    const bool in_scan = current.InScanData();
    if (in_scan && !recent.empty() && recent.back().state.InScanData()) {
      // In scan data: the headers are behind, and only the latest boundaries
      // are candidates for the fragment's end.
      std::erase_if(recent, [](const Snapshot& s) { return !s.state.InScanData(); });
      while (recent.size() > static_cast<std::size_t>(kBoundariesTried)) recent.pop_front();
    }
    if (recent.size() >= kMaxSnapshots) recent.pop_front();
    recent.push_back({boundary, current});
  };
  // The cluster at `at` is not this picture's.
  const auto foreign = [&] { broke = {at, current.Consumed(), at, false}; };
  while (true) {
    const auto cluster = Read(at, buffer);
    if (at > from) {
      remember(at);
      if (at >= high_ || Mine(at, fragments, from) || index_->Taken(at, cluster_) ||
          (index_->Flags(at) & SectorIndex::kStart) != 0) {
        foreign();
        break;
      }
      // Only a full cluster that begins a table can start a run of tables.
      const bool table = static_cast<std::int64_t>(cluster.size()) == cluster_ &&
                         BlockTableEntries(cluster) > 0 && BlockTablesAt(at) > 0;
      if (current.InScanData() && !table) {
        bool runs = false;
        for (std::int64_t s = at; s < at + cluster_; s += SectorIndex::kSectorBytes) {
          const std::uint8_t flags = index_->Flags(s);
          if (flags & SectorIndex::kMarker) break;
          if (flags & SectorIndex::kRun) runs = true;
        }
        if (runs) {
          foreign();
          break;
        }
      }
    }
    if (cluster.empty()) {
      if (at == from) return false;
      foreign();
      break;
    }
    if (at > from && BlockTableEntries(cluster) > 0) {
      // ext2/ext3 keep a file's block tables among its data: step over them.
      const std::int64_t tables = BlockTablesAt(at);
      if (tables > 0) {
        fragments.push_back({from, at - from});
        if (Follow(current, at + tables * cluster_, fragments)) return true;
        fragments.pop_back();
        if (exhausted_) return false;
        foreign();
        break;
      }
    }
    const bool was_in_scan = current.InScanData();
    const std::int64_t consumed = current.Consumed();
    continuity_.Record(true);
    continuity_.BeginWindow();
    current.Feed(cluster);
    fed_ += static_cast<std::int64_t>(cluster.size());
    if (fed_ > FedBudget()) {
      exhausted_ = true;
      return false;
    }
    if (current.verdict() == ScanValidator::Verdict::Complete) {
      continuity_.Commit();
      fragments.push_back({from, current.Consumed() - base});
      return true;
    }
    if (current.verdict() == ScanValidator::Verdict::Unsupported) return false;
    if (current.verdict() == ScanValidator::Verdict::Invalid) {
      continuity_.Discard();
      const std::int64_t offset = from + (current.ProblemOffset() - base);
      broke = {offset, current.ProblemOffset(), offset - (offset - from) % cluster_, false};
      break;
    }
    // Decodes validly, but does it go on from the blocks above it?
    if (at > from && was_in_scan && continuity_.Learnt() &&
        continuity_.Blocks() >= kSuspectBlocks && continuity_.Score() > kSuspectScore) {
      continuity_.Discard();
      broke = {at, consumed, at + static_cast<std::int64_t>(cluster.size()), true};
      break;
    }
    continuity_.Commit();
    at += static_cast<std::int64_t>(cluster.size());
  }

  reached_ = std::max(reached_, broke.stream_offset);
  // The run's own state and bytes are not needed past its break: the searches
  // below go on from the snapshots.
  current = ScanValidator();
  Release(buffer);
  // The fragment ends at one of the boundaries passed, at or before the
  // break: in scan data one of the latest; in a header segment any boundary
  // of a segment whose end was not confirmed by a marker standing there.
  if (fragments.size() + 2 > fragment_limit_) {  // no room for another fragment
    cut_ = true;
    return false;
  }
  std::vector<const Snapshot*> scan_ends;
  std::vector<HeaderEnd> header_ends;
  int scan_seen = 0;
  for (auto snapshot = recent.rbegin(); snapshot != recent.rend(); ++snapshot) {
    // A code that cannot stand is placed at its first bit, but it was read
    // with the bits after it: one that begins a few bytes before a boundary
    // and ends in the next cluster's bytes breaks there, the boundary being
    // the fragment's end.
    const std::int64_t reach = snapshot->state.InScanData() ? kStraddleBytes : 0;
    if (snapshot->boundary > broke.stop + reach) continue;
    if (snapshot->state.InScanData()) {
      if (++scan_seen <= kBoundariesTried) scan_ends.push_back(&*snapshot);
      continue;
    }
    const std::int64_t header_left =
        HeaderLeft(fragments, from, snapshot->boundary, snapshot->state.Consumed());
    if (header_left >= 0 && snapshot->state.Consumed() + header_left + 1 < broke.stream_offset) {
      continue;  // the segment's end was confirmed: the fragment does not end in it
    }
    header_ends.push_back({&*snapshot, header_left});
  }
  if (!header_ends.empty()) {
    if (TryHeaderEnds(header_ends, from, fragments)) return true;
    if (exhausted_) return false;
  }
  if (scan_ends.empty()) return false;
  if (continuity_.Learnt()) return TryRanked(scan_ends, broke, from, fragments);
  std::vector<HeaderEnd> unscored;
  unscored.reserve(scan_ends.size());
  for (const Snapshot* snapshot : scan_ends) unscored.push_back({snapshot, -1});
  return TryUnique(unscored, from, fragments);
}

// Ends inside a header segment: the next marker stands `header_left` bytes
// after the end, in the next fragment. All ends in one segment put it at the
// same place modulo the cluster size, so the search goes over the places
// where a marker stands, nearest first: each gives one continuation, whichever
// end the fragment had (the segment's own bytes are not checked). A second
// continuation makes it ambiguous. Which end it had is known only when the
// fragment ends within a cluster of the segment's end; otherwise the segment
// is an Exif segment whose thumbnail says it, or the break is given up.
bool Reassembler::TryHeaderEnds(const std::vector<HeaderEnd>& ends, std::int64_t from,
                                std::vector<Fragment>& fragments) {
  std::vector<HeaderEnd> known;
  std::vector<HeaderEnd> unknown;
  for (const HeaderEnd& end : ends) (end.header_left >= 0 ? known : unknown).push_back(end);
  if (!unknown.empty()) {
    if (TryUnique(unknown, from, fragments)) return true;
    if (exhausted_) return false;
  }
  if (known.empty()) return false;
  // known.front() is the latest end, the nearest to the segment's end.
  const HeaderEnd& latest = known.front();
  const std::int64_t origin = latest.snapshot->boundary + latest.header_left;
  const std::int64_t forward_limit = std::min(high_, origin + limits_.search_bytes);
  const std::int64_t backward_limit = std::max(low_, origin - limits_.backward_bytes);
  std::vector<std::int64_t> found;  // where the marker stands
  for (std::int64_t distance = 1;; ++distance) {
    const std::int64_t ahead = origin + distance * cluster_;
    const std::int64_t behind = origin - distance * cluster_;
    const bool ahead_in = ahead < forward_limit;
    const bool behind_in = behind >= backward_limit;
    if (!ahead_in && !behind_in) break;
    for (int side = 0; side < 2; ++side) {
      const std::int64_t marker = side == 0 ? ahead : behind;
      if (side == 0 ? !ahead_in : !behind_in) continue;
      if (++looks_ > limits_.max_looks) {
        exhausted_ = true;
        return false;
      }
      // The latest end whose candidate cluster is free.
      const HeaderEnd* end = nullptr;
      for (const HeaderEnd& e : known) {
        const std::int64_t candidate = marker - e.header_left;
        fragments.push_back({from, e.snapshot->boundary - from});
        const bool free = !Mine(candidate, fragments, from) && !index_->Taken(candidate, cluster_);
        fragments.pop_back();
        if (free) {
          end = &e;
          break;
        }
      }
      if (end == nullptr) continue;
      const std::int64_t candidate = marker - end->header_left;
      if (!CheapTest(candidate, false, end->header_left)) continue;
      if (++trials_ > limits_.max_trials || fed_ > FedBudget()) {
        exhausted_ = true;
        return false;
      }
      if (!GoesOn(end->snapshot->state, candidate)) continue;
      if (found.size() == kHeaderPlaces) return false;  // too many to tell apart
      found.push_back(marker);
    }
  }
  // For each place, the ends whose candidate is free are the ones the
  // fragment may have had; of those, the ones whose Exif segments hold
  // together with the candidate's bytes put in.
  const HeaderEnd* end = nullptr;
  std::int64_t place = 0;
  for (const std::int64_t marker : found) {
    for (const HeaderEnd& e : known) {
      const std::int64_t candidate = marker - e.header_left;
      fragments.push_back({from, e.snapshot->boundary - from});
      const bool free = !Mine(candidate, fragments, from) && !index_->Taken(candidate, cluster_) &&
                        (index_->Flags(candidate) & SectorIndex::kStart) == 0;
      bool holds = false;
      if (free) {
        fragments.push_back({candidate, marker + 4 - candidate});
        holds = ExifHolds(source_, fragments);
        fragments.pop_back();
      }
      fragments.pop_back();
      if (!holds) continue;
      if (end != nullptr) return false;  // two continuations: ambiguous
      end = &e;
      place = marker;
    }
  }
  if (end == nullptr) return false;
  fragments.push_back({from, end->snapshot->boundary - from});
  if (Follow(end->snapshot->state, place - end->header_left, fragments)) return true;
  fragments.pop_back();
  return false;
}

// Without blocks to compare across the seam (the fragment ended before the
// picture's second row of blocks, or in its headers): the candidates that go
// on validly from any of `ends`, nearest first, up to kUnscoredKept of them
// and no farther than kConfirmClusters past the first one found, are each
// followed to the picture's end. A cluster of the picture's own later data
// often goes on validly too, but the path through it skips MCUs and breaks
// at the latest where the scan's data should end; of the paths that complete
// the picture, the one of fewest fragments wins, and two such leave it unsure.
bool Reassembler::TryUnique(const std::vector<HeaderEnd>& ends, std::int64_t from,
                            std::vector<Fragment>& fragments) {
  struct Valid {
    const HeaderEnd* end;
    std::int64_t candidate;
    std::int64_t distance;
  };
  std::vector<Valid> valid;
  for (const HeaderEnd& end : ends) {
    const std::int64_t boundary = end.snapshot->boundary;
    const bool in_scan = end.snapshot->state.InScanData();
    const std::int64_t forward_limit = std::min(high_, boundary + limits_.search_bytes);
    const std::int64_t backward_limit = std::max(low_, boundary - limits_.backward_bytes);
    fragments.push_back({from, boundary - from});
    std::optional<std::int64_t> first_found;
    for (std::int64_t distance = 1; valid.size() < kUnscoredKept; ++distance) {
      const std::int64_t ahead = boundary + distance * cluster_;
      const std::int64_t behind = boundary - distance * cluster_;
      const bool ahead_in = ahead < forward_limit;
      const bool behind_in = behind >= backward_limit;
      if (!ahead_in && !behind_in) break;
      if (first_found && distance > *first_found + kConfirmClusters) break;
      for (int side = 0; side < 2 && valid.size() < kUnscoredKept; ++side) {
        const std::int64_t candidate = side == 0 ? ahead : behind;
        if (side == 0 ? !ahead_in : !behind_in) continue;
        if (Mine(candidate, fragments, from) || index_->Taken(candidate, cluster_)) continue;
        if (++looks_ > limits_.max_looks) exhausted_ = true;
        if (!exhausted_ && !CheapTest(candidate, in_scan, end.header_left)) continue;
        if (!exhausted_ && (++trials_ > limits_.max_trials || fed_ > FedBudget())) {
          exhausted_ = true;
        }
        if (exhausted_) {
          fragments.pop_back();
          return false;
        }
        if (!GoesOn(end.snapshot->state, candidate)) continue;
        const bool seen = std::any_of(valid.begin(), valid.end(),
                                      [&](const Valid& v) { return v.candidate == candidate; });
        if (seen) continue;
        valid.push_back({&end, candidate, distance});
        if (!first_found) first_found = distance;
      }
    }
    fragments.pop_back();
  }
  std::stable_sort(valid.begin(), valid.end(),
                   [](const Valid& a, const Valid& b) { return a.distance < b.distance; });
  std::vector<Continuation> continuations;
  continuations.reserve(valid.size());
  for (const Valid& v : valid) continuations.push_back({v.end->snapshot, v.candidate});
  bool tied = false;
  if (FollowEach(continuations, from, fragments, &tied)) return true;
  if (tied || exhausted_) return false;
  // None of the nearest leads to the picture's end: a file system may have
  // put the rest far away (ext2 after an indirect block). Farther, within
  // every_cluster_bytes, only a cluster whose data goes on validly for
  // kDeepBytes (or to the picture's end) is followed, nearest first, while
  // looking costs at most kFarBytes and a quarter of what is left of the
  // budget.
  const std::int64_t far_stop =
      fed_ + std::min(kFarBytes, std::max<std::int64_t>(0, FedBudget() - fed_) / 4);
  std::vector<Valid> far;
  for (const HeaderEnd& end : ends) {
    if (!end.snapshot->state.InScanData()) continue;
    const std::int64_t boundary = end.snapshot->boundary;
    const std::int64_t reach = std::min(limits_.every_cluster_bytes, limits_.search_bytes);
    const std::int64_t forward_limit = std::min(high_, boundary + reach);
    const std::int64_t backward_limit =
        std::max(low_, boundary - std::min(reach, limits_.backward_bytes));
    fragments.push_back({from, boundary - from});
    bool stopped = false;
    for (std::int64_t distance = 1; !stopped && far.size() < kUnscoredKept; ++distance) {
      const std::int64_t ahead = boundary + distance * cluster_;
      const std::int64_t behind = boundary - distance * cluster_;
      const bool ahead_in = ahead < forward_limit;
      const bool behind_in = behind >= backward_limit;
      if (!ahead_in && !behind_in) break;
      for (int side = 0; side < 2 && far.size() < kUnscoredKept; ++side) {
        const std::int64_t candidate = side == 0 ? ahead : behind;
        if (side == 0 ? !ahead_in : !behind_in) continue;
        if (Mine(candidate, fragments, from) || index_->Taken(candidate, cluster_)) continue;
        if (++looks_ > limits_.max_looks || fed_ > far_stop) {
          stopped = true;
          break;
        }
        const auto tried = [&](const auto& list) {
          return std::any_of(list.begin(), list.end(),
                             [&](const Valid& v) { return v.candidate == candidate; });
        };
        if (tried(valid) || tried(far)) continue;
        if (!CheapTest(candidate, true, -1)) continue;
        continuity_.Record(false);
        const bool goes_far = DecodesOn(end.snapshot->state, candidate, kDeepBytes);
        continuity_.Rollback();
        if (goes_far) far.push_back({&end, candidate, distance});
      }
    }
    fragments.pop_back();
  }
  if (exhausted_ || far.empty()) return false;
  std::stable_sort(far.begin(), far.end(),
                   [](const Valid& a, const Valid& b) { return a.distance < b.distance; });
  continuations.clear();
  for (const Valid& v : far) continuations.push_back({v.end->snapshot, v.candidate});
  return FollowEach(continuations, from, fragments);
}

// Follows each continuation to the picture's end. Of the paths that complete
// it, the one of fewest fragments wins (a file is stored in as few runs as
// its file system could manage, and a wrong turn that still ends the picture
// takes more of them); two of the fewest leave it unsure.
template <typename FollowPath>
void Reassembler::FollowForFewest(FollowPath&& follow, std::vector<Fragment> path,
                                  FewestFragments& best) {
  // Once one path is complete, the others are followed only as far as they
  // could still match it.
  const std::size_t outer_limit = fragment_limit_;
  if (best.completed) fragment_limit_ = std::min(fragment_limit_, best.completed->size());
  const bool done = follow(path);
  fragment_limit_ = outer_limit;
  if (!done) return;
  if (!best.completed || path.size() < best.completed->size()) {
    best.completed = std::move(path);
    best.tied = false;
  } else if (path.size() == best.completed->size()) {
    best.tied = true;
  }
}

// Follows `count` contenders, `follow(i, path)`, first as far as the
// picture's end without another fragment, and only then without a limit: a
// contender that completes the picture in its run is found before any long
// path is explored (one that wanders through the picture's own later
// clusters would spend the budget first).
template <typename FollowContender>
Reassembler::FewestFragments Reassembler::FollowByFewest(std::size_t count,
                                                         const std::vector<Fragment>& fragments,
                                                         FollowContender&& follow) {
  FewestFragments best;
  const std::size_t outer_limit = fragment_limit_;
  const bool cut_before = cut_;
  bool cut = fragments.size() + 2 > outer_limit;
  for (std::size_t round = 0; !cut; ++round) {
    const std::size_t limit =
        round < kShortRounds ? std::min(outer_limit, fragments.size() + 2 + round) : outer_limit;
    cut_ = false;
    for (std::size_t i = 0; i < count; ++i) {
      fragment_limit_ = limit;
      FollowForFewest([&](std::vector<Fragment>& path) { return follow(i, path); }, fragments,
                      best);
      // Out of budget: a complete path found so far stands unless another
      // tied with it; the rest were not followed.
      if (exhausted_) break;
    }
    fragment_limit_ = outer_limit;
    cut = cut_;
    if (best.completed || exhausted_ || !cut) break;
    if (limit == outer_limit) break;  // cut short by the caller's limit
    cut = false;
  }
  fragment_limit_ = outer_limit;
  cut_ = cut_before || cut;  // cut short by the caller's limit
  return best;
}

bool Reassembler::FollowEach(const std::vector<Continuation>& continuations, std::int64_t from,
                             std::vector<Fragment>& fragments, bool* tied) {
  FewestFragments best = FollowByFewest(
      continuations.size(), fragments, [&](std::size_t i, std::vector<Fragment>& path) {
        const Continuation& contender = continuations[i];
        path.push_back({from, contender.end->boundary - from});
        return Follow(contender.end->state, contender.candidate, path);
      });
  if (tied != nullptr) *tied = best.tied;
  if (best.tied || !best.completed) return false;
  fragments = std::move(*best.completed);
  return true;
}

// Scores the candidates for every end, nearest first in both directions, by
// how their first blocks go on from the blocks above them, until one is
// clearly the best and nothing much farther beats it; follows the clear
// winner (then the next ones, while they stay clearly better than what they
// beat).
bool Reassembler::TryRanked(const std::vector<const Snapshot*>& ends, const Break& broke,
                            std::int64_t from, std::vector<Fragment>& fragments) {
  struct Scored {
    const Snapshot* end;
    std::int64_t candidate;
    double score;
    std::int64_t distance;
    double penalty;
  };
  std::vector<Scored> scored;
  // Candidates that went on validly with no block to judge them by: the
  // nearest of them are followed to the picture's end if no scored one leads
  // there. They are met pass by pass (those after another file's end first),
  // not nearest first: the nearest met so far are kept.
  struct Unscorable {
    std::int64_t distance;
    Continuation continuation;
  };
  std::vector<Unscorable> unscorable;
  std::vector<Continuation> unscored;
  std::vector<std::uint8_t> buffer;
  const std::int64_t latest = ends.front()->boundary;
  const std::int64_t forward_limit = std::min(high_, latest + limits_.search_bytes);
  const std::int64_t backward_limit = std::max(low_, latest - limits_.backward_bytes);
  // Scoring one break may spend three quarters of what is left of the
  // budget: the rest is for following its winners (every cluster within
  // reach costs the most with small clusters).
  const std::int64_t scoring_stop = fed_ + std::max<std::int64_t>(0, FedBudget() - fed_) / 4 * 3;
  // The run decoded validly up to the cluster that holds the break (or up to
  // the cluster that looked foreign).
  const std::int64_t run_valid = broke.stop - (broke.stop - from) % cluster_;
  const auto penalty_of = [&](const Snapshot* end, std::int64_t candidate) {
    // The latest end is the likeliest: the data after an earlier one decoded
    // validly before it broke.
    const auto index = std::find(ends.begin(), ends.end(), end) - ends.begin();
    double penalty = 1.0 + kEndPenalty * static_cast<double>(index);
    // Files are mostly contiguous: the run goes on unless another cluster
    // clearly goes on better.
    if (candidate == end->boundary) penalty /= kMargin;
    // A cluster that the run itself decoded validly after this end would
    // have the clusters between them be another file's, though they went on
    // validly too: more often the path only skips some of the picture's own.
    if (candidate > end->boundary && candidate < run_valid) penalty *= kSkipPenalty;
    return penalty;
  };
  // The best so far, and the best score of another cluster (at most).
  std::optional<Scored> best;
  double rival = std::numeric_limits<double>::infinity();
  const auto note = [&](const Scored& entry) {
    scored.push_back(entry);
    if (!best || entry.score < best->score) {
      if (best && best->candidate != entry.candidate) rival = std::min(rival, best->score);
      best = entry;
    } else if (entry.candidate != best->candidate) {
      rival = std::min(rival, entry.score);
    }
  };
  const auto clear = [&] {
    return best && best->score <= kEarlyScore && rival >= kMargin * best->score;
  };
  // First the clusters that follow another file's end (a fragment starts
  // after a cluster of another file: zeros, text, a taken picture, the end of
  // a scan), then, if none of them is clearly the one, all the others.
  // A clear winner of the first pass stands only if more of its data
  // confirms it; else the other clusters are looked at too.
  std::optional<std::pair<const Snapshot*, std::int64_t>> deep_checked;
  bool confirmed = false;
  const auto settled = [&] {
    if (!clear()) return false;
    const std::pair<const Snapshot*, std::int64_t> key{best->end, best->candidate};
    if (deep_checked != key) {
      deep_checked = key;
      confirmed = DeepScore(*best->end, best->candidate) * best->penalty <= kConfirmScore;
    }
    return confirmed;
  };
  // Every cluster is scored only near the break (a card's worth of them
  // costs as much as decoding it), and farther only when nothing scored so
  // far holds up as the picture's own data does.
  const auto holds_up = [&] {
    if (!best || best->score > kEarlyScore) return false;
    const std::pair<const Snapshot*, std::int64_t> key{best->end, best->candidate};
    return deep_checked != key || confirmed;
  };
  // The candidates are gathered here a batch of distances at a time, scored
  // at once on the scoring threads, and then taken in order exactly as if each
  // had been scored where it was met: the search stops at the same candidate,
  // and what was gathered beyond it is dropped.
  struct Job {
    std::size_t end;  // in `ends`
    std::int64_t candidate;
    std::int64_t distance;
    std::size_t bytes_at;  // in `bytes`
    std::size_t bytes_count;
    CandidateScore result;
  };
  struct Step {
    std::int64_t distance;
    std::int64_t looks;    // looks_ once the distance was gathered
    std::size_t jobs_end;  // its jobs end here in `jobs`
    bool exhausts;         // too many looks: the search ends after its jobs
  };
  std::vector<Job> jobs;
  std::vector<Step> steps;
  std::vector<std::uint8_t> bytes;
  if (!scorers_) {
    scorers_ = std::make_unique<Scorers>(limits_.scoring_threads > 0 ? limits_.scoring_threads
                                                                     : kScoringThreads);
  }
  // Each thread starts its candidates from a copy of its own of each end's
  // state (copying a validator touches the copy it is made from).
  std::vector<std::vector<ScanValidator>> states(scorers_->Threads());
  for (auto& own : states) {
    for (const Snapshot* end : ends) own.push_back(end->state);
  }
  for (int pass = 0; pass < 3 && !settled() && !(pass == 2 && holds_up()); ++pass) {
    const std::int64_t reach =
        pass == 1 ? limits_.every_cluster_bytes : std::numeric_limits<std::int64_t>::max() / 4;
    std::int64_t next = pass == 2 ? limits_.every_cluster_bytes / cluster_ : 0;
    std::size_t batch = kFirstBatch;
    bool pass_done = false;
    while (!pass_done) {
      // Gather.
      jobs.clear();
      steps.clear();
      bytes.clear();
      const std::int64_t looks_before = looks_;
      bool range_ends = false;
      bool clear_ends = false;
      for (; jobs.size() < batch; ++next) {
        const std::int64_t distance = next;
        const std::int64_t ahead = latest + distance * cluster_;
        const std::int64_t behind = latest - distance * cluster_;
        const bool ahead_in = ahead < forward_limit && ahead - latest < reach;
        const bool behind_in = distance > 0 && behind >= backward_limit && latest - behind <= reach;
        if (!ahead_in && !behind_in) {
          range_ends = true;
          break;
        }
        // Where the search would stop as things stand, gathering stops too:
        // at once when nothing was gathered (it does stop there), else the
        // candidates gathered may still change it.
        if (clear() && distance >= best->distance + kConfirmClusters) {
          clear_ends = steps.empty();
          break;
        }
        bool exhausts = false;
        for (int side = 0; side < 2 && !exhausts; ++side) {
          const std::int64_t candidate = side == 0 ? ahead : behind;
          if (side == 0 ? !ahead_in : !behind_in) continue;
          if (index_->Taken(candidate, cluster_)) continue;
          if ((distance == 0 || AfterAnotherFile(candidate)) != (pass == 0)) continue;
          if (++looks_ > limits_.max_looks) {
            exhausts = true;
            break;
          }
          bool cheap_tested = false;
          std::optional<std::pair<std::size_t, std::size_t>> read;
          for (std::size_t e = 0; e < ends.size(); ++e) {
            const Snapshot* end = ends[e];
            // The cluster at an end is a candidate only when it decoded
            // validly but looked foreign: otherwise it is the path that broke.
            if (candidate == end->boundary && !(broke.suspect && end->boundary == broke.stop)) {
              continue;
            }
            fragments.push_back({from, end->boundary - from});
            const bool mine = candidate != end->boundary && Mine(candidate, fragments, from);
            fragments.pop_back();
            if (mine) continue;
            if (!cheap_tested) {
              if (candidate != end->boundary && !CheapTest(candidate, true, -1)) break;
              cheap_tested = true;
            }
            // Only the bytes scored are read, once for every end.
            if (!read) {
              const auto cluster = Read(candidate, buffer, static_cast<std::int64_t>(kScoreBytes));
              read.emplace(bytes.size(), cluster.size());
              bytes.insert(bytes.end(), cluster.begin(), cluster.end());
            }
            if (read->second == 0) break;
            jobs.push_back({e, candidate, distance, read->first, read->second, {}});
          }
        }
        steps.push_back({distance, looks_, jobs.size(), exhausts});
        if (exhausts) break;
      }
      // Score.
      scorers_->Run(jobs.size(), [&](std::size_t i, std::size_t thread) {
        Job& job = jobs[i];
        job.result = ScoreCandidate(
            states[thread][job.end],
            std::span<const std::uint8_t>(bytes).subspan(job.bytes_at, job.bytes_count), cluster_,
            continuity_, scorers_->MeasureOf(thread));
      });
      // Take them in order.
      std::size_t taken = 0;
      std::int64_t looks = looks_before;
      for (const Step& step : steps) {
        if (clear() && step.distance >= best->distance + kConfirmClusters) {
          pass_done = true;  // clearly the best, and nothing nearly as good around it
          break;
        }
        for (; taken < step.jobs_end; ++taken) {
          const Job& job = jobs[taken];
          const Snapshot* end = ends[job.end];
          fed_ += job.result.fed;
          if (job.result.kind == CandidateScore::kUnscorable && job.candidate != end->boundary) {
            const Unscorable kept{job.distance, {end, job.candidate}};
            if (unscorable.size() < kUnscoredKept) {
              unscorable.push_back(kept);
            } else {
              const auto farthest = std::max_element(
                  unscorable.begin(), unscorable.end(),
                  [](const Unscorable& a, const Unscorable& b) { return a.distance < b.distance; });
              if (job.distance < farthest->distance) *farthest = kept;
            }
          }
          if (job.result.kind != CandidateScore::kScored) continue;
          const double penalty = penalty_of(end, job.candidate);
          note({end, job.candidate, job.result.score * penalty, job.distance, penalty});
        }
        looks = step.looks;
        if (step.exhausts) {
          looks_ = looks;
          exhausted_ = true;
          return false;
        }
        if (fed_ > scoring_stop || scored.size() >= kMaxScored) {
          pass_done = true;
          break;
        }
      }
      looks_ = looks;
      if (range_ends || clear_ends) pass_done = true;
      batch = std::min(batch * 2, kLastBatch);
    }
  }
  Release(jobs);
  Release(steps);
  Release(bytes);
  Release(states);
  Release(buffer);
  std::stable_sort(
      unscorable.begin(), unscorable.end(),
      [](const Unscorable& a, const Unscorable& b) { return a.distance < b.distance; });
  unscored.reserve(unscorable.size());
  for (const Unscorable& u : unscorable) unscored.push_back(u.continuation);
  std::sort(scored.begin(), scored.end(),
            [](const Scored& a, const Scored& b) { return a.score < b.score; });
  // Only those that may be accepted are looked at from here on.
  scored.erase(std::find_if(scored.begin(), scored.end(),
                            [](const Scored& entry) { return entry.score > kAcceptScore; }),
               scored.end());
  scored.shrink_to_fit();
  // The finalists: the best score of each cluster, within reach of the best.
  std::vector<Scored> finalists;
  for (const Scored& entry : scored) {
    if (entry.score > kAcceptScore ||
        (!finalists.empty() && entry.score > kFinalMargin * finalists.front().score)) {
      break;
    }
    const bool seen = std::any_of(finalists.begin(), finalists.end(),
                                  [&](const Scored& f) { return f.candidate == entry.candidate; });
    if (!seen) finalists.push_back(entry);
    if (finalists.size() == kFinalists) break;
  }
  if (finalists.size() > 1) {
    // Close scores: judged again on more of each candidate's data.
    for (Scored& finalist : finalists) {
      finalist.score = DeepScore(*finalist.end, finalist.candidate) *
                       penalty_of(finalist.end, finalist.candidate);
    }
    std::sort(finalists.begin(), finalists.end(),
              [](const Scored& a, const Scored& b) { return a.score < b.score; });
  }
  // A cluster may go on validly after several ends (each skips different
  // MCUs); the finalist holds its best, and the others are tried after it,
  // best first: only the right one leads to the picture's end.
  const auto follow = [&](const Scored& choice, std::vector<Fragment>& path) {
    for (const Scored& entry : scored) {
      if (entry.score > kAcceptScore) break;
      if (entry.candidate != choice.candidate) continue;
      if (++trials_ > limits_.max_trials) {
        exhausted_ = true;
        return false;
      }
      path.push_back({from, entry.end->boundary - from});
      if (GoesOn(entry.end->state, entry.candidate) &&
          Follow(entry.end->state, entry.candidate, path)) {
        return true;
      }
      path.pop_back();
      if (exhausted_) return false;
    }
    return false;
  };
  std::size_t i = 0;
  for (; i < finalists.size() && i < kRankedTried; ++i) {
    const Scored& choice = finalists[i];
    if (choice.score > kAcceptScore) return FollowEach(unscored, from, fragments);
    if (i + 1 < finalists.size() && finalists[i + 1].score < kMargin * choice.score) break;
    if (follow(choice, fragments)) return true;
    if (exhausted_) return false;
  }
  if (i == finalists.size() || i == kRankedTried) return FollowEach(unscored, from, fragments);
  // No clear winner among the ones left: each is followed to the picture's
  // end, and as in FollowEach the complete path of fewest fragments wins.
  std::size_t contenders = i;
  while (contenders < finalists.size() && finalists[contenders].score <= kAcceptScore) ++contenders;
  FewestFragments fewest = FollowByFewest(contenders - i, fragments,
                                          [&](std::size_t k, std::vector<Fragment>& followed) {
                                            return follow(finalists[i + k], followed);
                                          });
  if (fewest.tied) return false;
  if (!fewest.completed) return FollowEach(unscored, from, fragments);
  fragments = std::move(*fewest.completed);
  return true;
}

// How the first kScoreBytes of a candidate cluster go on from the state at a
// fragment's end: rejected when they do not decode validly, or too few blocks
// cross the seam to tell and nothing else shows it fits; unscorable when
// they decode validly throughout and not one of their blocks can be judged.
// Reads nothing but its arguments, so that candidates are scored at once on
// several threads.
Reassembler::CandidateScore Reassembler::ScoreCandidate(const ScanValidator& state,
                                                        std::span<const std::uint8_t> cluster,
                                                        std::int64_t cluster_bytes,
                                                        const BlockContinuity& continuity,
                                                        BlockContinuity::Measure& measure) {
  ScanValidator trial = state;
  measure.Begin(continuity);
  trial.Observe(&measure);
  // A first look at a few hundred bytes rules out most foreign clusters.
  const std::size_t quick = std::min(cluster.size(), kQuickBytes);
  trial.Feed(cluster.first(quick));
  std::int64_t fed = static_cast<std::int64_t>(quick);
  const bool rejected = trial.verdict() == ScanValidator::Verdict::Invalid ||
                        trial.verdict() == ScanValidator::Verdict::Unsupported ||
                        (measure.Blocks() >= kScoreBlocks && measure.Score() > kQuickReject);
  const std::size_t more = std::min(cluster.size(), kScoreBytes);
  if (!rejected && more > quick && trial.verdict() == ScanValidator::Verdict::Going) {
    trial.Feed(cluster.subspan(quick, more - quick));
    fed += static_cast<std::int64_t>(more - quick);
  }
  // A candidate that ends the scan at its last MCU and begins the next one
  // (or ends the picture) fits too well for chance: it counts as fitting.
  const bool fits = trial.verdict() == ScanValidator::Verdict::Complete ||
                    (measure.Blocks() < kScoreBlocks && measure.CrossedScans());
  const bool scored = !rejected &&
                      (trial.verdict() == ScanValidator::Verdict::Going ||
                       trial.verdict() == ScanValidator::Verdict::Complete) &&
                      (measure.Blocks() >= kScoreBlocks || fits);
  const double score = measure.Blocks() >= kScoreBlocks ? measure.Score() : 1.0;
  // Valid through all of it, but none of its blocks could be judged (a scan
  // whose band the path has not taught yet): neither ruled out nor scored.
  const bool unscorable = !rejected && !scored &&
                          more == std::min(static_cast<std::size_t>(cluster_bytes), kScoreBytes) &&
                          trial.verdict() == ScanValidator::Verdict::Going && measure.Blocks() == 0;
  if (unscorable) return {CandidateScore::kUnscorable, 0, fed};
  if (!scored) return {CandidateScore::kRejected, 0, fed};
  return {CandidateScore::kScored, score, fed};
}

// The candidate's score over up to kDeepBytes of it and the clusters after
// it, as far as they are free.
double Reassembler::DeepScore(const Snapshot& end, std::int64_t candidate) {
  ScanValidator trial = end.state;
  continuity_.Record(false);
  continuity_.BeginWindow();
  std::vector<std::uint8_t> buffer;
  for (std::int64_t at = candidate; at < candidate + kDeepBytes; at += cluster_) {
    if (at != candidate &&
        (index_->Taken(at, cluster_) || (index_->Flags(at) & SectorIndex::kStart) != 0 ||
         (at <= end.boundary && at + cluster_ > end.boundary - cluster_))) {
      break;
    }
    const auto cluster = Read(at, buffer);
    if (cluster.empty()) break;
    trial.Feed(cluster);
    fed_ += static_cast<std::int64_t>(cluster.size());
    // The picture's own cluster decodes validly to its end (or to the
    // picture's): one that breaks inside cannot go on from this end, however
    // well its first blocks fit.
    if (at == candidate && trial.verdict() == ScanValidator::Verdict::Invalid) {
      continuity_.Rollback();
      return kBrokenScore;
    }
    if (trial.verdict() != ScanValidator::Verdict::Going) break;
  }
  const double score = continuity_.Blocks() > 0 ? continuity_.Score() : kAcceptScore;
  continuity_.Rollback();
  return score;
}

// Where, counted from `stream_offset` (a boundary inside the headers), the
// next marker must stand: the segment holding that offset says it. -1 when it
// is not known (between the scans of a progressive picture, or inside a
// segment's marker and length bytes).
std::int64_t Reassembler::HeaderLeft(const std::vector<Fragment>& fragments, std::int64_t from,
                                     std::int64_t end, std::int64_t stream_offset) {
  bool beyond = false;
  // The stream's bytes through the fragments so far and [from, end).
  const auto byte_at = [&](std::int64_t offset) -> int {
    if (offset >= stream_offset) {
      beyond = true;
      return 0;
    }
    for (const Fragment& fragment : fragments) {
      if (offset < fragment.length) return cache_->ByteAt(fragment.offset + offset);
      offset -= fragment.length;
    }
    if (offset < end - from) return cache_->ByteAt(from + offset);
    beyond = true;
    return 0;
  };
  std::int64_t m = 2;
  Phase phase = Phase::kBeforeFrame;
  constexpr std::int64_t kUnbounded = std::numeric_limits<std::int64_t>::max() / 4;
  for (int steps = 0; steps < 4096 && m < stream_offset; ++steps) {
    while (m + 1 < stream_offset && byte_at(m + 1) == 0xFF) ++m;  // fill bytes
    if (m + 4 > stream_offset) return -1;
    const HeaderStep step = StepOverMarker(m, phase, kUnbounded, byte_at);
    if (beyond) return -1;
    if (step.kind == HeaderStep::Kind::kBreak) return -1;
    const std::int64_t next =
        step.kind == HeaderStep::Kind::kScan ? m + 2 + step.length : step.offset;
    if (next >= stream_offset) return next - stream_offset;
    if (step.kind == HeaderStep::Kind::kScan) return -1;
    phase = step.phase;
    m = next;
  }
  return -1;
}

// Whether the cluster before `candidate` ends another file, or holds none:
// zeros, text, a marker other than a restart, a sector a picture owns.
bool Reassembler::AfterAnotherFile(std::int64_t candidate) {
  const std::int64_t before = candidate - cluster_;
  if (before < 0 || index_->Taken(before, cluster_)) return true;
  for (std::int64_t s = before; s < candidate; s += SectorIndex::kSectorBytes) {
    if (index_->Flags(s) & (SectorIndex::kZeros | SectorIndex::kSparse | SectorIndex::kMarker)) {
      return true;
    }
  }
  return false;
}

bool Reassembler::CheapTest(std::int64_t candidate, bool in_scan, std::int64_t header_left) {
  const std::uint8_t first = index_->Flags(candidate);
  if (first & SectorIndex::kStart) return false;
  if (in_scan) {
    for (std::int64_t s = candidate; s < candidate + cluster_ && s < high_;
         s += SectorIndex::kSectorBytes) {
      const std::uint8_t flags = index_->Flags(s);
      if (flags & SectorIndex::kMarker) {
        // Entropy-coded data may end here: the first marker must be one that
        // can follow a scan. The sector is read at once, with the byte after it.
        std::array<std::uint8_t, SectorIndex::kSectorBytes + 1> bytes{};
        const std::size_t count = source_.ReadAt(s, bytes);
        const std::size_t in_sector =
            std::min<std::size_t>(count, static_cast<std::size_t>(SectorIndex::kSectorBytes));
        for (std::size_t i = 0; i < in_sector; ++i) {
          if (bytes[i] != 0xFF) continue;
          const int code = i + 1 < count ? bytes[i + 1] : -1;
          if (code == 0x00 || code == 0xFF || (code >= 0xD0 && code <= 0xD7)) continue;
          return code >= 0 && CanEndScan(static_cast<std::uint8_t>(code));
        }
        return true;
      }
      if (flags & (SectorIndex::kZeros | SectorIndex::kSparse)) return false;
    }
    return true;
  }
  if (header_left < 0) return true;
  // Inside a segment: assuming the rest of it follows contiguously, a marker
  // stands where the segment ends.
  std::int64_t at = candidate + header_left;
  if (cache_->ByteAt(at) != 0xFF) return false;
  int code = cache_->ByteAt(at + 1);
  for (int fill = 0; code == 0xFF && fill < 16; ++fill) code = cache_->ByteAt(++at + 1);
  return code > 0 && code != 0xFF && code != 0xD8 && !(code >= 0xD0 && code <= 0xD7);
}

bool Reassembler::GoesOn(const ScanValidator& state, std::int64_t candidate) {
  continuity_.Record(false);
  const bool goes_on = DecodesOn(state, candidate);
  continuity_.Rollback();
  return goes_on;
}

bool Reassembler::DecodesOn(ScanValidator trial, std::int64_t candidate, std::int64_t scan_bytes) {
  // Whether it goes on is the validator's verdict alone: no block needs to be
  // judged, and unobserved the validator decodes at speed.
  trial.Observe(nullptr);
  const bool from_scan = trial.InScanData();
  std::vector<std::uint8_t> buffer;
  std::int64_t scan_clusters = 0;
  for (std::int64_t at = candidate; at < candidate + kHeaderReach; at += cluster_) {
    if (at != candidate &&
        (at >= high_ || index_->Taken(at, cluster_) || (index_->Flags(at) & SectorIndex::kStart))) {
      return false;
    }
    const auto cluster = Read(at, buffer);
    if (cluster.empty()) return false;
    trial.Feed(cluster);
    fed_ += static_cast<std::int64_t>(cluster.size());
    if (trial.verdict() == ScanValidator::Verdict::Complete) return true;
    if (trial.verdict() != ScanValidator::Verdict::Going) return false;
    if (static_cast<std::int64_t>(cluster.size()) != cluster_) return false;
    if (from_scan && at + cluster_ - candidate >= scan_bytes) return true;
    // From the headers: on to the scan data, and through a cluster of it.
    if (trial.InScanData() && ++scan_clusters >= 2) return true;
  }
  return false;
}

}  // namespace karvex
