#include "CarveInput.h"

#include <exception>
#include <new>

namespace karvex::cli {
namespace {

using PictureCallback = std::function<void(const PictureEntry&)>;

// Collects what AnalyseFile reports: the pictures it writes, the percentage
// and the result text.
class WritingObserver final : public ProgressSink, public ImageLog {
 public:
  WritingObserver(InputReport& report, TerminalProgress& progress,
                  const PictureCallback& on_picture)
      : report_(report), progress_(progress), on_picture_(on_picture) {}

  void Progress(int percent) override { progress_.Update(percent); }
  void Result(const std::string& text) override { report_.result_text = text; }
  void ImageWritten(const Picture& picture, const std::filesystem::path& file) override {
    report_.pictures.push_back({file.lexically_normal().string(), picture});
    on_picture_(report_.pictures.back());
  }

 private:
  InputReport& report_;
  TerminalProgress& progress_;
  const PictureCallback& on_picture_;
};

// Collects what a walk reports when nothing is to be written.
class ListingObserver final : public WalkSink {
 public:
  ListingObserver(InputReport& report, TerminalProgress& progress,
                  const PictureCallback& on_picture)
      : report_(report), progress_(progress), on_picture_(on_picture) {}

  void Progress(int percent) override { progress_.Update(percent); }
  void PictureFound(const Picture& picture) override {
    report_.pictures.push_back({std::nullopt, picture});
    on_picture_(report_.pictures.back());
  }

 private:
  InputReport& report_;
  TerminalProgress& progress_;
  const PictureCallback& on_picture_;
};

}  // namespace

InputReport CarveInput(const std::string& path,
                       const std::optional<std::filesystem::path>& output_folder,
                       TerminalProgress& progress, const PictureCallback& on_picture) {
  InputReport report;
  report.path = path;
  try {
    const std::int64_t size = FileSize(path);
    report.size = size;
    progress.Start(size);
    if (output_folder) {
      WritingObserver observer(report, progress, on_picture);
      AnalyseFile(path, size, *output_folder, observer, &observer);
    } else {
      ListingObserver observer(report, progress, on_picture);
      WalkFile(path, size, observer);
      report.result_text = ResultText(report.Count());
    }
  } catch (const ExtractionError& error) {
    report.error = error.what();
  } catch (const std::bad_alloc&) {
    report.error = "carve '" + path + "': out of memory";
  } catch (const std::exception& error) {
    report.error = "carve '" + path + "': " + error.what();
  }
  return report;
}

}  // namespace karvex::cli
