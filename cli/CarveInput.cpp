#include "CarveInput.h"

#include <exception>
#include <new>

#include "ReportOutput.h"

namespace karvex::cli {
namespace {

// Passes on what AnalyseFile reports: the pictures it writes, the percentage
// and the result text.
class WritingObserver final : public ProgressSink, public ImageLog {
 public:
  WritingObserver(InputReport& report, TerminalProgress& progress, ReportWriter& writer)
      : report_(report), progress_(progress), writer_(writer) {}

  void Progress(int percent) override {
    progress_.Update(percent);
    if (percent != last_percent_) writer_.Advanced();
    last_percent_ = percent;
  }
  void Result(const std::string& text) override { report_.result_text = text; }
  void ImageWritten(const Picture& picture, const std::filesystem::path& file) override {
    ++report_.count;
    writer_.Picture({file.lexically_normal().string(), picture});
  }

 private:
  InputReport& report_;
  TerminalProgress& progress_;
  ReportWriter& writer_;
  int last_percent_ = -1;
};

// Passes on what a walk reports when nothing is to be written.
class ListingObserver final : public WalkSink {
 public:
  ListingObserver(InputReport& report, TerminalProgress& progress, ReportWriter& writer)
      : report_(report), progress_(progress), writer_(writer) {}

  void Progress(int percent) override {
    progress_.Update(percent);
    if (percent != last_percent_) writer_.Advanced();
    last_percent_ = percent;
  }
  void PictureFound(const Picture& picture) override {
    ++report_.count;
    writer_.Picture({std::nullopt, picture});
  }

 private:
  InputReport& report_;
  TerminalProgress& progress_;
  ReportWriter& writer_;
  int last_percent_ = -1;
};

}  // namespace

InputReport CarveInput(const std::string& path, const CarveSettings& settings,
                       TerminalProgress& progress, ReportWriter& writer) {
  InputReport report;
  report.path = path;
  bool started = false;
  try {
    report.size = FileSize(path);
    writer.InputStarted(report);
    started = true;
    progress.Start(*report.size);
    WalkOptions options;
    options.stop = settings.stop;
    options.reassemble = settings.reassemble;
    if (settings.reassemble) options.recognition = Recognition::Extended;  // it needs -x
    options.cluster_bytes = settings.cluster_bytes;
    if (settings.output_folder) {
      WritingObserver observer(report, progress, writer);
      AnalyseFile(path, *report.size, *settings.output_folder, observer, &observer, options);
      report.interrupted = report.result_text.empty();
    } else {
      ListingObserver observer(report, progress, writer);
      WalkFile(path, *report.size, observer, options);
      report.interrupted = settings.stop.stop_requested();
      if (!report.interrupted) report.result_text = ResultText(report.count);
    }
  } catch (const ReportWriteError&) {
    throw;
  } catch (const ExtractionError& error) {
    report.error = error.what();
  } catch (const std::bad_alloc&) {
    report.error = "carve '" + path + "': out of memory";
  } catch (const std::exception& error) {
    report.error = "carve '" + path + "': " + error.what();
  }
  if (!started) writer.InputStarted(report);
  writer.InputEnded(report);
  return report;
}

}  // namespace karvex::cli
