// The picture checks against the command-line tools that define them: the
// decode verdict against djpeg's exit status, the SHA-256 against sha256sum.
// Pictures are made at test time with cjpeg and ImageMagick, then damaged.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ChildProcess.h"
#include "Files.h"
#include "RecordingSinks.h"
#include "Stream.h"
#include "TempFolder.h"
#include "karvex/PictureChecks.h"

namespace karvex::testing {
namespace {

using ::testing::Eq;
using ::testing::Property;
using ::testing::Throws;

// djpeg's exit status on `file`, or -1 when it did not exit normally.
int DjpegStatus(const std::filesystem::path& file) {
  return RunProgram("djpeg", {"-outfile", "/dev/null", file.string()}).exit_status;
}

// A photo-like PPM: smooth gradients with some detail, so that every kind of
// coded data occurs.
void WritePpm(const std::filesystem::path& path, int width, int height) {
  Bytes bytes;
  const std::string header =
      "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  bytes.assign(header.begin(), header.end());
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      bytes.push_back(static_cast<std::uint8_t>(x * 255 / width));
      bytes.push_back(static_cast<std::uint8_t>(y * 255 / height));
      bytes.push_back(static_cast<std::uint8_t>((x * y + x / 3) % 256));
    }
  }
  WriteFile(path, bytes);
}

// Pictures of the kinds a carver meets, made once for all tests.
class Pictures : public ::testing::Environment {
 public:
  void SetUp() override {
    folder_ = std::make_unique<TempFolder>();
    const auto ppm = Path("source.ppm");
    WritePpm(ppm, 200, 136);
    const std::string source = ppm.string();
    Make("baseline", "cjpeg", {"-quality", "85", source});
    Make("progressive", "cjpeg", {"-progressive", source});
    Make("restarts", "cjpeg", {"-restart", "1", source});
    Make("arithmetic", "cjpeg", {"-arithmetic", source});
    Make("gray", "cjpeg", {"-grayscale", source});
    Make("cmyk", "convert", {source, "-colorspace", "CMYK", "jpg:-"});
  }
  void TearDown() override { folder_.reset(); }

  static Bytes Get(const std::string& kind) { return ReadFile(Path(kind + ".jpg")); }
  static std::filesystem::path Path(const std::string& name) { return folder_->Path() / name; }

 private:
  // Runs `program`, which writes the picture on its stdout.
  static void Make(const std::string& kind, const std::string& program,
                   const std::vector<std::string>& arguments) {
    const auto file = Path(kind + ".jpg");
    RunOptions options;
    options.stdout_file = file;
    const ProgramRun run = RunProgram(program, arguments, {}, options);
    ASSERT_EQ(run.exit_status, 0) << program << ": " << run.err;
    ASSERT_GT(std::filesystem::file_size(file), 100u) << kind;
  }
  static inline std::unique_ptr<TempFolder> folder_;
};

const auto* const kPictures = ::testing::AddGlobalTestEnvironment(new Pictures);

// Offset of the first EOI marker in a picture.
std::size_t EndMarker(const Bytes& picture) {
  for (std::size_t i = picture.size() - 2;; --i) {
    if (picture[i] == 0xFF && picture[i + 1] == 0xD9) return i;
  }
}

Bytes WithInserted(Bytes picture, std::size_t at, const Bytes& inserted) {
  picture.insert(picture.begin() + static_cast<std::ptrdiff_t>(at), inserted.begin(),
                 inserted.end());
  return picture;
}

struct DecodeCase {
  std::string name;
  std::function<Bytes()> make;
  bool decodes;  // what djpeg's exit status must say too
};

std::vector<DecodeCase> DecodeCases() {
  auto intact = [](const std::string& kind) {
    return DecodeCase{kind, [kind] { return Pictures::Get(kind); }, true};
  };
  auto damaged = [](std::string name, std::function<Bytes()> make) {
    return DecodeCase{std::move(name), std::move(make), false};
  };
  return {
      intact("baseline"),
      intact("progressive"),
      intact("restarts"),
      intact("arithmetic"),
      intact("gray"),
      intact("cmyk"),
      damaged("cut_in_half",
              [] {
                const Bytes p = Pictures::Get("baseline");
                return Slice(p, 0, static_cast<std::int64_t>(p.size() / 2));
              }),
      damaged("no_end_marker",
              [] {
                const Bytes p = Pictures::Get("baseline");
                return Slice(p, 0, static_cast<std::int64_t>(EndMarker(p)));
              }),
      damaged("progressive_cut_between_scans",
              [] {
                const Bytes p = Pictures::Get("progressive");
                return Slice(p, 0, static_cast<std::int64_t>(p.size() * 2 / 3));
              }),
      damaged("junk_before_end_marker",
              [] {
                const Bytes p = Pictures::Get("baseline");
                return WithInserted(p, EndMarker(p), Bytes(40, 0x3C));
              }),
      damaged("spliced_with_another_picture",
              [] {
                const Bytes first = Pictures::Get("restarts");
                const Bytes second = Pictures::Get("gray");
                Bytes spliced = Slice(first, 0, static_cast<std::int64_t>(first.size() / 2));
                spliced.insert(spliced.end(), second.begin(), second.end());
                return spliced;
              }),
      damaged("restart_marker_missing",
              [] {
                Bytes p = Pictures::Get("restarts");
                for (std::size_t i = p.size() / 2; i + 1 < p.size(); ++i) {
                  if (p[i] == 0xFF && p[i + 1] >= 0xD0 && p[i + 1] <= 0xD7) {
                    p.erase(p.begin() + static_cast<std::ptrdiff_t>(i),
                            p.begin() + static_cast<std::ptrdiff_t>(i) + 2);
                    break;
                  }
                }
                return p;
              }),
      damaged("tables_only",
              [] {
                return Bytes{0xFF, 0xD8, 0xFF, 0xD9};
              }),
      damaged("not_a_picture", [] { return Bytes(300, 0x5A); }),
      damaged("empty", [] { return Bytes{}; }),
  };
}

void PrintTo(const DecodeCase& c, std::ostream* out) { *out << c.name; }

class DecodeCheckTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeCheckTest, AgreesWithDjpeg) {
  const DecodeCase& c = GetParam();
  const Bytes picture = c.make();
  TempFolder folder;
  const auto file = folder / "picture.jpg";
  WriteFile(file, picture);
  const int djpeg = DjpegStatus(file);
  ASSERT_TRUE(djpeg == 0 || djpeg == 1 || djpeg == 2) << djpeg;
  EXPECT_EQ(djpeg == 0, c.decodes) << "djpeg exit status " << djpeg;

  const DecodeVerdict in_memory = CheckDecoding(picture);
  EXPECT_EQ(in_memory.decodes, c.decodes) << in_memory.message;
  EXPECT_EQ(in_memory.message.empty(), c.decodes) << in_memory.message;

  // The same picture as a stretch of a larger file, with the bytes that
  // follow it being the rest of the intact picture: they must not be read.
  const Bytes whole = c.decodes ? picture : Pictures::Get("baseline");
  Bytes carrier(333, 0x00);
  carrier.insert(carrier.end(), picture.begin(), picture.end());
  carrier.insert(
      carrier.end(),
      whole.begin() + static_cast<std::ptrdiff_t>(std::min(picture.size(), whole.size())),
      whole.end());
  WriteFile(folder / "carrier.bin", carrier);
  const DecodeVerdict from_file = CheckDecoding(
      FileStretch{folder / "carrier.bin", 333, static_cast<std::int64_t>(picture.size())});
  EXPECT_EQ(from_file.decodes, in_memory.decodes);
  EXPECT_EQ(from_file.message, in_memory.message);
}

INSTANTIATE_TEST_SUITE_P(Pictures, DecodeCheckTest, ::testing::ValuesIn(DecodeCases()),
                         [](const auto& test) { return test.param.name; });

TEST(DecodeCheckTest, NamesTheDecodersComplaint) {
  const Bytes p = Pictures::Get("baseline");
  EXPECT_EQ(CheckDecoding(Slice(p, 0, static_cast<std::int64_t>(EndMarker(p)))).message,
            "Premature end of JPEG file");
  EXPECT_EQ(CheckDecoding(Bytes(300, 0x5A)).message, "Not a JPEG file: starts with 0x5a 0x5a");
}

// A progressive 8 × 8 grey picture of `ac_scans` + 1 scans, all of whose
// coefficients are zero: one DC scan, then for each AC coefficient in turn a
// first scan at point transform 13 and refinements down to 0.
Bytes ManyScans(int ac_scans) {
  Stream stream;
  stream.Soi();
  Bytes quantisation(65, 1);
  quantisation[0] = 0;  // 8-bit table 0
  stream.Segment(0xDB, quantisation);
  stream.Segment(0xC2, Bytes{8, 0, 8, 0, 8, 1, 1, 0x11, 0});
  Bytes one_symbol_zero(18, 0);  // class and number, 16 code counts, the symbol
  one_symbol_zero[1] = 1;        // one code of length 1, for symbol 0
  for (int table_class : {0x00, 0x10}) {
    Bytes table = one_symbol_zero;
    table[0] = static_cast<std::uint8_t>(table_class);
    stream.Segment(0xC4, table);
  }
  auto scan = [&](std::uint8_t first, std::uint8_t last, std::uint8_t approximation) {
    stream.Segment(0xDA, Bytes{1, 1, 0x00, first, last, approximation});
    stream.Raw({0x7F});  // the code 0 (DC difference 0, or end of band), padded with 1s
  };
  scan(0, 0, 0x00);
  for (int made = 0, k = 1, bit = 13; made < ac_scans; ++made) {
    const auto coefficient = static_cast<std::uint8_t>(k);
    scan(coefficient, coefficient,
         static_cast<std::uint8_t>(bit == 13 ? 13 : ((bit + 1) << 4) | bit));
    if (--bit < 0) {
      bit = 13;
      ++k;
    }
  }
  stream.Eoi();
  return stream.Get();
}

TEST(DecodeCheckTest, RefusesPicturesTooCostlyToDecode) {
  TempFolder folder;
  for (int ac_scans : {99, 100}) {
    WriteFile(folder / "scans.jpg", ManyScans(ac_scans));
    EXPECT_EQ(DjpegStatus(folder / "scans.jpg"), 0);
    const DecodeVerdict verdict = CheckDecoding(ManyScans(ac_scans));
    EXPECT_EQ(verdict.decodes, ac_scans + 1 <= kDecodeScanLimit) << ac_scans;
    EXPECT_EQ(verdict.message, verdict.decodes ? "" : "more than 100 scans");
  }

  // A progressive picture claiming 65000 × 65000 pixels.
  Bytes huge = Pictures::Get("progressive");
  for (std::size_t i = 0; i + 9 < huge.size(); ++i) {
    if (huge[i] == 0xFF && huge[i + 1] == 0xC2) {
      for (std::size_t field : {i + 5, i + 7}) {
        huge[field] = 0xFD;
        huge[field + 1] = 0xE8;
      }
      break;
    }
  }
  EXPECT_EQ(CheckDecoding(huge).message, "needs more than 512 MiB to decode");
}

TEST(DecodeCheckTest, FailsForAnUnreadableStretch) {
  TempFolder folder;
  // A file that ends inside the stretch asked for: an error, not a verdict.
  const Bytes p = Pictures::Get("baseline");
  WriteFile(folder / "cut.jpg", Slice(p, 0, static_cast<std::int64_t>(p.size() / 2)));
  EXPECT_THROW(CheckDecoding(FileStretch{folder / "missing.jpg", 0, 10}), ExtractionError);
  EXPECT_THAT(
      [&] {
        CheckDecoding(FileStretch{folder / "cut.jpg", 0, static_cast<std::int64_t>(p.size())});
      },
      Throws<ExtractionError>(Property("Path", &ExtractionError::Path, Eq(folder / "cut.jpg"))));
}

TEST(Sha256Test, EqualsSha256sumOfTheBytes) {
  TempFolder folder;
  // Larger than one read chunk, and a stretch inside a larger file.
  Bytes large;
  for (int i = 0; i < 3'000'000; ++i) large.push_back(static_cast<std::uint8_t>(i * 7 + i / 251));
  WriteFile(folder / "large.bin", large);
  WriteFile(folder / "middle.bin", Slice(large, 12345, 2'500'000));
  const std::string expected =
      RunProgram("sha256sum", {(folder / "middle.bin").string()}).out.substr(0, 64);
  ASSERT_EQ(expected.size(), 64u);

  EXPECT_EQ(Sha256Hex(FileStretch{folder / "large.bin", 12345, 2'500'000}), expected);
  EXPECT_EQ(Sha256Hex(Slice(large, 12345, 2'500'000)), expected);
  EXPECT_EQ(Sha256Hex(Bytes{}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_THROW(Sha256Hex(FileStretch{folder / "large.bin", 2'000'000, 1'000'001}), ExtractionError);
}

// A stretch of an open input is read through it: moving another file over
// the path afterwards changes nothing, neither for one run nor for fragments.
TEST(Sha256Test, ReadsAnOpenInputNotItsPath) {
  TempFolder folder;
  Bytes original;
  for (int i = 0; i < 100'000; ++i) original.push_back(static_cast<std::uint8_t>(i * 13 + i / 256));
  WriteFile(folder / "in.bin", original);
  const InputFile input(folder / "in.bin");
  WriteFile(folder / "other.bin", Bytes(100'000, 0x33));
  std::filesystem::rename(folder / "other.bin", folder / "in.bin");

  EXPECT_EQ(Sha256Hex(FileStretch{folder / "in.bin", 10, 5000, {}, &input}),
            Sha256Hex(Slice(original, 10, 5000)));
  Bytes joined = Slice(original, 0, 100);
  const Bytes tail = Slice(original, 90'000, 50);
  joined.insert(joined.end(), tail.begin(), tail.end());
  EXPECT_EQ(Sha256Hex(FileStretch{folder / "in.bin", 0, 150, {{0, 100}, {90'000, 50}}, &input}),
            Sha256Hex(joined));
  EXPECT_THROW(Sha256Hex(FileStretch{folder / "in.bin", 99'990, 11, {}, &input}), ExtractionError);
}

}  // namespace
}  // namespace karvex::testing
