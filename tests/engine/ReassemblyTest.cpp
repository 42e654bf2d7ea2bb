// Reassembly on small cards: real pictures from cjpeg cut into runs of 4 KiB
// clusters with other data between the runs, and the cluster size read from
// boot sectors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <span>
#include <string>

#include "Card.h"
#include "ChildProcess.h"
#include "EncodedPictures.h"
#include "Files.h"
#include "RecordingSinks.h"
#include "Stream.h"
#include "TempFolder.h"
#include "ToolCache.h"
#include "jpeg/ScanValidator.h"
#include "karvex/PictureChecks.h"
#include "reassembly/BootSector.h"
#include "reassembly/ExifLayout.h"
#include "reassembly/ReassemblingSink.h"
#include "reassembly/Reassembly.h"
#include "reassembly/ScanScript.h"

namespace karvex {
namespace {

using testing::Bytes;
using testing::Card;
using testing::Clusters;
using testing::EncodePicture;
using testing::kCluster;
using testing::RandomBytes;
using testing::TextBytes;

Bytes Join(const Bytes& card, const std::vector<Fragment>& fragments) {
  Bytes joined;
  for (const auto& f : fragments) {
    joined.insert(joined.end(), card.begin() + f.offset, card.begin() + f.offset + f.length);
  }
  return joined;
}

// A segment of `size` bytes of noise (a maker note, an embedded preview)
// put in after the picture's start marker.
Bytes WithSegment(const Bytes& picture, std::uint8_t code, std::size_t size, unsigned seed) {
  Bytes with(picture.begin(), picture.begin() + 2);
  const Bytes segment = testing::SegmentBytes(code, RandomBytes(size, seed));
  with.insert(with.end(), segment.begin(), segment.end());
  with.insert(with.end(), picture.begin() + 2, picture.end());
  return with;
}

// Clusters [first, last) of `picture`, not recorded as a fragment: the
// clusters of a deleted picture coded with the same tables.
Bytes ClustersOf(const Bytes& picture, std::int64_t first, std::int64_t last) {
  return Bytes(picture.begin() + first * kCluster,
               picture.begin() + std::min<std::int64_t>(last * kCluster, std::ssize(picture)));
}

// An ext2 indirect block: `count` ascending little-endian block numbers from
// `first`, then zeros.
Bytes BlockTable(std::uint32_t first, std::uint32_t count) {
  Bytes table(kCluster, 0);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t value = first + i;
    for (int b = 0; b < 4; ++b) table[4 * i + b] = static_cast<std::uint8_t>(value >> (8 * b));
  }
  return table;
}

// A photo-like picture from ImageMagick (a plasma fractal: smooth regions and
// detail, as in a photograph), 4:2:0 at the quality given.
Bytes PlasmaPicture(int width, int height, unsigned seed, int quality) {
  const testing::TempFolder folder;
  const auto jpeg = folder / "plasma.jpg";
  return testing::RunPictureTool(
      "convert",
      {"-seed", std::to_string(seed), "-size", std::to_string(width) + "x" + std::to_string(height),
       "plasma:fractal", "-sampling-factor", "2x2", "-quality", std::to_string(quality),
       jpeg.string()},
      {}, jpeg, folder.Path());
}

// `picture` as a camera writes it, through exiftool: an Exif segment in
// place of JFIF with a user comment of `comment_bytes` of text and a
// thumbnail of 320 × 240 after it.
Bytes CameraPicture(const Bytes& picture, std::size_t comment_bytes) {
  const testing::TempFolder folder;
  const auto file = folder / "camera.jpg";
  const auto thumbnail = folder / "thumbnail.jpg";
  const auto comment = folder / "comment.txt";
  std::string text;
  for (std::size_t i = 0; i < comment_bytes; ++i) text += "abcdefghijklmnop 0123456789"[i * 7 % 27];
  const Bytes thumbnail_bytes = EncodePicture(320, 240, 5, "-quality 90");
  return testing::RunPictureTool(
      "exiftool",
      {"-q", "-q", "-overwrite_original", "-JFIF:all=", "-ThumbnailImage<=" + thumbnail.string(),
       "-UserComment<=" + comment.string(), "-Make=Karvex", file.string()},
      {{file, testing::AsText(picture)},
       {thumbnail, testing::AsText(thumbnail_bytes)},
       {comment, text}},
      file, folder.Path());
}

// Noise without a byte that could begin a marker.
Bytes NoMarkerBytes(std::size_t size, unsigned seed) {
  Bytes noise = RandomBytes(size, seed);
  std::replace(noise.begin(), noise.end(), std::uint8_t{0xFF}, std::uint8_t{0xFE});
  return noise;
}

// Where the `scan`th scan header (counted from 1) of `picture` starts.
std::int64_t ScanAt(const Bytes& picture, int scan) {
  int seen = 0;
  for (std::size_t at = 2; at + 1 < picture.size(); ++at) {
    if (picture[at] == 0xFF && picture[at + 1] == 0xDA && ++seen == scan) {
      return static_cast<std::int64_t>(at);
    }
  }
  return -1;
}

// The eighth scan of a 1024 × 768 progressive picture (the first refinement
// of a chroma component's AC band) begins just before a cluster boundary: a
// fragment that ends there leaves nothing of the band to judge the blocks
// that follow it by.
constexpr std::int64_t kIntoScan = 64;
Bytes RefinementAtBoundary() {
  const Bytes picture = EncodePicture(1024, 768, 43, "-progressive");
  const std::int64_t scan = ScanAt(picture, 8) + 4 + 2;  // after the padding's own bytes
  const auto size = static_cast<std::size_t>(kCluster - (scan + kIntoScan) % kCluster + 600);
  return WithSegment(picture, 0xE2, size, 16);
}

// A cluster of stuffed FF bytes: nothing but one bits, which no code of a
// picture's tables is made of.
Bytes OneBits() {
  Bytes ones(kCluster, 0x00);
  for (std::int64_t i = 0; i < kCluster; i += 2) ones[static_cast<std::size_t>(i)] = 0xFF;
  return ones;
}

// A boundary of the picture's scan data, in clusters, where a code begins
// before the boundary and, read on into one bits, breaks: the validator puts
// the break before the boundary that is the fragment's end. -1 if none.
std::int64_t CutInsideACode(const Bytes& picture) {
  const Bytes ones = OneBits();
  for (std::int64_t cut = 3; cut + 2 < Clusters(picture); ++cut) {
    ScanValidator validator;
    validator.Feed(std::span(picture).first(static_cast<std::size_t>(cut * kCluster)));
    if (validator.verdict() != ScanValidator::Verdict::Going || !validator.InScanData()) continue;
    validator.Feed(ones);
    if (validator.verdict() == ScanValidator::Verdict::Invalid &&
        validator.ProblemOffset() < cut * kCluster) {
      return cut;
    }
  }
  return -1;
}

// A wide picture (its first row of blocks spans several clusters), and a
// cluster of another picture coded with the same tables that decodes validly
// through itself from the state at the end of the first `cut` clusters, but
// not on into noise.
constexpr std::int64_t kWideCut = 1;
Bytes WidePicture() { return EncodePicture(1600, 48, 25, "-quality 95"); }
Bytes DecoyFor(const Bytes& picture) {
  const Bytes other = EncodePicture(1600, 48, 26, "-quality 95");
  const Bytes noise = RandomBytes(kCluster, 32);
  ScanValidator state;
  state.Feed(std::span(picture).first(static_cast<std::size_t>(kWideCut * kCluster)));
  for (std::int64_t k = 1; k + 1 < Clusters(other); ++k) {
    Bytes decoy = ClustersOf(other, k, k + 1);
    ScanValidator trial = state;
    if (trial.Feed(decoy) != ScanValidator::Verdict::Going) continue;
    if (trial.Feed(noise) == ScanValidator::Verdict::Invalid) return decoy;
  }
  return {};
}

struct CardCase {
  const char* name;
  const char* options;
  // Lays out the picture (with whatever else) on the card; returns the
  // offsets of other pictures recovered intact, which reassembly must not use.
  // card.fragments is left in the picture's order.
  std::function<std::vector<std::pair<std::int64_t, std::int64_t>>(Card&, const Bytes&)> layout;
  // What the picture is made into before it is laid out.
  std::function<Bytes(const Bytes&)> adjust = nullptr;
};

const CardCase kCards[] = {
    {"TwoFragmentsRandomGap", "-quality 85",
     [](Card& card, const Bytes& p) {
       card.PutRun(p, 0, 5);
       card.Put(RandomBytes(3 * kCluster, 1));
       card.PutRun(p, 5, Clusters(p));
       return std::vector<std::pair<std::int64_t, std::int64_t>>{};
     }},
    {"ThreeFragmentsTextAndRandomGaps", "-quality 90",
     [](Card& card, const Bytes& p) {
       card.PutRun(p, 0, 4);
       card.Put(TextBytes(5 * kCluster));
       card.PutRun(p, 4, 9);
       card.Put(RandomBytes(2 * kCluster, 2));
       card.PutRun(p, 9, Clusters(p));
       return std::vector<std::pair<std::int64_t, std::int64_t>>{};
     }},
    // One MCU row per restart interval, several clusters per interval: every
    // seam falls inside an interval.
    {"SeamInsideRestartInterval", "-quality 95 -restart 4",
     [](Card& card, const Bytes& p) {
       card.PutRun(p, 0, 7);
       card.Put(RandomBytes(kCluster, 3));
       card.PutRun(p, 7, 12);
       card.Put(RandomBytes(6 * kCluster, 4));
       card.PutRun(p, 12, Clusters(p));
       return std::vector<std::pair<std::int64_t, std::int64_t>>{};
     }},
    {"ProgressiveThreeFragments", "-progressive",
     [](Card& card, const Bytes& p) {
       card.PutRun(p, 0, 3);
       card.Put(RandomBytes(4 * kCluster, 5));
       card.PutRun(p, 3, 8);
       card.Put(TextBytes(2 * kCluster));
       card.PutRun(p, 8, Clusters(p));
       return std::vector<std::pair<std::int64_t, std::int64_t>>{};
     }},
    // The break falls at the start of a chroma refinement scan, the first of
    // its band, so that no candidate's blocks can be judged. Copies of the
    // continuation's first cluster, each after a cluster of zeros (as after
    // another file's end), lie farther away than the continuation itself,
    // which follows noise: the nearest are followed, not the first met.
    {"BreakAtScanStartNearestUnscoredFollowed", "",
     [](Card& card, const Bytes& p) {
       const std::int64_t cut = (ScanAt(p, 8) + kIntoScan) / kCluster;
       card.PutRun(p, 0, cut);
       card.Put(NoMarkerBytes(3 * kCluster, 17));
       card.PutRun(p, cut, Clusters(p));
       for (int copy = 0; copy < 6; ++copy) {
         card.Put(Bytes(kCluster, 0));
         card.Put(ClustersOf(p, cut, cut + 1));
       }
       return std::vector<std::pair<std::int64_t, std::int64_t>>{};
     },
     [](const Bytes&) { return RefinementAtBoundary(); }},
    // The run's last code begins in its last bytes and goes on into the
    // cluster after it: the data breaks a few bytes before the run's end.
    {"CodeAcrossTheSeam", "-quality 85",
     [](Card& card, const Bytes& p) {
       const std::int64_t found = CutInsideACode(p);
       EXPECT_GT(found, 0) << "no boundary inside a code";
       const std::int64_t cut = std::max<std::int64_t>(found, 3);
       card.PutRun(p, 0, cut);
       card.Put(OneBits());
       card.Put(RandomBytes(2 * kCluster, 20));
       card.PutRun(p, cut, Clusters(p));
       return std::vector<std::pair<std::int64_t, std::int64_t>>{};
     }},
    // The first fragment ends inside the first row of blocks, so nothing can
    // be compared across the seam. Near it a cluster of another picture
    // decodes on validly for a cluster and then breaks; the continuation lies
    // far beyond it, as ext2 places a file's blocks after an indirect block.
    {"FirstRowBreakContinuationFarBeyondADecoy", "",
     [](Card& card, const Bytes& p) {
       const Bytes decoy = DecoyFor(p);
       EXPECT_FALSE(decoy.empty()) << "no cluster decodes validly from the cut";
       card.PutRun(p, 0, kWideCut);
       card.Put(RandomBytes(kCluster, 30));
       card.Put(decoy);
       card.Put(RandomBytes(100 * kCluster, 31));
       card.PutRun(p, kWideCut, Clusters(p));
       return std::vector<std::pair<std::int64_t, std::int64_t>>{};
     },
     [](const Bytes&) { return WidePicture(); }},
    // Nearer, after a cluster of zeros, a cluster begins with the first half
    // of the continuation's and holds noise after it: its first blocks fit as
    // well as the continuation's, but its data breaks inside the cluster.
    {"ClusterThatBreaksInsideIsNoContinuation", "-quality 85",
     [](Card& card, const Bytes& p) {
       card.PutRun(p, 0, 5);
       card.Put(Bytes(kCluster, 0));
       Bytes half = ClustersOf(p, 5, 6);
       const Bytes noise = NoMarkerBytes(kCluster, 18);
       std::copy(noise.begin() + kCluster / 2, noise.end(), half.begin() + kCluster / 2);
       card.Put(half);
       card.Put(NoMarkerBytes(2 * kCluster, 19));
       card.PutRun(p, 5, Clusters(p));
       return std::vector<std::pair<std::int64_t, std::int64_t>>{};
     }},
    // The gap holds another picture coded with the same tables, recovered
    // intact: its clusters decode as well as ours would, but are taken.
    {"GapHoldsAnotherPicture", "-quality 85",
     [](Card& card, const Bytes& p) {
       card.PutRun(p, 0, 6);
       const Bytes other = EncodePicture(400, 300, 77, "-quality 85");
       const auto at = card.Put(other);
       card.PutRun(p, 6, Clusters(p));
       return std::vector<std::pair<std::int64_t, std::int64_t>>{{at, std::ssize(other)}};
     }},
    {"GapOfZeros", "-quality 85",
     [](Card& card, const Bytes& p) {
       card.PutRun(p, 0, 5);
       card.Put(Bytes(8 * kCluster, 0));
       card.PutRun(p, 5, Clusters(p));
       return std::vector<std::pair<std::int64_t, std::int64_t>>{};
     }},
    {"GapOfOnesAndText", "-quality 80",
     [](Card& card, const Bytes& p) {
       card.PutRun(p, 0, 2);
       card.Put(Bytes(3 * kCluster, 0xFF));
       card.Put(TextBytes(3 * kCluster));
       card.PutRun(p, 2, Clusters(p));
       return std::vector<std::pair<std::int64_t, std::int64_t>>{};
     }},
    // The second run stands before the first, as file systems place it when
    // the space before was freed first.
    {"SecondRunBeforeTheFirst", "-quality 85",
     [](Card& card, const Bytes& p) {
       card.PutRun(p, 4, Clusters(p));
       card.Put(RandomBytes(6 * kCluster, 11));
       card.PutRun(p, 0, 4);
       std::swap(card.fragments[0], card.fragments[1]);
       return std::vector<std::pair<std::int64_t, std::int64_t>>{};
     }},
    // Between the runs lie clusters of a deleted picture coded with the same
    // tables: they decode from this picture's state as well as its own data
    // would, and only their content tells them apart.
    {"GapDecodesValidlyButDoesNotFit", "-quality 85",
     [](Card& card, const Bytes& p) {
       card.PutRun(p, 0, 5);
       const Bytes other = EncodePicture(640, 480, 78, "-quality 85");
       card.Put(ClustersOf(other, 5, 9));
       card.PutRun(p, 5, Clusters(p));
       return std::vector<std::pair<std::int64_t, std::int64_t>>{};
     }},
    // A long segment first (a maker note) puts the break inside the segments
    // after it, whose lengths say where the next marker must stand.
    {"BreakInsideHeaderSegment", "-quality 85",
     [](Card& card, const Bytes& p) {
       card.PutRun(p, 0, 2);
       card.Put(RandomBytes(5 * kCluster, 12));
       card.PutRun(p, 2, Clusters(p));
       return std::vector<std::pair<std::int64_t, std::int64_t>>{};
     },
     [](const Bytes& p) { return WithSegment(p, 0xE2, 7900, 13); }},
    // The break lies inside a long Exif comment: every boundary of the
    // segment up to the break puts the next marker at a place that holds one
    // and decodes on. Only the fragment's true end keeps the comment text,
    // and the thumbnail and its directory where the segment says.
    {"BreakInsideExifComment", "-quality 85",
     [](Card& card, const Bytes& p) {
       card.PutRun(p, 0, 3);
       card.Put(RandomBytes(2 * kCluster, 14));
       card.PutRun(p, 3, Clusters(p));
       return std::vector<std::pair<std::int64_t, std::int64_t>>{};
     },
     [](const Bytes& p) { return CameraPicture(p, 20000); }},
    // The break lies inside the Exif thumbnail: only the true end gives a
    // thumbnail that decodes.
    {"BreakInsideExifThumbnail", "-quality 85",
     [](Card& card, const Bytes& p) {
       card.PutRun(p, 0, 2);
       card.Put(RandomBytes(2 * kCluster, 15));
       card.PutRun(p, 2, Clusters(p));
       return std::vector<std::pair<std::int64_t, std::int64_t>>{};
     },
     [](const Bytes& p) { return CameraPicture(p, 3000); }},
    // ext2 keeps a file's indirect block among its data after the twelfth
    // block: a table of ascending block numbers to step over.
    {"IndirectBlockAmongTheData", "-quality 95",
     [](Card& card, const Bytes& p) {
       card.PutRun(p, 0, 12);
       card.Put(BlockTable(5000, static_cast<std::uint32_t>(Clusters(p) - 12)));
       card.PutRun(p, 12, Clusters(p));
       return std::vector<std::pair<std::int64_t, std::int64_t>>{};
     }},
    // A large photo in 24 runs of one to three clusters, a full card's worth
    // of fragmentation: gaps of noise, text, zeros and a deleted photo's
    // clusters coded with the same tables, and one run stored before the run
    // it continues. The photo is ImageMagick's (made by `adjust`).
    {"TwentyFourFragments", "",
     [](Card& card, const Bytes& p) {
       const Bytes deleted = PlasmaPicture(1280, 960, 79, 92);
       std::vector<std::pair<std::int64_t, std::int64_t>> runs;
       for (std::int64_t first = 0; std::ssize(runs) < 24;) {
         const std::int64_t last =
             runs.size() == 23 ? Clusters(p) : first + 1 + std::ssize(runs) % 3;
         runs.emplace_back(first, last);
         first = last;
       }
       std::swap(runs[10], runs[11]);
       for (std::size_t i = 0; i < runs.size(); ++i) {
         card.PutRun(p, runs[i].first, runs[i].second);
         switch (i % 4) {
           case 0:
             card.Put(RandomBytes((1 + i % 5) * static_cast<std::size_t>(kCluster),
                                  41 + static_cast<unsigned>(i)));
             break;
           case 1:
             card.Put(TextBytes(2 * kCluster));
             break;
           case 2:
             card.Put(Bytes(kCluster, 0));
             break;
           default: {
             const auto at = static_cast<std::int64_t>(i);
             card.Put(ClustersOf(deleted, at, at + 2));
             break;
           }
         }
       }
       std::swap(card.fragments[10], card.fragments[11]);  // into the picture's order
       return std::vector<std::pair<std::int64_t, std::int64_t>>{};
     },
     [](const Bytes&) { return PlasmaPicture(1280, 960, 24, 92); }},
};

void PrintTo(const CardCase& c, std::ostream* out) { *out << c.name; }

class CardTest : public ::testing::TestWithParam<CardCase> {};

TEST_P(CardTest, FragmentsAreFoundInOrder) {
  const CardCase& c = GetParam();
  Bytes picture = EncodePicture(640, 480, 21, c.options);
  if (c.adjust) picture = c.adjust(picture);
  Card card;
  card.Put(RandomBytes(2 * kCluster, 9));  // something before the picture
  const auto others = c.layout(card, picture);
  card.Put(RandomBytes(3 * kCluster, 10));
  MemoryByteSource source(card.bytes());
  Reassembler reassembler(source, {.cluster_bytes = kCluster});
  for (const auto& [at, length] : others) reassembler.Take(at, at + length);
  const auto fragments = reassembler.Reassemble(card.fragments.front().offset);
  EXPECT_EQ(fragments, card.fragments);
  EXPECT_EQ(Join(card.bytes(), fragments), picture);
}

INSTANTIATE_TEST_SUITE_P(Cards, CardTest, ::testing::ValuesIn(kCards),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

struct WanderCase {
  const char* name;
  std::int64_t cluster;
  std::vector<Fragment> fragments;
  bool wanders;
};

const WanderCase kWanders[] = {
    // A progressive photo of four runs completed wrongly on an ext2 card:
    // back and forth among single clusters of its own last run and another
    // photo's, yet every coefficient coded and the end marker in place.
    {"ThroughItsOwnLastRun",
     1024,
     {{72708096, 12288},
      {72721408, 262144},
      {72985600, 118784},
      {81995776, 8192},
      {81976320, 3072},
      {80848896, 1024},
      {80761856, 1024},
      {80808960, 4096},
      {81980416, 1024},
      {81983488, 1024},
      {81992704, 1024},
      {82006016, 414}},
     true},
    {"TwoLoneClustersBetweenEarlierOnes",
     1024,
     {{0, 8192}, {13312, 5000}, {9216, 1024}, {11264, 1024}, {40960, 3000}},
     true},
    {"LargeClustersBetweenEarlierOnes",
     32768,
     {{0, 65536}, {196608, 65536}, {98304, 32768}, {163840, 32768}, {400000, 40000}},
     true},
    // ext2: runs of 256 blocks with the indirect blocks between them.
    {"RunsAroundBlockTables",
     1024,
     {{20109312, 244736}, {20356096, 262144}, {20619264, 262144}, {20882432, 242117}},
     false},
    // Small runs in order with other files' clusters between them.
    {"AscendingSmallRuns",
     4096,
     {{0, 4096}, {8192, 4096}, {16384, 8192}, {28672, 4096}, {36864, 4096}, {45056, 10000}},
     false},
    {"OneLoneCluster", 1024, {{0, 8192}, {11264, 50000}, {9216, 1024}, {70656, 2000}}, false},
    {"LoneClustersFarFromTheEarlierOnes",
     1024,
     {{0, 8192}, {600064, 5000}, {200704, 1024}, {400384, 1024}, {700416, 3000}},
     false},
    {"LargeClustersFarther",
     32768,
     {{0, 65536}, {425984, 65536}, {163840, 32768}, {294912, 32768}, {600000, 40000}},
     false},
    // The last fragment is as short as the picture's end makes it.
    {"ShortLastFragment", 1024, {{0, 8192}, {20480, 4096}, {9216, 1024}, {11264, 500}}, false},
};

void PrintTo(const WanderCase& c, std::ostream* out) { *out << c.name; }

class WanderTest : public ::testing::TestWithParam<WanderCase> {};

TEST_P(WanderTest, LoneClustersAmongItsOwnMarkAWanderingPath) {
  const WanderCase& c = GetParam();
  EXPECT_EQ(WandersAmongItsOwn(c.fragments, c.cluster), c.wanders);
}

INSTANTIATE_TEST_SUITE_P(Paths, WanderTest, ::testing::ValuesIn(kWanders),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ReassemblyTest, ContiguousPictureIsOneFragment) {
  const Bytes picture = EncodePicture(320, 240, 22, "");
  Card card;
  card.Put(RandomBytes(kCluster, 1));
  card.PutRun(picture, 0, Clusters(picture));
  MemoryByteSource source(card.bytes());
  Reassembler reassembler(source, {.cluster_bytes = kCluster});
  EXPECT_EQ(reassembler.Reassemble(kCluster), card.fragments);
}

// No continuation on the card, or only beyond the search distance: nothing
// is made up.
TEST(ReassemblyTest, MissingOrFarContinuationGivesNothing) {
  const Bytes picture = EncodePicture(640, 480, 23, "-quality 85");
  for (const std::int64_t gap_clusters : {std::int64_t{40}, std::int64_t{-1}}) {
    SCOPED_TRACE(gap_clusters);
    Card card;
    card.PutRun(picture, 0, 5);
    if (gap_clusters > 0) {
      card.Put(RandomBytes(static_cast<std::size_t>(gap_clusters * kCluster), 6));
      card.PutRun(picture, 5, Clusters(picture));
    } else {
      card.Put(RandomBytes(40 * kCluster, 7));
    }
    MemoryByteSource source(card.bytes());
    Reassembler reassembler(source, {.cluster_bytes = kCluster, .search_bytes = 16 * kCluster});
    EXPECT_TRUE(reassembler.Reassemble(0).empty());
  }
}

// The work per picture grows with what has been put back together: a
// picture of many fragments is completed under a limit of half its own bytes.
TEST(ReassemblyTest, WorkGrowsWithThePicturePutTogether) {
  const Bytes picture = PlasmaPicture(800, 600, 25, 92);
  ASSERT_GE(Clusters(picture), 16);
  Card card;
  for (std::int64_t first = 0; first < Clusters(picture); first += 4) {
    card.PutRun(picture, first, std::min(first + 4, Clusters(picture)));
    card.Put(RandomBytes(kCluster, 60 + static_cast<unsigned>(first)));
  }
  MemoryByteSource source(card.bytes());
  Reassembler reassembler(source,
                          {.cluster_bytes = kCluster, .max_fed_bytes = std::ssize(picture) / 2});
  EXPECT_EQ(reassembler.Reassemble(0), card.fragments);
}

// The continuation lies beyond the reach within which every cluster is
// scored, after clusters of a lost picture coded with the same tables (no
// sign of another file's end before it): when nothing near the break goes on
// as the picture's own data does, the clusters farther away are scored too.
TEST(ReassemblyTest, ContinuationBeyondEveryClusterReach) {
  const Bytes picture = EncodePicture(640, 480, 26, "-quality 85");
  const Bytes lost = EncodePicture(640, 480, 27, "-quality 85");
  Card card;
  card.PutRun(picture, 0, 5);
  card.Put(RandomBytes(20 * kCluster, 28));
  card.Put(ClustersOf(lost, 5, 7));
  card.PutRun(picture, 5, Clusters(picture));
  card.Put(RandomBytes(kCluster, 29));
  MemoryByteSource source(card.bytes());
  Reassembler reassembler(source, {.cluster_bytes = kCluster,
                                   .search_bytes = 64 * kCluster,
                                   .backward_bytes = 64 * kCluster,
                                   .every_cluster_bytes = 8 * kCluster});
  EXPECT_EQ(reassembler.Reassemble(0), card.fragments);
}

TEST(ReassemblyTest, TakenIntervalsCoverWholeClusters) {
  Bytes none(64 * kCluster);
  MemoryByteSource source(none);
  Reassembler reassembler(source, {.cluster_bytes = kCluster});
  reassembler.Take(3 * kCluster + 100, 5 * kCluster + 1);
  reassembler.Take(5 * kCluster, 6 * kCluster);  // merges with the first
  EXPECT_FALSE(reassembler.Taken(2 * kCluster));
  EXPECT_TRUE(reassembler.Taken(3 * kCluster));
  EXPECT_TRUE(reassembler.Taken(5 * kCluster));
  EXPECT_FALSE(reassembler.Taken(6 * kCluster));
}

// What the index says of a stretch that crosses its megabytes, some of which
// it holds nothing for.
TEST(SectorIndexTest, TakenAcrossMegabytes) {
  constexpr std::int64_t kMiB = std::int64_t{1} << 20;
  Bytes none(4 * kMiB);
  MemoryByteSource source(none);
  SectorIndex index(source);
  index.Take(kMiB - 100, kMiB + 10);  // the last sector of one megabyte, the first of the next
  index.Take(3 * kMiB + 1000, 3 * kMiB + 1001);  // two megabytes on: nothing held between
  struct Case {
    std::int64_t offset, length;
    bool taken;
  };
  const Case cases[] = {
      {kMiB - 4096, 4096 - 512, false},   // ends where the taken sector begins
      {kMiB - 4096, 4096 - 511, true},    // its first byte
      {kMiB + 511, 1, true},              // the other's last byte
      {kMiB + 512, 8192, false},          // just after it
      {-4096, 8192, false},               // from before the input
      {-4096, 4096 + kMiB - 511, true},   // into the first taken sector
      {kMiB + 512, 2 * kMiB, false},      // through a megabyte held for nothing, to the next taken
      {kMiB + 512, 2 * kMiB + 1, true},   //   and one byte into it
      {3 * kMiB + 1023, 2 * kMiB, true},  // its last byte, past the input's end
      {3 * kMiB + 1024, 2 * kMiB, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(index.Taken(c.offset, c.length), c.taken) << c.offset << " + " << c.length;
  }
}

// Flags read after the megabyte last asked for has been forgotten: read again,
// and what is taken afterwards is kept.
TEST(SectorIndexTest, FlagsAfterForget) {
  constexpr std::int64_t kMiB = std::int64_t{1} << 20;
  Bytes bytes(2 * kMiB);
  const Bytes random = RandomBytes(static_cast<std::size_t>(kMiB), 9);
  std::copy(random.begin(), random.end(), bytes.begin() + kMiB);
  MemoryByteSource source(bytes);
  SectorIndex index(source);
  EXPECT_NE(index.Flags(0) & SectorIndex::kZeros, 0);
  EXPECT_EQ(index.Flags(kMiB) & SectorIndex::kZeros, 0);
  index.Forget(2 * kMiB);
  EXPECT_EQ(index.ChunksHeld(), 0U);
  EXPECT_EQ(index.Flags(kMiB + 512) & SectorIndex::kZeros, 0);
  EXPECT_NE(index.Flags(512) & SectorIndex::kZeros, 0);
  index.Take(512, 1024);
  EXPECT_NE(index.Flags(512) & SectorIndex::kTaken, 0);
  EXPECT_NE(index.Flags(512) & SectorIndex::kZeros, 0);
  EXPECT_TRUE(index.Taken(0, 1024));
}

// The walk with reassembly: a card with a fragmented picture between intact
// ones, walked in both modes and through a file.
class ReassemblingWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    before_ = EncodePicture(320, 240, 31, "-quality 80");
    fragmented_ = EncodePicture(640, 480, 32, "-quality 90 -restart 2");
    after_ = EncodePicture(400, 300, 33, "-progressive");
    card_.Put(RandomBytes(kCluster, 1));
    before_at_ = card_.Put(before_);
    card_.PutRun(fragmented_, 0, 6);
    card_.Put(TextBytes(3 * kCluster));
    after_at_ = card_.Put(after_);  // intact, between the fragments
    card_.Put(RandomBytes(2 * kCluster, 2));
    card_.PutRun(fragmented_, 6, Clusters(fragmented_));
    card_.Put(RandomBytes(kCluster, 3));
  }

  Bytes before_, fragmented_, after_;
  Card card_;
  std::int64_t before_at_ = 0, after_at_ = 0;
};

TEST_F(ReassemblingWalkTest, FragmentedPictureComesInOrderWithItsFragments) {
  for (const WalkMode mode : {WalkMode::Fast, WalkMode::Plain}) {
    testing::RecordingWalkSink sink;
    WalkBytes(card_.bytes(), sink,
              {.mode = mode, .recognition = Recognition::Extended, .reassemble = true});
    ASSERT_EQ(sink.pictures.size(), 3u);
    EXPECT_EQ(sink.pictures[0].start, before_at_);
    const Picture& picture = sink.pictures[1];
    EXPECT_EQ(picture.fragments, card_.fragments);
    EXPECT_TRUE(picture.Intact());
    EXPECT_EQ(picture.Length(), std::ssize(fragmented_));
    EXPECT_EQ(picture.end, card_.fragments.back().offset + card_.fragments.back().length - 2);
    EXPECT_EQ(sink.pictures[2].start, after_at_);
    EXPECT_TRUE(sink.pictures[2].fragments.empty());
  }
}

TEST_F(ReassemblingWalkTest, WithoutReassemblyNothingChanges) {
  testing::RecordingWalkSink plain, reassembling_off;
  WalkBytes(card_.bytes(), plain, {.recognition = Recognition::Extended});
  WalkBytes(card_.bytes(), reassembling_off,
            {.recognition = Recognition::Classic, .reassemble = true});
  for (const auto& picture : plain.pictures) EXPECT_TRUE(picture.fragments.empty());
  testing::RecordingWalkSink classic;
  WalkBytes(card_.bytes(), classic, {});
  EXPECT_EQ(reassembling_off.pictures, classic.pictures);
}

TEST_F(ReassemblingWalkTest, WrittenPictureIsTheConcatenation) {
  testing::TempFolder dir;
  const auto input = dir / "card.img";
  testing::WriteFile(input, card_.bytes());
  std::filesystem::create_directory(dir / "out");
  testing::RecordingProgressSink progress;
  const auto written =
      AnalyseFile(input, std::ssize(card_.bytes()), dir / "out", progress, nullptr,
                  {.window_bytes = 3000, .recognition = Recognition::Extended, .reassemble = true});
  EXPECT_EQ(written, 3);
  EXPECT_EQ(testing::ReadFile(dir / "out" / "image1.jpg"), before_);
  EXPECT_EQ(testing::ReadFile(dir / "out" / "image2.jpg"), fragmented_);
  EXPECT_EQ(testing::ReadFile(dir / "out" / "image3.jpg"), after_);
}

// The audit checks read a reassembled picture through its fragments.
TEST_F(ReassemblingWalkTest, ChecksReadTheFragments) {
  testing::TempFolder dir;
  const auto input = dir / "card.img";
  testing::WriteFile(input, card_.bytes());
  const FileStretch stretch{input, 0, 0, card_.fragments};
  EXPECT_EQ(Sha256Hex(stretch), Sha256Hex(fragmented_));
  EXPECT_TRUE(CheckDecoding(stretch).decodes);
  const FileStretch first_only{input, card_.fragments[0].offset, card_.fragments[0].length};
  EXPECT_FALSE(CheckDecoding(first_only).decodes);
}

// A picture whose structure is whole but whose scan data was overwritten in
// one cluster (bytes free of FF, so no marker shows it) cannot be put back
// together: it is passed on damaged, where its data stops decoding.
TEST(ReassemblingWalkDamageTest, PictureThatCannotBeCompletedIsDamaged) {
  const Bytes picture = EncodePicture(640, 480, 35, "-quality 90");
  Card card;
  card.Put(RandomBytes(kCluster, 6));
  const std::int64_t at = card.Put(picture);
  Bytes bytes = card.bytes();
  const std::int64_t overwritten = at + 5 * kCluster;
  Bytes noise = RandomBytes(kCluster, 7);
  for (auto& byte : noise) byte = byte == 0xFF ? 0x7F : byte;
  std::copy(noise.begin(), noise.end(), bytes.begin() + overwritten);

  for (const WalkMode mode : {WalkMode::Fast, WalkMode::Plain}) {
    testing::RecordingWalkSink sink;
    WalkBytes(bytes, sink,
              {.mode = mode, .recognition = Recognition::Extended, .reassemble = true});
    ASSERT_EQ(sink.pictures.size(), 1u);
    const Picture& found = sink.pictures[0];
    EXPECT_EQ(found.start, at);
    EXPECT_EQ(found.verdict, Verdict::Damaged);
    EXPECT_FALSE(found.problem.empty());
    EXPECT_GE(found.problem_offset, overwritten);
    EXPECT_LE(found.problem_offset, at + std::ssize(picture));
  }
}

// An input of `count` copies of one picture, one every `stride` bytes with
// zeros between them, made up as it is read: gigabytes of pictures without
// gigabytes of memory.
class RepeatedPictureSource : public ByteSource {
 public:
  RepeatedPictureSource(Bytes picture, std::int64_t stride, std::int64_t count)
      : stride_(stride), count_(count) {
    picture.resize(static_cast<std::size_t>(stride), 0);
    period_ = std::move(picture);
  }
  std::int64_t Size() const override { return stride_ * count_; }
  std::size_t ReadAt(std::int64_t offset, std::span<std::uint8_t> out) override {
    const std::int64_t size = Size();
    std::size_t done = 0;
    while (done < out.size() && offset < size) {
      const std::int64_t in_period = offset % stride_;
      const auto n = std::min<std::int64_t>(
          {stride_ - in_period, size - offset, static_cast<std::int64_t>(out.size() - done)});
      std::memcpy(out.data() + done, period_.data() + in_period, static_cast<std::size_t>(n));
      done += static_cast<std::size_t>(n);
      offset += n;
    }
    return done;
  }

 private:
  Bytes period_;
  std::int64_t stride_;
  std::int64_t count_;
};

// Counts what reaches it and keeps nothing.
struct CountingWalkSink : WalkSink {
  std::int64_t pictures = 0;
  void PictureFound(const Picture&) override { ++pictures; }
};

// What reassembly keeps of the input does not grow with the number of
// pictures: a million small cjpeg pictures, one per 4 KiB cluster over 4 GiB,
// all intact (each taking its sectors), pass through it in a child whose
// address space may grow by 32 MiB at most, where anything kept per picture
// (an entry of 64 bytes each) runs out of memory.
TEST(ReassemblingSinkMemoryTest, MillionPicturesInBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitized program reserves more address space than any limit allows";
#endif
  constexpr std::int64_t kCount = std::int64_t{1} << 20;
  const Bytes picture = EncodePicture(16, 16, 36, "-quality 75");
  ASSERT_LT(std::ssize(picture), kCluster);
  RepeatedPictureSource source(picture, kCluster, kCount);
  const testing::ProgramRun run = testing::RunInChild([&](std::string& text) {
    const std::uint64_t in_use = testing::AddressSpaceInUse();
    const rlimit limit = {in_use + (std::uint64_t{32} << 20), RLIM_INFINITY};
    if (in_use == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) return testing::kChildSkipped;
    CountingWalkSink next;
    ReassemblingSink sink(
        source,
        {.recognition = Recognition::Extended, .reassemble = true, .cluster_bytes = kCluster},
        next);
    Picture found{.layout = Layout::Stream, .verdict = Verdict::Intact};
    for (std::int64_t i = 0; i < kCount; ++i) {
      found.start = i * kCluster;
      found.end = found.start + std::ssize(picture) - 2;
      sink.PictureFound(found);
    }
    text = std::to_string(sink.Finish()) + " passed on, " + std::to_string(next.pictures) +
           " received, " + std::to_string(sink.Index().ChunksHeld()) + " MiB of sectors known";
    return 0;
  });
  if (run.exit_status == testing::kChildSkipped) GTEST_SKIP() << "no address space limit here";
  EXPECT_EQ(run.exit_status, 0) << run.out;
  EXPECT_THAT(run.out, ::testing::StartsWith(std::to_string(kCount) + " passed on, " +
                                             std::to_string(kCount) + " received"));
}

// A fragmented picture whose continuation was overwritten, after it was
// deleted, by another file's clusters: whatever stands there, the picture is
// passed on damaged, never intact, and the other pictures are not disturbed.
struct SplicedCase {
  const char* name;
  // The four clusters written over the continuation's third to sixth.
  std::function<Bytes()> overwrite;
  bool overwrite_is_picture = false;  // a whole picture (in its four clusters), found intact
};

const SplicedCase kSpliced[] = {
    // A deleted picture's scan data coded with the same tables: it decodes
    // validly from the broken picture's state.
    {"SameTablesScanData",
     [] { return ClustersOf(EncodePicture(640, 480, 81, "-quality 90"), 6, 10); }},
    {"NoiseWithoutMarkers",
     [] {
       Bytes noise = RandomBytes(4 * kCluster, 82);
       for (auto& byte : noise) byte = byte == 0xFF ? 0x7F : byte;
       return noise;
     }},
    {"Text", [] { return TextBytes(4 * kCluster); }},
    {"AnotherPicture",
     [] {
       Bytes other = EncodePicture(120, 90, 83, "-quality 90");
       other.resize(4 * kCluster, 0);
       return other;
     },
     true},
};

void PrintTo(const SplicedCase& c, std::ostream* out) { *out << c.name; }

class SplicedCardTest : public ::testing::TestWithParam<SplicedCase> {};

TEST_P(SplicedCardTest, PictureIsDamagedNeverIntact) {
  const SplicedCase& c = GetParam();
  const Bytes picture = EncodePicture(640, 480, 36, "-quality 90");
  ASSERT_GE(Clusters(picture), 14);
  Card card;
  card.Put(RandomBytes(kCluster, 84));
  card.PutRun(picture, 0, 5);
  card.Put(RandomBytes(3 * kCluster, 85));
  card.PutRun(picture, 5, Clusters(picture));
  const std::int64_t start = card.fragments[0].offset;
  const std::int64_t overwritten = card.fragments[1].offset + 2 * kCluster;
  card.Put(RandomBytes(kCluster, 86));
  Bytes bytes = card.bytes();
  const Bytes over = c.overwrite();
  ASSERT_EQ(std::ssize(over), 4 * kCluster);
  std::copy(over.begin(), over.end(), bytes.begin() + overwritten);

  for (const auto& [mode, reassemble] : {std::pair{WalkMode::Fast, true},
                                         {WalkMode::Plain, true},
                                         {WalkMode::Fast, false},
                                         {WalkMode::Plain, false}}) {
    SCOPED_TRACE(std::string(mode == WalkMode::Fast ? "fast" : "plain") +
                 (reassemble ? ", reassembled" : ", walked alone"));
    testing::RecordingWalkSink sink;
    WalkBytes(bytes, sink,
              {.mode = mode, .recognition = Recognition::Extended, .reassemble = reassemble});
    bool seen = false;
    bool other_seen = false;
    for (const Picture& found : sink.pictures) {
      if (found.start == overwritten) {
        other_seen = true;
        EXPECT_TRUE(c.overwrite_is_picture);
        EXPECT_TRUE(found.Intact()) << found.problem;
        continue;
      }
      EXPECT_FALSE(found.Intact())
          << "at " << found.start << ": " << found.fragments.size() << " fragments";
      if (found.start != start) continue;
      seen = true;
      EXPECT_EQ(found.verdict, Verdict::Damaged);
      EXPECT_FALSE(found.problem.empty());
      EXPECT_TRUE(found.fragments.empty());
    }
    EXPECT_TRUE(seen);
    // The broken picture's stream may read the bytes before the other one as
    // tables; the other picture is found all the same.
    EXPECT_EQ(other_seen, c.overwrite_is_picture);
  }
}

INSTANTIATE_TEST_SUITE_P(Overwrites, SplicedCardTest, ::testing::ValuesIn(kSpliced),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// An Exif segment holds together only with its own bytes: a cluster of it
// replaced by another file's, or its bytes shifted by a cluster, shows in its
// comment text, its thumbnail or where its directories stand.
TEST(ExifLayoutTest, SegmentHoldsOnlyWithItsOwnBytes) {
  const Bytes picture = CameraPicture(EncodePicture(320, 240, 31, "-quality 85"), 12000);
  const std::size_t segment_end = 4 + (std::size_t{picture[4]} << 8 | picture[5]);
  ASSERT_EQ(picture[3], 0xE1);
  ASSERT_GT(segment_end, std::size_t{20000});
  const auto random_at = [&](std::size_t at, std::size_t count) {
    Bytes b = picture;
    const Bytes noise = RandomBytes(count, 32);
    std::copy(noise.begin(), noise.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    return b;
  };
  const auto text_at = [&](std::size_t at, std::size_t count) {
    Bytes b = picture;
    const Bytes text = TextBytes(count);
    std::copy(text.begin(), text.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    return b;
  };
  // The segment's first cluster, then its bytes from a cluster later (the
  // next marker still where the segment says: the path's own clusters
  // skipped, what follows them shifted in).
  Bytes shifted(picture.begin(), picture.begin() + kCluster);
  shifted.insert(shifted.end(), picture.begin() + 2 * kCluster, picture.end());
  shifted.insert(shifted.begin() + static_cast<std::ptrdiff_t>(segment_end) - kCluster, kCluster,
                 0);
  const struct {
    const char* name;
    Bytes stream;
    bool holds;
  } cases[] = {
      {"as written", picture, true},
      {"noise in the comment", random_at(4096, 4096), false},
      {"noise in the thumbnail", random_at(segment_end - 2048, 1024), false},
      {"bytes a cluster later", shifted, false},
      {"text in the comment", text_at(4096, 4096), true},  // text is not told apart
      {"cut inside the segment", Bytes(picture.begin(), picture.begin() + 9000), true},
      {"no Exif", EncodePicture(320, 240, 31, "-quality 85"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExifHolds(c.stream), c.holds);
  }
}

// The stream of `picture` cut before its `scan`th scan (counted from 1) and
// ended there with an end marker, as a path through foreign clusters can end
// a progressive picture: libjpeg decodes it without a warning.
Bytes EndedBeforeScan(const Bytes& picture, int scan) {
  int seen = 0;
  for (std::size_t at = 2; at + 1 < picture.size(); ++at) {
    if (picture[at] != 0xFF || picture[at + 1] != 0xDA || ++seen < scan) continue;
    Bytes cut(picture.begin(), picture.begin() + static_cast<std::ptrdiff_t>(at));
    cut.push_back(0xFF);
    cut.push_back(0xD9);
    return cut;
  }
  return picture;
}

struct ScriptCase {
  const char* name;
  std::function<Bytes()> picture;
  bool whole;
};

const ScriptCase kScripts[] = {
    {"Baseline", [] { return EncodePicture(320, 240, 41, "-quality 85"); }, true},
    {"BaselineRestarts", [] { return EncodePicture(320, 240, 42, "-restart 1"); }, true},
    {"Progressive", [] { return EncodePicture(320, 240, 43, "-progressive"); }, true},
    {"ProgressiveGrey", [] { return EncodePicture(320, 240, 44, "-progressive", true); }, true},
    {"PlasmaProgressive",
     [] {
       const testing::TempFolder folder;
       const auto jpeg = folder / "p.jpg";
       return testing::RunPictureTool("convert",
                                      {"-seed", "45", "-size", "320x240", "plasma:fractal",
                                       "-interlace", "JPEG", jpeg.string()},
                                      {}, jpeg, folder.Path());
     },
     true},
    // Cut after its DC scans, after some of its AC bands, before its last
    // refinement.
    {"ProgressiveEndedAfterDc",
     [] { return EndedBeforeScan(EncodePicture(1024, 768, 43, "-progressive"), 2); }, false},
    {"ProgressiveEndedInItsBands",
     [] { return EndedBeforeScan(EncodePicture(1024, 768, 43, "-progressive"), 5); }, false},
    {"ProgressiveEndedBeforeLastScan",
     [] { return EndedBeforeScan(EncodePicture(1024, 768, 43, "-progressive"), 10); }, false},
};

void PrintTo(const ScriptCase& c, std::ostream* out) { *out << c.name; }

class ScanScriptTest : public ::testing::TestWithParam<ScriptCase> {};

// Read through fragments as reassembly finds them: the picture in runs of
// 4 KiB clusters, the second run stored before the first.
TEST_P(ScanScriptTest, EveryCoefficientCodedOnlyInWholePictures) {
  const Bytes picture = GetParam().picture();
  ASSERT_GT(Clusters(picture), 1);
  Card card;
  card.PutRun(picture, 1, Clusters(picture));
  card.Put(RandomBytes(kCluster, 46));
  card.PutRun(picture, 0, 1);
  std::swap(card.fragments[0], card.fragments[1]);
  MemoryByteSource source(card.bytes());
  EXPECT_EQ(CodesEveryCoefficient(source, card.fragments), GetParam().whole);
  // The cut ones decode all the same: only the scans tell them apart.
  EXPECT_TRUE(CheckDecoding(picture).decodes) << CheckDecoding(picture).message;
}

INSTANTIATE_TEST_SUITE_P(Scripts, ScanScriptTest, ::testing::ValuesIn(kScripts),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

void Fat(Bytes& b, int sector, int per_cluster);

// The cluster size comes from the boot sector at the start of the input: with
// 2 KiB clusters, a seam 5 clusters in is no 4 KiB boundary of the picture.
TEST(ReassemblingWalkClusterTest, ClusterSizeFromTheBootSector) {
  const Bytes picture = EncodePicture(480, 360, 34, "-quality 90");
  constexpr std::int64_t kSmall = 2048;
  Bytes card(kSmall, 0);
  Fat(card, 512, 4);
  card[510] = 0x55;
  card[511] = 0xAA;
  const auto start = std::ssize(card);
  card.insert(card.end(), picture.begin(), picture.begin() + 5 * kSmall);
  const Bytes gap = RandomBytes(3 * kSmall, 8);
  card.insert(card.end(), gap.begin(), gap.end());
  card.insert(card.end(), picture.begin() + 5 * kSmall, picture.end());
  card.resize(card.size() + kSmall, 0x33);
  const std::vector<Fragment> expected{{start, 5 * kSmall},
                                       {start + 8 * kSmall, std::ssize(picture) - 5 * kSmall}};

  for (const std::int64_t cluster : {std::int64_t{0}, std::int64_t{4096}}) {
    SCOPED_TRACE(cluster);
    testing::RecordingWalkSink sink;
    WalkBytes(card, sink,
              {.recognition = Recognition::Extended, .reassemble = true, .cluster_bytes = cluster});
    const bool found = sink.pictures.size() == 1 && sink.pictures[0].fragments == expected;
    EXPECT_EQ(found, cluster == 0);
  }
}

struct BootCase {
  const char* name;
  std::function<void(Bytes&)> fill;
  std::int64_t cluster;
};

void Put16(Bytes& b, std::size_t at, int value) {
  b[at] = static_cast<std::uint8_t>(value);
  b[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

void Fat(Bytes& b, int sector, int per_cluster) {
  b[0] = 0xEB;
  b[2] = 0x90;
  std::memcpy(&b[3], "mkfs.fat", 8);
  Put16(b, 11, sector);
  b[13] = static_cast<std::uint8_t>(per_cluster);
  Put16(b, 14, 32);
  b[16] = 2;
}

const BootCase kBoots[] = {
    {"Fat32FourKib", [](Bytes& b) { Fat(b, 512, 8); }, 4096},
    {"Fat16ThirtyTwoKib", [](Bytes& b) { Fat(b, 512, 64); }, 32768},
    {"FatLargeSectors", [](Bytes& b) { Fat(b, 4096, 1); }, 4096},
    {"FatOddClusterCount", [](Bytes& b) { Fat(b, 512, 3); }, 0},
    {"FatNoSignature",
     [](Bytes& b) {
       Fat(b, 512, 8);
       b[510] = 0;
     },
     0},
    {"ExFat",
     [](Bytes& b) {
       b[0] = 0xEB;
       b[1] = 0x76;
       b[2] = 0x90;
       std::memcpy(&b[3], "EXFAT   ", 8);
       b[108] = 9;
       b[109] = 8;
     },
     131072},
    {"Ntfs",
     [](Bytes& b) {
       b[0] = 0xEB;
       b[1] = 0x52;
       b[2] = 0x90;
       std::memcpy(&b[3], "NTFS    ", 8);
       Put16(b, 11, 512);
       b[13] = 8;
     },
     4096},
    {"NtfsNegativePower",
     [](Bytes& b) {
       b[0] = 0xEB;
       b[1] = 0x52;
       b[2] = 0x90;
       std::memcpy(&b[3], "NTFS    ", 8);
       Put16(b, 11, 512);
       b[13] = 0xF4;  // 2^12 sectors
     },
     2 << 20},
    {"Jpeg",
     [](Bytes& b) {
       b[0] = 0xFF;
       b[1] = 0xD8;
       b[2] = 0xFF;
       b[3] = 0xE0;
     },
     0},
};

void PrintTo(const BootCase& c, std::ostream* out) { *out << c.name; }

class BootSectorTest : public ::testing::TestWithParam<BootCase> {};

TEST_P(BootSectorTest, ClusterSize) {
  Bytes sector(512, 0);
  sector[510] = 0x55;
  sector[511] = 0xAA;
  GetParam().fill(sector);
  EXPECT_EQ(ClusterSizeFromBootSector(sector), GetParam().cluster);
}

INSTANTIATE_TEST_SUITE_P(Volumes, BootSectorTest, ::testing::ValuesIn(kBoots),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A real image made by mkfs.vfat.
TEST(BootSectorTest, MkfsVfatImage) {
  testing::TempFolder dir;
  const auto image = dir / "card.img";
  const testing::ProgramRun mkfs =
      testing::RunProgram("mkfs.vfat", {"-C", "-s", "16", image.string(), "4096"});
  ASSERT_EQ(mkfs.exit_status, 0) << mkfs.err;
  const Bytes bytes = testing::ReadFile(image);
  EXPECT_EQ(ClusterSizeFromBootSector(bytes), 8192);
}

}  // namespace
}  // namespace karvex
