// The stop request, on both ways of putting a picture in place (unnamed files
// linked through /proc, and hidden temporary names as without /proc): a
// stopped run keeps every picture already named and leaves nothing else, and
// reports no result text.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "ChildProcess.h"
#include "Files.h"
#include "RecordingSinks.h"
#include "Stream.h"
#include "TempFolder.h"
#include "output/OutputFolder.h"

namespace karvex {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::Stream;

// Puts pictures in place the way `named` says, for as long as it lives.
class PublishingWay {
 public:
  explicit PublishingWay(bool named) { ForceNamedTemporaryFiles(named); }
  ~PublishingWay() { ForceNamedTemporaryFiles(false); }
};

// Three small BareQuant pictures.
Bytes ThreePictures(std::vector<Picture>& pictures) {
  Stream s;
  for (int i = 0; i < 3; ++i) {
    s.Fill(50);
    const auto start = s.Soi();
    s.Segment(0xDB, 65);
    s.Frame();
    s.ScanHeader();
    s.ScanData(200);
    pictures.push_back({start, s.Eoi(), Layout::BareQuant});  // not checked
  }
  return s.Get();
}

class StopLog : public ImageLog {
 public:
  StopLog(std::stop_source& source, std::size_t stop_after)
      : source_(source), stop_after_(stop_after) {}
  void ImageWritten(const Picture&, const fs::path&) override {
    if (++written_ == stop_after_) source_.request_stop();
  }

 private:
  std::stop_source& source_;
  std::size_t stop_after_;
  std::size_t written_ = 0;
};

struct StopCase {
  const char* name;
  bool named;              // hidden temporary names instead of unnamed files
  std::size_t stop_after;  // pictures written before the stop; 0: before the run
};

void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

class StopTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopTest, KeepsThePicturesNamedAndReportsNoResult) {
  const PublishingWay way(GetParam().named);
  testing::TempFolder input_folder, output;
  std::vector<Picture> pictures;
  const Bytes input = ThreePictures(pictures);
  testing::WriteFile(input_folder / "in.bin", input);
  std::stop_source source;
  if (GetParam().stop_after == 0) source.request_stop();
  StopLog log(source, GetParam().stop_after);
  testing::RecordingProgressSink sink;

  const std::int64_t written =
      AnalyseFile(input_folder / "in.bin", static_cast<std::int64_t>(input.size()), output.Path(),
                  sink, &log, {.stop = source.get_token()});

  EXPECT_EQ(written, static_cast<std::int64_t>(GetParam().stop_after));
  EXPECT_TRUE(sink.results.empty());
  std::set<std::string> expected;
  for (std::size_t i = 1; i <= GetParam().stop_after; ++i) {
    expected.insert("image" + std::to_string(i) + ".jpg");
  }
  EXPECT_EQ(testing::FolderEntries(output.Path()), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, StopTest,
                         ::testing::Values(StopCase{"BeforeTheRunUnnamed", false, 0},
                                           StopCase{"BeforeTheRunNamed", true, 0},
                                           StopCase{"AfterPictureOneUnnamed", false, 1},
                                           StopCase{"AfterPictureOneNamed", true, 1}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(StopTest, WalksStopBetweenCandidates) {
  std::vector<Picture> pictures;
  const Bytes input = ThreePictures(pictures);
  testing::TempFolder folder;
  testing::WriteFile(folder / "in.bin", input);
  for (const WalkMode mode : {WalkMode::Fast, WalkMode::Plain}) {
    std::stop_source source;
    struct StopAtFirst : testing::RecordingWalkSink {
      std::stop_source* source;
      void PictureFound(const Picture& picture) override {
        RecordingWalkSink::PictureFound(picture);
        source->request_stop();
      }
    } sink;
    sink.source = &source;
    EXPECT_EQ(WalkBytes(input, sink,
                        {.mode = mode, .stop = source.get_token(), .check = PictureCheck::None}),
              1);
    EXPECT_EQ(sink.pictures, std::vector<Picture>{pictures[0]});

    std::stop_source file_source;
    sink.source = &file_source;
    sink.pictures.clear();
    EXPECT_EQ(
        WalkFile(folder / "in.bin", static_cast<std::int64_t>(input.size()), sink,
                 {.mode = mode, .stop = file_source.get_token(), .check = PictureCheck::None}),
        1);
    EXPECT_EQ(sink.pictures, std::vector<Picture>{pictures[0]});
  }
}

// Both ways leave neither a partial picture nor a temporary file when a write
// fails midway (here: the file size limit).
TEST(PublishingTest, WriteFailingMidwayLeavesNothingOnBothWays) {
  for (const bool named : {false, true}) {
    const PublishingWay way(named);
    testing::TempFolder input_folder, output;
    Stream s;
    s.Soi();
    s.Segment(0xDB, 65);
    s.ScanData(300000);
    s.Eoi();
    testing::WriteFile(input_folder / "in.bin", s.Get());
    const testing::ProgramRun child = testing::RunInChild([&](std::string&) {
      if (!testing::LimitFileSize(100000)) return 3;
      testing::RecordingProgressSink sink;
      try {
        AnalyseFile(input_folder / "in.bin", s.Size(), output.Path(), sink);
      } catch (const ExtractionError& error) {
        // A full disk or a size limit names the picture being written.
        return error.Operation() == "write picture file" &&
                       error.Path() == output.Path() / "image1.jpg" &&
                       error.Reason() == "File too large"
                   ? 0
                   : 2;
      }
      return 1;
    });
    EXPECT_EQ(child.exit_status, 0) << "named " << named << child.out;
    EXPECT_TRUE(testing::FolderEntries(output.Path()).empty()) << "named " << named;
  }
}

// Where the descriptors of this process that lead into `folder` to a file of
// more than 1 MiB point to now.
std::vector<std::string> LargeFilesOpenIn(const fs::path& folder) {
  std::vector<std::string> targets;
  const std::string prefix = fs::canonical(folder).string() + "/";
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return targets;
  while (const dirent* entry = ::readdir(fds)) {
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0) continue;
    const std::string where(target, static_cast<std::size_t>(length));
    struct stat status;
    if (where.rfind(prefix, 0) == 0 && ::stat(link.c_str(), &status) == 0 &&
        status.st_size > (1 << 20)) {
      targets.push_back(where.substr(prefix.size()));
    }
  }
  ::closedir(fds);
  return targets;
}

// A stop that comes while a large picture is being copied drops that picture
// and its pending file; the pictures named before stay.
TEST(PublishingTest, StopDuringACopyDropsThatPictureOnBothWays) {
  if (!fs::exists("/proc/self/fd")) GTEST_SKIP() << "no /proc to watch the copy through";
  for (const bool named : {false, true}) {
    const PublishingWay way(named);
    testing::TempFolder input_folder, output;
    // A small picture, then one of 96 MiB (sparse in the input).
    Stream s;
    s.Soi();
    s.Segment(0xDB, 65);
    s.ScanData(100);
    s.Eoi();
    const std::int64_t big_start = s.Soi();
    s.Segment(0xDB, 65);
    const fs::path input = input_folder / "in.bin";
    testing::WriteFile(input, s.Get());
    const std::int64_t big_end = big_start + (std::int64_t{96} << 20);
    fs::resize_file(input, static_cast<std::uintmax_t>(big_end));
    {
      std::ofstream tail(input, std::ios::binary | std::ios::in | std::ios::out);
      tail.seekp(big_end);
      tail.write("\xFF\xD9", 2);
    }
    const std::int64_t size = FileSize(input);

    std::stop_source source;
    std::atomic<bool> done{false};
    std::string seen;
    std::thread watcher([&] {
      while (!done.load()) {
        for (const std::string& target : LargeFilesOpenIn(output.Path())) {
          seen = target;
          source.request_stop();
          return;
        }
      }
    });
    testing::RecordingProgressSink sink;
    const std::int64_t written =
        AnalyseFile(input, size, output.Path(), sink, nullptr, {.stop = source.get_token()});
    done = true;
    watcher.join();

    ASSERT_FALSE(seen.empty()) << "the copy ended before it was seen";
    // The way asked for was the way taken.
    if (named) {
      EXPECT_EQ(seen.rfind(".karvex-", 0), 0u) << seen;
    } else {
      EXPECT_NE(seen.find("(deleted)"), std::string::npos) << seen;
    }
    EXPECT_EQ(written, 1);
    EXPECT_TRUE(sink.results.empty());
    EXPECT_EQ(testing::FolderEntries(output.Path()), std::set<std::string>{"image1.jpg"});
  }
}

}  // namespace
}  // namespace karvex
