// TerminalProgress.h — the progress bar of one run, drawn on stderr.
//
// A disabled bar draws nothing at all, so that stderr carries only errors when
// it is not a terminal or the user asked for quiet. An enabled bar redraws one
// line in place whenever the whole percentage changes, and at most every
// kRedrawInterval as the bytes walked grow between percentages: the bar, the
// percentage, the bytes scanned of the total and the average speed, cut to
// the terminal's width so that it never wraps. Clear() erases that line; call
// it before anything else is printed to the terminal.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace karvex::cli {

class TerminalProgress {
 public:
  // `stream` is where the bar is drawn when `enabled`.
  TerminalProgress(bool enabled, std::FILE* stream);
  TerminalProgress(const TerminalProgress&) = delete;
  TerminalProgress& operator=(const TerminalProgress&) = delete;

  // True when the bar should be shown on stderr: it is a terminal and the
  // user did not ask for quiet.
  static bool WantedOnStderr(bool quiet);

  // Begins a run over `total_bytes` bytes; the clock starts now.
  void Start(std::int64_t total_bytes);
  // Percentage walked, 0 to 100.
  void Update(int percent);
  // Bytes walked (never decreasing), told at least every 100 ms while the
  // run works: the line shows them, redrawn at most every kRedrawInterval.
  void Walked(std::int64_t bytes);
  static constexpr std::chrono::milliseconds kRedrawInterval{100};
  // Erases the bar if it is drawn; the next Update draws it again.
  void Clear();

 private:
  void Draw();
  // Columns inside the bar's brackets beside figures of `figures_width`; 0
  // when the terminal is too narrow for a bar.
  int BarWidth(std::size_t figures_width) const;

  bool enabled_;
  std::FILE* stream_;
  bool drawn_ = false;
  int percent_ = -1;
  std::int64_t total_bytes_ = 0;
  std::int64_t walked_bytes_ = 0;
  int columns_ = 0;  // of the terminal; 0 when unknown
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point drawn_at_;
};

}  // namespace karvex::cli
