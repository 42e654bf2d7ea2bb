// Sinks that record what a walk or a run reports, for tests to compare.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "karvex/Extraction.h"

namespace karvex::testing {

// Records the pictures and the percentages a walk reports.
class RecordingWalkSink : public WalkSink {
 public:
  void PictureFound(const Picture& picture) override { pictures.push_back(picture); }
  void Progress(int percent) override { percentages.push_back(percent); }

  // The percentages with consecutive repeats dropped.
  std::vector<int> DistinctPercentages() const {
    std::vector<int> distinct;
    for (int percent : percentages) {
      if (distinct.empty() || distinct.back() != percent) distinct.push_back(percent);
    }
    return distinct;
  }

  std::vector<Picture> pictures;
  std::vector<int> percentages;
};

// Records the pictures a walk reports, and cuts its input file to `size`
// bytes once the first is reported (truncate(2) fails the test if it fails).
class CuttingWalkSink : public WalkSink {
 public:
  CuttingWalkSink(std::filesystem::path input, std::int64_t size)
      : input_(std::move(input)), size_(size) {}
  void PictureFound(const Picture& picture) override {
    pictures.push_back(picture);
    if (pictures.size() == 1) cut_failed = ::truncate(input_.c_str(), size_) != 0;
  }

  std::vector<Picture> pictures;
  bool cut_failed = false;

 private:
  std::filesystem::path input_;
  std::int64_t size_;
};

// Records the percentages and the result texts a run reports.
class RecordingProgressSink : public ProgressSink {
 public:
  void Progress(int percent) override { percentages.push_back(percent); }
  void Result(const std::string& text) override { results.push_back(text); }

  std::vector<int> percentages;
  std::vector<std::string> results;
};

}  // namespace karvex::testing
