#include "PictureCheckQueue.h"

#include <sched.h>

#include <algorithm>
#include <exception>
#include <new>
#include <system_error>

namespace karvex::cli {

// Owned by waiting_; unchecked_ and the workers hold plain pointers, which stay valid because
// DeliverChecked removes a slot only once it is checked.
struct PictureCheckQueue::Slot {
  PictureEntry entry;
  FileStretch stretch;
  bool checked = false;
  std::exception_ptr failure;
};

PictureCheckQueue::PictureCheckQueue(CheckRequest request, int workers, Deliver deliver,
                                     std::stop_token stop)
    : request_(request),
      deliver_(std::move(deliver)),
      limit_(4 * static_cast<std::size_t>(std::max(workers, 1))),
      stop_(std::move(stop)) {
  if (!request_.Any()) return;
  try {
    for (int i = 0; i < std::max(workers, 1); ++i) workers_.emplace_back([this] { Work(); });
  } catch (const std::system_error& error) {
    // The workers already started wait for work that will never come.
    StopWorkers();
    throw std::system_error(error.code(), "start a thread to check the pictures");
  }
}

PictureCheckQueue::~PictureCheckQueue() { StopWorkers(); }

void PictureCheckQueue::StopWorkers() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    unchecked_.clear();
  }
  changed_.notify_all();
  workers_.clear();  // joins
}

// One worker for each processor the run may use: its affinity mask (taskset,
// a container's share), not every processor the machine has.
int PictureCheckQueue::DefaultWorkers() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    return std::max(1, CPU_COUNT(&allowed));
  }
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

void PictureCheckQueue::Submit(PictureEntry entry, FileStretch stretch) {
  if (!request_.Any()) {
    deliver_(entry);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    waiting_.push_back(std::make_unique<Slot>(Slot{std::move(entry), std::move(stretch)}));
    unchecked_.push_back(waiting_.back().get());
  }
  changed_.notify_all();
  DeliverChecked(false, true);
}

void PictureCheckQueue::Finish() { DeliverChecked(true, false); }

void PictureCheckQueue::DeliverChecked(bool wait_for_all, bool make_room) {
  std::unique_lock lock(mutex_);
  for (;;) {
    while (!waiting_.empty() && waiting_.front()->checked) {
      std::unique_ptr<Slot> slot = std::move(waiting_.front());
      waiting_.pop_front();
      // Delivery runs unlocked so that workers can go on meanwhile. The slot is already out of the
      // queue, so a throw leaves the rest in order for the next call.
      lock.unlock();
      deliver_(slot->entry);
      if (slot->failure) std::rethrow_exception(slot->failure);
      lock.lock();
    }
    // With 2 workers limit_ is 8: a Submit that brings the queue to 8 waits until the head is
    // delivered, leaving 7 or fewer.
    const bool must_wait =
        (wait_for_all && !waiting_.empty()) || (make_room && waiting_.size() >= limit_);
    if (!must_wait) return;
    changed_.wait(lock);
  }
}

void PictureCheckQueue::Work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !unchecked_.empty(); });
    if (stopping_) return;
    Slot* slot = unchecked_.front();
    unchecked_.pop_front();
    lock.unlock();
    // After a stop request, slots still pass through here to be marked checked, or DeliverChecked
    // would wait for them forever.
    bool cut_short = stop_.stop_requested();
    if (!cut_short) {
      try {
        // All checks or none.
        PictureEntry checked = slot->entry;
        FileStretch stretch = slot->stretch;
        stretch.stop = stop_;
        if (request_.verify) {
          const DecodeVerdict verdict = CheckDecoding(stretch);
          checked.decodes = verdict.decodes;
          if (!verdict.decodes) checked.decode_error = verdict.message;
        }
        if (request_.hash) checked.sha256 = Sha256Hex(stretch);
        // Needs no lock: the submitting thread leaves a slot alone until it sees checked set under
        // the mutex.
        slot->entry = std::move(checked);
      } catch (const std::bad_alloc&) {
        cut_short = stop_.stop_requested();
        if (!cut_short) {
          slot->failure = std::make_exception_ptr(
              ExtractionError("check picture", slot->stretch.path, "out of memory"));
        }
      } catch (...) {
        // A check that gave up on the stop, or failed as it came.
        cut_short = stop_.stop_requested();
        if (!cut_short) slot->failure = std::current_exception();
      }
    }
    lock.lock();
    slot->checked = true;
    cut_short_ = cut_short_ || cut_short;
    changed_.notify_all();
  }
}

}  // namespace karvex::cli
