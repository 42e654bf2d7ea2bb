/*
 * Keeps one status line current by erasing and rewriting it in place. Start() sets the total, the
 * clock and the width; Update() and Walked() then store new figures, decide whether these merit a
 * redraw, and both go through Draw(). The drawn_ flag links this to Clear(): while it is false,
 * the next Update() of an enabled bar draws even an unchanged percentage. Start() has to come
 * first, since the speed is measured from its clock.
 */
#include "TerminalProgress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

namespace karvex::cli {
namespace {

constexpr int kBarWidth = 30;
constexpr int kMinimumBarWidth = 10;

// "512 B", "3.2 KiB", "1.5 GiB", …
std::string HumanBytes(double bytes) {
  static constexpr std::array<const char*, 5> kUnits = {"B", "KiB", "MiB", "GiB", "TiB"};
  std::size_t unit = 0;
  // Stops at the last unit, so larger counts stay in TiB: 1536 gives "1.5 KiB", 2048 TiB gives
  // "2048.0 TiB".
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

// The width of the terminal behind `stream`, or 0 when unknown.
int TerminalColumns(std::FILE* stream) {
  winsize size{};
  if (::ioctl(::fileno(stream), TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

// "[#####     ] " filled to `percent`, `width` columns inside the brackets;
// nothing when `width` is 0.
std::string Bar(int percent, int width) {
  if (width <= 0) return "";
  const int filled = percent * width / 100;
  std::string bar = "[";
  bar.append(filled, '#').append(width - filled, ' ').append("] ");
  return bar;
}

}  // namespace

TerminalProgress::TerminalProgress(bool enabled, std::FILE* stream)
    : enabled_(enabled), stream_(stream) {}

bool TerminalProgress::WantedOnStderr(bool quiet) { return !quiet && ::isatty(STDERR_FILENO) == 1; }

void TerminalProgress::Start(std::int64_t total_bytes) {
  total_bytes_ = total_bytes;
  // -1 differs from any real percentage, so the first Update() draws even 0, and Walked() draws
  // nothing until then.
  percent_ = -1;
  walked_bytes_ = 0;
  columns_ = TerminalColumns(stream_);
  started_ = std::chrono::steady_clock::now();
}

void TerminalProgress::Update(int percent) {
  if (!enabled_ || (percent == percent_ && drawn_)) return;
  percent_ = percent;
  Draw();
}

void TerminalProgress::Walked(std::int64_t bytes) {
  walked_bytes_ = std::max(walked_bytes_, bytes);
  if (!enabled_ || percent_ < 0) return;
  // Draw() sets drawn_at_, so a redraw made by Update() postpones this one too.
  if (std::chrono::steady_clock::now() - drawn_at_ < kRedrawInterval) return;
  Draw();
}

void TerminalProgress::Clear() {
  if (!drawn_) return;
  std::fputs("\r\033[K", stream_);
  std::fflush(stream_);
  drawn_ = false;
}

// The percentage's share is computed in two parts so that the product of total and percentage
// cannot overflow: 250 bytes at 50% give 2 * 50 + 50 * 50 / 100 = 125.
void TerminalProgress::Draw() {
  // The bytes walked, or at least what the percentage says of them.
  const std::int64_t scanned =
      std::max(walked_bytes_, total_bytes_ / 100 * percent_ + total_bytes_ % 100 * percent_ / 100);
  const auto now = std::chrono::steady_clock::now();
  drawn_at_ = now;
  const double seconds = std::chrono::duration<double>(now - started_).count();
  const std::string speed =
      seconds > 0 ? HumanBytes(static_cast<double>(scanned) / seconds) + "/s" : "";
  char figures[96];
  std::snprintf(figures, sizeof figures, "%3d%%  %s of %s  %s", percent_,
                HumanBytes(static_cast<double>(scanned)).c_str(),
                HumanBytes(static_cast<double>(total_bytes_)).c_str(), speed.c_str());

  std::string line = Bar(percent_, BarWidth(std::strlen(figures)));
  line += figures;
  // A line that wrapped could no longer be erased: the last column stays free.
  if (columns_ > 1) line.resize(std::min(line.size(), static_cast<std::size_t>(columns_ - 1)));
  std::fprintf(stream_, "\r\033[K%s", line.c_str());
  std::fflush(stream_);
  drawn_ = true;
}

int TerminalProgress::BarWidth(std::size_t figures_width) const {
  if (columns_ <= 0) return kBarWidth;
  // With 45 characters of figures, 80 columns leave 31 and give the full 30, 60 leave 11, and 58
  // leave 9, so no bar.
  const int room = columns_ - 1 - static_cast<int>(figures_width) - 3;  // "[", "] "
  if (room < kMinimumBarWidth) return 0;                                // the figures matter more
  return std::min(room, kBarWidth);
}

}  // namespace karvex::cli
