#include "run/WalkInput.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "reassembly/ReassemblingSink.h"
#include "run/FileSystemPass.h"
#include "walk/Walk.h"

namespace karvex {

namespace {

bool Reassembling(const WalkOptions& options) {
  return options.reassemble && options.recognition == Recognition::Extended;
}

// The walk with reassembly between it and `sink`.
std::int64_t WalkReassembling(ScanData& data, ByteSource& source, WalkSink& sink,
                              const WalkOptions& options, StopRequest& stop) {
  ReassemblingSink reassembling(source, options, sink);
  Walk(data, reassembling, options, stop, &reassembling);
  // A stopped walk passes on nothing more: what is held back is dropped.
  return stop.Requested() ? reassembling.PassedOn() : reassembling.Finish();
}

// Passes on what a walk over a mapped file reports once the file is known
// still to hold what the walk read for it (see ScanData::CheckWindowWhole). An
// intact picture ends with an end marker that was there to be read, so only
// the pages found missing so far need a look; a broken one may have broken on
// zeros that stand after a new end of the file.
class MappedFileCheck : public WalkSink {
 public:
  MappedFileCheck(const ScanData& data, WalkSink& sink) : data_(data), sink_(sink) {}

  void PictureFound(const Picture& picture) override {
    if (picture.intact) {
      data_.CheckNothingMissing();
    } else {
      data_.CheckWindowWhole();
    }
    sink_.PictureFound(picture);
  }
  void Progress(int percent) override { sink_.Progress(percent); }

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

  std::int64_t PassedOn() const { return passed_on_; }

 private:
  std::vector<Fragment> taken_;  // in order of offset, apart from one another
  WalkSink& sink_;
  std::int64_t passed_on_ = 0;
};

// The walk proper over the file, the recorded pictures aside.
std::int64_t WalkCarving(const InputFile& input, std::int64_t data_size, WalkSink& sink,
                         const WalkOptions& options, StopRequest& stop) {
  const bool reassembling = Reassembling(options);
  ScanData scan_data(input, data_size, options.window_bytes, options.map_input && !reassembling,
                     options.mode == WalkMode::Fast);
  if (reassembling) {
    InputFileByteSource source(input, data_size);
    return WalkReassembling(scan_data, source, sink, options, stop);
  }
  if (!scan_data.Mapped()) return Walk(scan_data, sink, options, stop);
  MappedFileCheck checked(scan_data, sink);
  const std::int64_t count = Walk(scan_data, checked, options, stop);
  scan_data.CheckNothingMissing();
  if (!stop.Requested()) scan_data.CheckSize();
  return count;
}

}  // namespace

std::int64_t WalkInput(const InputFile& input, std::int64_t data_size, WalkSink& sink,
                       const WalkOptions& options, StopRequest& stop, Volume* layout) {
  if (!options.file_systems) {
    if (options.taken.empty()) return WalkCarving(input, data_size, sink, options, stop);
    TakenFilter filtered(options.taken, sink);
    WalkCarving(input, data_size, filtered, options, stop);
    return filtered.PassedOn();
  }
  WalkOptions carving = options;
  std::int64_t recorded = 0;
  Volume volume;
  ForEachRecordedPicture(input, data_size, stop, layout != nullptr ? *layout : volume,
                         [&](Picture& picture) {
                           // A damaged one leaves its clusters to carving.
                           if (picture.intact && picture.fragments.empty()) {
                             carving.taken.push_back({picture.start, picture.Length()});
                           } else if (picture.intact) {
                             carving.taken.insert(carving.taken.end(), picture.fragments.begin(),
                                                  picture.fragments.end());
                           }
                           ++recorded;
                           sink.PictureFound(picture);
                         });
  if (stop.Requested()) return recorded;
  TakenFilter filtered(carving.taken, sink);
  WalkCarving(input, data_size, filtered, carving, stop);
  return recorded + filtered.PassedOn();
}

std::int64_t WalkBytes(std::span<const std::uint8_t> data, WalkSink& sink,
                       const WalkOptions& options) {
  ScanData scan_data(data);
  StopRequest stop(options.stop);
  if (!options.taken.empty()) {
    TakenFilter filtered(options.taken, sink);
    if (Reassembling(options)) {
      MemoryByteSource source(data);
      WalkReassembling(scan_data, source, filtered, options, stop);
    } else {
      Walk(scan_data, filtered, options, stop);
    }
    return filtered.PassedOn();
  }
  if (Reassembling(options)) {
    MemoryByteSource source(data);
    return WalkReassembling(scan_data, source, sink, options, stop);
  }
  return Walk(scan_data, sink, options, stop);
}

std::int64_t WalkFile(const InputFile& input, std::int64_t data_size, WalkSink& sink,
                      const WalkOptions& options) {
  StopRequest stop(options.stop);
  return WalkInput(input, data_size, sink, options, stop);
}

std::int64_t WalkFile(const std::filesystem::path& path, std::int64_t data_size, WalkSink& sink,
                      const WalkOptions& options) {
  const InputFile input(path);
  return WalkFile(input, data_size, sink, options);
}

}  // namespace karvex
