// karvex-cli -x --reassemble on a small card: a picture in two runs of
// clusters with random bytes between them, in the text lines, the JSON report
// and the written file; and the flags' usage errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "Card.h"
#include "CliFolderTest.h"
#include "EncodedPictures.h"
#include "Files.h"
#include "Stream.h"
#include "karvex/PictureChecks.h"

namespace karvex {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;

using testing::Bytes;
using testing::kCluster;

class ReassembleCliTest : public testing::CliFolderTest {
 protected:
  void SetUp() override {
    picture_ = testing::EncodePicture(640, 480, 41, "-quality 90");
    // Noise, the picture's first four clusters, more noise, the rest.
    const Bytes noise = testing::RandomBytes(4 * kCluster, 5);
    const auto noise_split = noise.begin() + kCluster;
    testing::Card card;
    card.Put(Bytes(noise.begin(), noise_split));
    card.PutRun(picture_, 0, 4);
    card.Put(Bytes(noise_split, noise.end()));
    card.PutRun(picture_, 4, testing::Clusters(picture_));
    testing::WriteFile(folder_ / "card.img", card.bytes());
  }
  Bytes picture_;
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

// A stream whose Huffman table claims 255 codes of one bit: refused, the
// picture reported damaged, and the run goes on to its end.
TEST_F(ReassembleCliTest, ImpossibleHuffmanTableIsRefused) {
  testing::Stream stream;
  stream.Soi();
  Bytes table(17 + 255, 0x01);  // DC table 0: 255 codes of one bit, none longer
  std::fill(table.begin(), table.begin() + 17, 0x00);
  table[1] = 255;
  stream.Segment(0xC4, table);
  stream.Frame();
  stream.ScanHeader();
  stream.Raw({0x00});
  stream.Eoi();
  ASSERT_EQ(stream.Size(), 304);
  testing::WriteFile(folder_ / "table.jpg", stream.Get());
  const auto run = Run({"-q", "-x", "--reassemble", "-l", "table.jpg"});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("\tStream\tdamaged@"));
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
