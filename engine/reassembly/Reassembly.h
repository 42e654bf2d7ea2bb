// Reassembly.h — puts back together a picture whose clusters are not
// contiguous.
//
// On a file system a file starts at a cluster boundary and is stored in runs
// of whole clusters (fragments), which may lie anywhere in the partition, in
// either direction from each other. A picture whose stream breaks may be such
// a file. The reassembler follows the stream from the picture's start with a
// ScanValidator, cluster by cluster, and where it stops being valid looks for
// the next fragment:
//   * the fragment ends at a cluster boundary at or before the break: in
//     entropy-coded data, one of the latest kBoundariesTried; inside a header
//     segment, any boundary of that segment (its bytes are not checked, so
//     the break shows only where the next marker must stand);
//   * the next fragment starts at a cluster boundary anywhere within
//     `search_bytes` after that end or `backward_bytes` before it, nearest
//     first in both directions, never in a cluster of this picture or one a
//     recovered picture owns (SectorIndex::Take);
//   * each candidate gets a cheap test first, from the SectorIndex and a few
//     bytes: in entropy-coded data, a cluster holding zeros, text or a
//     picture's start before any marker is no continuation; inside a header
//     segment, the segment lengths say exactly where the next marker must
//     stand, and the candidate must hold one there;
//   * a candidate that passes is decoded on from the state at the fragment's
//     end: it is accepted when the stream goes on validly through it (a
//     header's segments up to its scan and a cluster of scan data beyond),
//     or reaches the end marker in it. Then the same is repeated from there,
//     until the end marker; a path that leads nowhere is given up for the
//     next candidate.
// A cluster that holds a table of ascending block numbers (the indirect
// blocks ext2 and ext3 store among a file's data) is stepped over.
// Clusters are counted from the picture's own start (a file's first byte is
// at a cluster boundary). The work per picture is bounded (candidates looked
// at, candidates decoded, bytes decoded), not the number of fragments.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "jpeg/ScanValidator.h"
#include "karvex/Extraction.h"
#include "reassembly/BlockContinuity.h"
#include "reassembly/ByteSource.h"
#include "reassembly/SectorIndex.h"

namespace karvex {

struct ReassemblyLimits {
  std::int64_t cluster_bytes = 4096;
  // How far after and before a fragment's end its continuation may lie.
  std::int64_t search_bytes = std::int64_t{128} << 20;
  std::int64_t backward_bytes = std::int64_t{128} << 20;
  // How far either way every cluster is scored when those that follow
  // another file's end hold no clear continuation (beyond it, only those are).
  std::int64_t every_cluster_bytes = std::int64_t{64} << 20;
  // Candidate clusters given the cheap test, and decoded, per picture.
  std::int64_t max_looks = std::int64_t{4} << 20;
  int max_trials = 1000;
  // Bytes decoded per picture, all paths together (and more for a picture
  // put back together far: Reassembler::FedBudget).
  std::int64_t max_fed_bytes = std::int64_t{64} << 20;
  // Threads that score a break's candidates at most (0: kScoringThreads);
  // fewer on a machine of fewer cores. What is found does not depend on it.
  std::size_t scoring_threads = 0;
};

// What became of a picture: its fragments when it was completed, else where
// its contiguous bytes stop being a valid stream and why.
struct Reassembled {
  std::vector<Fragment> fragments;  // in stream order; empty when not completed
  std::string problem;              // when not completed
  std::int64_t problem_offset = -1;
  bool Complete() const { return !fragments.empty(); }
};

// Whether a path (fragments in stream order, adjacent ones merged) holds
// more than one fragment of a single cluster (the last fragment apart) that
// lies between two earlier fragments of the path, close to both (within 16
// clusters and 64 KiB): the mark of a path that went back to fill the gaps
// among its own clusters with the picture's own later data and other data
// that decodes validly, not of how a file system stores a file (no photo of
// the measured cards holds even one such fragment).
bool WandersAmongItsOwn(std::span<const Fragment> fragments, std::int64_t cluster_bytes);

class Reassembler {
 public:
  Reassembler(ByteSource& source, ReassemblyLimits limits);
  // With an index shared with the caller, who also marks what is taken.
  Reassembler(ByteSource& source, SectorIndex& index, ReassemblyLimits limits);
  ~Reassembler();

  // Marks the bytes [start, end) as belonging to a recovered picture: the
  // clusters they touch are not offered as continuations.
  void Take(std::int64_t start, std::int64_t end) { index_->Take(start, end); }
  bool Taken(std::int64_t offset) const { return index_->Taken(offset, limits_.cluster_bytes); }

  // The fragments of the picture that starts at `start`, in stream order,
  // the last ending just after its end marker (one fragment when it is not
  // fragmented); empty when it cannot be completed within the limits.
  std::vector<Fragment> Reassemble(std::int64_t start);
  // The same, with the cluster size around this picture, fragments looked
  // for only within [low, high) (its partition, what the walk has passed).
  Reassembled Reassemble(std::int64_t start, std::int64_t cluster_bytes, std::int64_t low,
                         std::int64_t high);

  static constexpr int kBoundariesTried = 3;
  // How far before the bytes that break it a code may begin: its bits (a
  // code and its value, 32 at most) and the zero bytes stuffed after FF.
  static constexpr std::int64_t kStraddleBytes = 8;

 private:
  struct Snapshot;
  class Cache;
  // Where a fragment's run stopped being the picture's.
  struct Break {
    std::int64_t stop = 0;           // the fragment ends at a boundary at or before this
    std::int64_t stream_offset = 0;  // of the stream, at that point
    std::int64_t valid_until = 0;    // the bytes before this decoded validly
    bool suspect = false;            // they did, but the cluster at `stop` looks foreign
  };
  // Candidates scored from a cluster's first bytes; the clusters of a picture
  // score about 1 (BlockContinuity).
  static constexpr std::size_t kQuickBytes = 384;
  static constexpr double kQuickReject = 4.0;
  static constexpr std::size_t kScoreBytes = 2048;
  // The search stops once a candidate scoring at most kEarlyScore beats all
  // others by kMargin and nothing kConfirmClusters farther does better.
  static constexpr double kEarlyScore = 1.5;
  // What a first-pass winner must score over more of its data to stand
  // without the other clusters looked at.
  static constexpr double kConfirmScore = 1.15;
  static constexpr std::int64_t kConfirmClusters = 64;
  static constexpr std::int64_t kScoreBlocks = 8;
  static constexpr double kAcceptScore = 3.0;
  static constexpr double kMargin = 1.3;
  static constexpr double kEndPenalty = 0.25;
  static constexpr double kSkipPenalty = 2.0;
  static constexpr std::size_t kRankedTried = 4;
  // Candidates followed to the picture's end when no blocks can be compared.
  static constexpr std::size_t kUnscoredKept = 4;
  // What looking for them farther may decode, when the nearest lead nowhere.
  static constexpr std::int64_t kFarBytes = std::int64_t{4} << 20;
  // Places inside a header segment's continuation where a marker may stand,
  // told apart by the Exif segment's layout; more leave the break open.
  static constexpr std::size_t kHeaderPlaces = 8;
  // Rounds in which close contenders are followed under a limit of fragments
  // (none more) before they are followed without one.
  static constexpr std::size_t kShortRounds = 1;
  // Candidates scored per break at most; those within kFinalMargin of the
  // best (at most kFinalists) are scored again over kDeepBytes.
  static constexpr std::size_t kMaxScored = 16384;
  static constexpr double kFinalMargin = 2.0;
  static constexpr std::size_t kFinalists = 8;
  static constexpr std::int64_t kDeepBytes = 16384;
  // What a candidate scores there when it breaks inside its own cluster.
  static constexpr double kBrokenScore = 2 * kAcceptScore;
  // A cluster of the picture's run scoring this badly is taken for a seam.
  static constexpr std::int64_t kSuspectBlocks = 32;
  static constexpr double kSuspectScore = 2.0;
  // Candidates are scored on this many threads at most, gathered in batches
  // that grow from the first size to the last as a break's search goes on.
  static constexpr std::size_t kScoringThreads = 4;
  static constexpr std::size_t kFirstBatch = 32;
  static constexpr std::size_t kLastBatch = 1024;

  bool Follow(const ScanValidator& state, std::int64_t from, std::vector<Fragment>& fragments);
  struct HeaderEnd {
    const Snapshot* snapshot;
    std::int64_t header_left;  // -1: not known, or in scan data
  };
  bool TryHeaderEnds(const std::vector<HeaderEnd>& ends, std::int64_t from,
                     std::vector<Fragment>& fragments);
  bool TryUnique(const std::vector<HeaderEnd>& ends, std::int64_t from,
                 std::vector<Fragment>& fragments);
  double DeepScore(const Snapshot& end, std::int64_t candidate);
  bool TryRanked(const std::vector<const Snapshot*>& ends, const Break& broke, std::int64_t from,
                 std::vector<Fragment>& fragments);
  bool GoesOn(const ScanValidator& state, std::int64_t candidate);
  // Whether the data from `candidate` on decodes validly from `trial`: from
  // scan data through its first cluster, or through `scan_bytes` of it.
  bool DecodesOn(ScanValidator trial, std::int64_t candidate, std::int64_t scan_bytes = 0);
  struct CandidateScore {
    enum Kind { kRejected, kScored, kUnscorable } kind;
    double score;
    std::int64_t fed;  // bytes decoded
  };
  static CandidateScore ScoreCandidate(const ScanValidator& state,
                                       std::span<const std::uint8_t> cluster,
                                       std::int64_t cluster_bytes,
                                       const BlockContinuity& continuity,
                                       BlockContinuity::Measure& measure);
  class Scorers;
  // A candidate cluster and the fragment end it goes on from.
  struct Continuation {
    const Snapshot* end;
    std::int64_t candidate;
  };
  bool FollowEach(const std::vector<Continuation>& continuations, std::int64_t from,
                  std::vector<Fragment>& fragments, bool* tied = nullptr);
  // Of the paths that complete the picture, the one of fewest fragments;
  // `tied` when two of the fewest leave it unsure.
  struct FewestFragments {
    std::optional<std::vector<Fragment>> completed;
    bool tied = false;
  };
  // Follows one contender, `follow(path)`, no farther than the best complete
  // path so far could still be matched, and keeps the path in `best` when it
  // completes the picture in as few fragments or fewer.
  template <typename FollowPath>
  void FollowForFewest(FollowPath&& follow, std::vector<Fragment> path, FewestFragments& best);
  template <typename FollowContender>
  FewestFragments FollowByFewest(std::size_t count, const std::vector<Fragment>& fragments,
                                 FollowContender&& follow);
  bool AfterAnotherFile(std::int64_t candidate);
  bool CheapTest(std::int64_t candidate, bool in_scan, std::int64_t header_left);
  bool Mine(std::int64_t offset, const std::vector<Fragment>& fragments, std::int64_t from) const;
  std::int64_t HeaderLeft(const std::vector<Fragment>& fragments, std::int64_t from,
                          std::int64_t end, std::int64_t stream_offset);
  std::int64_t BlockTablesAt(std::int64_t offset);
  // The cluster at `offset`, or its first `most` bytes, as far as the search
  // reaches.
  std::span<const std::uint8_t> Read(std::int64_t offset, std::vector<std::uint8_t>& buffer,
                                     std::int64_t most = std::numeric_limits<std::int64_t>::max());

  ByteSource& source_;
  std::unique_ptr<SectorIndex> own_index_;
  SectorIndex* index_;
  std::unique_ptr<Cache> cache_;
  ReassemblyLimits limits_;
  BlockContinuity continuity_;
  // The threads that score a break's candidates, made when first needed.
  std::unique_ptr<Scorers> scorers_;
  // The current picture's search.
  std::int64_t cluster_ = 4096;
  std::int64_t low_ = 0;
  std::int64_t high_ = 0;
  std::int64_t looks_ = 0;
  int trials_ = 0;
  std::int64_t fed_ = 0;
  // The farthest into the picture's stream a path has come: a large picture
  // of many fragments gets work in proportion (kFedPerByte for each byte of
  // it put back together) beyond the limit's bytes.
  std::int64_t reached_ = 0;
  static constexpr std::int64_t kFedPerByte = 16;
  std::int64_t FedBudget() const { return limits_.max_fed_bytes + kFedPerByte * reached_; }
  bool exhausted_ = false;
  // Paths of more fragments than this are not followed.
  std::size_t fragment_limit_ = 0;
  // Whether a path was given up for want of room under that limit.
  bool cut_ = false;
};

}  // namespace karvex
