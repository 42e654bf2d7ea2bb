// Processors.h — how many processors a run may use.
//
// The stages that work on threads of their own (the checks behind the walk,
// the file-system pass, reassembly's scoring) size themselves by the
// processors this process may run on: its affinity mask, as `taskset` or a
// container's CPU set leaves it, not every processor the machine has. A
// two-processor share of a large machine then gets two threads' worth of
// work, not fifteen threads fighting over two processors. Never less than 1.
#pragma once

namespace karvex {

unsigned UsableProcessors();

}  // namespace karvex
