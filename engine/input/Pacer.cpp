/*
 * Both ways of advancing draw on one byte budget, and the clock is read only when it runs out or
 * Look is called.
 */
#include "input/Pacer.h"

#include <utility>

namespace karvex {

Pacer::Pacer() : stop_(&never_), last_beat_(std::chrono::steady_clock::now()) {}

Pacer::Pacer(StopRequest& stop) : stop_(&stop), last_beat_(std::chrono::steady_clock::now()) {}

void Pacer::Look() {
  if (stop_->Requested()) throw RunStopped{};
  BeatWhenDue();
}

bool Pacer::Continue(std::int64_t bytes) {
  if (stop_->Requested()) return false;
  budget_ -= bytes;
  // After exactly 262144 bytes the budget is 0 and nothing happens; one byte more reads the clock.
  if (budget_ < 0) BeatWhenDue();
  return true;
}

void Pacer::BeatWhenDue() {
  budget_ = kBytesBetweenLooks;
  if (!beat_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_beat_ < kBeatInterval) return;
  // Set before the call, so the beat's own running time counts towards the next interval.
  last_beat_ = now;
  beat_();
}

std::function<void()> Pacer::SetBeat(std::function<void()> beat) {
  // A new beat first waits a full kBeatInterval, whatever time had already run up.
  last_beat_ = std::chrono::steady_clock::now();
  return std::exchange(beat_, std::move(beat));
}

}  // namespace karvex
