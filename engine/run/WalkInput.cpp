#include "run/WalkInput.h"

#include <algorithm>
#include <functional>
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
  void Progress(int percent) override { sink_.Progress(percent); }
  void Walked(std::int64_t bytes) override { sink_.Walked(bytes); }

 private:
  const ScanData& data_;
  WalkSink& sink_;
};

// Passes on the pictures that do not start in a taken stretch.
class TakenFilter : public WalkSink {
 public:
  TakenFilter(std::vector<Fragment> taken, WalkSink& sink) : sink_(sink) {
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

  void PictureFound(const Picture& picture) override {
    // The last stretch that starts at or before the picture.
    const auto after = std::upper_bound(
        taken_.begin(), taken_.end(), picture.start,
        [](std::int64_t offset, const Fragment& stretch) { return offset < stretch.offset; });
    if (after != taken_.begin()) {
      const Fragment& stretch = *(after - 1);
      if (picture.start < stretch.offset + stretch.length) return;
    }
    ++passed_on_;
    sink_.PictureFound(picture);
  }
  void Progress(int percent) override { sink_.Progress(percent); }
  void Walked(std::int64_t bytes) override { sink_.Walked(bytes); }

  std::int64_t PassedOn() const { return passed_on_; }

 private:
  std::vector<Fragment> taken_;  // in order of offset, apart from one another
  WalkSink& sink_;
  std::int64_t passed_on_ = 0;
};

// The walk with its verdicts (as the options ask) between it and `sink`.
std::int64_t WalkJudging(ScanData& data, const PictureSource& pictures, WalkSink& sink,
                         const WalkOptions& options, Pacer& pacer) {
  VerdictStage verdicts(options.check, pictures, data, pacer, options.stop, sink);
  if (!data.Mapped()) {
    Walk(data, verdicts, options, pacer);
    if (!pacer.StopRequested()) {
      data.CheckEnd();
      verdicts.Finish();
    }
    return verdicts.PassedOn();
  }
  MappedFileCheck checked(data, verdicts);
  Walk(data, checked, options, pacer);
  data.CheckNothingMissing();
  if (!pacer.StopRequested()) {
    data.CheckSize();
    verdicts.Finish();
  }
  return verdicts.PassedOn();
}

// The walk proper over the file, the recorded pictures aside.
std::int64_t WalkCarving(const InputFile& input, std::int64_t data_size, WalkSink& sink,
                         const WalkOptions& options, Pacer& pacer) {
  const bool reassembling = Reassembling(options);
  ScanData scan_data(input, data_size, options.window_bytes, options.map_input && !reassembling,
                     options.mode == WalkMode::Fast);
  const FilePictureSource pictures(input);
  if (reassembling) {
    InputFileByteSource source(input, data_size);
    return WalkReassembling(scan_data, source, pictures, sink, options, pacer,
                            ReadVolume(input, data_size).partitions);
  }
  return WalkJudging(scan_data, pictures, sink, options, pacer);
}

}  // namespace

std::int64_t WalkInput(const InputFile& input, std::int64_t data_size, WalkSink& sink,
                       const WalkOptions& options, Pacer& pacer, Volume* layout) {
  if (!options.file_systems) {
    if (options.taken.empty()) return WalkCarving(input, data_size, sink, options, pacer);
    TakenFilter filtered(options.taken, sink);
    WalkCarving(input, data_size, filtered, options, pacer);
    return filtered.PassedOn();
  }
  WalkOptions carving = options;
  std::int64_t recorded = 0;
  Volume volume;
  ForEachRecordedPicture(input, data_size, pacer.Stop(), layout != nullptr ? *layout : volume,
                         [&](Picture& picture) {
                           // A damaged one leaves its clusters to carving.
                           if (picture.Intact() && picture.fragments.empty()) {
                             carving.taken.push_back({picture.start, picture.Length()});
                           } else if (picture.Intact()) {
                             carving.taken.insert(carving.taken.end(), picture.fragments.begin(),
                                                  picture.fragments.end());
                           }
                           ++recorded;
                           sink.PictureFound(picture);
                         });
  if (pacer.StopRequested()) return recorded;
  TakenFilter filtered(carving.taken, sink);
  WalkCarving(input, data_size, filtered, carving, pacer);
  return recorded + filtered.PassedOn();
}

std::int64_t WalkBytes(std::span<const std::uint8_t> data, WalkSink& sink,
                       const WalkOptions& options) {
  ScanData scan_data(data);
  StopRequest stop(options.stop);
  Pacer pacer(stop);
  const MemoryPictureSource pictures(data);
  if (!options.taken.empty()) {
    TakenFilter filtered(options.taken, sink);
    if (Reassembling(options)) {
      MemoryByteSource source(data);
      WalkReassembling(scan_data, source, pictures, filtered, options, pacer);
    } else {
      WalkJudging(scan_data, pictures, filtered, options, pacer);
    }
    return filtered.PassedOn();
  }
  if (Reassembling(options)) {
    MemoryByteSource source(data);
    return WalkReassembling(scan_data, source, pictures, sink, options, pacer);
  }
  return WalkJudging(scan_data, pictures, sink, options, pacer);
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
