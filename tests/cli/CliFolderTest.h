// A test that runs the real karvex-cli binary in a temporary folder of its
// own, removed with all its content after the test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "TempFolder.h"

namespace karvex::testing {

inline const std::filesystem::path kCli = KARVEX_CLI_BINARY;

class CliFolderTest : public ::testing::Test {
 protected:
  // karvex-cli with `arguments`, run in the test's folder.
  ProgramRun Run(const std::vector<std::string>& arguments, const RunOptions& options = {}) {
    return RunProgram(kCli.string(), arguments, folder_, options);
  }

  TempFolder temp_folder_;
  const std::filesystem::path folder_ = temp_folder_.Path();
};

}  // namespace karvex::testing
