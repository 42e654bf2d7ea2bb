// The whole job: the walk over a file, plus writing every picture it confirms.
#include <memory>
#include <system_error>

#include "input/Pacer.h"
#include "input/StopRequest.h"
#include "karvex/Extraction.h"
#include "output/ImageFile.h"
#include "output/OutputFolder.h"
#include "output/PictureCopyQueue.h"
#include "run/WalkInput.h"

namespace karvex {
namespace {

// Writes each confirmed picture as it is reported, or hands it to `queue` to
// be copied there, and passes the percentage on.
class ImageWriter : public WalkSink {
 public:
  ImageWriter(const InputFile& input, OutputFolder& folder, Pacer& pacer, ProgressSink& sink,
              ImageLog* log, PictureCopyQueue* queue)
      : input_(input), folder_(folder), pacer_(pacer), sink_(sink), log_(log), queue_(queue) {}

  void PictureFound(const Picture& picture) override {
    if (log_ != nullptr && !log_->Wanted(picture)) return;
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
  std::int64_t Written() const { return image_counter_ - 1; }

 private:
  const InputFile& input_;
  OutputFolder& folder_;
  Pacer& pacer_;
  ProgressSink& sink_;
  ImageLog* log_;
  PictureCopyQueue* queue_;
  std::int64_t image_counter_ = 1;  // the number the next picture file carries
};

// The walk with its pictures copied on a thread of their own, or by
// `writer` itself when no thread can be started. The pictures it found before
// it failed are still copied and logged; a failure of one of their copies
// came first, and is the one thrown.
void WalkCopyingBehind(const InputFile& input, std::int64_t data_size, OutputFolder& folder,
                       ImageWriter& writer, ProgressSink& sink, ImageLog* log,
                       const WalkOptions& options, Pacer& pacer, bool& copy_stopped) {
  std::unique_ptr<PictureCopyQueue> queue;
  try {
    queue = std::make_unique<PictureCopyQueue>(
        input, folder, options.stop,
        [&](const Picture& picture, const std::filesystem::path& file) {
          writer.Made(picture, file);
        });
  } catch (const std::system_error&) {
    WalkInput(input, data_size, writer, options, pacer);
    return;
  }
  ImageWriter behind(input, folder, pacer, sink, log, queue.get());
  try {
    WalkInput(input, data_size, behind, options, pacer);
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
  ImageWriter writer(input, folder, pacer, sink, log, nullptr);
  bool copy_stopped = false;
  if (options.copy_behind) {
    WalkCopyingBehind(input, data_size, folder, writer, sink, log, options, pacer, copy_stopped);
  } else {
    WalkInput(input, data_size, writer, options, pacer);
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
