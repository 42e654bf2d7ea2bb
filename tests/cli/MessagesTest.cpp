// What karvex-cli says when things are not as they should be: a report that
// cannot be written, inputs that are not files, output folders that are not
// folders, file names taken for options, and paths that would break a line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "CliFolderTest.h"
#include "CraftedPictures.h"
#include "Files.h"

namespace karvex::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Each test starts with an input.bin that holds three pictures, hence the counts of 3 and the
// names image1.jpg to image3.jpg below.
class MessagesTest : public CliFolderTest {
 protected:
  void SetUp() override { ThreeKindsOfPicture().WriteTo(folder_ / "input.bin"); }
};

// One way for stdout to fail under one report format. The flags go before the arguments common to
// the cases, and the reason is the system's own text for the error.
struct UnwritableReportCase {
  const char* name;
  std::vector<std::string> flags;
  bool reader_gone;  // else stdout is /dev/full
  const char* reason;
};

// GoogleTest finds this overload through the namespace of the type. Without it a failing case
// would be shown as the raw bytes of the struct.
void PrintTo(const UnwritableReportCase& c, std::ostream* out) { *out << c.name; }

class UnwritableReportTest : public MessagesTest,
                             public ::testing::WithParamInterface<UnwritableReportCase> {};

// The report is the program's answer: one that cannot be written is a failure,
// and the run ends there rather than write pictures nobody hears of.
TEST_P(UnwritableReportTest, IsAnErrorAndEndsTheRun) {
  const UnwritableReportCase& c = GetParam();
  // A second input shows whether the run really stops: if it went on, more pictures would turn up
  // in the output folder.
  ThreeKindsOfPicture().WriteTo(folder_ / "second.bin");
  RunOptions options;
  if (c.reader_gone) {
    options.stdout_reader_gone = true;
  } else {
    options.stdout_file = "/dev/full";
  }
  std::vector<std::string> arguments = c.flags;
  for (const char* argument : {"-o", "out", "input.bin", "second.bin"}) {
    arguments.push_back(argument);
  }

  const ProgramRun run = Run(arguments, options);

  EXPECT_EQ(run.exit_status, 1);
  // Compared whole, so a second complaint, about the next picture or input, fails the test too.
  // With a closed pipe the message also shows that the program outlived SIGPIPE, whose default
  // action would have killed it silently.
  EXPECT_EQ(run.err, std::string("karvex-cli: write report to stdout: ") + c.reason + "\n");
  // At most the picture whose line failed; second.bin never begun.
  if (fs::exists(folder_ / "out")) {
    EXPECT_LE(FolderEntries(folder_ / "out").size(), 1u);
  }
}

// Writing to /dev/full fails with "No space left on device", and writing to a pipe without a
// reader with "Broken pipe". The lambda turns the case names into test names, so they must be
// unique and without spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnwritableReportTest,
    ::testing::Values(
        UnwritableReportCase{"TextOnDevFull", {}, false, "No space left on device"},
        UnwritableReportCase{"JsonOnDevFull", {"--json"}, false, "No space left on device"},
        UnwritableReportCase{"ListOnDevFull", {"--list"}, false, "No space left on device"},
        UnwritableReportCase{"TextIntoClosedPipe", {}, true, "Broken pipe"},
        UnwritableReportCase{"JsonIntoClosedPipe", {"--json"}, true, "Broken pipe"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// An input that exists but cannot be carved. The path comes from a function because the test's
// folder is not known when the cases are listed.
struct UnusableInputCase {
  const char* name;
  // Makes the input in `folder` (or names one) and returns its path.
  std::function<std::string(const fs::path& folder)> make;
  // Only a part of the error text; the test checks the program name and the quoted path
  // separately.
  std::string message;
};

void PrintTo(const UnusableInputCase& c, std::ostream* out) { *out << c.name; }

class UnusableInputTest : public MessagesTest,
                          public ::testing::WithParamInterface<UnusableInputCase> {};

// Refused at once, saying what the path is; the other inputs are carved.
TEST_P(UnusableInputTest, IsRefusedWithAnHonestMessage) {
  const UnusableInputCase& c = GetParam();
  const std::string path = c.make(folder_);
  // Some of the /proc and /sys files are not there on every system. The case is then skipped,
  // since the error would be about a missing file instead.
  if (!fs::exists(fs::symlink_status(path))) GTEST_SKIP() << path << " is missing here";

  // The unusable path comes first, so the pictures found in input.bin show that the run went on
  // after the refusal.
  const ProgramRun run = Run({"--list", path, "input.bin"});

  EXPECT_EQ(run.exit_status, 1);
  EXPECT_THAT(run.err, HasSubstr("karvex-cli: "));
  EXPECT_THAT(run.err, HasSubstr("'" + path + "': "));
  EXPECT_THAT(run.err, HasSubstr(c.message));
  // Neither a bare system error nor a claim that the file changed tells the user what is wrong
  // with the path.
  EXPECT_THAT(run.err, Not(HasSubstr("Invalid argument")));
  EXPECT_THAT(run.err, Not(HasSubstr("changed while being scanned")));
  // The refused path may have a heading, but no result line straight after it, which would pass
  // the refusal off as a finished scan.
  EXPECT_THAT(run.out, Not(HasSubstr("==> " + path + " <==\nИзвлечено")));
  EXPECT_THAT(run.out, HasSubstr("==> input.bin <==\n"));
  EXPECT_THAT(run.out, HasSubstr("Извлечено 3 картинок формата jpg"));
}

// The two devices never run out of data, so a scan of them would not end. Files in /proc usually
// give their size as 0 although reading them yields text, so the size alone cannot be relied on.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnusableInputTest,
    ::testing::Values(
        UnusableInputCase{"DevZero", [](const fs::path&) { return std::string("/dev/zero"); },
                          "is a character device, not a file"},
        UnusableInputCase{"DevUrandom", [](const fs::path&) { return std::string("/dev/urandom"); },
                          "is a character device, not a file"},
        UnusableInputCase{"NamedPipe",
                          [](const fs::path& folder) {
                            // Nothing ever writes to this pipe, so a plain open for reading would
                            // block and hang the test. EXPECT is used because ASSERT cannot stand
                            // in a function that returns a value.
                            EXPECT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
                            return (folder / "pipe").string();
                          },
                          "is a named pipe, not a file"},
        UnusableInputCase{"Folder", [](const fs::path& folder) { return folder.string(); },
                          "is a folder, not a file"},
        UnusableInputCase{"ProcFile",
                          [](const fs::path&) { return std::string("/proc/self/status"); },
                          "made up by the kernel as it is read"},
        UnusableInputCase{"SysfsFile",
                          [](const fs::path&) { return std::string("/sys/kernel/uevent_seqnum"); },
                          "made up by the kernel as it is read"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// What stands at "target" in place of a folder, with the exit status and the end of the error line
// it must lead to.
struct OutputFolderCase {
  const char* name;
  std::function<void(const fs::path& folder)> make;  // makes what "-o target" names
  int exit_status;
  std::string message;
};

void PrintTo(const OutputFolderCase& c, std::ostream* out) { *out << c.name; }

class OutputFolderTest : public MessagesTest,
                         public ::testing::WithParamInterface<OutputFolderCase> {};

TEST_P(OutputFolderTest, SaysWhatIsWrongAndWritesNothing) {
  const OutputFolderCase& c = GetParam();
  c.make(folder_);
  // Taken after make has run, so that what it created counts as already there and only additions
  // by the program show up.
  const std::set<std::string> before = FolderEntries(folder_);

  const ProgramRun run = Run({"-o", "target", "input.bin"});

  EXPECT_EQ(run.exit_status, c.exit_status);
  EXPECT_EQ(run.err,
            "karvex-cli: output folder 'target' is not a folder: it is " + c.message + "\n");
  EXPECT_THAT(run.out, IsEmpty());
  EXPECT_EQ(FolderEntries(folder_), before);
}

// A link is judged by what it leads to: one to a file is reported as a file, and only the dangling
// one is called a symbolic link.
INSTANTIATE_TEST_SUITE_P(
    Cases, OutputFolderTest,
    ::testing::Values(OutputFolderCase{"File",
                                       [](const fs::path& f) {
                                         WriteFile(f / "target", {1, 2});
                                       },
                                       1, "a file"},
                      OutputFolderCase{
                          "DanglingSymlink",
                          [](const fs::path& f) { fs::create_symlink(f / "gone", f / "target"); },
                          1, "a symbolic link to something that does not exist"},
                      OutputFolderCase{"SymlinkToAFile",
                                       [](const fs::path& f) {
                                         WriteFile(f / "file", {});
                                         fs::create_symlink(f / "file", f / "target");
                                       },
                                       1, "a file"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// The counterpart of the refused links above. The pictures are looked for in "real", which shows
// that the link was followed and not replaced.
TEST_F(MessagesTest, OutputFolderGivenAsASymlinkToAFolderIsUsed) {
  fs::create_directory(folder_ / "real");
  fs::create_directory_symlink(folder_ / "real", folder_ / "link");

  const ProgramRun run = Run({"-q", "-o", "link", "input.bin"});

  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(FolderEntries(folder_ / "real"),
            (std::set<std::string>{"image1.jpg", "image2.jpg", "image3.jpg"}));
}

// An empty name is a mistake in the command line, so the status is 2 and the usage is shown,
// unlike the status 1 for a target that exists but is not a folder.
TEST_F(MessagesTest, EmptyOutputFolderIsBadUsage) {
  const ProgramRun run = Run({"-o", "", "input.bin"});

  EXPECT_EQ(run.exit_status, 2);
  EXPECT_THAT(run.err, HasSubstr("the output folder is empty"));
  EXPECT_THAT(run.err, HasSubstr("Usage: karvex-cli"));
  EXPECT_EQ(FolderEntries(folder_), std::set<std::string>{"input.bin"});
}

// The same name is tried twice: bare, it is refused with a hint that spells out the working
// command, and after -- it is read as a path.
TEST_F(MessagesTest, FileNamedLikeAnOptionGetsAHintAndWorksAfterDoubleDash) {
  fs::rename(folder_ / "input.bin", folder_ / "-photos.bin");

  const ProgramRun taken = Run({"-photos.bin"});
  const ProgramRun carved = Run({"--list", "--", "-photos.bin"});

  EXPECT_EQ(taken.exit_status, 2);
  EXPECT_THAT(taken.err, HasSubstr("'-photos.bin' was taken for an option"));
  EXPECT_THAT(taken.err, HasSubstr("karvex-cli [OPTIONS] -- -photos.bin"));
  EXPECT_EQ(carved.exit_status, 0) << carved.err;
  EXPECT_THAT(carved.out, HasSubstr("Извлечено 3 картинок формата jpg"));
}

// A tab or a newline in a path would split a picture's line: they are escaped.
TEST_F(MessagesTest, PathsWithTabsAndNewlinesKeepOneLinePerPicture) {
  fs::rename(folder_ / "input.bin", folder_ / "new\nline.bin");
  // This name holds a single backslash. It must be escaped as well, or a real backslash followed
  // by n would look the same as an escaped newline.
  ThreeKindsOfPicture().WriteTo(folder_ / "back\\slash.bin");

  const ProgramRun run = Run({"-o", "tab\there", "new\nline.bin", "back\\slash.bin"});

  EXPECT_EQ(run.exit_status, 0) << run.err;
  const std::string expected_heads[] = {"==> new\\nline.bin <==", "==> back\\\\slash.bin <=="};
  std::vector<std::string> lines;
  // Only text that ends in a newline is counted as a line, so a last line left unfinished would
  // make the count below fall short.
  for (std::size_t start = 0, end; (end = run.out.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(run.out.substr(start, end - start));
  }
  ASSERT_EQ(lines.size(), 10u) << run.out;  // 2 x (heading, 3 pictures, result)
  EXPECT_EQ(lines[0], expected_heads[0]);
  EXPECT_EQ(lines[5], expected_heads[1]);
  EXPECT_THAT(lines[1], ::testing::StartsWith("tab\\there/image1.jpg\t"));
  // Both inputs write into one folder, where image1.jpg is already taken by the first, so the
  // second input's first picture gets this other name.
  EXPECT_THAT(lines[6], ::testing::StartsWith("tab\\there/image-rename-pls-1.jpg\t"));
  for (const int picture : {1, 2, 3, 6, 7, 8}) {
    // Four tabs separate five columns; a tab left unescaped in the folder's name would make it
    // five tabs.
    EXPECT_EQ(std::count(lines[picture].begin(), lines[picture].end(), '\t'), 4) << lines[picture];
  }
  // Three pictures from each input, none overwritten. The folder on disk keeps its real tab: only
  // the report escapes it.
  EXPECT_EQ(FolderEntries(folder_ / "tab\there").size(), 6u);
}

}  // namespace
}  // namespace karvex::testing
