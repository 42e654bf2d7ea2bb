// Pictures copied on a thread of their own while the walk goes on
// (WalkOptions::copy_behind): the same files, numbers, log calls and result
// as copying them on the walk's thread; a failed copy, a failed walk and a
// stop leave every file named that the log heard of, and only those. The
// same for pictures kept under their recorded paths among numbered ones.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "Files.h"
#include "RecordingSinks.h"
#include "Stream.h"
#include "TempFolder.h"
#include "input/Pacer.h"
#include "karvex/Extraction.h"
#include "output/ImageFile.h"
#include "output/OutputFolder.h"
#include "output/PictureCopyQueue.h"
#include "output/RecordedPath.h"

namespace karvex {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::Stream;

// Five whole pictures of 20 KB each between runs of filler.
Bytes FivePictures(std::vector<Picture>& pictures) {
  Stream s;
  for (int i = 0; i < 5; ++i) {
    s.Fill(300);
    const auto start = s.Soi();
    s.Segment(0xDB, 65);
    s.Frame();
    s.ScanHeader();
    s.ScanData(20'000 + 100 * static_cast<std::size_t>(i));
    pictures.push_back({start, s.Eoi(), Layout::BareQuant});
  }
  s.Fill(300);
  return s.Get();
}

// Records what a run logs; calls `on_wanted(k)` when asked about the k-th
// picture (from 1), on the walk's thread, before that picture is handed on.
class HookedLog : public ImageLog {
 public:
  explicit HookedLog(std::function<void(int)> on_wanted) : on_wanted_(std::move(on_wanted)) {}
  bool Wanted(const Picture&) override {
    if (on_wanted_) on_wanted_(++asked_);
    return true;
  }
  void ImageWritten(const Picture& picture, const fs::path& file) override {
    pictures.push_back(picture);
    files.insert(file.filename().string());
  }
  std::vector<Picture> pictures;
  std::set<std::string> files;

 private:
  std::function<void(int)> on_wanted_;
  int asked_ = 0;
};

std::set<std::string> Names(std::size_t count) {
  std::set<std::string> names;
  for (std::size_t i = 1; i <= count; ++i) names.insert("image" + std::to_string(i) + ".jpg");
  return names;
}

class CopyBehindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    input_ = FivePictures(pictures_);
    testing::WriteFile(input_path(), input_);
  }
  fs::path input_path() const { return folder_ / "in.bin"; }
  std::int64_t size() const { return static_cast<std::int64_t>(input_.size()); }
  void Truncate(std::int64_t size) const {
    ASSERT_EQ(::truncate(input_path().c_str(), static_cast<off_t>(size)), 0);
  }

  testing::TempFolder folder_;
  Bytes input_;
  std::vector<Picture> pictures_;
};

TEST_F(CopyBehindTest, WritesAndLogsWhatCopyingOnTheWalksThreadDoes) {
  for (const bool mapped : {false, true}) {
    std::vector<std::vector<Picture>> logged;
    std::vector<std::vector<std::string>> results;
    for (const bool behind : {false, true}) {
      const fs::path output = folder_ / ("out-" + std::to_string(mapped) + std::to_string(behind));
      fs::create_directory(output);
      HookedLog log(nullptr);
      testing::RecordingProgressSink sink;
      WalkOptions options{.window_bytes = 4096, .check = PictureCheck::None};
      options.map_input = mapped;
      options.copy_behind = behind;
      EXPECT_EQ(AnalyseFile(input_path(), size(), output, sink, &log, options), 5);
      EXPECT_EQ(testing::FolderEntries(output), Names(5));
      EXPECT_EQ(log.files, Names(5));
      for (std::size_t i = 0; i < pictures_.size(); ++i) {
        const auto begin = input_.begin() + pictures_[i].start;
        EXPECT_EQ(testing::ReadFile(output / ("image" + std::to_string(i + 1) + ".jpg")),
                  Bytes(begin, begin + pictures_[i].Length()))
            << "picture " << i + 1 << (behind ? " copied behind" : "");
      }
      logged.push_back(log.pictures);
      results.push_back(sink.results);
    }
    EXPECT_EQ(logged[1], logged[0]);
    EXPECT_EQ(logged[1], pictures_);
    EXPECT_EQ(results[1], results[0]);
  }
}

// The input cut short while the walk goes on, through windows small enough
// that the walk meets the cut too: the copy that fails came first and is the
// error; the pictures copied before it are logged and stay.
struct CutCase {
  const char* name;
  int when_wanted;     // the cut is made when the walk asks about this picture
  int cut_in_picture;  // … through this picture's scan data (from 1)
  std::size_t kept;    // pictures written and logged
  const char* reason;  // what the error says
};

class CopyBehindCutTest : public CopyBehindTest, public ::testing::WithParamInterface<CutCase> {};

void PrintTo(const CutCase& c, std::ostream* out) { *out << c.name; }

TEST_P(CopyBehindCutTest, KeepsAndLogsThePicturesCopiedBeforeTheFailure) {
  const CutCase& c = GetParam();
  const std::int64_t cut = pictures_[static_cast<std::size_t>(c.cut_in_picture - 1)].start + 500;
  HookedLog log([&](int asked) {
    if (asked == c.when_wanted) Truncate(cut);
  });
  fs::create_directory(folder_ / "out");
  testing::RecordingProgressSink sink;
  WalkOptions options{.window_bytes = 256};
  options.copy_behind = true;
  try {
    AnalyseFile(input_path(), size(), folder_ / "out", sink, &log, options);
    ADD_FAILURE() << "no error";
  } catch (const ExtractionError& error) {
    EXPECT_EQ(error.Path(), input_path());
    EXPECT_NE(error.Reason().find(c.reason), std::string::npos) << error.what();
  }
  EXPECT_EQ(testing::FolderEntries(folder_ / "out"), Names(c.kept));
  EXPECT_EQ(log.files, Names(c.kept));
  EXPECT_TRUE(sink.results.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CopyBehindCutTest,
    ::testing::Values(
        // Picture 2 can no longer be copied; the walk fails at picture 3.
        CutCase{"CutThroughTheSecondAsItIsFound", 2, 2, 1, "before the picture's end"},
        // Pictures 1 and 2 are whole: the walk's own failure is the error.
        CutCase{"CutThroughTheThirdAsTheSecondIsFound", 2, 3, 2, "before its size"},
        CutCase{"CutThroughTheFifthAsTheFirstIsFound", 1, 5, 4, "before its size"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// A stop asked for while pictures are being copied: whatever was named is
// logged and numbered from 1 without a gap, nothing else is left, and the
// run reports no result.
TEST_F(CopyBehindTest, StopLeavesOnlyTheLoggedPictures) {
  for (int stop_at = 1; stop_at <= 5; ++stop_at) {
    const fs::path output = folder_ / ("out" + std::to_string(stop_at));
    fs::create_directory(output);
    std::stop_source source;
    HookedLog log([&](int asked) {
      if (asked == stop_at) source.request_stop();
    });
    testing::RecordingProgressSink sink;
    WalkOptions options{.stop = source.get_token()};
    options.copy_behind = true;
    const std::int64_t written = AnalyseFile(input_path(), size(), output, sink, &log, options);
    EXPECT_LT(written, stop_at) << "stop at " << stop_at;
    EXPECT_EQ(testing::FolderEntries(output), Names(static_cast<std::size_t>(written)));
    EXPECT_EQ(log.files, Names(static_cast<std::size_t>(written)));
    EXPECT_TRUE(sink.results.empty()) << "stop at " << stop_at;
  }
}

// A log that refuses the first picture it hears of, once the pictures after it
// are already copied: every picture file made is still handed on, and the
// refusal is what the queue throws.
TEST_F(CopyBehindTest, ALogThatThrowsStillHearsOfEveryPictureCopied) {
  // Picture 1 is 32 MiB, so that the four small ones are handed over while
  // it is still being copied; nothing is handed on before they are all made.
  const fs::path input_file = folder_ / "large.bin";
  Bytes bytes = input_;
  const auto large_start = static_cast<std::int64_t>(bytes.size());
  bytes.resize(bytes.size() + (std::size_t{32} << 20), 0x55);
  testing::WriteFile(input_file, bytes);
  const InputFile input(input_file);
  std::vector<Picture> pictures = {
      Picture{large_start, static_cast<std::int64_t>(bytes.size()) - 2}};
  for (std::size_t i = 1; i < pictures_.size(); ++i) pictures.push_back(pictures_[i]);

  fs::create_directory(folder_ / "out");
  OutputFolder folder(folder_ / "out");
  std::set<std::string> heard;
  PictureCopyQueue queue(input, folder, {}, [&](const Picture&, const fs::path& file) {
    heard.insert(file.filename().string());
    if (heard.size() == 1) throw std::runtime_error("refused");
  });
  for (const Picture& picture : pictures) queue.Submit(picture);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (testing::FolderEntries(folder_ / "out").size() < pictures.size() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_THROW(queue.Finish(), std::runtime_error);
  EXPECT_EQ(heard, Names(pictures.size()));
  EXPECT_EQ(testing::FolderEntries(folder_ / "out"), heard);
}

// Everything under `folder`, by path relative to it: a file's bytes, or
// "folder" for a folder.
std::map<std::string, Bytes> Tree(const fs::path& folder) {
  std::map<std::string, Bytes> tree;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(entry.path(), folder).string();
    tree[name] = entry.is_directory() ? Bytes{'f', 'o', 'l', 'd', 'e', 'r'}
                                      : testing::ReadFile(entry.path());
  }
  return tree;
}

// What is handed over: a picture under a recorded path, or a numbered one
// (into the folder "carved") when `path` is null.
struct Handed {
  const char* path;
  std::size_t picture;  // which of the five
};

Picture Recorded(const Picture& picture, const char* path) {
  Picture recorded = picture;
  if (path != nullptr) recorded.recorded = RecordedFile{.path = path};
  return recorded;
}

// Paths that meet each other in the output folder: the same one twice, a
// file where a later picture wants a folder and the reverse, the carved
// folder's own names, and hostile ones made safe.
const std::vector<Handed> kMeeting = {{"DCIM/DSC_0001.JPG", 0},
                                      {"DCIM/DSC_0001.JPG", 1},
                                      {"notes", 2},
                                      {"notes/DSC_0002.JPG", 3},
                                      {"DCIM/DSC_0001.JPG/x.jpg", 4},
                                      {"carved/image1.jpg", 0},
                                      {nullptr, 1},
                                      {nullptr, 2},
                                      {"../../up.jpg", 3},
                                      {"/abs/a\tb.jpg", 4},
                                      {nullptr, 3}};

TEST_F(CopyBehindTest, RecordedPathsAmongNumberedOnesNamedAsCopiedOneByOne) {
  const InputFile input(input_path());
  // One by one, as a run copying on its own thread does.
  const fs::path alone = folder_ / "alone";
  fs::create_directory(alone);
  std::vector<fs::path> alone_files;
  {
    OutputFolder root(alone);
    OutputFolder carved(root, "carved");
    Pacer pacer;
    std::int64_t number = 1;
    for (const Handed& handed : kMeeting) {
      const Picture picture = Recorded(pictures_[handed.picture], handed.path);
      alone_files.push_back(
          handed.path != nullptr
              ? *CopyRecordedPicture(input, picture, root, MakeSafePath(handed.path), pacer)
              : *CopyPicture(input, picture.start, picture.end, carved, number++, pacer));
    }
  }
  const fs::path behind = folder_ / "behind";
  fs::create_directory(behind);
  std::vector<fs::path> behind_files;
  std::vector<Picture> heard;
  {
    OutputFolder root(behind);
    OutputFolder carved(root, "carved");
    PictureCopyQueue queue(input, carved, {}, [&](const Picture& picture, const fs::path& file) {
      heard.push_back(picture);
      behind_files.push_back(file);
    });
    for (const Handed& handed : kMeeting) {
      const Picture picture = Recorded(pictures_[handed.picture], handed.path);
      if (handed.path != nullptr) {
        queue.SubmitRecorded(picture, root, MakeSafePath(handed.path));
      } else {
        queue.Submit(picture);
      }
    }
    queue.Finish();
  }
  const auto alone_tree = Tree(alone);
  EXPECT_EQ(Tree(behind), alone_tree);
  // The paths do meet, and the numbered pictures count only themselves.
  for (const char* met : {"DCIM/DSC_0001-rename-pls.JPG", "DCIM/DSC_0001.JPG-rename-pls/x.jpg",
                          "notes-rename-pls/DSC_0002.JPG", "carved/image-rename-pls-1.jpg",
                          "carved/image3.jpg", "__/__/up.jpg", "abs/a_b.jpg"}) {
    EXPECT_TRUE(alone_tree.contains(met)) << met;
  }
  ASSERT_EQ(behind_files.size(), alone_files.size());
  ASSERT_EQ(heard.size(), kMeeting.size());
  for (std::size_t i = 0; i < kMeeting.size(); ++i) {
    EXPECT_EQ(fs::relative(behind_files[i], behind), fs::relative(alone_files[i], alone)) << i;
    EXPECT_EQ(heard[i].recorded.has_value(), kMeeting[i].path != nullptr) << i;
  }
}

// A stop while a large recorded picture is being copied (seen under way by
// its temporary name where it has one): nothing of it is left under any
// name, and the picture handed over after it is never begun.
TEST_F(CopyBehindTest, StopWhileARecordedPictureIsCopiedLeavesNothingOfIt) {
  const fs::path input_file = folder_ / "large.bin";
  Bytes bytes = input_;
  const auto large_start = static_cast<std::int64_t>(bytes.size());
  bytes.resize(bytes.size() + (std::size_t{64} << 20), 0x55);
  testing::WriteFile(input_file, bytes);
  const InputFile input(input_file);
  Picture large{large_start, static_cast<std::int64_t>(bytes.size()) - 2};
  large.recorded = RecordedFile{.path = "DCIM/BIG.JPG"};
  for (const bool named : {false, true}) {
    ForceNamedTemporaryFiles(named);
    const fs::path output = folder_ / (named ? "named" : "unnamed");
    fs::create_directory(output);
    std::stop_source source;
    std::vector<fs::path> heard;
    {
      OutputFolder root(output);
      PictureCopyQueue queue(input, root, source.get_token(),
                             [&](const Picture&, const fs::path& file) { heard.push_back(file); });
      queue.SubmitRecorded(large, root, MakeSafePath("DCIM/BIG.JPG"));
      queue.SubmitRecorded(Recorded(pictures_[0], "DCIM/SMALL.JPG"), root,
                           MakeSafePath("DCIM/SMALL.JPG"));
      if (named) {
        // The temporary file shows that the copy is under way.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while ((!fs::is_directory(output / "DCIM") || fs::is_empty(output / "DCIM")) &&
               std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
      }
      source.request_stop();
      queue.Finish();
      EXPECT_TRUE(queue.Stopped());
    }
    ForceNamedTemporaryFiles(false);
    EXPECT_TRUE(heard.empty());
    const auto tree = Tree(output);
    for (const auto& [name, content] : tree) {
      EXPECT_EQ(name, "DCIM") << (named ? "named temporary files" : "unnamed files");
    }
  }
}

// A recorded picture that cannot be copied (the input ends inside it): the
// error is what Finish throws, the pictures copied before it are heard of and
// stay, and nothing of it or of those after it is written.
TEST_F(CopyBehindTest, AFailedRecordedCopyIsReportedAfterThoseCopiedBefore) {
  struct FailCase {
    std::size_t failing;  // of three, from 0
  };
  for (const FailCase c : {FailCase{0}, FailCase{1}, FailCase{2}}) {
    const fs::path output = folder_ / ("out" + std::to_string(c.failing));
    fs::create_directory(output);
    const InputFile input(input_path());
    std::vector<std::string> heard;
    {
      OutputFolder root(output);
      PictureCopyQueue queue(input, root, {}, [&](const Picture&, const fs::path& file) {
        heard.push_back(fs::relative(file, output).string());
      });
      try {
        // The failure leaves the next Submit, or Finish.
        for (std::size_t i = 0; i < 3; ++i) {
          Picture picture = Recorded(pictures_[i], "DCIM/P.JPG");
          if (i == c.failing) picture.end = size() + 1000;  // past the input's end
          queue.SubmitRecorded(picture, root, MakeSafePath("DCIM/P.JPG"));
        }
        queue.Finish();
        ADD_FAILURE() << "no error for picture " << c.failing;
      } catch (const ExtractionError& error) {
        EXPECT_EQ(error.Path(), input_path());
        EXPECT_NE(error.Reason().find("before the picture's end"), std::string::npos)
            << error.what();
      }
    }
    const std::vector<std::string> names = {"DCIM/P.JPG", "DCIM/P-rename-pls.JPG"};
    EXPECT_EQ(heard, std::vector<std::string>(names.begin(), names.begin() + c.failing));
    std::set<std::string> files;
    for (const auto& [name, content] : Tree(output)) {
      if (name != "DCIM") files.insert(name);
    }
    EXPECT_EQ(files, std::set<std::string>(heard.begin(), heard.end()));
  }
}

// A picture's bytes copied ahead of its turn: put in place under the first
// name free at that moment, never over a file nor through a symlink planted
// since, its bytes whole; dropped unplaced, it leaves nothing. Where no
// unnamed files can be made, nothing is copied ahead.
TEST_F(CopyBehindTest, ACopyMadeAheadTakesTheNameFreeInItsTurn) {
  const InputFile input(input_path());
  const fs::path output = folder_ / "out";
  fs::create_directory(output);
  OutputFolder folder(output);
  if (!folder.UnnamedFilesUsable()) GTEST_SKIP() << "no unnamed files here";
  Pacer pacer;
  const Fragment second{pictures_[1].start, pictures_[1].Length()};
  auto kept = CopyUnnamed(input, std::span(&second, 1), folder, pacer);
  ASSERT_TRUE(kept.has_value());
  {
    auto dropped = CopyUnnamed(input, std::span(&second, 1), folder, pacer);
    ASSERT_TRUE(dropped.has_value());
  }
  EXPECT_TRUE(fs::is_empty(output));
  testing::WriteFile(output / "image1.jpg", {1, 2, 3});
  fs::create_symlink(folder_ / "nowhere", output / "image-rename-pls-1.jpg");
  const auto file = PutInPlace(*kept, folder, PictureName::Numbered(1));
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(*file, output / "image-rename-pls-1-2.jpg");
  const auto begin = input_.begin() + pictures_[1].start;
  EXPECT_EQ(testing::ReadFile(*file), Bytes(begin, begin + pictures_[1].Length()));
  EXPECT_EQ(testing::ReadFile(output / "image1.jpg"), (Bytes{1, 2, 3}));
  EXPECT_FALSE(fs::exists(folder_ / "nowhere"));

  ForceNamedTemporaryFiles(true);
  OutputFolder named(output);
  ForceNamedTemporaryFiles(false);
  EXPECT_FALSE(CopyUnnamed(input, std::span(&second, 1), named, pacer).has_value());
}

// A write that fails (here: the file size limit) while recorded pictures
// are copied, ahead and in their turn: the error names the picture being
// written under the path it would get, as a copy on the walk's thread does;
// the picture before it stays, nothing of it or of the one after is left.
TEST_F(CopyBehindTest, AWriteFailingMidwayIsReportedUnderThePicturesPath) {
  const fs::path input_file = folder_ / "large.bin";
  Bytes bytes = input_;
  const auto large_start = static_cast<std::int64_t>(bytes.size());
  bytes.resize(bytes.size() + 300'000, 0x55);
  testing::WriteFile(input_file, bytes);
  const fs::path output = folder_ / "out";
  fs::create_directory(output);
  const testing::ProgramRun child = testing::RunInChild([&](std::string& text) {
    if (!testing::LimitFileSize(100'000)) return 3;
    const InputFile input(input_file);
    OutputFolder root(output);
    std::vector<std::string> heard;
    PictureCopyQueue queue(input, root, {}, [&](const Picture&, const fs::path& file) {
      heard.push_back(fs::relative(file, output).string());
    });
    const Picture large{large_start, static_cast<std::int64_t>(bytes.size()) - 2};
    try {
      // The failure leaves the next Submit, or Finish.
      queue.SubmitRecorded(Recorded(pictures_[0], "DCIM/A.JPG"), root, MakeSafePath("DCIM/A.JPG"));
      queue.SubmitRecorded(Recorded(large, "DCIM/B.JPG"), root, MakeSafePath("DCIM/B.JPG"));
      queue.SubmitRecorded(Recorded(pictures_[1], "DCIM/C.JPG"), root, MakeSafePath("DCIM/C.JPG"));
      queue.Finish();
    } catch (const ExtractionError& error) {
      text = error.what();
      return error.Operation() == "write picture file" && error.Path() == output / "DCIM/B.JPG" &&
                     error.Reason() == "File too large" &&
                     heard == std::vector<std::string>{"DCIM/A.JPG"}
                 ? 0
                 : 2;
    }
    return 1;
  });
  EXPECT_EQ(child.exit_status, 0) << child.out;
  EXPECT_EQ(testing::FolderEntries(output / "DCIM"), std::set<std::string>{"A.JPG"});
}

}  // namespace
}  // namespace karvex
