// WalkInput.h — a walk over a file's bytes, with the pictures' verdicts
// (VerdictStage) and reassembly when the options ask for it between it and
// the caller's sink, after the pictures its file systems record when the
// options ask for those: what WalkFile, WalkBytes and AnalyseFile run.
//
// The run's pacer is made by the entry point and given to the walk and to
// every stage that runs on the walk's thread behind it: a stage that may work
// long (reassembly's trials, a check of a large picture) calls its Advance as
// it goes, and lets RunStopped through to here, where a stopped run ends.
#pragma once

#include <cstdint>

#include "input/Pacer.h"
#include "karvex/Extraction.h"

namespace karvex {

// The walk over the first `data_size` bytes of `input`, read in windows, with
// the verdicts and reassembly between it and `sink`: what WalkFile and
// AnalyseFile both run, paced by `pacer` (whose StopRequest is the run's).
// With options.file_systems the recorded pictures come first (see
// FileSystemPass), and the input's layout is stored in `layout` (when given)
// before the first of them is passed on. Pictures that start in a taken
// stretch (options.taken, and the intact recorded pictures) are not passed on.
// A stopped walk passes nothing more on (pictures waiting for their check, or
// held back for reassembly, are dropped). Returns the number of pictures passed on to `sink`.
std::int64_t WalkInput(const InputFile& input, std::int64_t data_size, WalkSink& sink,
                       const WalkOptions& options, Pacer& pacer, Volume* layout = nullptr);

}  // namespace karvex
