#include "run/WalkInput.h"

#include "reassembly/ReassemblingSink.h"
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

}  // namespace

std::int64_t WalkInput(const InputFile& input, std::int64_t data_size, WalkSink& sink,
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

std::int64_t WalkBytes(std::span<const std::uint8_t> data, WalkSink& sink,
                       const WalkOptions& options) {
  ScanData scan_data(data);
  StopRequest stop(options.stop);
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
