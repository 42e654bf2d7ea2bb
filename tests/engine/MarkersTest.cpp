// The marker vocabulary's predicates and the header rules, where a reader
// relies on their exact answer: the coding process each frame header names,
// and the lengths a frame or scan header may have.
#include <gtest/gtest.h>

#include <vector>

#include "Stream.h"
#include "jpeg/Markers.h"
#include "jpeg/SegmentRules.h"

namespace karvex {
namespace {

using marker::Process;

TEST(MarkersTest, FrameHeadersNameTheirCodingProcess) {
  const struct {
    int code;
    Process process;
    bool differential;
    bool arithmetic;
  } kFrames[] = {
      {0xC0, Process::kBaseline, false, false},    {0xC1, Process::kExtended, false, false},
      {0xC2, Process::kProgressive, false, false}, {0xC3, Process::kLossless, false, false},
      {0xC5, Process::kExtended, true, false},     {0xC6, Process::kProgressive, true, false},
      {0xC7, Process::kLossless, true, false},     {0xC9, Process::kExtended, false, true},
      {0xCA, Process::kProgressive, false, true},  {0xCB, Process::kLossless, false, true},
      {0xCD, Process::kExtended, true, true},      {0xCE, Process::kProgressive, true, true},
      {0xCF, Process::kLossless, true, true},
  };
  for (const auto& frame : kFrames) {
    EXPECT_TRUE(marker::IsFrameHeader(frame.code)) << frame.code;
    const marker::FrameCoding coding = marker::CodingOf(frame.code);
    EXPECT_EQ(coding.process, frame.process) << frame.code;
    EXPECT_EQ(coding.differential, frame.differential) << frame.code;
    EXPECT_EQ(coding.arithmetic, frame.arithmetic) << frame.code;
  }
  for (const int other : {0xC4, 0xC8, 0xCC, 0xBF, 0xD0, -1}) {
    EXPECT_FALSE(marker::IsFrameHeader(other)) << other;
  }
}

TEST(MarkersTest, OnlyTheFormatsOwnLengthlessMarkersAreStandalone) {
  for (int code = -1; code <= 0xFF; ++code) {
    const bool expected = code == 0x01 || (code >= 0xD0 && code <= 0xD9);
    EXPECT_EQ(marker::IsStandalone(code), expected) << code;
  }
}

// Frame header: Lf P Y X Nf and 3 bytes per component; scan header: Ls Ns,
// 2 bytes per component and 3 more.
TEST(SegmentRulesTest, HeaderLengthsAgreeWithTheirComponentCount) {
  using segment::kFrameHeader;
  using segment::kScanHeader;
  const struct {
    const segment::CountedHeader* rule;
    testing::Bytes body;  // the bytes after the length field
    bool fits;
  } kHeaders[] = {
      {&kFrameHeader, {8, 0, 16, 0, 16, 1, 1, 0x11, 0}, true},
      {&kFrameHeader, {8, 0, 16, 0, 16, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1}, true},
      {&kFrameHeader, {8, 0, 16, 0, 16, 3, 1, 0x11, 0}, false},  // 3 components, room for 1
      {&kFrameHeader, {8, 0, 16, 0, 16, 0}, false},              // no component
      {&kFrameHeader, {8, 0, 16, 0, 16}, false},                 // too short to hold Nf
      {&kScanHeader, {1, 1, 0x00, 0, 63, 0}, true},
      {&kScanHeader, {4, 1, 0, 2, 0, 3, 0, 4, 0, 0, 63, 0}, true},
      {&kScanHeader, {5, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 0, 63, 0}, false},  // at most 4
      {&kScanHeader, {2, 1, 0x00, 0, 63, 0}, false},
      {&kScanHeader, {0, 0, 63, 0}, false},
      {&kScanHeader, {}, false},  // too short to hold Ns
  };
  for (const auto& header : kHeaders) {
    const testing::Bytes segment = testing::SegmentBytes(0xC0, header.body);
    const auto length = static_cast<std::int64_t>(segment.size()) - 2;
    const auto byte_at = [&](std::int64_t offset) {
      return int{segment.at(static_cast<std::size_t>(offset))};
    };
    EXPECT_EQ(segment::HeaderFits(*header.rule, 0, length, byte_at), header.fits)
        << (header.rule == &kFrameHeader ? "frame" : "scan") << " header of length " << length;
  }
}

}  // namespace
}  // namespace karvex
