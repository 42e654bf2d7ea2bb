// FakeEngine.h — a stand-in for the engine that the window runs on its worker
// thread: it reports the percentages and pictures a test scripts, then blocks
// until the test releases it or the window requests a stop, and records what
// it was asked and where it ran.
#pragma once

#include <QtCore/QCoreApplication>
#include <QtCore/QThread>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "AnalysisRun.h"
#include "karvex/Extraction.h"

class FakeEngine {
 public:
  // Reported before the engine blocks: percentages, then pictures (each one
  // logged as written into the output folder as image<N>.jpg).
  std::vector<int> progress_before_block;
  int pictures_before_block = 0;
  // Reported after a release (not after a stop), then the result text.
  std::vector<int> progress_after_release;
  // Thrown after a release, instead of reporting a result.
  std::optional<karvex::ExtractionError> failure_after_release;

  // Seen by the last run.
  std::filesystem::path path;
  std::filesystem::path output_folder;
  karvex::Recognition recognition = karvex::Recognition::Classic;
  bool ran_on_window_thread = false;

  Extractor AsExtractor() {
    return [this](const std::filesystem::path& file, std::int64_t,
                  const std::filesystem::path& folder, karvex::ProgressSink& sink,
                  karvex::ImageLog* log, const karvex::WalkOptions& options) {
      return Run(file, folder, sink, log, options);
    };
  }

  bool IsBlocked() const { return blocked_; }
  int Runs() const { return runs_; }
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    woken_.notify_all();
  }

 private:
  std::int64_t Run(const std::filesystem::path& file, const std::filesystem::path& folder,
                   karvex::ProgressSink& sink, karvex::ImageLog* log,
                   const karvex::WalkOptions& options) {
    path = file;
    output_folder = folder;
    recognition = options.recognition;
    ran_on_window_thread = QThread::currentThread() == qApp->thread();
    ++runs_;
    for (int percent : progress_before_block) sink.Progress(percent);
    std::int64_t written = 0;
    for (; written < pictures_before_block; ++written) {
      if (log != nullptr) {
        log->ImageWritten({}, folder / ("image" + std::to_string(written + 1) + ".jpg"));
      }
    }
    {
      std::stop_callback wake(options.stop, [this] {
        std::lock_guard lock(mutex_);
        woken_.notify_all();
      });
      std::unique_lock lock(mutex_);
      blocked_ = true;
      woken_.wait(lock, [&] { return released_ || options.stop.stop_requested(); });
      blocked_ = false;
      released_ = false;
    }
    if (options.stop.stop_requested()) return written;
    for (int percent : progress_after_release) sink.Progress(percent);
    if (failure_after_release) throw *failure_after_release;
    sink.Result(karvex::ResultText(written));
    return written;
  }

  std::mutex mutex_;
  std::condition_variable woken_;
  bool released_ = false;
  std::atomic<bool> blocked_ = false;
  std::atomic<int> runs_ = 0;
};
