#include "reassembly/ReassemblingSink.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

#include "input/Processors.h"
#include "reassembly/BootSector.h"

namespace karvex {

namespace {

// Reads a source that any thread may read, telling the pacer of the thread
// reading it (set by that thread) of every read.
class ThreadPacedSource : public ByteSource {
 public:
  explicit ThreadPacedSource(ByteSource& source) : source_(source) {}
  void Pace(Pacer* pacer) { pacer_ = pacer; }
  std::int64_t Size() const override { return source_.Size(); }
  std::size_t ReadAt(std::int64_t offset, std::span<std::uint8_t> out) override {
    if (pacer_ != nullptr) pacer_->Advance(static_cast<std::int64_t>(out.size()));
    return source_.ReadAt(offset, out);
  }

 private:
  ByteSource& source_;
  Pacer* pacer_ = nullptr;
};

}  // namespace

// A picture handed to a thread: where it is to be looked for, when it came
// due, and what the thread found.
struct ReassemblingSink::Job {
  Job(ByteSource& shared, const SectorIndex& taken, std::uint32_t due)
      : as_of(due), source(shared), index(taken, source, due) {
    index.RememberFree();
  }
  std::uint64_t number = 0;         // in the order of the pictures
  std::uint64_t first_pending = 0;  // the first not settled when it came due
  std::int64_t start = 0;
  Region region{};
  std::uint32_t as_of;  // the stamp of the takes it does not see
  ThreadPacedSource source;
  SectorIndex index;
  // What the thread assumed of the pictures before it that were still out:
  // the fragments of those it found done (taken in its index); the others it
  // knew nothing of.
  std::vector<std::pair<std::uint64_t, std::vector<Fragment>>> assumed;
  // Set by the thread; `done` and, once done, `fragments` under the
  // Settlers' lock.
  std::vector<Fragment> fragments;
  // Whether the rows of the picture `fragments` make go on (see Apply),
  // checked by the thread once its neighbours may go on with `fragments`.
  std::optional<RowsBreakOff> rows;
  std::exception_ptr failure;
  bool stopped = false;
  bool placed = false;  // `fragments` found (the rows not yet checked)
  bool done = false;
};

// The threads that put pictures back together, each with a pacer of its own
// over the run's stop request. A thread takes the oldest picture waiting
// whose neighbours before it (nearer than `apart`) are done, so that it can
// assume their fragments taken: pictures far apart are put together side by
// side.
class ReassemblingSink::Settlers {
 public:
  Settlers(std::size_t threads, const std::stop_token& stop, ReassemblyLimits limits,
           std::int64_t apart)
      : limits_(limits), apart_(apart), forward_(stop, [this] { abandon_.request_stop(); }) {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Serve(); });
  }
  ~Settlers() {
    abandon_.request_stop();
    {
      const std::lock_guard lock(mutex_);
      closing_ = true;
    }
    work_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }
  Settlers(const Settlers&) = delete;
  Settlers& operator=(const Settlers&) = delete;

  void Submit(Job& job) {
    {
      const std::lock_guard lock(mutex_);
      out_.push_back(&job);
      waiting_.push_back(&job);
    }
    work_.notify_one();
  }
  bool Done(const Job& job) {
    const std::lock_guard lock(mutex_);
    return job.done;
  }
  // Waits for `job`, looking at `pacer` (when not null) every few
  // milliseconds: it throws once a stop is requested, and beats.
  void Wait(const Job& job, Pacer* pacer) {
    std::unique_lock lock(mutex_);
    while (!job.done) {
      done_.wait_for(lock, kLookInterval);
      if (pacer != nullptr && !job.done) {
        lock.unlock();
        pacer->Look();
        lock.lock();
      }
    }
  }
  // `job` (the oldest out) is settled with `fragments`.
  void Settled(Job& job, std::vector<Fragment> fragments) {
    {
      const std::lock_guard lock(mutex_);
      job.fragments = std::move(fragments);
      out_.pop_front();
    }
    work_.notify_all();
  }
  // Puts `job`'s picture together again on this thread, paced by `pacer`,
  // against `index`.
  std::vector<Fragment> Again(Job& job, SectorIndex& index, Pacer* pacer) const {
    job.source.Pace(pacer);
    Reassembler reassembler(job.source, index, limits_);
    return reassembler
        .Reassemble(job.start, job.region.cluster_bytes, job.region.low, job.region.high)
        .fragments;
  }

 private:
  static constexpr std::chrono::milliseconds kLookInterval{10};

  // The first waiting job whose near neighbours before it are done, with
  // what it assumes of those out before it; null when there is none.
  Job* Next() {
    for (auto at = waiting_.begin(); at != waiting_.end(); ++at) {
      Job* job = *at;
      bool ready = true;
      for (const Job* before : out_) {
        if (before == job) break;
        if (!before->placed && !before->done && before->start + apart_ > job->start) {
          ready = false;
          break;
        }
      }
      if (!ready) continue;
      for (const Job* before : out_) {
        if (before == job) break;
        if (before->placed) job->assumed.emplace_back(before->number, before->fragments);
      }
      waiting_.erase(at);
      return job;
    }
    return nullptr;
  }

  void Serve() {
    StopRequest stop(abandon_.get_token());
    Pacer pacer(stop);
    // A picture's breaks are scored on as many threads as on the walk's
    // thread: pictures nearer than kApartBytes wait for each other, and on
    // cards of close pictures fewer left the cores idle.
    const ReassemblyLimits limits = limits_;
    for (;;) {
      Job* job = nullptr;
      {
        std::unique_lock lock(mutex_);
        work_.wait(lock, [&] { return closing_ || (job = Next()) != nullptr; });
        if (closing_) return;
      }
      std::vector<Fragment> fragments;
      try {
        for (const auto& [number, assumed] : job->assumed) {
          for (const Fragment& fragment : assumed) {
            job->index.Take(fragment.offset, fragment.offset + fragment.length);
          }
        }
        job->source.Pace(&pacer);
        Reassembler reassembler(job->source, job->index, limits);
        fragments = reassembler
                        .Reassemble(job->start, job->region.cluster_bytes, job->region.low,
                                    job->region.high)
                        .fragments;
        {
          const std::lock_guard lock(mutex_);
          job->fragments = fragments;
          job->placed = true;
        }
        work_.notify_all();  // its neighbours may go now
        if (fragments.size() > 1) job->rows = CheckRows(job->source, fragments);
      } catch (const RunStopped&) {
        job->stopped = true;
      } catch (...) {
        job->failure = std::current_exception();
      }
      {
        const std::lock_guard lock(mutex_);
        job->fragments = std::move(fragments);
        job->done = true;
      }
      done_.notify_all();
      work_.notify_all();  // its neighbours may go now
    }
  }

  const ReassemblyLimits limits_;
  const std::int64_t apart_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<Job*> out_;      // handed over and not settled, in order
  std::deque<Job*> waiting_;  // not begun, in order
  bool closing_ = false;
  std::stop_source abandon_;
  std::stop_callback<std::function<void()>> forward_;
  std::vector<std::thread> threads_;
};

std::size_t InputFileByteSource::ReadAt(std::int64_t offset, std::span<std::uint8_t> out) {
  if (offset < 0 || offset >= size_) return 0;
  const std::int64_t want =
      std::min<std::int64_t>(static_cast<std::int64_t>(out.size()), size_ - offset);
  return static_cast<std::size_t>(input_.ReadAt(out.data(), want, offset));
}

std::int64_t ReassemblingSink::ChooseClusterBytes(ByteSource& source, std::int64_t asked) {
  if (asked > 0) return asked;
  std::array<std::uint8_t, 512> sector{};
  const std::size_t got = source.ReadAt(0, sector);
  return ClusterSizeFromBootSector(std::span(sector).first(got));
}

ReassemblingSink::ReassemblingSink(ByteSource& source, const WalkOptions& options, WalkSink& next)
    : source_(source),
      next_(next),
      cluster_bytes_(ChooseClusterBytes(source, options.cluster_bytes)),
      search_bytes_(options.search_bytes),
      index_(source),
      grid_(kDefaultClusterBytes),
      reassembler_(source, index_,
                   {.cluster_bytes = cluster_bytes_ > 0 ? cluster_bytes_ : kDefaultClusterBytes,
                    .search_bytes = search_bytes_,
                    .backward_bytes = search_bytes_}),
      stop_(options.stop) {
  // Stretches already accounted for (a file system's intact recorded
  // pictures) offer no continuation.
  for (const Fragment& stretch : options.taken) {
    reassembler_.Take(stretch.offset, stretch.offset + stretch.length);
  }
}

ReassemblingSink::~ReassemblingSink() = default;

std::size_t ReassemblingSink::RunThreads() {
  return UsableProcessors() >= kRunThreads ? kRunThreads : 0;
}

void ReassemblingSink::UseThreads(std::size_t threads, ByteSource& shared, Pacer* pacer) {
  settlers_.reset();
  shared_ = &shared;
  pacer_ = pacer;
  if (threads < 2) return;
  settlers_ = std::make_unique<Settlers>(
      threads, stop_,
      ReassemblyLimits{.cluster_bytes = cluster_bytes_ > 0 ? cluster_bytes_ : kDefaultClusterBytes,
                       .search_bytes = search_bytes_,
                       .backward_bytes = search_bytes_},
      kApartBytes);
  threads_ = threads;
}

void ReassemblingSink::PictureFound(const Picture& picture) {
  latest_start_ = std::max(latest_start_, picture.start);
  grid_.PictureStart(picture.start);
  // Its verdict comes from the full check: a damaged one is held to be put
  // back together, and passed on as it came (damaged, with why) if it cannot
  // be; a coding the check does not read is taken as it is.
  Held held{picture, true, picture.verdict != Verdict::Damaged};
  // A picture that is a file of its own starts at a sector boundary and owns
  // its sectors; one that starts inside a sector lies inside another file (a
  // thumbnail inside a photo's Exif segment), whose clusters it does not own.
  if (held.settled && picture.start % SectorIndex::kSectorBytes == 0) {
    index_.Take(picture.start, picture.end + 2);
  }
  Hold(std::move(held));
}

void ReassemblingSink::BrokenStream(std::int64_t start) {
  latest_start_ = std::max(latest_start_, start);
  grid_.PictureStart(start);
  Held held;
  held.picture.start = start;
  held.reported = false;
  Hold(std::move(held));
}

void ReassemblingSink::Hold(Held held) {
  held_.push_back(std::move(held));
  Release(false);
  // Beyond the bound, the oldest waiting picture is settled with what the
  // walk has passed.
  while (held_.size() > kMaxHeld) {
    // As on one thread: what is out is settled first.
    while (!flight_.empty()) PassOnSettled(true);
    if (held_.size() <= kMaxHeld) break;
    Settle(held_.front(), true);
    Release(false);
  }
  ForgetBehind();
}

ReassemblingSink::Region ReassemblingSink::RegionOf(std::int64_t start) const {
  Region region{cluster_bytes_, 0, source_.Size()};
  for (const Partition& partition : partitions_) {
    if (start < partition.offset || start >= partition.offset + partition.length) continue;
    region.low = partition.offset;
    region.high = std::min(region.high, partition.offset + partition.length);
    const std::int64_t cluster = partition.cluster_bytes;
    if (cluster_bytes_ == 0 && cluster > 0 && (start - partition.grid_origin) % cluster == 0) {
      region.cluster_bytes = cluster;
    }
    break;
  }
  if (region.cluster_bytes <= 0) region.cluster_bytes = grid_.ClusterBytesAt(start);
  return region;
}

// Puts the held picture back together, or leaves it as the walk gave it.
void ReassemblingSink::Settle(Held& held, bool early) {
  const std::int64_t start = held.picture.start;
  const Region region = RegionOf(start);
  const std::int64_t high = early ? std::min(region.high, latest_start_) : region.high;
  const std::vector<Fragment> fragments =
      reassembler_.Reassemble(start, region.cluster_bytes, region.low, high).fragments;
  Apply(held, fragments, clock_,
        fragments.size() > 1 ? CheckRows(source_, fragments) : std::nullopt);
}

void ReassemblingSink::Apply(Held& held, const std::vector<Fragment>& fragments,
                             std::uint32_t stamp, const std::optional<RowsBreakOff>& rows) {
  held.settled = true;  // settled: passed on (or dropped) as it now stands
  if (fragments.empty()) return;
  Picture& picture = held.picture;
  const Fragment& last = fragments.back();
  picture.end = last.offset + last.length - 2;
  picture.fragments = fragments.size() > 1 ? fragments : std::vector<Fragment>{};
  picture.layout = Layout::Stream;
  picture.verdict = Verdict::Intact;
  picture.problem.clear();
  picture.problem_offset = -1;
  // Put back together validly, but not called intact unless its rows of
  // blocks go on from one another.
  if (rows) {
    picture.verdict = Verdict::Damaged;
    picture.problem = "put back together, but its rows of blocks from row " +
                      std::to_string(rows->row) + " on do not go on from those above";
    picture.problem_offset = rows->offset;
  }
  held.reported = true;
  for (const Fragment& fragment : fragments) {
    index_.Take(fragment.offset, fragment.offset + fragment.length, stamp);
  }
}

bool ReassemblingSink::InReach(const Held& held) const {
  const std::int64_t reach = search_bytes_ + std::max<std::int64_t>(cluster_bytes_, 65536);
  return latest_start_ <= held.picture.start + reach;
}

void ReassemblingSink::Release(bool all) {
  if (settlers_) {
    // Each picture due is handed over now, against what is taken now; the
    // walk waits only when too many are out.
    for (;;) {
      PassOnSettled(false);
      const bool left = !Dispatch(all);
      const bool far = !flight_.empty() && latest_start_ - flight_.front()->start > kMostAhead;
      if (!left && !far && !(all && !held_.empty())) return;
      PassOnSettled(true);
    }
  }
  while (!held_.empty()) {
    Held& front = held_.front();
    if (!front.settled) {
      if (!all && InReach(front)) return;  // intact pictures in its reach may still come
      Settle(front, false);
    }
    if (front.reported) {
      next_.PictureFound(front.picture);
      ++passed_on_;
    }
    held_.pop_front();
  }
}

void ReassemblingSink::PassOnSettled(bool wait) {
  while (!held_.empty()) {
    Held& front = held_.front();
    if (!front.settled) {
      if (!front.job) return;
      if (!wait && !settlers_->Done(*front.job)) return;
      Commit(front);
      wait = false;  // the oldest one only
    }
    if (front.reported) {
      next_.PictureFound(front.picture);
      ++passed_on_;
    }
    held_.pop_front();
    if (considered_ > 0) --considered_;
  }
}

bool ReassemblingSink::Dispatch(bool all) {
  for (; considered_ < held_.size(); ++considered_) {
    Held& held = held_[considered_];
    if (held.settled || held.job) continue;
    if (!all && InReach(held)) return true;  // nothing behind it is due either
    if (flight_.size() >= kMostOut) return false;
    // It sees what is taken now; what the walk takes from now on is stamped
    // after it, and its own fragments will be stamped with its stamp.
    auto job = std::make_unique<Job>(*shared_, index_, clock_ + 1);
    clock_ += 2;
    index_.SetStamp(clock_);
    job->number = handed_over_++;
    job->first_pending = settled_count_;
    job->start = held.picture.start;
    job->region = RegionOf(job->start);
    flight_.push_back(job.get());
    settlers_->Submit(*job);
    held.job = std::move(job);
  }
  return true;
}

// Settles the front picture from what its thread found; again, on this
// thread, when a picture before it settled otherwise than it assumed, or took
// a sector its search found free.
void ReassemblingSink::Commit(Held& held) {
  Job& job = *held.job;
  settlers_->Wait(job, pacer_);
  if (job.failure) std::rethrow_exception(job.failure);
  if (job.stopped) throw RunStopped{};
  bool again = false;
  std::size_t assumed = 0;
  for (const Taking& taking : takings_) {
    if (taking.number < job.first_pending || again) continue;
    if (assumed < job.assumed.size() && job.assumed[assumed].first == taking.number) {
      again = job.assumed[assumed++].second != taking.fragments;
      continue;
    }
    for (const Fragment& fragment : taking.fragments) {
      again = again || job.index.FoundFree(fragment.offset, fragment.offset + fragment.length);
    }
  }
  std::vector<Fragment> fragments = job.fragments;
  std::optional<RowsBreakOff> rows = job.rows;
  if (again) {
    ++again_count_;
    SectorIndex index(index_, job.source, job.as_of);
    fragments = settlers_->Again(job, index, pacer_);
    rows = fragments.size() > 1 ? CheckRows(source_, fragments) : std::nullopt;
  }
  flight_.pop_front();
  ++settled_count_;
  takings_.push_back({job.number, fragments});
  // What no picture still out assumes is forgotten.
  const std::uint64_t oldest = flight_.empty() ? settled_count_ : flight_.front()->first_pending;
  while (!takings_.empty() && takings_.front().number < oldest) takings_.pop_front();
  Apply(held, fragments, job.as_of, rows);
  settlers_->Settled(job, fragments);
  held.job.reset();
}

void ReassemblingSink::ForgetBehind() {
  // Nothing below the oldest picture still to be settled, or the latest one,
  // less the farthest a search reaches back, is asked for again.
  std::int64_t oldest = latest_start_;
  if (!held_.empty()) oldest = std::min(oldest, held_.front().picture.start);
  const ReassemblyLimits limits;
  const std::int64_t keep_from = oldest - limits.backward_bytes;
  if (keep_from > 0) index_.Forget(keep_from);
  if (oldest - ClusterGrid::kReach > 0) grid_.Forget(oldest - ClusterGrid::kReach);
}

std::int64_t ReassemblingSink::Finish() {
  Release(true);

  return passed_on_;
}

}  // namespace karvex
