// Inputs that are not files are refused at once, saying what the path is; the
// kernel's made-up files of /proc and /sys get a message that says so rather
// than a system error or "changed while being scanned".
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>

#include "ChildProcess.h"
#include "Files.h"
#include "RecordingSinks.h"
#include "Stream.h"
#include "TempFolder.h"

namespace karvex {
namespace {

using ::testing::AllOf;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Property;
using ::testing::Throws;

namespace fs = std::filesystem;

// Each case makes a path that is not a regular file, and one test hands it to the four entry
// points, which must refuse it with the same operation, path and reason and leave no output
// behind. Separate tests then take kernel files that do open but fail later, one while being sized
// and one while being read. The last test attaches an image through losetup and expects a block
// device to be sized and carved in full. Cases that the machine cannot provide are skipped, not
// failed.
struct NotAFileCase {
  const char* name;
  // Makes the path in `folder` (or names a device) and returns it.
  std::function<fs::path(const fs::path& folder)> make;
  // Compared as the whole text, so any rewording of a refusal message has to be made here too.
  std::string reason;
};

void PrintTo(const NotAFileCase& c, std::ostream* out) { *out << c.name; }

class NotAFileTest : public ::testing::TestWithParam<NotAFileCase> {};

// Reading /dev/zero never reaches an end, and opening a pipe that has no writer can block, so if
// the early refusal were lost some cases could hang instead of failing.
TEST_P(NotAFileTest, IsRefusedAtOnceByEveryEntryPoint) {
  // Two folders are needed: the cases put their pipe, socket or link into the first, and the
  // second must still be empty at the end.
  testing::TempFolder folder, output;
  const fs::path path = GetParam().make(folder.Path());
  // symlink_status looks at the link itself and not at its target, so the symlink case counts as
  // present once its link has been made.
  if (!fs::exists(fs::symlink_status(path))) GTEST_SKIP() << path << " is missing here";

  // Operation, path and reason must all match. The path is the one the caller gave: for the
  // symlink case that is the link's own path, not /dev/zero.
  const auto expect_refused = [&](const std::function<void()>& run, const char* entry_point) {
    EXPECT_THAT(
        run, Throws<ExtractionError>(AllOf(
                 Property("Operation", &ExtractionError::Operation, Eq("open input file")),
                 Property("Path", &ExtractionError::Path, Eq(path)),
                 Property("Reason", &ExtractionError::Reason, Eq(std::string(GetParam().reason))))))
        << entry_point;
  };
  testing::RecordingProgressSink progress;
  testing::RecordingWalkSink walk;
  expect_refused([&] { FileSize(path); }, "FileSize");
  // The caller passes the size here, so this call does not depend on FileSize having refused the
  // path first; the made-up 1000 is never meant to matter.
  expect_refused([&] { WalkFile(path, 1000, walk); }, "WalkFile");
  expect_refused([&] { AnalyseFile(path, 1000, output.Path(), progress); }, "AnalyseFile");
  expect_refused([&] { WriteImage(path, 0, 10, output.Path(), 1); }, "WriteImage");
  // A refusal must come before any result is reported and before a picture file is created.
  EXPECT_TRUE(progress.results.empty());
  EXPECT_TRUE(fs::is_empty(output.Path()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NotAFileTest,
    ::testing::Values(
        NotAFileCase{"DevZero", [](const fs::path&) { return fs::path("/dev/zero"); },
                     "is a character device, not a file"},
        NotAFileCase{"DevUrandom", [](const fs::path&) { return fs::path("/dev/urandom"); },
                     "is a character device, not a file"},
        NotAFileCase{"DevNull", [](const fs::path&) { return fs::path("/dev/null"); },
                     "is a character device, not a file"},
        NotAFileCase{"SymlinkToDevZero",
                     [](const fs::path& folder) {
                       fs::create_symlink("/dev/zero", folder / "looks-like-a-file.bin");
                       return folder / "looks-like-a-file.bin";
                     },
                     "is a character device, not a file"},
        NotAFileCase{"NamedPipe",
                     [](const fs::path& folder) {
                       // Nothing ever opens the pipe for writing, so a blocking open for reading
                       // would wait without end.
                       EXPECT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
                       return folder / "pipe";
                     },
                     "is a named pipe, not a file"},
        NotAFileCase{"Socket",
                     [](const fs::path& folder) {
                       fs::path path = folder / "socket";
                       const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                       sockaddr_un address{};
                       address.sun_family = AF_UNIX;
                       std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
                       // It is bind that creates the socket's entry in the folder; no listen or
                       // connection is needed for the path to exist.
                       EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address),
                                 0);
                       ::close(fd);  // the socket file stays
                       return path;
                     },
                     "is a socket, not a file"},
        NotAFileCase{"Folder", [](const fs::path& folder) { return folder; },
                     "is a folder, not a file"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// /proc files announce a size of 0 whatever they hold.
TEST(GeneratedFileTest, ProcFileOfSizeZeroSaysWhyItCannotBeSized) {
  const fs::path path = "/proc/self/status";
  if (!fs::exists(path)) GTEST_SKIP() << "no /proc here";
  // The failure has to come from sizing: a size of 0 taken at face value would look like an empty
  // input and hide the real cause.
  EXPECT_THAT([&] { FileSize(path); },
              Throws<ExtractionError>(
                  AllOf(Property("Operation", &ExtractionError::Operation, Eq("size input file")),
                        Property("Reason", &ExtractionError::Reason,
                                 HasSubstr("made up by the kernel as it is read")))));
}

// /sys files announce 4096 bytes and hold fewer.
TEST(GeneratedFileTest, SysfsFileShorterThanItsSizeSaysWhy) {
  const fs::path path = "/sys/kernel/uevent_seqnum";
  if (!fs::exists(path)) GTEST_SKIP() << "no " << path << " here";
  testing::TempFolder output;
  testing::RecordingProgressSink progress;
  // FileSize runs inside the checked call and has to succeed, because the expected operation is
  // reading, not sizing. The error comes only when fewer bytes arrive than the size promised.
  EXPECT_THAT([&] { AnalyseFile(path, FileSize(path), output.Path(), progress); },
              Throws<ExtractionError>(
                  AllOf(Property("Operation", &ExtractionError::Operation, Eq("read input file")),
                        Property("Reason", &ExtractionError::Reason,
                                 AllOf(HasSubstr("made up by the kernel as it is read"),
                                       Not(HasSubstr("changed while being scanned")))))));
  EXPECT_TRUE(progress.results.empty());
}

}  // namespace
}  // namespace karvex

namespace karvex {
namespace {

// A disk image attached to a loop device for as long as it lives.
class LoopDevice {
 public:
  // losetup picks a free device with -f and prints its name because of --show. If attaching fails,
  // for instance for lack of rights, device_ stays empty and the caller must check for that.
  explicit LoopDevice(const fs::path& image) {
    const testing::ProgramRun attach =
        testing::RunProgram("losetup", {"-f", "--show", image.string()});
    // Keeps the first line only: "/dev/loop0" and a newline become "/dev/loop0". Without a
    // newline, find gives npos and the whole text is kept.
    if (attach.exit_status == 0) device_ = attach.out.substr(0, attach.out.find('\n'));
  }
  // Detaches only what was attached; an empty name means there is nothing to undo.
  ~LoopDevice() {
    if (!device_.empty()) testing::RunProgram("losetup", {"-d", device_});
  }
  const std::string& Device() const { return device_; }

 private:
  std::string device_;
};

// Disks and their images attached as block devices are carved like files.
TEST(BlockDeviceTest, IsSizedAndCarvedLikeAFile) {
  // The folder is declared before the loop device, so it is destroyed after it: the image is
  // detached before its file is removed.
  testing::TempFolder folder, output;
  testing::Stream s;
  s.Fill(1000);
  std::int64_t end = 0;
  const std::int64_t start = s.Thumbnail(end);
  // Pads the image to 16384 bytes, which is 32 sectors of 512. A partial last sector would make
  // the device's size differ from s.Size() below.
  s.Fill(std::size_t{4096} * 4 - static_cast<std::size_t>(s.Size()));  // whole sectors
  testing::WriteFile(folder / "disk.img", s.Get());
  const LoopDevice loop(folder / "disk.img");
  if (loop.Device().empty()) GTEST_SKIP() << "no loop device may be attached here";

  // On Linux, stat reports a size of 0 for a block device, so this passes only if the size is
  // obtained in another way.
  EXPECT_EQ(FileSize(loop.Device()), s.Size());
  testing::RecordingProgressSink sink;
  EXPECT_EQ(AnalyseFile(loop.Device(), s.Size(), output.Path(), sink), 1);
  // `end` is the offset of the end marker's FF, so 2 is added to take in both marker bytes.
  EXPECT_EQ(testing::ReadFile(output / "image1.jpg"),
            testing::Slice(s.Get(), start, end - start + 2));
}

}  // namespace
}  // namespace karvex
