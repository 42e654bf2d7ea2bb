// A file of more than 4 GiB is walked whole: pictures below 2 GiB, between 2
// and 4 GiB, across the 4 GiB line and ending at the file's last byte are all
// listed by karvex-cli at their exact offsets and written exactly by
// AnalyseFile. The file is sparse, so it costs no disk space.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "LargeSupport.h"
#include "karvex/Extraction.h"

namespace karvex::large {
namespace {

constexpr std::int64_t kGiB = std::int64_t{1} << 30;

class SparseFileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new TempFolder();
    path_ = folder_->Path() / "over-4-gib.bin";
    Bytes last = MakePicture(Layout::App0Comment, 2500);
    size_ = 4 * kGiB + (1 << 20) + static_cast<std::int64_t>(last.size());
    pictures_ = {
        // Ends just below 2 GiB (2^31 − 2 is its D9).
        {2 * kGiB - 3001, MakePicture(Layout::App0Quant, 3000), Layout::App0Quant},
        {3 * kGiB + 12345, MakePicture(Layout::App1Quant, 5000), Layout::App1Quant},
        // Across the 4 GiB line, where 32-bit offsets wrap.
        {4 * kGiB - 2000, MakePicture(Layout::BareQuant, 4000), Layout::BareQuant},
        // Its end marker is the file's last two bytes.
        {size_ - static_cast<std::int64_t>(last.size()), last, Layout::App0Comment},
    };
    WriteSparseCarrier(path_, size_, pictures_);
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }

  static TempFolder* folder_;
  static std::filesystem::path path_;
  static std::int64_t size_;
  static std::vector<Placed> pictures_;
};

TempFolder* SparseFileTest::folder_ = nullptr;
std::filesystem::path SparseFileTest::path_;
std::int64_t SparseFileTest::size_ = 0;
std::vector<Placed> SparseFileTest::pictures_;

TEST_F(SparseFileTest, CommandLineListsEveryPictureAtItsOffset) {
  const std::filesystem::path cli = KARVEX_CLI_PATH;
  if (!std::filesystem::exists(cli)) GTEST_SKIP() << "karvex-cli not built at " << cli;

  TempFolder output;
  const ProgramRun run = testing::RunProgram(
      cli.string(), {"--list", "--json", "-q", "-o", output.Path().string(), path_.string()});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const std::string& text = run.out;
  auto report = nlohmann::json::parse(text);
  ASSERT_EQ(report["inputs"].size(), 1u);
  const auto& input = report["inputs"][0];
  EXPECT_EQ(input["size"].get<std::int64_t>(), size_);
  EXPECT_EQ(input["count"].get<std::int64_t>(), 4);
  ASSERT_EQ(input["pictures"].size(), pictures_.size()) << text;
  for (std::size_t i = 0; i < pictures_.size(); ++i) {
    const auto& listed = input["pictures"][i];
    EXPECT_EQ(listed["offset"].get<std::int64_t>(), pictures_[i].offset) << "picture " << i;
    EXPECT_EQ(listed["length"].get<std::int64_t>(),
              static_cast<std::int64_t>(pictures_[i].bytes.size()))
        << "picture " << i;
    EXPECT_EQ(listed["layout"].get<std::string>(), LayoutName(pictures_[i].layout))
        << "picture " << i;
  }
  EXPECT_TRUE(std::filesystem::is_empty(output.Path())) << "list mode wrote files";
}

TEST_F(SparseFileTest, AnalyseFileWritesEveryPictureExactly) {
  TempFolder output;
  RecordingProgressSink progress;
  ASSERT_EQ(AnalyseFile(path_, FileSize(path_), output.Path(), progress), 4);

  auto contents = FolderContents(output.Path());
  ASSERT_EQ(contents.size(), pictures_.size());
  for (std::size_t i = 0; i < pictures_.size(); ++i) {
    std::string name = "image" + std::to_string(i + 1) + ".jpg";
    ASSERT_TRUE(contents.count(name)) << name;
    EXPECT_TRUE(contents[name] == pictures_[i].bytes) << name << " differs from picture " << i;
  }
}

}  // namespace
}  // namespace karvex::large
