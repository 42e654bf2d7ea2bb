// The whole job: the walk over a file, plus writing every picture it confirms.
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "input/Pacer.h"
#include "input/StopRequest.h"
#include "karvex/Extraction.h"
#include "output/ImageFile.h"
#include "output/OutputFolder.h"
#include "output/PictureCopyQueue.h"
#include "output/RecordedPath.h"
#include "run/WalkInput.h"

namespace karvex {
namespace {

// The pictures under their recorded paths (WalkOptions::original_names):
// they all come before the first carved one. Where each goes is decided
// here, on the walk's thread, in the order reported; the copy is made here
// too (Write), or behind the walk by a PictureCopyQueue in the same order.
class RecordedWriter {
 public:
  RecordedWriter(const InputFile& input, OutputFolder& folder, Pacer& pacer, ImageLog* log,
                 const Volume& layout)
      : input_(input), folder_(folder), pacer_(pacer), log_(log), layout_(layout) {}

  // The path inside the output folder that `picture` is written under.
  SafePath PathOf(const Picture& picture) {
    std::string recorded = picture.recorded->path;
    if (ManyFileSystems()) {
      recorded = "partition" + std::to_string(picture.recorded->partition + 1) + "/" + recorded;
    }
    return MakeSafePath(recorded);
  }
  void Write(const Picture& picture) {
    const auto file = CopyRecordedPicture(input_, picture, folder_, PathOf(picture), pacer_);
    if (file) Made(picture, *file);  // else stopped
  }
  // A picture file made under its recorded path: counted and logged.
  void Made(const Picture& picture, const std::filesystem::path& file) {
    ++written_;
    if (log_ != nullptr) log_->ImageWritten(picture, file);
  }
  OutputFolder& Folder() { return folder_; }
  std::int64_t Written() const { return written_; }

 private:
  bool ManyFileSystems() {
    if (!many_file_systems_) {
      int count = 0;
      for (const Partition& partition : layout_.partitions) {
        count += partition.file_system.empty() ? 0 : 1;
      }
      many_file_systems_ = count > 1;
    }
    return *many_file_systems_;
  }

  const InputFile& input_;
  OutputFolder& folder_;
  Pacer& pacer_;
  ImageLog* log_;
  const Volume& layout_;
  std::optional<bool> many_file_systems_;
  std::int64_t written_ = 0;
};

// Writes each confirmed picture as it is reported, or hands it to `queue` to
// be copied there, and passes the percentage on. The numbered pictures go
// into `folder`; the recorded ones, when they keep their names, to
// `recorded`.
class ImageWriter : public WalkSink {
 public:
  ImageWriter(const InputFile& input, OutputFolder& folder, Pacer& pacer, ProgressSink& sink,
              ImageLog* log, PictureCopyQueue* queue, RecordedWriter* recorded)
      : input_(input),
        folder_(folder),
        pacer_(pacer),
        sink_(sink),
        log_(log),
        queue_(queue),
        recorded_(recorded) {}

  void PictureFound(const Picture& picture) override {
    if (log_ != nullptr && !log_->Wanted(picture)) return;
    if (recorded_ != nullptr && picture.recorded) {
      if (queue_ != nullptr) {
        queue_->SubmitRecorded(picture, recorded_->Folder(), recorded_->PathOf(picture));
      } else {
        recorded_->Write(picture);
      }
      return;
    }
    if (queue_ != nullptr) {
      queue_->Submit(picture);
      return;
    }
    const auto file =
        picture.fragments.empty()
            ? CopyPicture(input_, picture.start, picture.end, folder_, image_counter_, pacer_)
            : CopyPicture(input_, picture.fragments, folder_, image_counter_, pacer_);
    if (!file) return;  // stopped: the walk ends before the next candidate
    Made(picture, *file);
  }
  void Progress(int percent) override { sink_.Progress(percent); }
  void Walked(std::int64_t bytes) override { sink_.Walked(bytes); }

  // A picture file made: counted and logged.
  void Made(const Picture& picture, const std::filesystem::path& file) {
    ++image_counter_;
    if (log_ != nullptr) log_->ImageWritten(picture, file);
  }
  std::int64_t Written() const {
    return image_counter_ - 1 + (recorded_ != nullptr ? recorded_->Written() : 0);
  }

 private:
  const InputFile& input_;
  OutputFolder& folder_;
  Pacer& pacer_;
  ProgressSink& sink_;
  ImageLog* log_;
  PictureCopyQueue* queue_;
  RecordedWriter* recorded_;
  std::int64_t image_counter_ = 1;  // the number the next picture file carries
};

// The walk with its pictures copied on a thread of their own, or by
// `writer` itself when no thread can be started. The pictures it found before
// it failed are still copied and logged; a failure of one of their copies
// came first, and is the one thrown.
void WalkCopyingBehind(const InputFile& input, std::int64_t data_size, OutputFolder& folder,
                       ImageWriter& writer, RecordedWriter* recorded, ProgressSink& sink,
                       ImageLog* log, const WalkOptions& options, Pacer& pacer, Volume& layout,
                       bool& copy_stopped) {
  std::unique_ptr<PictureCopyQueue> queue;
  try {
    queue = std::make_unique<PictureCopyQueue>(
        input, folder, options.stop,
        [&](const Picture& picture, const std::filesystem::path& file) {
          if (recorded != nullptr && picture.recorded) {
            recorded->Made(picture, file);
          } else {
            writer.Made(picture, file);
          }
        });
  } catch (const std::system_error&) {
    WalkInput(input, data_size, writer, options, pacer, &layout);
    return;
  }
  ImageWriter behind(input, folder, pacer, sink, log, queue.get(), recorded);
  try {
    WalkInput(input, data_size, behind, options, pacer, &layout);
  } catch (...) {
    queue->Finish();
    throw;
  }
  queue->Finish();
  copy_stopped = queue->Stopped();
}

}  // namespace

std::string ResultText(std::int64_t count) {
  return "Извлечено " + std::to_string(count < 0 ? 0 : count) + " картинок формата jpg";
}

std::int64_t AnalyseFile(const InputFile& input, std::int64_t data_size,
                         const std::filesystem::path& output_folder, ProgressSink& sink,
                         ImageLog* log, const WalkOptions& options) {
  OutputFolder folder(output_folder);
  return AnalyseFile(input, data_size, folder, sink, log, options);
}

std::int64_t AnalyseFile(const InputFile& input, std::int64_t data_size, OutputFolder& folder,
                         ProgressSink& sink, ImageLog* log, const WalkOptions& options) {
  StopRequest stop(options.stop);
  Pacer pacer(stop);
  Volume layout;
  std::optional<RecordedWriter> recorded;
  std::optional<OutputFolder> carved;
  if (options.file_systems && options.original_names) {
    recorded.emplace(input, folder, pacer, log, layout);
    carved.emplace(folder, "carved");
  }
  OutputFolder& numbered = carved ? *carved : folder;
  ImageWriter writer(input, numbered, pacer, sink, log, nullptr, recorded ? &*recorded : nullptr);
  bool copy_stopped = false;
  if (options.copy_behind) {
    WalkCopyingBehind(input, data_size, numbered, writer, recorded ? &*recorded : nullptr, sink,
                      log, options, pacer, layout, copy_stopped);
  } else {
    WalkInput(input, data_size, writer, options, pacer, &layout);
  }
  if (!stop.Seen() && !copy_stopped) sink.Result(ResultText(writer.Written()));
  return writer.Written();
}

std::int64_t AnalyseFile(const std::filesystem::path& path, std::int64_t data_size,
                         const std::filesystem::path& output_folder, ProgressSink& sink,
                         ImageLog* log, const WalkOptions& options) {
  const InputFile input(path);
  return AnalyseFile(input, data_size, output_folder, sink, log, options);
}

}  // namespace karvex
