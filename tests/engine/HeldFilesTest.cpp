// The input and the output folder are held for the whole run: what happens to
// their paths once the run has begun changes neither what is read nor where
// the pictures go. Each change is made from the ImageLog after picture 1.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "Files.h"
#include "RecordingSinks.h"
#include "Stream.h"
#include "TempFolder.h"

namespace karvex {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::Stream;

// Three BareQuant pictures with filler between them; `fill` sets every
// filler and scan byte, so two inputs of different fills have their pictures
// at the same offsets but different bytes.
Bytes ThreePictures(std::uint8_t fill, std::vector<Picture>& pictures) {
  Stream s;
  for (int i = 0; i < 3; ++i) {
    s.Fill(100, fill);
    const auto start = s.Soi();
    s.Segment(0xDB, 65);
    s.Fill(300 + 100 * static_cast<std::size_t>(i), fill);
    pictures.push_back({start, s.Eoi(), Layout::BareQuant});
  }
  s.Fill(100, fill);
  return s.Get();
}

struct Paths {
  fs::path input;      // the input the run was given
  fs::path other;      // another file, with other bytes at the same offsets
  fs::path output;     // the output folder the run was given
  fs::path moved;      // where a test may move the output folder
  fs::path elsewhere;  // a folder someone else chose
};

struct MidRunChange {
  const char* name;
  std::function<void(const Paths&)> change;
  bool output_moved;  // the run's folder now lives at `moved`
};

void PrintTo(const MidRunChange& change, std::ostream* out) { *out << change.name; }

class ImageLogHook : public ImageLog {
 public:
  explicit ImageLogHook(std::function<void()> after_first) : after_first_(std::move(after_first)) {}
  void ImageWritten(const Picture&, const fs::path& file) override {
    files.push_back(file);
    if (files.size() == 1) after_first_();
  }
  std::vector<fs::path> files;

 private:
  std::function<void()> after_first_;
};

class MidRunChangeTest : public ::testing::TestWithParam<MidRunChange> {};

TEST_P(MidRunChangeTest, RunKeepsReadingAndWritingWhereItBegan) {
  testing::TempFolder folder;
  const Paths paths{folder / "in.bin", folder / "other.bin", folder / "out", folder / "moved",
                    folder / "elsewhere"};
  std::vector<Picture> pictures, other_pictures;
  const Bytes input = ThreePictures(0x11, pictures);
  testing::WriteFile(paths.input, input);
  testing::WriteFile(paths.other, ThreePictures(0x33, other_pictures));
  ASSERT_EQ(pictures, other_pictures);
  fs::create_directory(paths.output);
  fs::create_directory(paths.elsewhere);

  ImageLogHook log([&] { GetParam().change(paths); });
  testing::RecordingProgressSink sink;
  // A small window, so that the walk still has most of the input to read
  // after the change.
  EXPECT_EQ(AnalyseFile(paths.input, static_cast<std::int64_t>(input.size()), paths.output, sink,
                        &log, {.window_bytes = 64}),
            3);

  const fs::path written_into = GetParam().output_moved ? paths.moved : paths.output;
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    const fs::path file = written_into / ("image" + std::to_string(i + 1) + ".jpg");
    EXPECT_EQ(testing::ReadFile(file),
              testing::Slice(input, pictures[i].start, pictures[i].Length()))
        << file;
  }
  EXPECT_TRUE(fs::is_empty(paths.elsewhere));
  EXPECT_EQ(sink.results, std::vector<std::string>{"Извлечено 3 картинок формата jpg"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MidRunChangeTest,
    ::testing::Values(
        MidRunChange{"InputMovedOver", [](const Paths& p) { fs::rename(p.other, p.input); }, false},
        MidRunChange{"InputReplacedBySymlink",
                     [](const Paths& p) {
                       fs::remove(p.input);
                       fs::create_symlink(p.other, p.input);
                     },
                     false},
        MidRunChange{"InputRemoved", [](const Paths& p) { fs::remove(p.input); }, false},
        MidRunChange{"FolderSwappedForSymlink",
                     [](const Paths& p) {
                       fs::rename(p.output, p.moved);
                       fs::create_directory_symlink(p.elsewhere, p.output);
                     },
                     true},
        MidRunChange{"FolderSwappedForAnother",
                     [](const Paths& p) {
                       fs::rename(p.output, p.moved);
                       fs::create_directory(p.output);
                     },
                     true}),
    [](const ::testing::TestParamInfo<MidRunChange>& case_info) { return case_info.param.name; });

TEST(HeldFilesTest, OutputFolderGivenAsSymlinkIsFollowedOnce) {
  testing::TempFolder folder;
  std::vector<Picture> pictures;
  const Bytes input = ThreePictures(0x11, pictures);
  testing::WriteFile(folder / "in.bin", input);
  fs::create_directory(folder / "real");
  fs::create_directory_symlink(folder / "real", folder / "link");
  testing::RecordingProgressSink sink;

  EXPECT_EQ(AnalyseFile(folder / "in.bin", static_cast<std::int64_t>(input.size()), folder / "link",
                        sink),
            3);
  EXPECT_EQ(testing::ReadFile(folder / "real" / "image3.jpg"),
            testing::Slice(input, pictures[2].start, pictures[2].Length()));
}

}  // namespace
}  // namespace karvex
