#include "CarveInput.h"

#include <exception>
#include <new>

namespace karvex::cli {
namespace {

using PictureCallback = std::function<void(const PictureEntry&)>;

// Whether the settings let `picture` be written or listed.
bool Wanted(const CarveSettings& settings, const Picture& picture) {
  return picture.Length() >= settings.min_size && (picture.intact || !settings.intact_only);
}

// Collects what AnalyseFile reports: the pictures it writes, the percentage
// and the result text.
class WritingObserver final : public ProgressSink, public ImageLog {
 public:
  WritingObserver(const CarveSettings& settings, InputReport& report, TerminalProgress& progress,
                  PictureCheckQueue& checks)
      : settings_(settings), report_(report), progress_(progress), checks_(checks) {}

  void Progress(int percent) override { progress_.Update(percent); }
  void Result(const std::string& text) override { report_.result_text = text; }
  bool Wanted(const Picture& picture) override {
    const bool wanted = cli::Wanted(settings_, picture);
    if (!wanted) ++report_.skipped;
    return wanted;
  }
  void ImageWritten(const Picture& picture, const std::filesystem::path& file) override {
    PictureEntry entry{file.lexically_normal().string(), picture};
    checks_.Submit(std::move(entry), FileStretch{file, 0, picture.Length()});
  }

 private:
  const CarveSettings& settings_;
  InputReport& report_;
  TerminalProgress& progress_;
  PictureCheckQueue& checks_;
};

// Collects what a walk reports when nothing is to be written.
class ListingObserver final : public WalkSink {
 public:
  ListingObserver(const std::string& path, const CarveSettings& settings, InputReport& report,
                  TerminalProgress& progress, PictureCheckQueue& checks)
      : path_(path), settings_(settings), report_(report), progress_(progress), checks_(checks) {}

  void Progress(int percent) override { progress_.Update(percent); }
  void PictureFound(const Picture& picture) override {
    if (!Wanted(settings_, picture)) {
      ++report_.skipped;
      return;
    }
    checks_.Submit(PictureEntry{std::nullopt, picture},
                   FileStretch{path_, picture.start, picture.Length()});
  }

 private:
  const std::string& path_;
  const CarveSettings& settings_;
  InputReport& report_;
  TerminalProgress& progress_;
  PictureCheckQueue& checks_;
};

std::string Describe(const std::string& path, const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ExtractionError& error) {
    return error.what();
  } catch (const std::bad_alloc&) {
    return "carve '" + path + "': out of memory";
  } catch (const std::exception& error) {
    return "carve '" + path + "': " + error.what();
  }
}

}  // namespace

InputReport CarveInput(const std::string& path, const CarveSettings& settings,
                       TerminalProgress& progress, const PictureCallback& on_picture) {
  InputReport report;
  report.path = path;
  PictureCheckQueue checks(settings.checks, settings.check_workers, [&](PictureEntry& entry) {
    report.pictures.push_back(std::move(entry));
    on_picture(report.pictures.back());
  });
  WalkOptions options;
  options.recognition = settings.recognition;
  try {
    const std::int64_t size = FileSize(path);
    report.size = size;
    progress.Start(size);
    if (settings.output_folder) {
      WritingObserver observer(settings, report, progress, checks);
      AnalyseFile(path, size, *settings.output_folder, observer, &observer, options);
    } else {
      ListingObserver observer(path, settings, report, progress, checks);
      WalkFile(path, size, observer, options);
    }
    checks.Finish();
    if (!settings.output_folder) report.result_text = ResultText(report.Count());
  } catch (...) {
    report.error = Describe(path, std::current_exception());
    report.result_text.clear();
    // The pictures already written are still reported, checked where that
    // works.
    for (bool finished = false; !finished;) {
      try {
        checks.Finish();
        finished = true;
      } catch (...) {
      }
    }
  }
  return report;
}

}  // namespace karvex::cli
