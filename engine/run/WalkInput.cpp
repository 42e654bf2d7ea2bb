#include "run/WalkInput.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "reassembly/ReassemblingSink.h"
#include "run/FileSystemPass.h"
#include "walk/VerdictStage.h"
#include "walk/Walk.h"

namespace karvex {

namespace {

bool Reassembling(const WalkOptions& options) {
  return options.reassemble && options.recognition == Recognition::Extended;
}

// Reads through `source`, telling `pacer` of every read: reassembly's loops
// read all they try through it.
class PacedByteSource : public ByteSource {
 public:
  PacedByteSource(ByteSource& source, Pacer& pacer) : source_(source), pacer_(pacer) {}
  std::int64_t Size() const override { return source_.Size(); }
  std::size_t ReadAt(std::int64_t offset, std::span<std::uint8_t> out) override {
    pacer_.Advance(static_cast<std::int64_t>(out.size()));
    return source_.ReadAt(offset, out);
  }

 private:
  ByteSource& source_;
  Pacer& pacer_;
};

// The walk with its verdicts, then reassembly, between it and `sink`; the
// reassembly looks for fragments within the partitions given.
std::int64_t WalkReassembling(ScanData& data, ByteSource& source, const PictureSource& pictures,
                              WalkSink& sink, const WalkOptions& options, Pacer& pacer,
                              std::vector<Partition> partitions = {}) {
  PacedByteSource paced(source, pacer);
  ReassemblingSink reassembling(paced, options, sink);
  reassembling.UsePartitions(std::move(partitions));
  // Reassembly needs every picture's entropy-coded data checked.
  VerdictStage verdicts(PictureCheck::Decode, pictures, data, pacer, options.stop, reassembling,
                        &reassembling);
  Walk(data, verdicts, options, pacer, &verdicts);
  // A stopped walk passes on nothing more: what is held back is dropped.
  if (pacer.StopRequested()) return reassembling.PassedOn();
  data.CheckEnd();
  // What is still waiting is checked, and what is held back reassembled,
  // now, the walk's end reported while it lasts.
  const std::function<void()> walked_beat =
      pacer.SetBeat([&sink, &data] { sink.Walked(data.DataSize()); });
  try {
    verdicts.Finish();
    const std::int64_t passed_on =
        pacer.StopRequested() ? reassembling.PassedOn() : reassembling.Finish();
    pacer.SetBeat(walked_beat);
    return passed_on;
  } catch (const RunStopped&) {
    pacer.SetBeat(walked_beat);
    return reassembling.PassedOn();
  }
}

// Passes on what a walk over a mapped file reports once the file is known
// still to hold what the walk read for it (see ScanData::CheckWindowWhole). A
// picture whose structure the walk found whole (its verdict before the
// checks) ends with an end marker that was there to be read, so only
// the pages found missing so far need a look; a broken one may have broken on
// zeros that stand after a new end of the file.
class MappedFileCheck : public WalkSink {
 public:
  MappedFileCheck(const ScanData& data, WalkSink& sink) : data_(data), sink_(sink) {}

  void PictureFound(const Picture& picture) override {
    if (picture.Intact()) {
      data_.CheckNothingMissing();
    } else {
      data_.CheckWindowWhole();
    }
    sink_.PictureFound(picture);
  }
  // Repeats share their verdict: one look stands for all of them.
  void PicturesRepeated(const Picture& told, std::span<const std::int64_t> later) override {
    if (told.Intact()) {
      data_.CheckNothingMissing();
    } else {
      data_.CheckWindowWhole();
    }
    sink_.PicturesRepeated(told, later);
  }
  void Progress(int percent) override { sink_.Progress(percent); }
  void Walked(std::int64_t bytes) override { sink_.Walked(bytes); }

 private:
  const ScanData& data_;
  WalkSink& sink_;
};

// Stretches of the input already accounted for, sorted and joined.
class TakenStretches {
 public:
  explicit TakenStretches(std::vector<Fragment> taken) {
    std::sort(taken.begin(), taken.end(),
              [](const Fragment& a, const Fragment& b) { return a.offset < b.offset; });
    for (const Fragment& stretch : taken) {
      if (stretch.length <= 0) continue;
      if (!taken_.empty() && stretch.offset <= taken_.back().offset + taken_.back().length) {
        taken_.back().length =
            std::max(taken_.back().length, stretch.offset + stretch.length - taken_.back().offset);
      } else {
        taken_.push_back(stretch);
      }
    }
  }

  bool Holds(std::int64_t offset) const {
    // The last stretch that starts at or before the offset.
    const auto after = std::upper_bound(
        taken_.begin(), taken_.end(), offset,
        [](std::int64_t at, const Fragment& stretch) { return at < stretch.offset; });
    return after != taken_.begin() && offset < (after - 1)->offset + (after - 1)->length;
  }

 private:
  std::vector<Fragment> taken_;  // in order of offset, apart from one another
};

// The taken stretches as far as they are known: none yet while empty.
using KnownTaken = std::optional<TakenStretches>;

KnownTaken TakenOf(const WalkOptions& options) {
  if (options.taken.empty()) return std::nullopt;
  return TakenStretches(options.taken);
}

// Passes on the pictures that do not start in a taken stretch (all of them
// while none are known).
class TakenFilter : public WalkSink {
 public:
  TakenFilter(const KnownTaken& taken, WalkSink& sink) : taken_(taken), sink_(sink) {}

  void PictureFound(const Picture& picture) override {
    if (taken_ && taken_->Holds(picture.start)) return;
    ++passed_on_;
    sink_.PictureFound(picture);
  }
  void PicturesRepeated(const Picture& told, std::span<const std::int64_t> later) override {
    if (taken_) {
      WalkSink::PicturesRepeated(told, later);  // each picture filtered
      return;
    }
    passed_on_ += static_cast<std::int64_t>(later.size());
    sink_.PicturesRepeated(told, later);
  }
  void Progress(int percent) override { sink_.Progress(percent); }
  void Walked(std::int64_t bytes) override { sink_.Walked(bytes); }

  std::int64_t PassedOn() const { return passed_on_; }

 private:
  const KnownTaken& taken_;
  WalkSink& sink_;
  std::int64_t passed_on_ = 0;
};

// The walk with its verdicts (as the options ask) between it and `sink`.
// Pictures that start in a stretch known to be taken are dropped before
// their check: nothing is spent on what is not passed on.
std::int64_t WalkJudging(ScanData& data, const PictureSource& pictures, WalkSink& sink,
                         const WalkOptions& options, Pacer& pacer, const KnownTaken& taken) {
  VerdictStage verdicts(options.check, pictures, data, pacer, options.stop, sink);
  TakenFilter untaken(taken, verdicts);
  if (!data.Mapped()) {
    Walk(data, untaken, options, pacer);
    if (!pacer.StopRequested()) {
      data.CheckEnd();
      verdicts.Finish();
    }
    return verdicts.PassedOn();
  }
  MappedFileCheck checked(data, untaken);
  Walk(data, checked, options, pacer);
  data.CheckNothingMissing();
  if (!pacer.StopRequested()) {
    data.CheckSize();
    verdicts.Finish();
  }
  return verdicts.PassedOn();
}

// The walk with reassembly, the pictures that start in a taken stretch
// dropped after it: reassembly sees every picture the walk finds.
std::int64_t WalkReassemblingUntaken(ScanData& data, ByteSource& source,
                                     const PictureSource& pictures, WalkSink& sink,
                                     const WalkOptions& options, Pacer& pacer,
                                     std::vector<Partition> partitions = {}) {
  const KnownTaken taken = TakenOf(options);
  TakenFilter filtered(taken, sink);
  WalkReassembling(data, source, pictures, filtered, options, pacer, std::move(partitions));
  return filtered.PassedOn();
}

// The walk proper over the file, the recorded pictures aside; without
// reassembly, `taken` says which stretches (of options.taken and more) are
// known to be taken so far.
std::int64_t WalkCarving(const InputFile& input, std::int64_t data_size, WalkSink& sink,
                         const WalkOptions& options, Pacer& pacer, const KnownTaken& taken) {
  const bool reassembling = Reassembling(options);
  ScanData scan_data(input, data_size, options.window_bytes, options.map_input && !reassembling,
                     options.mode == WalkMode::Fast);
  const FilePictureSource pictures(input);
  if (reassembling) {
    InputFileByteSource source(input, data_size);
    return WalkReassemblingUntaken(scan_data, source, pictures, sink, options, pacer,
                                   ReadVolume(input, data_size).partitions);
  }
  return WalkJudging(scan_data, pictures, sink, options, pacer, taken);
}

// Adds the stretches of a recorded picture to `taken` when it is intact: a
// damaged one leaves its clusters to carving.
void TakeIfIntact(const Picture& picture, std::vector<Fragment>& taken) {
  if (!picture.Intact()) return;
  if (picture.fragments.empty()) {
    taken.push_back({picture.start, picture.Length()});
  } else {
    taken.insert(taken.end(), picture.fragments.begin(), picture.fragments.end());
  }
}

// Stands between the carving walk's verdicts and the caller's sink while the
// recorded pass goes on behind the walk: whenever the walk reports anything,
// the recorded pictures whose checks are done are passed on first; the
// walk's own pictures wait until the last recorded one has been, then go on
// unless they start in a taken stretch (options.taken, the intact recorded
// pictures). Once those are known, `taken` holds them, so that the walk
// drops such pictures before their check. Until then each of the walk's
// pictures, checked, may spare the pass a check (RecordedPass::Vouch).
class AfterRecorded : public WalkSink {
 public:
  // Beyond this many waiting, the walk waits for the recorded pass.
  static constexpr std::size_t kMostWaiting = 4096;

  AfterRecorded(RecordedPass& pass, StopRequest& stop, Volume& layout, const WalkOptions& options,
                KnownTaken& taken, WalkSink& sink)
      : pass_(pass),
        stop_(stop),
        layout_(layout),
        vouching_(options.check == PictureCheck::Decode),
        taking_(options.taken),
        taken_(taken),
        sink_(sink) {}

  void PictureFound(const Picture& picture) override {
    if (!over_ && vouching_) pass_.Vouch(picture);
    if (!HandOnRecorded(false)) {
      waiting_.push_back(picture);
      if (waiting_.size() > kMostWaiting) HandOnRecorded(true);
      return;
    }
    Pass(picture);
  }
  void Progress(int percent) override {
    HandOnRecorded(false);
    sink_.Progress(percent);
  }
  void Walked(std::int64_t bytes) override {
    HandOnRecorded(false);
    sink_.Walked(bytes);
  }

  // After the walk: the recorded pictures still to come, then the walk's
  // that waited for them.
  void Finish() { HandOnRecorded(true); }
  std::int64_t PassedOn() const { return passed_on_; }

 private:
  // Whether the recorded pass is over (every picture passed on, or a stop).
  bool HandOnRecorded(bool wait) {
    if (over_) return true;
    if (!pass_.HandOn(wait, stop_, layout_, [this](Picture& picture) {
          TakeIfIntact(picture, taking_);
          ++passed_on_;
          sink_.PictureFound(picture);
        })) {
      return false;
    }
    over_ = true;
    taken_.emplace(std::move(taking_));
    std::vector<Picture> waited;
    waited.swap(waiting_);
    for (const Picture& picture : waited) Pass(picture);
    return true;
  }

  void Pass(const Picture& picture) {
    // A stopped run passes nothing more on.
    if (stop_.Requested() || taken_->Holds(picture.start)) return;
    ++passed_on_;
    sink_.PictureFound(picture);
  }

  RecordedPass& pass_;
  StopRequest& stop_;
  Volume& layout_;
  const bool vouching_;           // the walk's verdicts come from the full check
  std::vector<Fragment> taking_;  // the taken stretches so far
  KnownTaken& taken_;
  WalkSink& sink_;
  bool over_ = false;
  std::vector<Picture> waiting_;
  std::int64_t passed_on_ = 0;
};

}  // namespace

std::int64_t WalkInput(const InputFile& input, std::int64_t data_size, WalkSink& sink,
                       const WalkOptions& options, Pacer& pacer, Volume* layout) {
  if (!options.file_systems) {
    return WalkCarving(input, data_size, sink, options, pacer, TakenOf(options));
  }
  Volume volume;
  Volume& read = layout != nullptr ? *layout : volume;
  if (Reassembling(options)) {
    // Reassembly must know every taken cluster before the walk begins.
    WalkOptions carving = options;
    std::int64_t recorded = 0;
    ForEachRecordedPicture(input, data_size, pacer.Stop(), options.stop, read,
                           [&](Picture& picture) {
                             TakeIfIntact(picture, carving.taken);
                             ++recorded;
                             sink.PictureFound(picture);
                           });
    if (pacer.StopRequested()) return recorded;
    return recorded + WalkCarving(input, data_size, sink, carving, pacer, std::nullopt);
  }
  RecordedPass pass(input, data_size, options.stop, options.check == PictureCheck::Decode);
  KnownTaken taken;
  AfterRecorded after(pass, pacer.Stop(), read, options, taken, sink);
  WalkCarving(input, data_size, after, options, pacer, taken);
  if (pacer.StopRequested()) return after.PassedOn();
  after.Finish();
  return after.PassedOn();
}

std::int64_t WalkBytes(std::span<const std::uint8_t> data, WalkSink& sink,
                       const WalkOptions& options) {
  ScanData scan_data(data);
  StopRequest stop(options.stop);
  Pacer pacer(stop);
  const MemoryPictureSource pictures(data);
  if (Reassembling(options)) {
    MemoryByteSource source(data);
    return WalkReassemblingUntaken(scan_data, source, pictures, sink, options, pacer);
  }
  return WalkJudging(scan_data, pictures, sink, options, pacer, TakenOf(options));
}

std::int64_t WalkFile(const InputFile& input, std::int64_t data_size, WalkSink& sink,
                      const WalkOptions& options) {
  StopRequest stop(options.stop);
  Pacer pacer(stop);
  return WalkInput(input, data_size, sink, options, pacer);
}

std::int64_t WalkFile(const std::filesystem::path& path, std::int64_t data_size, WalkSink& sink,
                      const WalkOptions& options) {
  const InputFile input(path);
  return WalkFile(input, data_size, sink, options);
}

}  // namespace karvex
