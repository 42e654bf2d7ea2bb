// Output that cannot be written whole — a file-size limit, a full file
// system: the run stops with a clear ExtractionError, leaves no partial
// picture (nor any other file) behind, and the pictures written before stay
// intact. Each case runs in a child process, which takes the limit or the
// small file system with it when it ends.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "LargeSupport.h"
#include "karvex/Extraction.h"

namespace karvex::large {
namespace {

// Runs AnalyseFile over `input` into `output` and describes the outcome:
// the error's reason, then each entry of the folder as "name=whole" when it
// holds exactly the picture of its number, else "name=<size> bytes".
std::string CarveAndDescribe(const std::filesystem::path& input,
                             const std::filesystem::path& output,
                             const std::vector<Placed>& pictures) {
  std::ostringstream text;
  RecordingProgressSink progress;
  try {
    AnalyseFile(input, FileSize(input), output, progress);
    text << "no error;";
  } catch (const ExtractionError& error) {
    text << "error: " << error.Reason() << ";";
    if (std::string(error.what()).find(output.string()) == std::string::npos) {
      text << " (message does not name the output folder: " << error.what() << ");";
    }
  }
  for (const auto& [name, bytes] : FolderContents(output)) {
    bool whole = false;
    for (std::size_t k = 0; k < pictures.size(); ++k) {
      if (name == "image" + std::to_string(k + 1) + ".jpg" && bytes == pictures[k].bytes) {
        whole = true;
      }
    }
    text << " " << name << "=";
    if (whole) {
      text << "whole";
    } else {
      text << bytes.size() << " bytes";
    }
  }
  return text.str();
}

// An input of three pictures and an empty output folder beside it.
class OutputLimitsTest : public ::testing::Test {
 protected:
  void Place(const std::vector<Bytes>& pictures) {
    std::filesystem::create_directory(output_);
    pictures_ = WriteSmallCarrier(input_, pictures, /*gap=*/64);
  }
  // CarveAndDescribe on them.
  std::string CarveAndDescribe() const {
    return large::CarveAndDescribe(input_, output_, pictures_);
  }

  TempFolder folder_;
  const std::filesystem::path input_ = folder_.Path() / "input.bin";
  const std::filesystem::path output_ = folder_.Path() / "out";
  std::vector<Placed> pictures_;
};

TEST_F(OutputLimitsTest, FileSizeLimitStopsTheRunAndKeepsEarlierPictures) {
  Place({MakePicture(Layout::App0Quant, 3000), MakePicture(Layout::App1Quant, 20000),
         MakePicture(Layout::BareQuant, 1000)});
  const ProgramRun report = RunInChild([&](std::string& text) {
    if (!testing::LimitFileSize(8192)) {
      text = "setrlimit failed";
      return 1;
    }
    text = CarveAndDescribe();
    return 0;
  });
  ASSERT_EQ(report.exit_status, 0) << report.out;
  EXPECT_EQ(report.out, "error: File too large; image1.jpg=whole");
  // Nothing more appeared once the child was gone.
  EXPECT_EQ(FolderContents(output_).size(), 1u);
}

// Puts a tmpfs of `size_option` over `folder`, in a mount namespace of the
// calling (child) process's own; as root, else as root of a user namespace.
bool MountSmallFileSystem(const std::filesystem::path& folder, const char* size_option,
                          std::string& why_not) {
  uid_t uid = ::getuid();
  gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWNS) != 0) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      why_not = std::string("unshare: ") + std::strerror(errno);
      return false;
    }
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    why_not = std::string("make mounts private: ") + std::strerror(errno);
    return false;
  }
  if (::mount("karvex-test", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, size_option) != 0) {
    why_not = std::string("mount tmpfs: ") + std::strerror(errno);
    return false;
  }
  return true;
}

TEST_F(OutputLimitsTest, FullFileSystemStopsTheRunAndKeepsEarlierPictures) {
  // 64 KiB hold the first picture, not the second as well.
  Place({MakePicture(Layout::App0Comment, 20000), MakePicture(Layout::App0Quant, 60000),
         MakePicture(Layout::BareQuant, 1000)});
  const ProgramRun report = RunInChild([&](std::string& text) {
    if (!MountSmallFileSystem(output_, "size=64k", text)) return kChildSkipped;
    text = CarveAndDescribe();
    return 0;
  });
  if (report.exit_status == kChildSkipped) {
    GTEST_SKIP() << "cannot mount a small file system here: " << report.out;
  }
  ASSERT_EQ(report.exit_status, 0) << report.out;
  EXPECT_EQ(report.out, "error: No space left on device; image1.jpg=whole");
}

}  // namespace
}  // namespace karvex::large
