// AnalysisRun.h — one run of the engine on a worker thread, reported back to
// a window's thread through its event loop.
//
// The window starts a run and goes on painting and answering; the run tells
// it, in the order the engine reported them, every change of the whole
// percentage, the result text, and at last, once, how it ended. All three
// reach the window on the window's own thread, as queued calls: nothing of
// the window is touched from the worker. A stop can be requested at any time;
// the engine honours it within a few milliseconds of work wherever it stands
// (karvex::WalkOptions::stop). The bytes walked, which the engine reports
// between percentages, are not passed on: the window shows whole percentages.
#pragma once

#include <QtCore/QObject>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <thread>

#include "karvex/Extraction.h"

// What the window asks the engine to do; karvex::AnalyseFile by default.
using Extractor = std::function<std::int64_t(
    const std::filesystem::path& path, std::int64_t data_size,
    const std::filesystem::path& output_folder, karvex::ProgressSink& sink, karvex::ImageLog* log,
    const karvex::WalkOptions& options)>;

// karvex::AnalyseFile on the chosen file's path.
Extractor EngineExtractor();

struct AnalysisRequest {
  std::filesystem::path file;
  std::int64_t size = 0;
  std::filesystem::path output_folder;
  karvex::Recognition recognition = karvex::Recognition::Classic;
};

struct AnalysisOutcome {
  // Pictures the run put in place, also when it failed or was stopped.
  std::int64_t pictures_written = 0;
  // A stop was requested and the run ended early: without a result text and
  // without failing.
  bool stopped = false;
  // What the run threw; empty when it did not fail.
  std::exception_ptr failure;
};

class AnalysisRun {
 public:
  using Finished = std::function<void(const AnalysisOutcome& outcome)>;

  // Starts `extract` over `request` on a new thread. `sink` (the window) and
  // `finished` are called on `context`'s thread; `finished` last and once.
  // Progress is passed on only when the whole percentage changes.
  AnalysisRun(QObject& context, const Extractor& extract, AnalysisRequest request,
              karvex::ProgressSink& sink, Finished finished);
  // Requests a stop and waits for the thread. Reports still queued are
  // delivered only while `context` lives.
  ~AnalysisRun();

  AnalysisRun(const AnalysisRun&) = delete;
  AnalysisRun& operator=(const AnalysisRun&) = delete;

  const AnalysisRequest& Request() const { return request_; }
  void RequestStop() { worker_.request_stop(); }

 private:
  AnalysisRequest request_;
  std::jthread worker_;
};
