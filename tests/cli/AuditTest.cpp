// The command line's audit options on real pictures made with cjpeg: the
// decode check, hashes, the size filter, the run record and the report file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CliFolderTest.h"
#include "CraftedPictures.h"
#include "EncodedPictures.h"
#include "Files.h"

namespace karvex::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;

// The first word that sha256sum prints for `file`: its hash.
std::string Sha256sumOf(const fs::path& file) {
  const std::string out = RunProgram("sha256sum", {file.string()}).out;
  return out.substr(0, out.find_first_of(" \n"));
}

bool DjpegAccepts(const fs::path& file) {
  return RunProgram("djpeg", {"-outfile", "/dev/null", file.string()}).exit_status == 0;
}

// A cjpeg picture of `width` × `height` pixels of a simple pattern.
Bytes MakeJpeg(const fs::path& folder, int width, int height) {
  std::string ppm = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  for (int i = 0; i < width * height; ++i) {
    ppm += static_cast<char>(i % 251);
    ppm += static_cast<char>(i * 3 % 256);
    ppm += static_cast<char>(i / 7 % 256);
  }
  WriteFile(folder / "source.ppm", Bytes(ppm.begin(), ppm.end()));
  const ProgramRun cjpeg =
      RunProgram("cjpeg", {"-quality", "80", "-outfile", (folder / "made.jpg").string(),
                           (folder / "source.ppm").string()});
  EXPECT_EQ(cjpeg.exit_status, 0) << cjpeg.err;
  return ReadFile(folder / "made.jpg");
}

// Three pictures: a large intact one, a small intact one, and a large one
// with junk before its end marker (whole in form, but it does not decode:
// damaged).
struct Pictures {
  Bytes large, small, junk_before_end;
};

class AuditTest : public CliFolderTest {
 protected:
  void SetUp() override {
    pictures_.large = MakeJpeg(folder_, 96, 64);
    pictures_.small = MakeJpeg(folder_, 8, 8);
    pictures_.junk_before_end = MakeJpeg(folder_, 80, 72);
    pictures_.junk_before_end.insert(pictures_.junk_before_end.end() - 2, 40, 0x3C);
    ASSERT_LT(pictures_.small.size(), kMinSize);
    ASSERT_GT(pictures_.large.size(), kMinSize);
    fixture_.Filler(100)
        .IntactPicture(pictures_.large, "App0Quant")
        .Filler(50)
        .IntactPicture(pictures_.small, "App0Quant")
        .Filler(50)
        .IntactPicture(pictures_.junk_before_end, "App0Quant")
        .Filler(30);
    fixture_.WriteTo(folder_ / "input.bin");
  }
  std::string Sha256sum(const fs::path& file) { return Sha256sumOf(folder_ / file); }

  static constexpr std::size_t kMinSize = 1000;
  Pictures pictures_;
  FixtureBuilder fixture_;
};

TEST_F(AuditTest, VerifyAndHashAgreeWithDjpegAndSha256sumOnTheWrittenFiles) {
  const ProgramRun run = Run({"--json", "--verify", "--hash", "-o", "out", "input.bin"});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const Json pictures = Json::parse(run.out)["inputs"][0]["pictures"];
  ASSERT_EQ(pictures.size(), 3u);
  for (const Json& picture : pictures) {
    const fs::path file = folder_ / picture["file"].get<std::string>();
    EXPECT_EQ(picture["sha256"], Sha256sum(file)) << file;
    EXPECT_EQ(picture["decodes"], DjpegAccepts(file)) << file;
    EXPECT_EQ(picture["decode_error"].is_null(), picture["decodes"].get<bool>());
  }
  EXPECT_EQ(pictures[2]["decodes"], false);
  EXPECT_THAT(pictures[2]["decode_error"].get<std::string>(), HasSubstr("extraneous bytes"));
}

TEST_F(AuditTest, ChecksAreNullUnlessAskedFor) {
  struct Case {
    std::vector<std::string> arguments;
    bool decodes, sha256;
  };
  for (const Case& c : {Case{{"--json", "-l", "input.bin"}, false, false},
                        Case{{"--json", "-l", "--verify", "input.bin"}, true, false},
                        Case{{"--json", "-l", "--hash", "input.bin"}, false, true}}) {
    const ProgramRun run = Run(c.arguments);
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const Json report = Json::parse(run.out);
    for (const Json& picture : report["inputs"][0]["pictures"]) {
      EXPECT_EQ(picture["decodes"].is_null(), !c.decodes) << c.arguments[2];
      EXPECT_EQ(picture["sha256"].is_null(), !c.sha256) << c.arguments[2];
    }
  }
}

TEST_F(AuditTest, ListingChecksThePicturesInTheInput) {
  const ProgramRun run = Run({"-l", "--verify", "--hash", "input.bin"});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  std::string expected;
  const Bytes* const bytes[] = {&pictures_.large, &pictures_.small, &pictures_.junk_before_end};
  for (std::size_t i = 0; i < 3; ++i) {
    const PlacedPicture& placed = fixture_.pictures()[i];
    WriteFile(folder_ / "expected.jpg", *bytes[i]);
    // The junk after the last MCU is found at its first byte, the 40 bytes
    // before the end marker.
    const std::int64_t junk = placed.offset + placed.length - 2 - 40;
    expected += "-\t" + std::to_string(placed.offset) + "\t" + std::to_string(placed.length) +
                "\tApp0Quant\t" +
                (i < 2 ? "intact\tdecodes"
                       : "damaged@" + std::to_string(junk) +
                             "\tundecodable: Corrupt JPEG data: N extraneous bytes before marker "
                             "0xd9") +
                "\t" + Sha256sum("expected.jpg") + "\n";
  }
  // How much of the junk the decoder takes for scan data is its own affair.
  const std::string out =
      std::regex_replace(run.out, std::regex(R"(\d+ extraneous)"), "N extraneous");
  EXPECT_EQ(out, expected + "Извлечено 3 картинок формата jpg\n");
}

TEST_F(AuditTest, MinSizeNeitherWritesNorListsShorterPictures) {
  const std::string min_size = std::to_string(kMinSize);
  for (const bool listing : {false, true}) {
    std::vector<std::string> arguments = {"--json", "--min-size", min_size, "-o", "out"};
    if (listing) arguments.push_back("-l");
    arguments.push_back("input.bin");
    const ProgramRun run = Run(arguments);
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const Json input = Json::parse(run.out)["inputs"][0];
    EXPECT_EQ(input["count"], 2);
    EXPECT_EQ(input["skipped"], 1);
    ASSERT_EQ(input["pictures"].size(), 2u);
    EXPECT_EQ(input["pictures"][0]["offset"], fixture_.pictures()[0].offset);
    EXPECT_EQ(input["pictures"][1]["offset"], fixture_.pictures()[2].offset);
    if (!listing) {
      // Numbered by what is written: the third picture is image2.
      EXPECT_EQ(ReadFile(folder_ / "out/image2.jpg"), pictures_.junk_before_end);
      EXPECT_FALSE(fs::exists(folder_ / "out/image3.jpg"));
    }
  }
  const ProgramRun text = Run({"-l", "--min-size", min_size, "input.bin"});
  EXPECT_THAT(text.out, HasSubstr("Извлечено 2 картинок формата jpg"));
}

// A cut-off picture followed by a whole one: classic takes both as one
// damaged picture; extended finds the damaged one and the whole one after it.
// --intact-only keeps only intact pictures, counts the rest as skipped, and
// numbers the files by what it writes.
TEST_F(AuditTest, IntactOnlyNeitherWritesNorListsDamagedPictures) {
  Bytes input(pictures_.large.begin(),
              pictures_.large.begin() + static_cast<std::ptrdiff_t>(pictures_.large.size() / 2));
  const auto whole_at = static_cast<std::int64_t>(input.size());
  input.insert(input.end(), pictures_.small.begin(), pictures_.small.end());
  WriteFile(folder_ / "cut.bin", input);
  struct Case {
    std::vector<std::string> recognition;
    bool intact_only;
    int count, skipped;
  };
  const Case cases[] = {
      {{}, false, 1, 0}, {{}, true, 0, 1}, {{"-x"}, false, 2, 0}, {{"-x"}, true, 1, 1}};
  for (const Case& c : cases) {
    for (const bool listing : {false, true}) {
      fs::remove_all(folder_ / "out");
      std::vector<std::string> arguments = c.recognition;
      for (const char* argument : {"--json", "-o", "out"}) arguments.emplace_back(argument);
      if (c.intact_only) arguments.emplace_back("--intact-only");
      if (listing) arguments.emplace_back("-l");
      arguments.emplace_back("cut.bin");
      const ProgramRun run = Run(arguments);
      ASSERT_EQ(run.exit_status, 0) << run.err;
      const Json report = Json::parse(run.out)["inputs"][0];
      const std::string label = ::testing::PrintToString(arguments);
      EXPECT_EQ(report["count"], c.count) << label;
      EXPECT_EQ(report["skipped"], c.skipped) << label;
      for (const Json& picture : report["pictures"]) {
        if (c.intact_only) {
          EXPECT_EQ(picture["intact"], true) << label;
        }
      }
      if (c.intact_only && c.count == 1) {
        EXPECT_EQ(report["pictures"][0]["offset"], whole_at) << label;
        if (!listing) {
          EXPECT_EQ(ReadFile(folder_ / "out/image1.jpg"), pictures_.small) << label;
        }
      }
      if (!listing) {
        EXPECT_EQ(fs::exists(folder_ / "out/image1.jpg"), c.count > 0) << label;
      }
    }
  }
}

// The three verdicts as each check gives them: the full check says intact only
// of a picture that decodes, and not checked of arithmetic coding; markers and
// segments alone never say intact; --intact-only keeps only intact pictures.
TEST_F(AuditTest, VerdictsFollowTheCheckAskedFor) {
  FixtureBuilder fixture;
  fixture.Filler(20)
      .IntactPicture(EncodePicture(64, 48, 1, "-quality 80"), "App0Quant")
      .Filler(20)
      .IntactPicture(EncodePicture(64, 48, 2, "-arithmetic"), "App0Quant")
      .Filler(20)
      .IntactPicture(pictures_.junk_before_end, "App0Quant");
  fixture.WriteTo(folder_ / "three.bin");
  const Json null;
  struct Case {
    std::vector<std::string> arguments;
    std::vector<Json> intact;  // of the pictures listed
    std::vector<Json> problems;
    int skipped;
  };
  const Case cases[] = {
      {{},
       {true, null, false},
       {null, "not checked: arithmetic coding", "data where a marker must stand"},
       0},
      {{"--intact-only"}, {true}, {null}, 2},
      {{"--structure-only"},
       {null, null, null},
       {"not checked: entropy-coded data", "not checked: entropy-coded data",
        "not checked: entropy-coded data"},
       0},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = {"--json", "-l"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    arguments.emplace_back("three.bin");
    const ProgramRun run = Run(arguments);
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const Json report = Json::parse(run.out)["inputs"][0];
    const std::string label = ::testing::PrintToString(arguments);
    ASSERT_EQ(report["pictures"].size(), c.intact.size()) << label;
    EXPECT_EQ(report["skipped"], c.skipped) << label;
    for (std::size_t i = 0; i < c.intact.size(); ++i) {
      const Json& picture = report["pictures"][i];
      EXPECT_EQ(picture["intact"], c.intact[i]) << label << " picture " << i;
      const Json what = picture["problem"].is_null() ? null : picture["problem"]["what"];
      EXPECT_EQ(what, c.problems[i]) << label << " picture " << i;
    }
  }
  EXPECT_EQ(Run({"--intact-only", "--structure-only", "three.bin"}).exit_status, 2);
}

TEST_F(AuditTest, RunRecordNamesTheModeAndTheCommandLine) {
  for (const std::string mode : {"classic", "extended"}) {
    std::vector<std::string> arguments = {"--json", "-l", "input.bin"};
    if (mode == "extended") arguments.insert(arguments.begin(), "-x");
    const ProgramRun run = Run(arguments);
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const Json report = Json::parse(run.out);
    EXPECT_EQ(report["mode"], mode);
    arguments.insert(arguments.begin(), kCli.string());
    EXPECT_EQ(report["arguments"], Json(arguments));
    EXPECT_EQ(report["interrupted"], false);
  }
}

TEST_F(AuditTest, ReportFileNeverOverwritesAndComesBesideTheTextLines) {
  WriteFile(folder_ / "report.json", {'k', 'e', 'e', 'p'});
  const ProgramRun first = Run({"-l", "--report", "report.json", "input.bin"});
  const ProgramRun second = Run({"-l", "--report", "report.json", "input.bin"});

  for (const ProgramRun* run : {&first, &second}) {
    EXPECT_EQ(run->exit_status, 0) << run->err;
    EXPECT_THAT(run->out, HasSubstr("Извлечено 3 картинок формата jpg"));
  }
  EXPECT_EQ(ReadFile(folder_ / "report.json"), (Bytes{'k', 'e', 'e', 'p'}));
  for (const char* name : {"report-2.json", "report-3.json"}) {
    const Bytes bytes = ReadFile(folder_ / name);
    const Json report = Json::parse(std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(report["tool"], "karvex-cli");
    EXPECT_EQ(report["inputs"][0]["count"], 3);
  }
}

TEST_F(AuditTest, ReportFileThatCannotBeMadeIsAnErrorBeforeTheRun) {
  const ProgramRun run = Run({"--report", "missing/report.json", "-o", "out", "input.bin"});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_THAT(run.err, HasSubstr("'missing/report.json': No such file or directory"));
  EXPECT_FALSE(fs::exists(folder_ / "out/image1.jpg"));
}

// The output folder swapped for a symlink to another folder while the first
// of two inputs is carved: every picture of both goes into the folder opened
// at the start, and every hash is that of the file written there, none of
// the files planted behind the symlink.
TEST_F(AuditTest, ChecksAndLaterInputsKeepToTheFolderOpenedAtTheStart) {
  const Bytes picture = MakeJpeg(folder_, 600, 400);
  constexpr std::size_t kEach = 30;
  for (const char* name : {"first.bin", "second.bin"}) {
    FixtureBuilder input;
    for (std::size_t i = 0; i < kEach; ++i) input.Filler(20).IntactPicture(picture, "App0Quant");
    input.WriteTo(folder_ / name);
  }
  fs::create_directory(folder_ / "planted");
  for (std::size_t i = 1; i <= 2 * kEach; ++i) {
    WriteFile(folder_ / "planted" / ("image" + std::to_string(i) + ".jpg"), {'p'});
  }
  const std::set<std::string> planted = FolderEntries(folder_ / "planted");

  RunOptions options;
  options.stdout_file = folder_ / "stdout.json";
  options.stderr_file = folder_ / "stderr.txt";
  RunningProgram child = StartProgram(
      kCli.string(), {"--json", "--verify", "--hash", "-o", "out", "first.bin", "second.bin"},
      folder_, options);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(folder_ / "out/image1.jpg") && !child.HasEnded() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  child.Signal(SIGSTOP);
  fs::rename(folder_ / "out", folder_ / "written");
  fs::create_directory_symlink("planted", folder_ / "out");
  child.Signal(SIGCONT);
  const ProgramRun run = child.Finish();
  ASSERT_EQ(run.exit_status, 0) << ReadText(*options.stderr_file);

  EXPECT_EQ(FolderEntries(folder_ / "planted"), planted);
  EXPECT_EQ(FolderEntries(folder_ / "written").size(), 2 * kEach);
  const Json report = Json::parse(ReadText(*options.stdout_file));
  ASSERT_EQ(report["inputs"].size(), 2u);
  const std::string hash = Sha256sum("written/image1.jpg");
  for (const Json& input : report["inputs"]) {
    ASSERT_EQ(input["pictures"].size(), kEach);
    for (const Json& entry : input["pictures"]) {
      EXPECT_EQ(entry["sha256"], hash) << entry["file"];
      EXPECT_EQ(entry["decodes"], true) << entry["file"];
    }
  }
}

// A stop while the pictures are still being checked, after the walk (writing)
// or during it (listing): the checks under way give up and the rest are
// skipped, every picture found is still reported, the ones cut short without
// their checks, and the run is reported stopped.
TEST_F(AuditTest, StopWhileCheckingEndsTheChecksAndReportsTheRest) {
  // Twelve pictures that take a while each to decode.
  const Bytes slow = MakeJpeg(folder_, 4000, 3000);
  constexpr std::size_t kCount = 12;
  FixtureBuilder many;
  for (std::size_t i = 0; i < kCount; ++i) many.Filler(20).IntactPicture(slow, "App0Quant");
  many.WriteTo(folder_ / "many.bin");

  for (const bool listing : {false, true}) {
    SCOPED_TRACE(listing ? "listing" : "writing");
    fs::remove_all(folder_ / "out");
    fs::remove(folder_ / "stdout.json");  // the last run's report is not this one's
    RunOptions options;
    options.stdout_file = folder_ / "stdout.json";
    options.stderr_file = folder_ / "stderr.txt";
    // Two processors, so that the checks take a while on any machine.
    options.processors = 2;
    std::vector<std::string> arguments = {"--json", "--verify", "--hash", "-o", "out", "many.bin"};
    if (listing) arguments.insert(arguments.begin(), "-l");
    RunningProgram child = StartProgram(kCli.string(), arguments, folder_, options);
    // Writing: once every picture is on disk. Listing: once the first is reported.
    const auto ready = [&] {
      if (!listing) {
        return fs::exists(folder_ / "out") && FolderEntries(folder_ / "out").size() == kCount;
      }
      if (!fs::exists(*options.stdout_file)) return false;
      const Bytes out = ReadFile(*options.stdout_file);
      return std::string(out.begin(), out.end()).find("\"sha256\"") != std::string::npos;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ready() && !child.HasEnded() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    child.Signal(SIGINT);
    const ProgramRun run = child.Finish();
    const std::string err = ReadText(*options.stderr_file);
    EXPECT_EQ(run.exit_status, 130) << err;
    EXPECT_THAT(err, HasSubstr("stopped by SIGINT"));
    const Json report = Json::parse(ReadText(*options.stdout_file));
    EXPECT_EQ(report["interrupted"], true);
    const Json& pictures = report["inputs"][0]["pictures"];
    const auto unchecked = std::count_if(pictures.begin(), pictures.end(), [](const Json& picture) {
      return picture["sha256"].is_null() && picture["decodes"].is_null();
    });
    EXPECT_GE(unchecked, 1);
    for (const Json& picture : pictures) {
      if (!picture["sha256"].is_null()) {
        EXPECT_EQ(picture["decodes"], true);
      }
    }
    if (!listing) {
      EXPECT_EQ(pictures.size(), kCount);
      EXPECT_EQ(FolderEntries(folder_ / "out").size(), kCount);
    }
  }
}

// stdout that fails from the start: its report is given up, said on stderr,
// and the run goes on for the report file, which lists every picture written.
TEST_F(AuditTest, ReportFileIsCompletedWhateverHappensToStdout) {
  struct Case {
    const char* name;
    RunOptions options;
    const char* reason;
  };
  RunOptions full, gone, closed;
  full.stdout_file = "/dev/full";
  gone.stdout_reader_gone = true;
  closed.stdout_closed = true;
  for (const Case& c :
       {Case{"full", full, "No space left on device"}, Case{"reader gone", gone, "Broken pipe"},
        Case{"closed", closed, "Bad file descriptor"}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_ / "out");
    fs::remove(folder_ / "report.json");
    const ProgramRun run = Run({"--report", "report.json", "-o", "out", "input.bin"}, c.options);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_THAT(run.err, HasSubstr(std::string("write report to stdout: ") + c.reason));
    const Bytes bytes = ReadFile(folder_ / "report.json");
    const Json report = Json::parse(std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(report["interrupted"], false);
    const Json& input = report["inputs"][0];
    EXPECT_EQ(input["count"], 3);
    ASSERT_EQ(input["pictures"].size(), 3u);
    for (const Json& picture : input["pictures"]) {
      EXPECT_TRUE(fs::exists(folder_ / picture["file"].get<std::string>()));
    }
    EXPECT_EQ(FolderEntries(folder_ / "out").size(), 3u);
  }
}

// A device or a named pipe is written to as it is, never beside.
TEST_F(AuditTest, ReportToADeviceOrAPipeGoesThere) {
  ASSERT_EQ(::mkfifo((folder_ / "unread").c_str(), 0600), 0);
  struct Case {
    std::string target;
    int exit_status;
    const char* error;  // on stderr; "" for none
    bool carved;        // or refused before the run
  };
  for (const Case& c :
       {Case{"/dev/null", 0, "", true},
        Case{"/dev/full", 1, "report file '/dev/full': No space left on device", true},
        Case{"unread", 1, "'unread': no program reads from this named pipe", false}}) {
    SCOPED_TRACE(c.target);
    const ProgramRun run = Run({"-l", "--report", c.target, "input.bin"});
    EXPECT_EQ(run.exit_status, c.exit_status) << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.error));
    EXPECT_EQ(run.out.find("Извлечено 3 картинок формата jpg") != std::string::npos, c.carved);
    EXPECT_FALSE(fs::exists(c.target + "-2"));
    EXPECT_FALSE(fs::exists(folder_ / (c.target + "-2")));
  }
}

}  // namespace
}  // namespace karvex::testing
