// ReassemblingSink.h — the walk's pictures, with fragmented ones put back
// together, passed on in order of offset.
//
// It stands between the walk's VerdictStage and the front end's sink when
// reassembly is asked for; every picture reaches it with the verdict of the
// full check of its entropy-coded data:
//   * one that decodes to its end marker (or whose coding the check does not
//     read) is passed on as it is, and the
//     sectors it touches are taken: no other picture's fragment can lie
//     there;
//   * one that does not (its stream broke, or it is spliced with foreign data
//     that the stream's structure does not show), and every broken stream that
//     no layout confirmed, is held back until the walk is `search_bytes` past
//     it, so that every intact picture in its reach has taken its clusters;
//     then it is reassembled. Found: it is passed on with its fragments,
//     intact, in layout Stream, and its clusters are taken. Not found: a
//     picture the walk reported is passed on damaged, with the first problem
//     of its stream (the validator's, when the walk's reading found none); a
//     broken stream no layout confirmed is dropped, as without reassembly.
// Pictures behind a held-back one wait with it, so the order stays that of
// offsets. At most kMaxHeld pictures wait: beyond that the oldest held one is
// reassembled at once, with its continuations looked for only where the walk
// has been. Finish passes on everything still held back.
//
// The cluster size around a picture is the one asked for; else, in a
// partition whose file system is known (UsePartitions) and on its cluster
// grid, the file system's; else the one the boot sector at the start of the
// input declares; else the one inferred from where the pictures near it
// start (ClusterGrid), else 4096. Its fragments are looked for within its
// partition.
//
// Memory is bounded whatever the number of pictures: what is known of the
// input (taken sectors, what each sector holds, where pictures start) is kept
// only as far back as a search can reach, in one byte per sector.
//
// With UseThreads, the pictures are put back together on threads of their
// own while the walk goes on, each against a view of the sector index as it
// stood when the picture came due (SectorIndex's view: the walk's later takes
// are stamped after it), with the fragments of the pictures before it that
// were done when it began taken. A picture waits for those before it nearer
// than kApartBytes. They are settled in order; a picture whose search found
// free a sector that an earlier one then took, or that assumed fragments the
// earlier one did not keep, is put together again on the walk's thread. So
// every picture comes out as on one thread, whatever the number of threads.
// At most kMostOut pictures are out at once, and the walk goes at most
// kMostAhead past the oldest; beyond that it waits for the oldest, looking at
// the stop request and beating (its pacer) while it waits. Runs put pictures
// together on RunThreads threads.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "karvex/Extraction.h"
#include "reassembly/ClusterGrid.h"
#include "reassembly/Reassembly.h"
#include "reassembly/RowContinuity.h"
#include "reassembly/SectorIndex.h"
#include "walk/Walk.h"

namespace karvex {

// Reads an input file through its one descriptor.
class InputFileByteSource : public ByteSource {
 public:
  InputFileByteSource(const InputFile& input, std::int64_t size) : input_(input), size_(size) {}
  std::int64_t Size() const override { return size_; }
  std::size_t ReadAt(std::int64_t offset, std::span<std::uint8_t> out) override;

 private:
  const InputFile& input_;
  std::int64_t size_;
};

class ReassemblingSink : public WalkSink, public BrokenStreamSink {
 public:
  static constexpr std::size_t kMaxHeld = 1 << 16;

  // `options` gives the cluster size (0: from the boot sector at the start of
  // `source`, else inferred) and the search distance.
  ReassemblingSink(ByteSource& source, const WalkOptions& options, WalkSink& next);

  ~ReassemblingSink() override;
  ReassemblingSink(const ReassemblingSink&) = delete;
  ReassemblingSink& operator=(const ReassemblingSink&) = delete;

  // The input's partitions and their file systems (see ReadVolume).
  void UsePartitions(std::vector<Partition> partitions) { partitions_ = std::move(partitions); }

  // Puts pictures back together on `threads` threads besides the walk's (none
  // when below 2: on the walk's thread, as it reaches them). `shared` reads
  // the same input as the source given to the constructor and may be read
  // from any thread; `pacer` is the walk's, looked at while the walk waits
  // (may be null). The stop request of the options ends the threads' work.
  void UseThreads(std::size_t threads, ByteSource& shared, Pacer* pacer);
  // The threads a run puts pictures together on: kRunThreads where this
  // process may use that many processors or more, else none.
  static std::size_t RunThreads();
  static constexpr std::size_t kRunThreads = 2;
  // How far a picture must be from those before it still being put together
  // to be put together beside them (nearer ones wait: their fragments are
  // in each other's search).
  static constexpr std::int64_t kApartBytes = std::int64_t{8} << 20;
  // Pictures out on the threads at most, and how far the walk may be past
  // the oldest of them.
  static constexpr std::size_t kMostOut = 64;
  static constexpr std::int64_t kMostAhead = std::int64_t{512} << 20;
  // Pictures put together again since the start (see above).
  std::uint64_t AgainCount() const { return again_count_; }

  void PictureFound(const Picture& picture) override;
  void BrokenStream(std::int64_t start) override;
  void Progress(int percent) override { next_.Progress(percent); }
  void Walked(std::int64_t bytes) override { next_.Walked(bytes); }

  // Passes on every picture still held back. Returns the number passed on in all.
  std::int64_t Finish();
  std::int64_t PassedOn() const { return passed_on_; }

  // What is held in memory, for tests of the bound.
  std::size_t HeldPictures() const { return held_.size(); }
  const SectorIndex& Index() const { return index_; }

 private:
  struct Region {
    std::int64_t cluster_bytes;
    std::int64_t low;
    std::int64_t high;
  };
  struct Job;
  class Settlers;
  struct Held {
    Picture picture;
    bool reported = true;      // false: a broken stream no layout confirmed
    bool settled = false;      // whole as it is, or reassembled or given up
    std::unique_ptr<Job> job;  // being put back together on another thread
  };
  static std::int64_t ChooseClusterBytes(ByteSource& source, std::int64_t asked);
  void Hold(Held held);
  void Release(bool all);
  void Settle(Held& held, bool early);
  // Gives the held picture the fragments found (none: left as it came).
  // Passes `held` on as put together from `fragments` (none: as it was), the
  // rows of those fragments checked (`rows`: where they stop going on).
  void Apply(Held& held, const std::vector<Fragment>& fragments, std::uint32_t stamp,
             const std::optional<RowsBreakOff>& rows);
  void ForgetBehind();
  // With threads: passes on the settled pictures at the front, settling those
  // whose threads are done (all: waiting for them).
  void PassOnSettled(bool wait);
  // Hands the pictures that are due to the threads; false when one is left
  // for want of room.
  bool Dispatch(bool all);
  bool InReach(const Held& held) const;
  void Commit(Held& held);

  Region RegionOf(std::int64_t start) const;

  ByteSource& source_;
  WalkSink& next_;
  std::vector<Partition> partitions_;
  std::int64_t cluster_bytes_;
  std::int64_t search_bytes_;
  SectorIndex index_;
  ClusterGrid grid_;
  Reassembler reassembler_;
  std::deque<Held> held_;
  std::int64_t latest_start_ = 0;
  std::int64_t passed_on_ = 0;
  std::stop_token stop_;
  Pacer* pacer_ = nullptr;
  // The fragments taken by the pictures settled from threads, numbered, as
  // far back as a picture still out was handed over.
  struct Taking {
    std::uint64_t number;
    std::vector<Fragment> fragments;
  };
  std::deque<Taking> takings_;
  std::uint64_t settled_count_ = 0;  // of the pictures handed over
  std::uint64_t handed_over_ = 0;
  std::size_t considered_ = 0;  // the held pictures at the front Dispatch has seen to
  std::uint64_t again_count_ = 0;
  std::uint32_t clock_ = 0;  // the stamp of what is taken now
  std::deque<Job*> flight_;  // handed to the threads, in order
  ByteSource* shared_ = nullptr;
  std::size_t threads_ = 0;
  std::unique_ptr<Settlers> settlers_;
};

}  // namespace karvex
