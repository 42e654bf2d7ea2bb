// The whole job: the walk over a file, plus writing every picture it confirms.
#include "ScanData.h"
#include "Walk.h"
#include "karvex/Extraction.h"

namespace karvex {
namespace {

// Writes each confirmed picture as it is reported and passes the percentage on.
class ImageWriter : public WalkSink {
 public:
  ImageWriter(const std::filesystem::path& source, const std::filesystem::path& folder,
              ProgressSink& sink, ImageLog* log)
      : source_(source), folder_(folder), sink_(sink), log_(log) {}

  void PictureFound(const Picture& picture) override {
    const auto file = WriteImage(source_, picture.start, picture.end, folder_, image_counter_);
    ++image_counter_;
    if (log_ != nullptr) log_->ImageWritten(picture, file);
  }
  void Progress(int percent) override { sink_.Progress(percent); }

  std::int64_t Written() const { return image_counter_ - 1; }

 private:
  const std::filesystem::path& source_;
  const std::filesystem::path& folder_;
  ProgressSink& sink_;
  ImageLog* log_;
  std::int64_t image_counter_ = 1;  // the number the next picture file carries
};

}  // namespace

std::string ResultText(std::int64_t count) {
  return "Извлечено " + std::to_string(count < 0 ? 0 : count) + " картинок формата jpg";
}

std::int64_t AnalyseFile(const std::filesystem::path& path, std::int64_t data_size,
                         const std::filesystem::path& output_folder, ProgressSink& sink,
                         ImageLog* log, const WalkOptions& options) {
  const std::filesystem::path folder = output_folder.empty() ? "." : output_folder;
  ImageWriter writer(path, folder, sink, log);
  {
    ScanData data(path, data_size, options.window_bytes);
    Walk(data, writer, options.mode);
  }
  sink.Result(ResultText(writer.Written()));
  return writer.Written();
}

}  // namespace karvex
