// The report file is written through the descriptor it was created with: a
// name swapped for a symlink to another file afterwards changes nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "Files.h"
#include "NewFile.h"
#include "TempFolder.h"

namespace karvex::cli {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;

TEST(NewFileTest, WritesGoToTheFileCreatedWhateverTakesItsName) {
  testing::TempFolder temp;
  const fs::path& folder = temp.Path();
  testing::WriteFile(folder / "victim.txt", {'k', 'e', 'e', 'p'});
  testing::WriteFile(folder / "report.json", {'o', 'l', 'd'});

  const OpenedFile opened = CreateNewFile(folder / "report.json");
  EXPECT_EQ(opened.path, folder / "report-2.json");
  fs::rename(opened.path, folder / "moved.json");
  fs::create_symlink(folder / "victim.txt", opened.path);
  const std::string text = "{}";
  EXPECT_EQ(::write(opened.descriptor, text.data(), text.size()),
            static_cast<ssize_t>(text.size()));
  ::close(opened.descriptor);

  EXPECT_EQ(testing::ReadFile(folder / "victim.txt"), (Bytes{'k', 'e', 'e', 'p'}));
  EXPECT_EQ(testing::ReadFile(folder / "report.json"), (Bytes{'o', 'l', 'd'}));
  EXPECT_EQ(testing::ReadFile(folder / "moved.json"), (Bytes{'{', '}'}));
}

}  // namespace
}  // namespace karvex::cli
