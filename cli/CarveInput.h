// CarveInput.h — one run of the engine over one input file.
//
// With an output folder the pictures are written there, numbered from 1 and
// named as the engine names them, and checked through the folder's
// descriptor (what was written, wherever the folder's path leads now);
// without one the file is only walked and nothing is written. Pictures the settings turn away (too
// short, or not found intact when only intact ones are wanted) are neither written nor listed, only
// counted in `skipped`. The checks asked for run on each picture that is written (its file) or
// listed (its stretch of the input), and the report hears of each picture once it and those before
// it are checked, in order of offset. The input is opened once: it is sized, walked, copied from
// and (when listing) checked through that one descriptor. The report hears of the input once it is
// sized (and its layout read, when the settings ask for it: the partition table and file systems,
// see ReadVolume), of each picture as soon as it is written (or found), and of the end; the size
// and the percentage walked go to `progress`. Failures of the run do not escape: they end it and
// are recorded in the returned report's `error`. A failure to write the report (ReportWriteError)
// does escape, ending the run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "InputReport.h"
#include "PictureCheckQueue.h"
#include "ReportWriter.h"

namespace karvex::cli {

// How every input of one invocation is carved.
struct CarveSettings {
  // The folder the pictures are written into, opened once for every input;
  // none when listing.
  OutputFolder* output_folder = nullptr;
  std::stop_token stop;  // ends the run early
  Recognition recognition = Recognition::Classic;
  bool intact_only = false;
  bool structure_only = false;  // pictures checked by markers and segments only
  std::int64_t min_size = 0;    // in bytes
  CheckRequest checks;
  int check_workers = 1;
  bool reassemble = false;         // fragmented pictures put back together
  std::int64_t cluster_bytes = 0;  // their allocation unit; 0: from the boot sector
  bool map_input = true;           // the input mapped and scouted ahead (not --no-map)
  bool read_volume = false;        // the input's partitions and file systems reported
  bool file_systems = false;       // the recorded pictures first (WalkOptions::file_systems)
  bool original_names = false;     // and under their recorded paths
};

// What a run tells of its progress: the input's size once it is known, then
// each percentage walked (0 to 100, never decreasing) and, between them, the
// bytes walked (at least every 100 ms while the run works). Any may be empty.
struct RunProgress {
  std::function<void(std::int64_t total_bytes)> started;
  std::function<void(int percent)> advanced;
  std::function<void(std::int64_t bytes)> walked;
};

InputReport CarveInput(const std::string& path, const CarveSettings& settings,
                       const RunProgress& progress, ReportWriter& writer);

}  // namespace karvex::cli
