// karvex-cli -x --reassemble on a small card: a picture in two runs of
// clusters with random bytes between them, in the text lines, the JSON report
// and the written file; and the flags' usage errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "CliFolderTest.h"
#include "EncodedPictures.h"
#include "Files.h"
#include "karvex/PictureChecks.h"

namespace karvex {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;

constexpr std::int64_t kCluster = 4096;

class ReassembleCliTest : public testing::CliFolderTest {
 protected:
  void SetUp() override {
    picture_ = testing::EncodePicture(640, 480, 41, "-quality 90");
    std::mt19937 random(5);
    auto noise = [&](std::int64_t clusters) {
      for (std::int64_t i = 0; i < clusters * kCluster; ++i) {
        card_.push_back(static_cast<std::uint8_t>(random()));
      }
    };
    noise(1);
    card_.insert(card_.end(), picture_.begin(), picture_.begin() + 4 * kCluster);
    noise(3);
    card_.insert(card_.end(), picture_.begin() + 4 * kCluster, picture_.end());
    card_.resize((card_.size() + kCluster - 1) / kCluster * kCluster, 0);
    testing::WriteFile(folder_ / "card.img", card_);
  }
  testing::Bytes picture_, card_;
};

TEST_F(ReassembleCliTest, PictureIsWrittenWholeAndReportedWithItsFragments) {
  const auto text = Run({"-q", "-x", "--reassemble", "-o", "out", "card.img"});
  ASSERT_EQ(text.exit_status, 0) << text.err;
  const std::string length = std::to_string(picture_.size());
  EXPECT_THAT(text.out,
              HasSubstr("out/image1.jpg\t4096\t" + length + "\tStream\tintact (2 fragments)\n"));
  EXPECT_EQ(testing::ReadFile(folder_ / "out" / "image1.jpg"), picture_);

  const auto json =
      Run({"-q", "-x", "--reassemble", "--cluster", "4096", "-l", "--json", "--hash", "card.img"});
  ASSERT_EQ(json.exit_status, 0) << json.err;
  const Json picture = Json::parse(json.out)["inputs"][0]["pictures"][0];
  EXPECT_EQ(picture["intact"], true);
  EXPECT_EQ(picture["length"], picture_.size());
  const Json expected = Json::array(
      {Json::array({kCluster, 4 * kCluster}),
       Json::array({8 * kCluster, static_cast<std::int64_t>(picture_.size()) - 4 * kCluster})});
  EXPECT_EQ(picture["fragments"], expected);
  // Listed, the picture is hashed through its fragments, as it would be written.
  EXPECT_EQ(picture["sha256"], Sha256Hex(picture_));
}

TEST_F(ReassembleCliTest, FlagsNeedTheirCompanions) {
  struct Case {
    std::vector<std::string> arguments;
    const char* complaint;
  };
  const Case cases[] = {
      {{"--reassemble", "card.img"}, "--reassemble requires --extended"},
      {{"-x", "--cluster", "4096", "card.img"}, "--cluster requires --reassemble"},
      {{"-x", "--reassemble", "--cluster", "100", "card.img"}, "--cluster"},
  };
  for (const auto& c : cases) {
    const auto run = Run(c.arguments);
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_THAT(run.err, HasSubstr(c.complaint));
  }
}

}  // namespace
}  // namespace karvex
