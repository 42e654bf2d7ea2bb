// PictureCheckQueue.h — runs the asked-for checks on each picture (decoding,
// SHA-256) on worker threads, and hands the pictures on in the order they
// came in.
//
// Submit() is called on one thread, in order of offset; `deliver` is called on
// that same thread, from Submit() or Finish(), once a picture and every
// picture before it are checked. At most a few pictures wait at once, so a
// slow check holds the walk back rather than letting memory grow. When no
// check is asked for, pictures are handed on at once and no thread is started.
//
// A check that cannot read its bytes is an error of the run: the picture is
// delivered without its checks, then the error (ExtractionError, naming the
// picture; running out of memory is one too) is thrown from that Submit() or
// Finish(). The pictures after it wait for the next Finish().
//
// A stop request ends the checks early: a check under way gives up at its
// next block of bytes, those not begun are skipped, and every picture is
// still delivered, in order, the ones cut short without their checks.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "InputReport.h"
#include "karvex/PictureChecks.h"

namespace karvex::cli {

struct CheckRequest {
  bool verify = false;  // decodes / decode_error
  bool hash = false;    // sha256
  bool Any() const { return verify || hash; }
};

class PictureCheckQueue {
 public:
  using Deliver = std::function<void(PictureEntry&)>;

  // `workers` threads (at least one) are started when `request` asks for any
  // check. Throws std::system_error, naming what it was starting, when a
  // thread cannot be started; none is left running then.
  PictureCheckQueue(CheckRequest request, int workers, Deliver deliver, std::stop_token stop = {});
  ~PictureCheckQueue();
  PictureCheckQueue(const PictureCheckQueue&) = delete;
  PictureCheckQueue& operator=(const PictureCheckQueue&) = delete;

  // Checks `entry` on the bytes of `stretch` (the written file, or the
  // picture's stretch of the input).
  void Submit(PictureEntry entry, FileStretch stretch);
  // Whether any check is asked for. When none is, Submit hands each picture on
  // at once and never reads its stretch, and HandOn may be called instead.
  bool Checking() const { return request_.Any(); }
  // Hands `entry` on at once; only when not Checking().
  void HandOn(PictureEntry& entry) { deliver_(entry); }
  // Waits for every submitted picture and delivers the rest.
  void Finish();
  // Whether a stop request left a picture delivered without its checks.
  bool CutShort() const {
    std::lock_guard lock(mutex_);
    return cut_short_;
  }

  // One worker per core.
  static int DefaultWorkers();

 private:
  struct Slot;

  void Work();
  // Ends and joins the workers.
  void StopWorkers();
  // Delivers the checked pictures at the head of the queue; with `make_room`,
  // first waits until fewer than the limit are waiting.
  void DeliverChecked(bool wait_for_all, bool make_room);

  const CheckRequest request_;
  const Deliver deliver_;
  const std::size_t limit_;

  const std::stop_token stop_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::unique_ptr<Slot>> waiting_;  // in order of submission
  std::deque<Slot*> unchecked_;                // not yet taken by a worker
  bool stopping_ = false;
  bool cut_short_ = false;
  std::vector<std::jthread> workers_;
};

}  // namespace karvex::cli
