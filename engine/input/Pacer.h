// Pacer.h — keeps a run answerable in its long loops: a loop tells the pacer
// how much it has got through, and the pacer checks the run's stop request
// and lets the run tell its front end how far it has come, often enough and
// cheaply.
//
// Every loop of the engine that may go on for long — a search over a long
// stretch of the data, a run of segments, a backward sweep, the check of a
// large picture, reassembly's trials, a copy — calls Advance(bytes) as it
// goes, with the bytes it has got through since its last call. Work that is
// not measured in bytes counts what it costs in bytes read: a step along a
// chain of segments, say, as kStepCost. Advance costs a subtraction and a
// comparison; once every kBytesBetweenLooks bytes it looks:
//   * at the stop request: once a stop has been requested it throws
//     RunStopped. The run's entry points (WalkInput, WalkBytes, AnalyseFile)
//     catch it and end the run as a stopped run ends: nothing more is
//     reported and nothing partial is left. What lies between a loop and the
//     entry point needs nothing beyond what an ExtractionError already asks
//     of it (clean-up on unwinding); it must let RunStopped through.
//   * at the clock: when kBeatInterval has gone by since the last beat, the
//     beat is called. The walk sets it to report the bytes walked
//     (WalkSink::Walked), so that a front end hears from a run at least every
//     100 ms of work, also while one candidate holds the walk in one place.
// The slowest paced loop gets through about 50 MB a second, so a stop is
// seen within a few milliseconds of work, and a beat is late by as much.
//
// How a stage reaches the pacer: the walk's is the one its ScanData hands
// out (ScanData::Pace); a stage that runs on the walk's thread behind it (a
// WalkSink between the walk and the caller's sink, as reassembly is) is given
// the same one by run/WalkInput. Work on a thread of its own makes its own
// pacer over its own StopRequest (a pacer, like a StopRequest, belongs to one
// thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "input/StopRequest.h"

namespace karvex {

// Thrown by Pacer once a stop has been requested; see above.
struct RunStopped {};

class Pacer {
 public:
  // Bytes between two looks at the stop request and the clock.
  static constexpr std::int64_t kBytesBetweenLooks = std::int64_t{256} << 10;
  // The longest time between two beats while loops advance, give or take
  // one look.
  static constexpr std::chrono::milliseconds kBeatInterval{50};
  // What one step of a loop that leaps through the data (a segment, a
  // chain's marker, a trial) counts for.
  static constexpr std::int64_t kStepCost = 64;

  // A pacer that never stops and does not beat: for work outside a run.
  Pacer();
  // A pacer over `stop`, which must outlive it.
  explicit Pacer(StopRequest& stop);
  Pacer(const Pacer&) = delete;
  Pacer& operator=(const Pacer&) = delete;

  // The loop has got through `bytes` more. Throws RunStopped once a stop has
  // been requested (seen at the next look).
  void Advance(std::int64_t bytes) {
    budget_ -= bytes;
    if (budget_ < 0) Look();
  }
  // Looks now: throws RunStopped when a stop has been requested, and beats
  // when it is time.
  void Look();

  // Advance for a loop that ends on its own terms (a copy that drops what it
  // wrote): false, rather than a throw, once a stop has been requested, which
  // it looks at on every call. Beats as Advance does.
  bool Continue(std::int64_t bytes);

  // Whether a stop has been requested (see StopRequest::Seen).
  bool StopRequested() { return stop_->Requested(); }
  StopRequest& Stop() { return *stop_; }

  // Calls `beat` from now on (nothing when empty); returns the beat it
  // replaces, so that a stage that sets its own can put the previous one back.
  std::function<void()> SetBeat(std::function<void()> beat);

 private:
  // Starts a new stretch of kBytesBetweenLooks and beats when it is time.
  void BeatWhenDue();

  StopRequest never_;  // for the pacer that never stops
  StopRequest* stop_;
  std::int64_t budget_ = kBytesBetweenLooks;
  std::chrono::steady_clock::time_point last_beat_;
  std::function<void()> beat_;
};

}  // namespace karvex
