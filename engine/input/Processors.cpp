/*
 * Counts the processors in the calling thread's affinity mask, with the standard library's figure
 * as fallback.
 */
#include "input/Processors.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace karvex {

unsigned UsableProcessors() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&allowed)));
  }
  // Reached, for one, when the kernel's mask outgrows cpu_set_t; hardware_concurrency() may return
  // 0 for unknown.
  return std::max(1U, std::thread::hardware_concurrency());
}

}  // namespace karvex
