/*
 * Shares a batch out through one atomic counter: each thread, the caller included, takes the next
 * index until none is left. Run publishes the batch under the lock, works along as thread 0, then
 * waits for the workers, which Serve parks between batches. Batches must not overlap, as they use
 * the same fields.
 */
#include "reassembly/TaskThreads.h"

#include <utility>

namespace karvex {

TaskThreads::TaskThreads(std::size_t threads) {
  for (std::size_t t = 1; t < threads; ++t) workers_.emplace_back([this, t] { Serve(t); });
}

TaskThreads::~TaskThreads() {
  {
    const std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

void TaskThreads::Run(std::size_t count, const Task& task) {
  if (count == 0) return;
  if (workers_.empty() || count < kAlone) {
    for (std::size_t i = 0; i < count; ++i) task(i, 0);
    return;
  }
  {
    const std::lock_guard lock(mutex_);
    task_ = &task;
    count_ = count;
    next_.store(0, std::memory_order_relaxed);
    // Every worker counts, even one that finds no index left, so none still reads the batch when
    // Run returns.
    busy_ = workers_.size();
    ++generation_;
  }
  wake_.notify_all();
  Work(0);
  std::unique_lock lock(mutex_);
  done_.wait(lock, [this] { return busy_ == 0; });
  task_ = nullptr;
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

void TaskThreads::Serve(std::size_t thread) {
  std::uint64_t seen = 0;
  while (true) {
    {
      std::unique_lock lock(mutex_);
      // The generation tells a new batch from a spurious wake or a batch already served.
      wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
    }
    Work(thread);
    {
      const std::lock_guard lock(mutex_);
      if (--busy_ == 0) done_.notify_one();
    }
  }
}

void TaskThreads::Work(std::size_t thread) {
  while (true) {
    const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
    if (i >= count_) return;
    try {
      (*task_)(i, thread);
    } catch (...) {
      const std::lock_guard lock(mutex_);
      if (!failure_) failure_ = std::current_exception();
      next_.store(count_, std::memory_order_relaxed);  // the rest is not begun
      return;
    }
  }
}

}  // namespace karvex
