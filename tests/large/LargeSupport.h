// Helpers of the large- and hostile-file tests: carrier files built around
// small pictures the layouts confirm, and reading a folder back. The rest
// comes from the tests' shared support.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "CraftedPictures.h"
#include "Files.h"
#include "RecordingSinks.h"
#include "TempFolder.h"
#include "karvex/Extraction.h"

namespace karvex::large {

using testing::Bytes;
using testing::CuttingWalkSink;
using testing::kChildSkipped;
using testing::MakePicture;
using testing::ProgramRun;
using testing::ReadFile;
using testing::RecordingProgressSink;
using testing::RecordingWalkSink;
using testing::RunInChild;
using testing::TempFolder;

// A picture placed in a carrier file.
struct Placed {
  std::int64_t offset = 0;
  Bytes bytes;
  Layout layout = Layout::BareQuant;

  std::int64_t End() const { return offset + static_cast<std::int64_t>(bytes.size()) - 2; }
};

// Creates `path` as a sparse file of `size` bytes (zeros everywhere) and
// writes each picture at its offset.
void WriteSparseCarrier(const std::filesystem::path& path, std::int64_t size,
                        const std::vector<Placed>& pictures);

// A file of zero filler with the pictures placed back to back after `gap`
// bytes each; returns the pictures with their offsets.
std::vector<Placed> WriteSmallCarrier(const std::filesystem::path& path,
                                      const std::vector<Bytes>& pictures, std::int64_t gap);

// The regular files and other entries of `folder` by name, with their bytes
// (other entries map to an empty vector).
std::map<std::string, Bytes> FolderContents(const std::filesystem::path& folder);

}  // namespace karvex::large
