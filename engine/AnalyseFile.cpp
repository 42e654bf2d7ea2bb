// The whole job: the walk over a file, plus writing every picture it confirms.
#include "ImageFile.h"
#include "OutputFolder.h"
#include "StopRequest.h"
#include "Walk.h"
#include "karvex/Extraction.h"

namespace karvex {
namespace {

// Writes each confirmed picture as it is reported and passes the percentage on.
class ImageWriter : public WalkSink {
 public:
  ImageWriter(const InputFile& input, OutputFolder& folder, StopRequest& stop, ProgressSink& sink,
              ImageLog* log)
      : input_(input), folder_(folder), stop_(stop), sink_(sink), log_(log) {}

  void PictureFound(const Picture& picture) override {
    if (log_ != nullptr && !log_->Wanted(picture)) return;
    const auto file =
        picture.fragments.empty()
            ? CopyPicture(input_, picture.start, picture.end, folder_, image_counter_, stop_)
            : CopyPicture(input_, picture.fragments, folder_, image_counter_, stop_);
    if (!file) return;  // stopped: the walk ends before the next candidate
    ++image_counter_;
    if (log_ != nullptr) log_->ImageWritten(picture, *file);
  }
  void Progress(int percent) override { sink_.Progress(percent); }

  std::int64_t Written() const { return image_counter_ - 1; }

 private:
  const InputFile& input_;
  OutputFolder& folder_;
  StopRequest& stop_;
  ProgressSink& sink_;
  ImageLog* log_;
  std::int64_t image_counter_ = 1;  // the number the next picture file carries
};

}  // namespace

std::string ResultText(std::int64_t count) {
  return "Извлечено " + std::to_string(count < 0 ? 0 : count) + " картинок формата jpg";
}

std::int64_t AnalyseFile(const InputFile& input, std::int64_t data_size,
                         const std::filesystem::path& output_folder, ProgressSink& sink,
                         ImageLog* log, const WalkOptions& options) {
  OutputFolder folder(output_folder);
  StopRequest stop(options.stop);
  ImageWriter writer(input, folder, stop, sink, log);
  WalkInput(input, data_size, writer, options, stop);
  if (!stop.Seen()) sink.Result(ResultText(writer.Written()));
  return writer.Written();
}

std::int64_t AnalyseFile(const std::filesystem::path& path, std::int64_t data_size,
                         const std::filesystem::path& output_folder, ProgressSink& sink,
                         ImageLog* log, const WalkOptions& options) {
  const InputFile input(path);
  return AnalyseFile(input, data_size, output_folder, sink, log, options);
}

}  // namespace karvex
