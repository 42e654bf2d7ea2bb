// TaskThreads.h — a few threads that share out a batch of independent tasks.
//
// Run(count, task) calls task(i, thread) once for every i below count, on the
// calling thread and the others, and returns when all are done; `thread` (0
// for the calling thread, below Threads()) lets a task use state of its own
// thread without locks. Small batches run on the calling thread alone. A task
// that throws ends the batch: the tasks not yet begun are not run, and Run
// throws the first exception once no thread uses the task any more, as one
// thread would have.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace karvex {

class TaskThreads {
 public:
  using Task = std::function<void(std::size_t index, std::size_t thread)>;

  // `threads` in all, the calling thread included (at least one).
  explicit TaskThreads(std::size_t threads);
  ~TaskThreads();
  TaskThreads(const TaskThreads&) = delete;
  TaskThreads& operator=(const TaskThreads&) = delete;

  std::size_t Threads() const { return workers_.size() + 1; }

  void Run(std::size_t count, const Task& task);

  // Fewer tasks than this are not worth waking the others for.
  static constexpr std::size_t kAlone = 8;

 private:
  void Serve(std::size_t thread);
  void Work(std::size_t thread);

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  const Task* task_ = nullptr;
  std::size_t count_ = 0;
  std::atomic<std::size_t> next_{0};
  std::exception_ptr failure_;  // the batch's first exception, under mutex_
  std::size_t busy_ = 0;
  std::uint64_t generation_ = 0;
  bool stop_ = false;
};

}  // namespace karvex
