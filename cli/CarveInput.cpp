#include "CarveInput.h"

#include <exception>
#include <functional>
#include <future>
#include <new>
#include <optional>
#include <utility>

#include "ReportOutput.h"

namespace karvex::cli {
namespace {

// Whether the settings let `picture` be written or listed.
bool Wanted(const CarveSettings& settings, const Picture& picture) {
  return picture.Length() >= settings.min_size && (picture.Intact() || !settings.intact_only);
}

// What both observers share: the percentage passed on (the report is told of
// each new one) and the size and verdict filters counted as skipped.
class RunObserver {
 public:
  RunObserver(const CarveSettings& settings, InputReport& report, const RunProgress& progress,
              ReportWriter& writer, PictureCheckQueue& checks)
      : report_(report),
        settings_(settings),
        progress_(progress),
        writer_(writer),
        checks_(checks) {}

  void PassOnProgress(int percent) {
    if (progress_.advanced) progress_.advanced(percent);
    if (percent != last_percent_) writer_.Advanced();
    last_percent_ = percent;
  }
  void PassOnWalked(std::int64_t bytes) {
    if (progress_.walked) progress_.walked(bytes);
  }
  // Whether `picture` passes the filters; counts it as skipped when not.
  bool Admit(const Picture& picture) {
    const bool wanted = cli::Wanted(settings_, picture);
    if (!wanted) ++report_.skipped;
    return wanted;
  }

 protected:
  InputReport& report_;
  PictureCheckQueue& checks() { return checks_; }
  const CarveSettings& settings() const { return settings_; }
  // The report's entry for `picture`, written as `file` (none when listing).
  PictureEntry Entry(std::optional<std::string> file, const Picture& picture) const {
    PictureEntry entry{std::move(file), picture};
    entry.source_known = settings_.file_systems;
    return entry;
  }

 private:
  const CarveSettings& settings_;
  const RunProgress& progress_;
  ReportWriter& writer_;
  PictureCheckQueue& checks_;
  int last_percent_ = -1;
};

// Passes on what AnalyseFile reports: the pictures it writes, the percentage
// and the result text.
class WritingObserver final : public RunObserver, public ProgressSink, public ImageLog {
 public:
  using RunObserver::RunObserver;

  void Progress(int percent) override { PassOnProgress(percent); }
  void Walked(std::int64_t bytes) override { PassOnWalked(bytes); }
  void Result(const std::string& text) override { report_.result_text = text; }
  bool Wanted(const Picture& picture) override { return Admit(picture); }
  void ImageWritten(const Picture& picture, const std::filesystem::path& file) override {
    FileStretch stretch;
    stretch.path = file;
    stretch.length = picture.Length();
    stretch.folder = settings().output_folder;
    checks().Submit(Entry(file.lexically_normal().string(), picture), std::move(stretch));
  }
};

// Passes on what a walk reports when nothing is to be written; repeats of
// the picture listed last go to `deliver_repeats` when no check is asked for.
class ListingObserver final : public RunObserver, public WalkSink {
 public:
  using DeliverRepeats = std::function<void(PictureEntry&, std::span<const std::int64_t>)>;

  ListingObserver(const InputFile& input, const CarveSettings& settings, InputReport& report,
                  const RunProgress& progress, ReportWriter& writer, PictureCheckQueue& checks,
                  DeliverRepeats deliver_repeats)
      : RunObserver(settings, report, progress, writer, checks),
        input_(input),
        deliver_repeats_(std::move(deliver_repeats)) {
    listed_.source_known = settings.file_systems;
  }

  void Progress(int percent) override { PassOnProgress(percent); }
  void Walked(std::int64_t bytes) override { PassOnWalked(bytes); }
  void PictureFound(const Picture& picture) override {
    last_start_ = picture.start;
    last_admitted_ = Admit(picture);
    if (!last_admitted_) return;
    if (!checks().Checking()) {
      // Copied over the last one, so that its texts reuse their storage.
      listed_.picture = picture;
      checks().HandOn(listed_);
      return;
    }
    // Checked as it would be written: through its fragments when it has them.
    checks().Submit(
        Entry(std::nullopt, picture),
        FileStretch{input_.Path(), picture.start, picture.Length(), picture.fragments, &input_});
  }
  // Repeats of the picture found last differ from it in their offsets
  // alone: admitted as it was, and reported together.
  void PicturesRepeated(const Picture& told, std::span<const std::int64_t> later) override {
    if (checks().Checking() || told.start != last_start_) {
      WalkSink::PicturesRepeated(told, later);
      return;
    }
    if (!last_admitted_) {
      report_.skipped += static_cast<std::int64_t>(later.size());
      return;
    }
    deliver_repeats_(listed_, later);
  }

 private:
  const InputFile& input_;
  const DeliverRepeats deliver_repeats_;
  PictureEntry listed_;
  std::int64_t last_start_ = -1;  // of the picture found last
  bool last_admitted_ = false;    // whether it passed the filters
};

// Hands the checked pictures still waiting to the report after a failure; a
// picture whose own check fails goes unchecked.
void DeliverTheRest(PictureCheckQueue& checks) {
  for (;;) {
    try {
      checks.Finish();
      return;
    } catch (const ReportWriteError&) {
      throw;
    } catch (...) {
    }
  }
}

}  // namespace

InputReport CarveInput(const std::string& path, const CarveSettings& settings,
                       const RunProgress& progress, ReportWriter& writer) {
  InputReport report;
  report.path = path;
  bool started = false;
  // With the file systems read, the layout the report gives is read beside
  // the walk (which reads it for itself too): the report needs it only
  // before its first picture, or at the input's end, and no picture is
  // written before the first recorded one is handed on.
  std::future<Volume> volume;
  const auto start = [&] {
    if (started) return;
    std::exception_ptr failure;
    if (volume.valid()) {
      try {
        report.volume = volume.get();
      } catch (...) {
        failure = std::current_exception();
      }
    }
    started = true;
    writer.InputStarted(report);
    if (failure) std::rethrow_exception(failure);
  };
  std::optional<PictureCheckQueue> check_queue;
  try {
    check_queue.emplace(
        settings.checks, settings.check_workers,
        [&](PictureEntry& entry) {
          start();
          ++report.count;
          writer.Picture(entry);
        },
        settings.stop);
    PictureCheckQueue& checks = *check_queue;
    const InputFile input(path);
    report.size = input.Size();
    // Ends the reading of the layout before the input is closed.
    const struct LayoutRead {
      std::future<Volume>& volume;
      ~LayoutRead() {
        if (volume.valid()) volume.wait();
      }
    } layout_read{volume};
    if (settings.read_volume && settings.file_systems) {
      volume = std::async(std::launch::async,
                          [&input, size = *report.size] { return ReadVolume(input, size); });
    } else {
      if (settings.read_volume) report.volume = ReadVolume(input, *report.size);
      start();
    }
    if (progress.started) progress.started(*report.size);
    WalkOptions options;
    options.stop = settings.stop;
    options.recognition = settings.recognition;
    options.check = settings.structure_only ? PictureCheck::Structure : PictureCheck::Decode;
    options.reassemble = settings.reassemble;
    if (settings.reassemble) options.recognition = Recognition::Extended;  // it needs -x
    options.cluster_bytes = settings.cluster_bytes;
    options.map_input = settings.map_input;
    options.file_systems = settings.file_systems;
    options.original_names = settings.original_names;
    options.copy_behind = true;
    if (settings.output_folder) {
      WritingObserver observer(settings, report, progress, writer, checks);
      AnalyseFile(input, *report.size, *settings.output_folder, observer, &observer, options);
      checks.Finish();
      report.interrupted = report.result_text.empty() || checks.CutShort();
    } else {
      ListingObserver observer(input, settings, report, progress, writer, checks,
                               [&](PictureEntry& told, std::span<const std::int64_t> later) {
                                 report.count += static_cast<std::int64_t>(later.size());
                                 writer.PicturesRepeated(told, later);
                               });
      WalkFile(input, *report.size, observer, options);
      checks.Finish();
      report.interrupted = settings.stop.stop_requested();
      if (!report.interrupted) report.result_text = ResultText(report.count);
    }
    // A stop that cut the checks short ends the run like one that cut the walk.
    if (report.interrupted) report.result_text.clear();
  } catch (const ReportWriteError&) {
    throw;
  } catch (const ExtractionError& error) {
    report.error = error.what();
  } catch (const std::bad_alloc&) {
    report.error = "carve '" + path + "': out of memory";
  } catch (const std::exception& error) {
    report.error = "carve '" + path + "': " + error.what();
  }
  if (report.error) {
    report.result_text.clear();
    if (check_queue) DeliverTheRest(*check_queue);
  }
  if (!started) {
    try {
      start();
    } catch (const ExtractionError& error) {
      // The layout could not be read: the input's error, unless it had one.
      if (!report.error) report.error = error.what();
      report.result_text.clear();
    }
  }
  writer.InputEnded(report);
  return report;
}

}  // namespace karvex::cli
