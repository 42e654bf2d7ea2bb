// The verdict against libjpeg on pictures made by real producers and damaged
// the ways storage damages them. Each damaged input is walked in both
// recognitions with the full check, and every picture reported is decoded by
// libjpeg (as --verify does: any warning counts): a picture called intact that
// libjpeg warns of or rejects fails the test. Damage that libjpeg accepts
// without a word (a flipped bit that still decodes) cannot be seen by a check
// of the stream: such cases, and any the check is stricter on than libjpeg,
// are counted and listed apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "Card.h"
#include "ChildProcess.h"
#include "EncodedPictures.h"
#include "Files.h"
#include "HeaderOrders.h"
#include "RecordingSinks.h"
#include "TempFolder.h"
#include "karvex/Extraction.h"
#include "karvex/PictureChecks.h"

namespace karvex {
namespace {

using testing::Bytes;

struct Source {
  std::string name;
  Bytes bytes;
  // Another picture made the same way from another image: the same tables,
  // other scan data.
  Bytes sibling;
};

Bytes ByImageMagick(const testing::TempFolder& folder, unsigned seed,
                    const std::vector<std::string>& options) {
  const auto jpeg = folder / ("magick-" + std::to_string(seed) + ".jpg");
  std::vector<std::string> arguments = {"-seed", std::to_string(seed), "-size", "320x240",
                                        "plasma:fractal"};
  arguments.insert(arguments.end(), options.begin(), options.end());
  arguments.push_back(jpeg.string());
  const testing::ProgramRun run = testing::RunProgram("convert", arguments);
  if (run.exit_status != 0) throw std::runtime_error("convert failed: " + run.err);
  return testing::ReadFile(jpeg);
}

std::vector<Source> Sources(const testing::TempFolder& folder) {
  std::vector<Source> sources;
  auto cjpeg = [&](const std::string& name, const std::string& options) {
    sources.push_back({name, testing::EncodePicture(320, 240, 5, options),
                       testing::EncodePicture(320, 240, 6, options)});
  };
  cjpeg("cjpeg-baseline-420", "-quality 85");
  cjpeg("cjpeg-optimised", "-quality 90 -optimize");
  cjpeg("cjpeg-progressive", "-quality 85 -progressive");
  cjpeg("cjpeg-restart", "-quality 85 -restart 1");
  cjpeg("cjpeg-restart-progressive-444", "-quality 80 -restart 3B -progressive -sample 1x1");
  sources.push_back({"magick-420", ByImageMagick(folder, 1, {"-quality", "85"}),
                     ByImageMagick(folder, 2, {"-quality", "85"})});
  sources.push_back(
      {"magick-progressive-444",
       ByImageMagick(folder, 3, {"-interlace", "JPEG", "-sampling-factor", "4:4:4"}),
       ByImageMagick(folder, 4, {"-interlace", "JPEG", "-sampling-factor", "4:4:4"})});
  // exiftool's camera and phone headers (an Exif thumbnail inside).
  const auto& orders = testing::HeaderOrderPictures(4);
  const auto& small = testing::HeaderOrderPictures(3);
  for (std::size_t i = 0; i < orders.size(); ++i) {
    const std::string& name = orders[i].name;
    if (name == "exif-flashpix" || name == "exif-xmp-icc-mpf" || name == "cmyk") {
      sources.push_back({"headers-" + name, orders[i].bytes, small[i].bytes});
    }
  }
  return sources;
}

// One damaged input: the picture, changed, with a few bytes of filler
// before it and an intact picture after it (what follows on a card).
struct Damaged {
  std::string what;
  Bytes bytes;
};

// The picture's bytes from its first scan's data on are `scan`; clusters are
// counted from the picture's first byte, as a file's are.
std::vector<Damaged> Damages(const Source& source, const Bytes& gzip_output) {
  const Bytes& picture = source.bytes;
  const auto size = static_cast<std::int64_t>(picture.size());
  const std::int64_t scan = testing::FirstScanData(picture);
  std::vector<Damaged> damages;
  auto add = [&](std::string what, Bytes bytes) {
    damages.push_back({std::move(what), std::move(bytes)});
  };
  auto with = [](Bytes bytes, const Bytes& tail) {
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
  };
  const Bytes eoi = {0xFF, 0xD9};

  add("undamaged", picture);
  // Cut short: the file ends, and an end marker or the next file's picture
  // follows.
  for (int i = 1; i <= 12; ++i) {
    const std::int64_t cut = scan / 2 + (size - scan / 2) * i / 13;
    const Bytes head = testing::Slice(picture, 0, cut);
    add("cut at " + std::to_string(cut) + ", end marker", with(head, eoi));
    add("cut at " + std::to_string(cut) + ", next picture", with(head, source.sibling));
  }
  // A cluster overwritten, at the first cluster boundary inside the scan data
  // and one further on.
  const Bytes no_ff = [] {
    Bytes bytes = testing::RandomBytes(32768, 9);
    std::replace(bytes.begin(), bytes.end(), std::uint8_t{0xFF}, std::uint8_t{0x3C});
    return bytes;
  }();
  const Bytes random = testing::RandomBytes(32768, 10);
  const Bytes zeros(32768, 0);
  const Bytes text = testing::TextBytes(32768);
  const Bytes& other_scan = source.sibling;
  const std::int64_t other_at = testing::FirstScanData(other_scan);
  const struct {
    const char* name;
    const Bytes* bytes;
    std::int64_t from;
  } fills[] = {{"random bytes", &random, 0},
               {"random bytes without FF", &no_ff, 0},
               {"zeros", &zeros, 0},
               {"text", &text, 0},
               {"gzip output", &gzip_output, 0},
               {"another picture's scan data", &other_scan, other_at}};
  for (const std::int64_t cluster : {512, 4096, 32768}) {
    const std::int64_t first = (scan / cluster + 1) * cluster;
    for (const std::int64_t at : {first, first + 2 * cluster}) {
      if (at + cluster >= size - 2) continue;
      for (const auto& fill : fills) {
        Bytes bytes = picture;
        const std::int64_t count = std::min<std::int64_t>(
            cluster, static_cast<std::int64_t>(fill.bytes->size()) - fill.from);
        std::copy_n(fill.bytes->begin() + fill.from, count, bytes.begin() + at);
        add(std::string(fill.name) + " over " + std::to_string(cluster) + " bytes at " +
                std::to_string(at),
            std::move(bytes));
      }
      Bytes dropped = picture;
      dropped.erase(dropped.begin() + at, dropped.begin() + at + cluster);
      add("cluster of " + std::to_string(cluster) + " at " + std::to_string(at) + " dropped",
          std::move(dropped));
      Bytes repeated = picture;
      repeated.insert(repeated.begin() + at + cluster, picture.begin() + at,
                      picture.begin() + at + cluster);
      add("cluster of " + std::to_string(cluster) + " at " + std::to_string(at) + " repeated",
          std::move(repeated));
    }
  }
  // A single bit flipped in scan data, and a stray end marker in its middle.
  std::mt19937 random_place(static_cast<unsigned>(size));
  for (int i = 0; i < 12; ++i) {
    const std::int64_t at = scan + static_cast<std::int64_t>(random_place() % (size - 2 - scan));
    const int bit = static_cast<int>(random_place() % 8);
    Bytes bytes = picture;
    bytes[at] ^= static_cast<std::uint8_t>(1U << bit);
    add("bit " + std::to_string(bit) + " of byte " + std::to_string(at) + " flipped",
        std::move(bytes));
  }
  for (const std::int64_t at : {scan + (size - scan) / 3, scan + (size - scan) * 2 / 3}) {
    Bytes bytes = picture;
    bytes.insert(bytes.begin() + at, eoi.begin(), eoi.end());
    add("end marker put in at " + std::to_string(at), std::move(bytes));
  }
  return damages;
}

TEST(DamageTableTest, NoPictureIsCalledIntactThatLibjpegWarnsOfOrRejects) {
  testing::TempFolder folder;
  testing::WriteFile(folder / "text", testing::TextBytes(100000));
  const testing::ProgramRun gzip = testing::RunProgram("gzip", {"-c", (folder / "text").string()});
  ASSERT_EQ(gzip.exit_status, 0) << gzip.err;
  const Bytes gzip_output(gzip.out.begin(), gzip.out.end());

  int cases = 0;
  int pictures = 0;
  int false_intact = 0;
  std::vector<std::string> silent;    // damaged, yet intact and clean to libjpeg too
  std::vector<std::string> stricter;  // damaged by the check, clean to libjpeg
  for (const Source& source : Sources(folder)) {
    for (const Damaged& damaged : Damages(source, gzip_output)) {
      ++cases;
      Bytes input(700, 0x20);  // what stood before the picture
      input.insert(input.end(), damaged.bytes.begin(), damaged.bytes.end());
      const Bytes& next = source.sibling;
      input.insert(input.end(), next.begin(), next.end());
      for (const Recognition recognition : {Recognition::Classic, Recognition::Extended}) {
        testing::RecordingWalkSink sink;
        WalkBytes(input, sink, {.recognition = recognition, .check = PictureCheck::Decode});
        for (const Picture& picture : sink.pictures) {
          ++pictures;
          const std::string what =
              source.name + ", " + damaged.what +
              (recognition == Recognition::Classic ? ", classic" : ", extended") + ": picture at " +
              std::to_string(picture.start) + " (" + std::string(VerdictName(picture.verdict)) +
              (picture.problem.empty() ? "" : ": " + picture.problem) + ")";
          const DecodeVerdict decoded = CheckDecoding(std::span(input).subspan(
              static_cast<std::size_t>(picture.start), static_cast<std::size_t>(picture.Length())));
          EXPECT_NE(picture.verdict, Verdict::NotChecked) << what;
          if (picture.Intact() && !decoded.decodes) {
            ++false_intact;
            ADD_FAILURE() << what << " is called intact; libjpeg: " << decoded.message;
          }
          if (damaged.what == "undamaged" || picture.start != 700) continue;
          if (picture.Intact() && decoded.decodes) silent.push_back(what);
          if (!picture.Intact() && decoded.decodes) stricter.push_back(what);
        }
        // The undamaged picture, and the one after every damaged one, are
        // found intact.
        if (recognition == Recognition::Extended) {
          ASSERT_FALSE(sink.pictures.empty()) << source.name << ", " << damaged.what;
          EXPECT_TRUE(sink.pictures.back().Intact()) << source.name << ", " << damaged.what;
          if (damaged.what == "undamaged") {
            EXPECT_TRUE(sink.pictures.front().Intact()) << source.name;
          }
        }
      }
    }
  }
  std::printf("damage table: %d damaged inputs, %d pictures judged, %d called intact wrongly\n",
              cases, pictures, false_intact);
  std::printf("damage libjpeg accepts without a word, called intact too (%zu):\n", silent.size());
  for (const std::string& line : silent) std::printf("  %s\n", line.c_str());
  std::printf("called damaged, decoded cleanly by libjpeg (%zu):\n", stricter.size());
  for (const std::string& line : stricter) std::printf("  %s\n", line.c_str());
}

}  // namespace
}  // namespace karvex
