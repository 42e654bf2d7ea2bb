// The threads that share out a batch of tasks: every task run once, on a
// thread of its number, and a task's exception thrown by Run once the other
// threads are done with the batch, never ending the program.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "input/Processors.h"
#include "reassembly/TaskThreads.h"

namespace karvex {
namespace {

// Threads are sized by the processors the process may run on (taskset, a
// container's share), not by the machine's count: pinned to one processor,
// one is what the stages see.
TEST(TaskThreadsTest, UsableProcessorsFollowTheAffinityMask) {
  cpu_set_t before;
  CPU_ZERO(&before);
  ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
  EXPECT_EQ(UsableProcessors(), static_cast<unsigned>(CPU_COUNT(&before)));
  int first = 0;
  while (!CPU_ISSET(first, &before)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const unsigned pinned = UsableProcessors();
  ASSERT_EQ(::sched_setaffinity(0, sizeof before, &before), 0);
  EXPECT_EQ(pinned, 1U);
}

TEST(TaskThreadsTest, RunsEveryTaskOnceWhateverTheBatch) {
  for (const std::size_t threads : {std::size_t{1}, std::size_t{4}}) {
    TaskThreads pool(threads);
    EXPECT_EQ(pool.Threads(), threads);
    for (const std::size_t count : {std::size_t{0}, std::size_t{1}, TaskThreads::kAlone - 1,
                                    TaskThreads::kAlone, std::size_t{5000}}) {
      std::vector<std::atomic<int>> runs(count);
      std::atomic<bool> thread_in_range{true};
      pool.Run(count, [&](std::size_t i, std::size_t thread) {
        runs[i].fetch_add(1);
        if (thread >= threads) thread_in_range = false;
      });
      for (std::size_t i = 0; i < count; ++i) {
        ASSERT_EQ(runs[i].load(), 1) << threads << " threads, " << count << " tasks, task " << i;
      }
      EXPECT_TRUE(thread_in_range);
    }
  }
}

// Whichever thread a throwing task lands on, Run throws its exception after
// the batch, and the threads serve the next batch as before.
TEST(TaskThreadsTest, AThrowingTaskEndsTheBatchAndRunThrowsIt) {
  TaskThreads pool(4);
  for (const std::size_t throwing : {std::size_t{0}, std::size_t{17}, std::size_t{999}}) {
    std::atomic<std::size_t> ran{0};
    EXPECT_THROW(pool.Run(1000,
                          [&](std::size_t i, std::size_t) {
                            ran.fetch_add(1);
                            if (i == throwing) throw std::runtime_error("task failed");
                          }),
                 std::runtime_error)
        << "task " << throwing;
    EXPECT_LE(ran.load(), std::size_t{1000});
    std::atomic<std::size_t> after{0};
    pool.Run(100, [&](std::size_t, std::size_t) { after.fetch_add(1); });
    EXPECT_EQ(after.load(), std::size_t{100});
  }
}

}  // namespace
}  // namespace karvex
