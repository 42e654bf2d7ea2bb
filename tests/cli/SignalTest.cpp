// Signals that would end the program (SIGINT, SIGTERM, SIGHUP, SIGUSR1,
// SIGALRM, SIGXCPU, SIGQUIT, and a signal sent twice a few milliseconds
// apart) arriving while a large picture is being copied,
// on every way a picture is put in place: from an unnamed file (the usual
// case), from a hidden temporary file on a file system without unnamed files
// (NTFS through ntfs-3g), and with /proc unmounted. The copy is caught in the
// act: the program is frozen with SIGSTOP once its pending file has grown
// and the pictures before it are in place, then signalled and let go.
//
// Every row expects the same outcome: the pictures written before stay, each
// with its line, the one being copied is dropped with its pending file, the
// input after is never begun, the report is complete, and the exit status is
// 128 + the signal's number.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CliFolderTest.h"
#include "CraftedPictures.h"
#include "Files.h"

namespace karvex::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Json = nlohmann::json;

constexpr std::int64_t kLargeBody = std::int64_t{64} << 20;

enum class Where {
  UnnamedFiles,  // the test's own temporary folder
  Ntfs,          // an NTFS image mounted through ntfs-3g: no unnamed files
  NoProc,        // a mount namespace of its own with /proc unmounted
};

struct SignalCase {
  const char* name;
  int signal;
  Where where;
  bool json;
  const char* pending_file;  // what the pending file's link says
  bool twice = false;        // sent again 2 ms after the first
};

void PrintTo(const SignalCase& c, std::ostream* out) { *out << c.name; }

bool Succeeds(const std::string& program, const std::vector<std::string>& arguments) {
  return RunProgram(program, arguments).exit_status == 0;
}

// ntfs-3g stays behind as the file system's daemon: it gets no pipe to
// hold open.
bool Mount(const fs::path& image, const fs::path& where) {
  RunOptions options;
  options.stdout_file = "/dev/null";
  options.stderr_file = "/dev/null";
  return RunProgram("ntfs-3g", {image.string(), where.string()}, {}, options).exit_status == 0;
}

// An NTFS file system mounted through ntfs-3g for as long as it lives.
class NtfsMount {
 public:
  NtfsMount(const fs::path& image, const fs::path& where) : where_(where) {
    fs::create_directory(where);
    mounted_ = Succeeds("truncate", {"-s", "256M", image.string()}) &&
               Succeeds("mkntfs", {"-Q", "-F", "-q", image.string()}) && Mount(image, where);
  }
  ~NtfsMount() {
    if (mounted_ && !Succeeds("fusermount", {"-u", where_.string()})) {
      Succeeds("umount", {where_.string()});
    }
  }
  bool Mounted() const { return mounted_; }

 private:
  fs::path where_;
  bool mounted_ = false;
};

// Why the case cannot run here, or nothing.
std::optional<std::string> Unavailable(Where where) {
  if (!fs::exists("/proc/self/fd")) return "no /proc to watch the copy through";
  if (where == Where::Ntfs) {
    if (::geteuid() != 0) return "mounting through FUSE needs root here";
    if (!fs::exists("/dev/fuse")) return "FUSE is unavailable";
    if (!IsInstalled("ntfs-3g") || !IsInstalled("mkntfs")) return "ntfs-3g is not installed";
  }
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's runtime reads /proc as the program starts; the engine
  // tests cover the same publishing way through its forcing switch.
  if (where == Where::NoProc) return "a sanitized program cannot start without /proc";
#endif
  if (where == Where::NoProc && !Succeeds("unshare", {"-m", "true"})) {
    return "no mount namespace may be made here";
  }
  return std::nullopt;
}

// in.bin: two small pictures, a large one (sparse, 64 MiB), a small one.
// Returns the pictures' placements.
std::vector<PlacedPicture> WriteInput(const fs::path& file) {
  FixtureBuilder head;
  head.Filler(10).Picture(BareQuantStream(100), "BareQuant").Filler(10);
  head.Picture(App0QuantStream(200), "App0Quant").Filler(10);
  std::vector<PlacedPicture> pictures = head.pictures();
  Bytes bytes = head.bytes();
  const Bytes large = BareQuantStream(0);  // SOI, DQT, EOI: the body goes between
  bytes.insert(bytes.end(), large.begin(), large.end() - 2);
  WriteFile(file, bytes);
  const std::int64_t large_start = static_cast<std::int64_t>(head.bytes().size());
  const std::int64_t large_end = static_cast<std::int64_t>(bytes.size()) + kLargeBody;
  fs::resize_file(file, static_cast<std::uintmax_t>(large_end));
  Bytes tail = {0xFF, 0xD9, 'x'};
  const Bytes last = BareQuantStream(50);
  tail.insert(tail.end(), last.begin(), last.end());
  std::ofstream(file, std::ios::binary | std::ios::app)
      .write(reinterpret_cast<const char*>(tail.data()), static_cast<std::streamsize>(tail.size()));
  pictures.push_back({large_start, large_end + 2 - large_start, "BareQuant"});
  return pictures;
}

// The size of the first file over 1 MiB that `pid` has open in `folder`, and
// what its link says; none when there is none.
std::optional<std::pair<std::int64_t, std::string>> LargePendingFile(pid_t pid,
                                                                     const fs::path& folder) {
  const std::string prefix = fs::canonical(folder).string() + "/";
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* listing = ::opendir(fds.c_str());
  if (listing == nullptr) return std::nullopt;
  std::optional<std::pair<std::int64_t, std::string>> found;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string link = fds + "/" + entry->d_name;
    char target[4096];
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
    struct stat status;
    if (length <= 0 || ::stat(link.c_str(), &status) != 0) continue;
    const std::string where(target, static_cast<std::size_t>(length));
    if (where.rfind(prefix, 0) == 0 && status.st_size > (1 << 20)) {
      found.emplace(status.st_size, where.substr(prefix.size()));
      break;
    }
  }
  ::closedir(listing);
  return found;
}

struct Outcome {
  bool caught_mid_copy = false;
  std::string pending_file;  // what its link said
  int exit_status = -1;
  std::string out, err;
};

// Starts karvex-cli on in.bin and after.bin in `folder`, catches it copying
// the large picture into `output`, and sends it the case's signal.
Outcome RunAndSignal(const SignalCase& c, const fs::path& folder, const fs::path& output) {
  // Without /proc, a mount namespace of its own in which a shell unmounts it
  // and then becomes karvex-cli with the arguments that follow.
  std::string program = kCli.string();
  std::vector<std::string> arguments;
  if (c.where == Where::NoProc) {
    program = "unshare";
    arguments = {"-m", "sh", "-c", "umount -l /proc && exec \"$0\" \"$@\"", kCli.string()};
  }
  arguments.insert(arguments.end(), {"-q", "-o", output.string()});
  if (c.json) arguments.push_back("--json");
  arguments.insert(arguments.end(), {"in.bin", "after.bin"});

  RunOptions options;
  options.stdout_file = folder / "stdout.txt";
  options.stderr_file = folder / "stderr.txt";
  RunningProgram child = StartProgram(program, arguments, folder, options);
  Outcome outcome;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The large picture's bytes may be copied ahead on a helper thread while
  // the two before it still wait for their turn; a stop then rightly drops
  // those too. So the copy counts as caught only once both are in place.
  const auto before_in_place = [&] {
    return fs::exists(output / "image1.jpg") && fs::exists(output / "image2.jpg");
  };
  while (std::chrono::steady_clock::now() < deadline && !child.HasEnded()) {
    if (LargePendingFile(child.Pid(), output) && before_in_place()) {
      child.Signal(SIGSTOP);
      // SIGSTOP takes hold of the threads later than kill returns: the
      // pending file is measured once all of them stand still.
      if (!child.WaitUntilStopped()) break;
      if (const auto pending = LargePendingFile(child.Pid(), output)) {
        outcome.caught_mid_copy = pending->first < kLargeBody;
        outcome.pending_file = pending->second;
      }
      break;
    }
  }
  // One that ended before it was caught is not signalled.
  if (!child.HasEnded()) {
    child.Signal(c.signal);
    child.Signal(SIGCONT);
    if (c.twice) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      child.Signal(c.signal);
    }
  }
  outcome.exit_status = child.Finish().exit_status;
  outcome.out = ReadText(*options.stdout_file);
  outcome.err = ReadText(*options.stderr_file);
  return outcome;
}

class SignalTest : public ::testing::TestWithParam<SignalCase> {
 protected:
  TempFolder temp_folder_;
  const fs::path folder_ = temp_folder_.Path();
  std::optional<NtfsMount> ntfs_;  // unmounted before its folder goes
};

TEST_P(SignalTest, DropsThePictureBeingCopiedAndCompletesTheReport) {
  const SignalCase& c = GetParam();
  if (const auto why = Unavailable(c.where)) GTEST_SKIP() << *why;
  const std::vector<PlacedPicture> pictures = WriteInput(folder_ / "in.bin");
  const Bytes input_head = [&] {
    std::ifstream in(folder_ / "in.bin", std::ios::binary);
    Bytes head(static_cast<std::size_t>(pictures[1].offset + pictures[1].length));
    in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
    return head;
  }();
  WriteFile(folder_ / "after.bin", BareQuantStream(10));

  // A copy that ends before it is caught proves nothing: try again.
  Outcome outcome;
  fs::path output;
  for (int attempt = 0; attempt < 3 && !outcome.caught_mid_copy; ++attempt) {
    ntfs_.reset();
    fs::remove_all(folder_ / "mounted");
    output = folder_ / "out";
    if (c.where == Where::Ntfs) {
      ntfs_.emplace(folder_ / "ntfs.img", folder_ / "mounted");
      if (!ntfs_->Mounted()) GTEST_SKIP() << "ntfs-3g could not mount an image here";
      output = folder_ / "mounted" / "out";
    } else {
      fs::remove_all(output);
    }
    fs::create_directory(output);
    outcome = RunAndSignal(c, folder_, output);
  }
  ASSERT_TRUE(outcome.caught_mid_copy) << "never caught copying; stderr: " << outcome.err;
  EXPECT_THAT(outcome.pending_file, HasSubstr(c.pending_file));

  EXPECT_EQ(outcome.exit_status, 128 + c.signal) << outcome.err;
  EXPECT_THAT(outcome.err, HasSubstr(std::string("stopped by SIG") + sigabbrev_np(c.signal)));
  // The two pictures written before, whole, and nothing else.
  EXPECT_EQ(FolderEntries(output), (std::set<std::string>{"image1.jpg", "image2.jpg"}));
  for (std::size_t i = 0; i < 2; ++i) {
    const auto start = input_head.begin() + pictures[i].offset;
    EXPECT_EQ(ReadFile(output / ("image" + std::to_string(i + 1) + ".jpg")),
              Bytes(start, start + pictures[i].length));
  }
  // Every picture on disk has its line, and every line its picture.
  const std::string folder_name = output.string();
  if (c.json) {
    const Json report = Json::parse(outcome.out);
    EXPECT_EQ(report["interrupted"], true);
    ASSERT_EQ(report["inputs"].size(), 1u);  // after.bin never begun
    const Json& input = report["inputs"][0];
    EXPECT_EQ(input["count"], 2);
    EXPECT_TRUE(input["error"].is_null());
    ASSERT_EQ(input["pictures"].size(), 2u);
    EXPECT_EQ(input["pictures"][0]["file"], folder_name + "/image1.jpg");
    EXPECT_EQ(input["pictures"][1]["file"], folder_name + "/image2.jpg");
  } else {
    // The fields up to the layout; the verdict that follows is not at stake.
    const auto line_start = [&](std::size_t i) {
      return folder_name + "/image" + std::to_string(i + 1) + ".jpg\t" +
             std::to_string(pictures[i].offset) + "\t" + std::to_string(pictures[i].length) + "\t" +
             pictures[i].layout + "\t";
    };
    const std::string heading = "==> in.bin <==\n";
    ASSERT_EQ(outcome.out.rfind(heading, 0), 0u) << outcome.out;
    const std::string lines = outcome.out.substr(heading.size());
    const std::size_t second = lines.find('\n') + 1;
    EXPECT_EQ(lines.rfind(line_start(0), 0), 0u) << outcome.out;
    EXPECT_EQ(lines.compare(second, line_start(1).size(), line_start(1)), 0) << outcome.out;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << outcome.out;
    EXPECT_EQ(lines.back(), '\n');
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SignalTest,
    ::testing::Values(
        SignalCase{"IntWithUnnamedFiles", SIGINT, Where::UnnamedFiles, false, "(deleted)"},
        SignalCase{"TermWithUnnamedFilesJson", SIGTERM, Where::UnnamedFiles, true, "(deleted)"},
        SignalCase{"TermOnNtfs", SIGTERM, Where::Ntfs, false, ".karvex-"},
        SignalCase{"HupOnNtfsJson", SIGHUP, Where::Ntfs, true, ".karvex-"},
        SignalCase{"TermWithoutProc", SIGTERM, Where::NoProc, false, ".karvex-"},
        SignalCase{"IntWithoutProcJson", SIGINT, Where::NoProc, true, ".karvex-"},
        SignalCase{"Usr1OnNtfs", SIGUSR1, Where::Ntfs, false, ".karvex-"},
        SignalCase{"AlrmOnNtfsJson", SIGALRM, Where::Ntfs, true, ".karvex-"},
        SignalCase{"XcpuWithoutProcJson", SIGXCPU, Where::NoProc, true, ".karvex-"},
        SignalCase{"QuitWithUnnamedFiles", SIGQUIT, Where::UnnamedFiles, false, "(deleted)"},
        SignalCase{"IntTwiceOnNtfsJson", SIGINT, Where::Ntfs, true, ".karvex-", true},
        SignalCase{"TermTwiceWithoutProc", SIGTERM, Where::NoProc, false, ".karvex-", true}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace karvex::testing
