#include "TerminalProgress.h"

#include <unistd.h>

#include <array>
#include <string>

namespace karvex::cli {
namespace {

constexpr int kBarWidth = 30;

// "512 B", "3.2 KiB", "1.5 GiB", …
std::string HumanBytes(double bytes) {
  static constexpr std::array<const char*, 5> kUnits = {"B", "KiB", "MiB", "GiB", "TiB"};
  std::size_t unit = 0;
  while (bytes >= 1024 && unit + 1 < kUnits.size()) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  if (unit == 0) {
    std::snprintf(text, sizeof text, "%.0f %s", bytes, kUnits[unit]);
  } else {
    std::snprintf(text, sizeof text, "%.1f %s", bytes, kUnits[unit]);
  }
  return text;
}

}  // namespace

TerminalProgress::TerminalProgress(bool enabled, std::FILE* stream)
    : enabled_(enabled), stream_(stream) {}

bool TerminalProgress::WantedOnStderr(bool quiet) {
  return !quiet && ::isatty(STDERR_FILENO) == 1;
}

void TerminalProgress::Start(std::int64_t total_bytes) {
  total_bytes_ = total_bytes;
  percent_ = -1;
  started_ = std::chrono::steady_clock::now();
}

void TerminalProgress::Update(int percent) {
  if (!enabled_ || (percent == percent_ && drawn_)) return;
  percent_ = percent;
  Draw();
}

void TerminalProgress::Clear() {
  if (!drawn_) return;
  std::fputs("\r\033[K", stream_);
  std::fflush(stream_);
  drawn_ = false;
}

void TerminalProgress::Draw() {
  // Bytes scanned follow from the percentage: it is all the engine reports.
  const std::int64_t scanned = total_bytes_ / 100 * percent_ + total_bytes_ % 100 * percent_ / 100;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();

  std::string bar(kBarWidth, ' ');
  for (int i = 0; i < percent_ * kBarWidth / 100; ++i) bar[i] = '#';
  std::string speed = seconds > 0 ? HumanBytes(scanned / seconds) + "/s" : "";

  std::fprintf(stream_, "\r\033[K[%s] %3d%%  %s of %s  %s", bar.c_str(), percent_,
               HumanBytes(static_cast<double>(scanned)).c_str(),
               HumanBytes(static_cast<double>(total_bytes_)).c_str(), speed.c_str());
  std::fflush(stream_);
  drawn_ = true;
}

}  // namespace karvex::cli
