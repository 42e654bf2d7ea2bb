// The text and JSON reports keep offsets, lengths and sizes of files larger
// than 4 GiB exact. (Carving such a file end to end takes too long for a test.)
#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "JsonReport.h"
#include "TextReport.h"

namespace karvex::cli {
namespace {

constexpr std::int64_t kBeyondFourGiB = (std::int64_t{5} << 30) + 123;
constexpr std::int64_t kHugeSize = (std::int64_t{1} << 53) + 1;  // no double holds it

InputReport LargeInput() {
  InputReport report;
  report.path = "disk.img";
  report.size = kHugeSize;
  const Picture picture{kBeyondFourGiB, kBeyondFourGiB + (std::int64_t{1} << 32),
                        Layout::App1Quant};
  report.pictures.push_back({"image1.jpg", picture});
  report.result_text = "Извлечено 1 картинок формата jpg";
  return report;
}

TEST(ReportTest, TextLineKeepsLargeOffsetsAndLengthsExact) {
  std::ostringstream out;
  PrintPictureLine(out, LargeInput().pictures[0]);
  EXPECT_EQ(out.str(), "image1.jpg\t5368709243\t4294967298\tApp1Quant\tintact\n");
}

TEST(ReportTest, JsonKeepsLargeOffsetsLengthsAndSizesExact) {
  const std::string text = JsonReport({}, {LargeInput()});

  EXPECT_NE(text.find("\"size\": 9007199254740993"), std::string::npos) << text;
  const nlohmann::json report = nlohmann::json::parse(text);
  const nlohmann::json& input = report["inputs"][0];
  EXPECT_EQ(input["size"].get<std::int64_t>(), kHugeSize);
  EXPECT_EQ(input["pictures"][0]["offset"].get<std::int64_t>(), kBeyondFourGiB);
  EXPECT_EQ(input["pictures"][0]["length"].get<std::int64_t>(), (std::int64_t{1} << 32) + 2);
}

}  // namespace
}  // namespace karvex::cli
