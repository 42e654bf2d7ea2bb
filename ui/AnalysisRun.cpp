/*
 * Runs the extractor on a worker thread and turns its reports into queued calls on the context
 * object's thread. The sink and the picture counter live on the worker's stack; once the extractor
 * returns or throws, they yield the outcome, which is queued behind the progress and result calls.
 * Destruction requests a stop and then waits for the thread.
 */
#include "AnalysisRun.h"

#include <atomic>
#include <utility>

namespace {

// The run's sink on the worker: passes each new whole percentage and the
// result text on to the window's sink, on the window's thread.
class QueuedSink : public karvex::ProgressSink {
 public:
  QueuedSink(QObject& context, karvex::ProgressSink& target) : context_(context), target_(target) {}

  void Progress(int percent) override {
    // last_percent_ starts at -1, so a first report of 0 still gets through: reports of 0, 0, 1, 1
    // queue two calls.
    if (percent == last_percent_) return;
    last_percent_ = percent;
    // The queued call may run after this sink has gone with the worker's stack, so it captures the
    // target's address instead of `this`.
    karvex::ProgressSink* target = &target_;
    QMetaObject::invokeMethod(
        &context_, [target, percent] { target->Progress(percent); }, Qt::QueuedConnection);
  }

  void Result(const std::string& text) override {
    result_reported_ = true;
    karvex::ProgressSink* target = &target_;
    QMetaObject::invokeMethod(
        &context_, [target, text] { target->Result(text); }, Qt::QueuedConnection);
  }

  bool ResultReported() const { return result_reported_; }

 private:
  QObject& context_;
  karvex::ProgressSink& target_;
  int last_percent_ = -1;
  bool result_reported_ = false;
};

class PictureCounter : public karvex::ImageLog {
 public:
  void ImageWritten(const karvex::Picture&, const std::filesystem::path&) override { ++count_; }
  std::int64_t Count() const { return count_; }

 private:
  std::int64_t count_ = 0;
};

}  // namespace

Extractor EngineExtractor() {
  return [](const std::filesystem::path& path, std::int64_t data_size,
            const std::filesystem::path& output_folder, karvex::ProgressSink& sink,
            karvex::ImageLog* log, const karvex::WalkOptions& options) {
    return karvex::AnalyseFile(path, data_size, output_folder, sink, log, options);
  };
}

AnalysisRun::AnalysisRun(QObject& context, const Extractor& extract, AnalysisRequest request,
                         karvex::ProgressSink& sink, Finished finished)
    : request_(std::move(request)) {
  // The worker copies the extractor and the request but refers to the context and the sink, which
  // must therefore outlive the thread.
  worker_ = std::jthread([&context, &sink, extract, request = request_,
                          finished = std::move(finished)](const std::stop_token& stop) {
    QueuedSink queued_sink(context, sink);
    PictureCounter counter;
    karvex::WalkOptions options;
    options.recognition = request.recognition;
    options.check = karvex::PictureCheck::None;  // the window shows no verdict
    options.stop = stop;
    AnalysisOutcome outcome;
    // An exception leaving a thread function ends the program, so it travels in the outcome
    // instead.
    try {
      extract(request.file, request.size, request.output_folder, queued_sink, &counter, options);
    } catch (...) {
      outcome.failure = std::current_exception();
    }
    outcome.pictures_written = counter.Count();
    // A stop requested after the result text was reported does not count, because the run had
    // already completed.
    outcome.stopped = !outcome.failure && stop.stop_requested() && !queued_sink.ResultReported();
    QMetaObject::invokeMethod(
        &context, [finished, outcome] { finished(outcome); }, Qt::QueuedConnection);
  });
}

AnalysisRun::~AnalysisRun() {
  worker_.request_stop();
  if (worker_.joinable()) worker_.join();
}
