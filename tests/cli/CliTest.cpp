// Runs the real karvex-cli binary on small fixtures in temporary folders.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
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
using ::testing::StartsWith;
using Json = nlohmann::ordered_json;

// The same wording for any count, 1 included, and no newline at the end: callers add it where a
// line must follow. The failure tests look for its first word alone to show that a run that broke
// off printed no result.
std::string ResultLine(std::int64_t count) {
  return "Извлечено " + std::to_string(count) + " картинок формата jpg";
}

// Five columns set apart by tabs, without the newline. `file` is the path as the program prints
// it, "-" when listing and with the folder in front under -o; the rest comes from the fixture, so
// the expectation does not lean on the program's own figures.
std::string PictureLine(const std::string& file, const PlacedPicture& picture) {
  return file + "\t" + std::to_string(picture.offset) + "\t" + std::to_string(picture.length) +
         "\t" + picture.layout + "\t" + picture.verdict;
}

RunOptions OnTerminal(Streams streams, int columns = 0) {
  RunOptions options;
  options.streams = streams;
  options.terminal_columns = columns;
  return options;
}

// GoogleTest makes a new object for each test, and with it a new folder, so tests can reuse names
// such as input.bin. Run starts the program inside that folder, which is why the tests pass bare
// relative names and find the pictures there when no -o is given.
class CliTest : public CliFolderTest {
 protected:
  // Writes `fixture` as `name` in the test's folder.
  void Place(const FixtureBuilder& fixture, const std::string& name) {
    fixture.WriteTo(folder_ / name);
  }
};

TEST_F(CliTest, PrintsAPictureLinePerPictureThenTheResultLine) {
  const FixtureBuilder fixture = ThreeKindsOfPicture();
  Place(fixture, "input.bin");

  const ProgramRun run = Run({"input.bin"});

  EXPECT_EQ(run.exit_status, 0);
  EXPECT_THAT(run.err, IsEmpty());  // not a terminal: no progress bar
  const auto& pictures = fixture.pictures();
  // The whole of stdout is compared, so an extra line, a missing one or another order fails.
  // Numbers follow the order of the pictures in the fixture, from 1.
  EXPECT_EQ(run.out, PictureLine("image1.jpg", pictures[0]) + "\n" +
                         PictureLine("image2.jpg", pictures[1]) + "\n" +
                         PictureLine("image3.jpg", pictures[2]) + "\n" + ResultLine(3) + "\n");
  // The report could be right while the files are not, so the bytes on disk are compared with the
  // same stretch of the input.
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    const fs::path written = folder_ / ("image" + std::to_string(i + 1) + ".jpg");
    EXPECT_EQ(ReadFile(written), fixture.Slice(pictures[i])) << written;
  }
}

TEST_F(CliTest, JsonReportHasEveryPictureInTheDocumentedShape) {
  const FixtureBuilder fixture = ThreeKindsOfPicture();
  Place(fixture, "input.bin");

  const ProgramRun run = Run({"--json", "input.bin"});

  EXPECT_EQ(run.exit_status, 0);
  EXPECT_THAT(run.err, IsEmpty());
  Json report = Json::parse(run.out);
  Json pictures = Json::array();
  for (std::size_t i = 0; i < fixture.pictures().size(); ++i) {
    const PlacedPicture& picture = fixture.pictures()[i];
    // What broke is the engine's wording; where it broke is known.
    const Json& what = report["inputs"][0]["pictures"][i]["problem"]["what"];
    // `report` is not const, so a missing key or element is added as null by the lookup above and
    // fails this check, where a const lookup would be undefined.
    EXPECT_TRUE(what.is_string() && !what.get<std::string>().empty()) << what;
    // "damaged@" has 8 characters, so substr(8) of "damaged@23" leaves "23", the offset of the
    // damage. This holds for damaged pictures alone: a verdict shorter than 8 characters would
    // make substr throw. The fields with nothing to tell must still be there, as null.
    pictures.push_back(
        {{"file", "image" + std::to_string(i + 1) + ".jpg"},
         {"offset", picture.offset},
         {"length", picture.length},
         {"layout", picture.layout},
         {"intact", false},
         {"problem", {{"what", what}, {"offset", std::stoll(picture.verdict.substr(8))}}},
         {"decodes", nullptr},
         {"decode_error", nullptr},
         {"sha256", nullptr}});
  }
  // The moments vary; the rest is fixed, the keys' order included.
  const std::regex utc_second(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
  for (const char* moment : {"started", "finished"}) {
    EXPECT_TRUE(std::regex_match(report[moment].get<std::string>(), utc_second)) << report[moment];
  }
  // Fixed width and UTC make text order the order of time: "T09:59:59Z" sorts before "T10:00:00Z".
  // Both moments may fall in the same second, hence not strictly less.
  EXPECT_LE(report["started"], report["finished"]);
  // The two moments and the `what` texts are copied from the report, having been checked above;
  // the other values are stated independently. Json::array is spelled out for the inputs because
  // nlohmann may read bare nested braces as an object when their elements look like key and value
  // pairs.
  const Json expected = {
      {"tool", "karvex-cli"},
      {"version", "2.0"},
      {"mode", "classic"},
      {"arguments", {kCli.string(), "--json", "input.bin"}},
      {"started", report["started"]},
      {"inputs", Json::array({{{"path", "input.bin"},
                               {"size", fixture.bytes().size()},
                               {"volume", {{"scheme", nullptr}, {"partitions", Json::array()}}},
                               {"pictures", pictures},
                               {"count", 3},
                               {"skipped", 0},
                               {"error", nullptr}}})},
      {"finished", report["finished"]},
      {"interrupted", false}};
  EXPECT_EQ(report, expected);  // ordered: the keys' order counts too
}

TEST_F(CliTest, ListingWritesNothingAndFindsWhatARealRunWrites) {
  const FixtureBuilder fixture = ThreeKindsOfPicture();
  Place(fixture, "input.bin");

  const ProgramRun listed_text = Run({"--list", "input.bin"});
  // A listing must leave even the folder named by -o unmade.
  const ProgramRun listed = Run({"--list", "--json", "-o", "never-made", "input.bin"});

  EXPECT_EQ(listed_text.exit_status, 0);
  EXPECT_EQ(listed.exit_status, 0);
  // This has to come before the carving run below, which adds the folder "out".
  EXPECT_EQ(FolderEntries(folder_), std::set<std::string>{"input.bin"});
  std::string expected_text;
  for (const PlacedPicture& picture : fixture.pictures()) {
    expected_text += PictureLine("-", picture) + "\n";
  }
  EXPECT_EQ(listed_text.out, expected_text + ResultLine(3) + "\n");

  const ProgramRun carved = Run({"--json", "-o", "out", "input.bin"});
  ASSERT_EQ(carved.exit_status, 0);
  const Json listed_input = Json::parse(listed.out)["inputs"][0];
  const Json carved_input = Json::parse(carved.out)["inputs"][0];
  // An assertion that stops the test, since the loop indexes both const arrays by one size and an
  // index past the end would be undefined.
  ASSERT_EQ(listed_input["pictures"].size(), carved_input["pictures"].size());
  EXPECT_EQ(listed_input["count"], carved_input["count"]);
  for (std::size_t i = 0; i < listed_input["pictures"].size(); ++i) {
    const Json& found = listed_input["pictures"][i];
    const Json& written = carved_input["pictures"][i];
    EXPECT_TRUE(found["file"].is_null());
    EXPECT_EQ(found["offset"], written["offset"]);
    EXPECT_EQ(found["length"], written["length"]);
    EXPECT_EQ(found["layout"], written["layout"]);
    const Bytes& input = fixture.bytes();
    // The listing's offset and length cut the fixture's bytes, which are then compared with the
    // file the other run wrote. That ties the two runs together by content as well as by their
    // reports.
    const auto start = input.begin() + found["offset"].get<std::int64_t>();
    EXPECT_EQ(ReadFile(folder_ / written["file"].get<std::string>()),
              Bytes(start, start + found["length"].get<std::int64_t>()));
  }
}

// Thousands of copies of one tiny picture, which the walk hands on as
// repeats: every one listed in its own line, or counted as skipped.
TEST_F(CliTest, TinyCopiesAreListedOrSkippedEachOne) {
  // One copy takes 7 bytes, a picture of 6 and a zero after it. Copy i thus starts at 7 * i and is
  // damaged 2 bytes further on: copy 3 is listed at 21 with length 6 and "damaged@23".
  constexpr int kCopies = 2000;
  Bytes input;
  for (int i = 0; i < kCopies; ++i)
    input.insert(input.end(), {0xFF, 0xD8, 0xFF, 0xDB, 0xFF, 0xD9, 0x00});
  WriteFile(folder_ / "input.bin", input);

  const ProgramRun listed = Run({"--list", "input.bin"});
  ASSERT_EQ(listed.exit_status, 0);
  std::string expected;
  for (int i = 0; i < kCopies; ++i) {
    expected += "-\t" + std::to_string(7 * i) + "\t6\tBareQuant\tdamaged@" +
                std::to_string(7 * i + 2) + "\n";
  }
  EXPECT_EQ(listed.out, expected + ResultLine(kCopies) + "\n");

  // The size limit is inclusive: 6 keeps all the 6-byte copies and 7 drops them all. --intact-only
  // drops them too, as all are damaged.
  const struct {
    std::vector<std::string> filter;
    int count;
  } cases[] = {{{"--min-size", "6"}, kCopies}, {{"--min-size", "7"}, 0}, {{"--intact-only"}, 0}};
  for (const auto& c : cases) {
    std::vector<std::string> arguments = {"--list", "--json"};
    arguments.insert(arguments.end(), c.filter.begin(), c.filter.end());
    arguments.push_back("input.bin");
    const ProgramRun run = Run(arguments);
    ASSERT_EQ(run.exit_status, 0) << c.filter[0];
    const Json report = Json::parse(run.out)["inputs"][0];
    EXPECT_EQ(report["count"], c.count) << c.filter[0];
    EXPECT_EQ(report["pictures"].size(), static_cast<std::size_t>(c.count)) << c.filter[0];
    // Found and skipped must add up to the number of copies, so a repeat that is dropped without
    // being counted shows here.
    EXPECT_EQ(report["skipped"], kCopies - c.count) << c.filter[0];
  }
}

// A run maps its input (its starts looked for on two more threads, which a
// file of more than 8 MiB gets) unless told --no-map, and must report and
// write exactly what a run that reads it does.
TEST_F(CliTest, MappedInputGivesTheSameReportAndPictures) {
  // Five fillers of at least 2 MiB give more than 10 MiB, past the 8 MiB from which the extra
  // threads are used. Each filler is 4093 bytes longer than the one before, so the groups of
  // pictures are not evenly spaced.
  FixtureBuilder fixture;
  for (int i = 0; i < 5; ++i) {
    const FixtureBuilder three = ThreeKindsOfPicture();
    fixture.Filler((std::size_t{2} << 20) + 4093 * static_cast<std::size_t>(i));
    for (const PlacedPicture& picture : three.pictures()) {
      // The slices are placed anew so that `fixture` records their offsets in the large input;
      // those in `three` count from its own start.
      fixture.Picture(three.Slice(picture), picture.layout);
    }
  }
  fixture.Filler(1000);
  Place(fixture, "input.bin");
  for (const bool extended : {false, true}) {
    std::vector<std::string> arguments = {"--list", "input.bin"};
    if (extended) arguments.insert(arguments.begin(), "--extended");
    // The first run relies on mapping being the default, and the second differs from it by
    // --no-map alone. The reading run is asserted first because it is the yardstick: two runs
    // failing alike would otherwise compare equal.
    const ProgramRun mapped = Run(arguments);
    arguments.insert(arguments.begin(), "--no-map");
    const ProgramRun read = Run(arguments);
    ASSERT_EQ(read.exit_status, 0) << read.err;
    EXPECT_EQ(mapped.exit_status, 0) << mapped.err;
    EXPECT_EQ(mapped.out, read.out) << (extended ? "extended" : "classic");
    EXPECT_EQ(mapped.err, read.err) << (extended ? "extended" : "classic");
  }
  const auto& pictures = fixture.pictures();
  for (const std::string way : {"--map", "--no-map"}) {
    // Gives the folders "out--map" and "out--no-map", apart from each other so that neither run
    // meets names the other has taken.
    const std::string out = "out" + way;
    const ProgramRun carved = Run({way, "-o", out, "input.bin"});
    ASSERT_EQ(carved.exit_status, 0) << carved.err;
    // Counts the entries before comparing them, so a surplus file fails as well as a missing one.
    ASSERT_EQ(FolderEntries(folder_ / out).size(), pictures.size()) << way;
    for (std::size_t i = 0; i < pictures.size(); ++i) {
      EXPECT_EQ(ReadFile(folder_ / out / ("image" + std::to_string(i + 1) + ".jpg")),
                fixture.Slice(pictures[i]))
          << way << " picture " << i + 1;
    }
  }
}

// An edge case of its own because mmap refuses a length of zero, while a run maps its input by
// default. No picture is still a success, with a result line for 0.
TEST_F(CliTest, EmptyInputIsCarvedWithNoPicture) {
  WriteFile(folder_ / "empty.bin", {});

  const ProgramRun run = Run({"empty.bin"});

  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, ResultLine(0) + "\n");
  EXPECT_THAT(run.err, IsEmpty());
}

TEST_F(CliTest, EachInputIsItsOwnRunNumberedFromOneNeverOverwriting) {
  FixtureBuilder first;
  first.Filler(5)
      .Picture(BareQuantStream(10), "BareQuant")
      .Filler(5)
      .Picture(BareQuantStream(11), "BareQuant");
  FixtureBuilder second;
  second.Picture(App0QuantStream(12), "App0Quant");
  Place(first, "first.bin");
  Place(second, "second.bin");

  const ProgramRun run = Run({"first.bin", "second.bin"});

  EXPECT_EQ(run.exit_status, 0);
  // With more than one input, a header goes before each one's lines. The second input starts again
  // at 1, but image1.jpg is already taken by the first, so its picture goes to
  // image-rename-pls-1.jpg.
  EXPECT_EQ(run.out, "==> first.bin <==\n" + PictureLine("image1.jpg", first.pictures()[0]) + "\n" +
                         PictureLine("image2.jpg", first.pictures()[1]) + "\n" + ResultLine(2) +
                         "\n==> second.bin <==\n" +
                         PictureLine("image-rename-pls-1.jpg", second.pictures()[0]) + "\n" +
                         ResultLine(1) + "\n");
  // Shows that the second input left the first one's picture as it was.
  EXPECT_EQ(ReadFile(folder_ / "image1.jpg"), first.Slice(first.pictures()[0]));
  EXPECT_EQ(ReadFile(folder_ / "image-rename-pls-1.jpg"), second.Slice(second.pictures()[0]));
}

TEST_F(CliTest, MissingInputFailsAloneAndTheOthersAreCarved) {
  FixtureBuilder first;
  first.Picture(BareQuantStream(10), "BareQuant");
  FixtureBuilder last;
  last.Filler(3).Picture(App0QuantStream(10), "App0Quant");
  Place(first, "first.bin");
  Place(last, "last.bin");

  // The missing file stands in the middle, so the last input proves that the run went on after the
  // failure. The exit status is 1 all the same.
  const ProgramRun run = Run({"first.bin", "missing.bin", "last.bin"});

  EXPECT_EQ(run.exit_status, 1);
  EXPECT_THAT(run.err, HasSubstr("'missing.bin': No such file or directory"));
  EXPECT_THAT(run.err, Not(HasSubstr("first.bin")));
  // The missing input gets its header but no result line, which tells it from an input that was
  // read and held 0 pictures.
  EXPECT_EQ(run.out, "==> first.bin <==\n" + PictureLine("image1.jpg", first.pictures()[0]) + "\n" +
                         ResultLine(1) + "\n==> missing.bin <==\n==> last.bin <==\n" +
                         PictureLine("image-rename-pls-1.jpg", last.pictures()[0]) + "\n" +
                         ResultLine(1) + "\n");
  EXPECT_EQ(ReadFile(folder_ / "image-rename-pls-1.jpg"), last.Slice(last.pictures()[0]));

  const ProgramRun json_run = Run({"--list", "--json", "first.bin", "missing.bin"});
  EXPECT_EQ(json_run.exit_status, 1);
  const Json inputs = Json::parse(json_run.out)["inputs"];
  // A failed input keeps its place in the report. Its size is null, being unknown, while its count
  // is a plain 0.
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_TRUE(inputs[0]["error"].is_null());
  EXPECT_EQ(inputs[0]["count"], 1);
  EXPECT_THAT(inputs[1]["error"].get<std::string>(), HasSubstr("missing.bin"));
  EXPECT_TRUE(inputs[1]["size"].is_null());
  EXPECT_EQ(inputs[1]["count"], 0);
}

TEST_F(CliTest, OutputFolderIsCreatedWhenMissing) {
  const FixtureBuilder fixture = ThreeKindsOfPicture();
  Place(fixture, "input.bin");

  const ProgramRun run = Run({"-q", "-o", "new/deeper", "input.bin"});

  EXPECT_EQ(run.exit_status, 0);
  // The file column repeats the folder as given to -o, relative and not resolved. -q leaves these
  // lines in place.
  EXPECT_THAT(run.out, StartsWith(PictureLine("new/deeper/image1.jpg", fixture.pictures()[0])));
  EXPECT_EQ(FolderEntries(folder_ / "new" / "deeper"),
            (std::set<std::string>{"image1.jpg", "image2.jpg", "image3.jpg"}));
  EXPECT_EQ(ReadFile(folder_ / "new" / "deeper" / "image3.jpg"),
            fixture.Slice(fixture.pictures()[2]));
  // Both missing levels were made, and no picture landed in the working folder beside them.
  EXPECT_EQ(FolderEntries(folder_), (std::set<std::string>{"input.bin", "new"}));
}

TEST_F(CliTest, OutputFolderThatCannotBeMadeIsAClearError) {
  Place(ThreeKindsOfPicture(), "input.bin");
  // A plain file as the parent makes creating the folder fail with ENOTDIR, for root too, so no
  // permissions are needed for this case.
  WriteFile(folder_ / "plain-file", {});

  const ProgramRun run = Run({"-o", "plain-file/pictures", "input.bin"});

  EXPECT_EQ(run.exit_status, 1);
  EXPECT_THAT(run.err, HasSubstr("'plain-file/pictures': Not a directory"));
  // The failure comes before anything is printed, unlike that of a folder which exists but takes
  // no files.
  EXPECT_THAT(run.out, IsEmpty());
  EXPECT_EQ(FolderEntries(folder_), (std::set<std::string>{"input.bin", "plain-file"}));
}

// Run as root too: the program then starts without the capabilities that
// pass over file permissions.
TEST_F(CliTest, OutputFolderWithoutWritePermissionIsAClearError) {
  Place(ThreeKindsOfPicture(), "input.bin");
  const fs::path locked = folder_ / "locked";
  fs::create_directory(locked);
  // Read and execute stay so that the folder can be entered and listed, by the program and by
  // FolderEntries below; creating a file in it is what must fail.
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);

  const ProgramRun run = Run({"-o", "locked", "input.bin"}, {.bound_by_permissions = true});
  // This status means the child could not be set up, not that the program failed. Asserting it
  // first keeps such a setup from being taken for a wrong exit status of karvex-cli.
  ASSERT_NE(run.exit_status, kCannotDropPrivileges)
      << "root may not drop CAP_DAC_OVERRIDE here (no CAP_SETPCAP)";

  EXPECT_EQ(run.exit_status, 1);
  EXPECT_THAT(run.err, HasSubstr("'locked': Permission denied"));
  EXPECT_THAT(run.out, Not(HasSubstr("Извлечено")));
  EXPECT_TRUE(FolderEntries(locked).empty());
}

// sysfs takes no new files, not even from root.
TEST_F(CliTest, OutputFolderThatTakesNoFilesIsAClearError) {
  const fs::path sysfs = "/sys";
  if (!fs::is_directory(sysfs)) GTEST_SKIP() << "no /sys here";
  Place(ThreeKindsOfPicture(), "input.bin");

  const ProgramRun run = Run({"-o", sysfs.string(), "input.bin"});

  EXPECT_EQ(run.exit_status, 1);
  // The reason depends on what the system answers, so it is held only to start with a capital
  // letter; the program's name and the folder must be there.
  EXPECT_THAT(run.err, ::testing::MatchesRegex("karvex-cli: .*'/sys': [A-Z].*\n"));
  EXPECT_THAT(run.out, Not(HasSubstr("Извлечено")));
}

TEST_F(CliTest, FailureMidRunKeepsAndReportsThePicturesWrittenBefore) {
  // The sizes stand on either side of the 50000-byte limit: the first picture fits under it and
  // the second, made with 100000, does not.
  FixtureBuilder fixture;
  fixture.Picture(BareQuantStream(1000), "BareQuant")
      .Filler(10)
      .Picture(BareQuantStream(100000), "BareQuant");
  Place(fixture, "input.bin");
  // The second picture cannot be written under this limit; the program must
  // say so rather than be killed by SIGXFSZ.
  RunOptions limited;
  limited.file_size_limit = 50000;

  const ProgramRun text = Run({"-o", "text", "input.bin"}, limited);
  const ProgramRun json = Run({"--json", "-o", "json", "input.bin"}, limited);

  EXPECT_EQ(text.exit_status, 1);
  // MatchesRegex must match all of stderr, so this one line is the whole complaint.
  EXPECT_THAT(text.err, ::testing::MatchesRegex(
                            "karvex-cli: write picture file 'text/image2.jpg': File too large\n"));
  // The finished picture keeps its line, and no result line follows, since the input was not
  // carved to its end.
  EXPECT_EQ(text.out, PictureLine("text/image1.jpg", fixture.pictures()[0]) + "\n");
  // The file that hit the limit must be gone: a cut-off image2.jpg left behind could be taken for
  // a whole picture.
  EXPECT_EQ(FolderEntries(folder_ / "text"), std::set<std::string>{"image1.jpg"});
  EXPECT_EQ(ReadFile(folder_ / "text" / "image1.jpg"), fixture.Slice(fixture.pictures()[0]));

  EXPECT_EQ(json.exit_status, 1);
  const Json input = Json::parse(json.out)["inputs"][0];
  // The JSON report must still be complete and parse after the failure, with the picture written
  // before it and the error side by side.
  EXPECT_EQ(input["count"], 1);
  EXPECT_EQ(input["pictures"][0]["file"], "json/image1.jpg");
  EXPECT_THAT(input["error"].get<std::string>(), HasSubstr("File too large"));
}

// `name` becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores. `complaint` is a piece of text expected in stderr, not the whole message.
struct BadUsageCase {
  std::string name;
  std::vector<std::string> arguments;
  std::string complaint;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BadUsageCase. Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const BadUsageCase& usage, std::ostream* out) { *out << usage.name; }

// CliTest already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class BadUsageTest : public CliTest, public ::testing::WithParamInterface<BadUsageCase> {};

TEST_P(BadUsageTest, ExitsWithTwoAndShowsTheUsageOnStderr) {
  // A good input is in place, so a failure can come from the arguments alone, and the check of the
  // folder at the end shows that nothing was carved before they were refused.
  Place(ThreeKindsOfPicture(), "input.bin");

  const ProgramRun run = Run(GetParam().arguments);

  EXPECT_EQ(run.exit_status, 2);
  EXPECT_THAT(run.err, HasSubstr(GetParam().complaint));
  EXPECT_THAT(run.err, HasSubstr("Usage: karvex-cli [OPTIONS] FILE..."));
  EXPECT_THAT(run.out, IsEmpty());
  EXPECT_EQ(FolderEntries(folder_), std::set<std::string>{"input.bin"});
}

// The last argument names the tests after the cases instead of numbering them.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadUsageTest,
    ::testing::Values(BadUsageCase{"UnknownFlag", {"--bogus", "input.bin"}, "--bogus"},
                      BadUsageCase{"NoFile", {}, "FILE is required"},
                      BadUsageCase{"OnlyOptions", {"-q", "--json"}, "FILE is required"},
                      BadUsageCase{"OutputWithoutFolder", {"input.bin", "-o"}, "-o"}),
    [](const ::testing::TestParamInfo<BadUsageCase>& case_info) { return case_info.param.name; });

TEST_F(CliTest, HelpAndVersionGoToStdout) {
  const ProgramRun version = Run({"--version"});
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_EQ(version.out, "Karvex 2.0\n");

  // Asked for, the usage goes to stdout with status 0; the same line goes to stderr with status 2
  // after bad arguments.
  const ProgramRun help = Run({"--help"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_THAT(help.out, HasSubstr("Usage: karvex-cli [OPTIONS] FILE..."));
  EXPECT_THAT(help.err, IsEmpty());
}

// What a terminal shows after `output`: carriage return, erase to the end of
// the line and newline are obeyed, every other byte takes one column.
std::vector<std::string> ScreenLines(const std::string& output) {
  // Starts with one empty line, so output that ends in a newline gives a last element "", the line
  // the cursor stands on.
  std::vector<std::string> lines(1);
  std::size_t column = 0;
  for (std::size_t i = 0; i < output.size(); ++i) {
    std::string& line = lines.back();
    // `column` is at most the line's length, so resize can only cut. The sequence has 3 bytes: 2
    // are skipped here and the loop's own step takes the third.
    if (output.compare(i, 3, "\033[K") == 0) {
      line.resize(column);
      i += 2;
    } else if (output[i] == '\r') {
      // Moves without erasing, so what is not written over stays: "abc\rX" shows "Xbc", while
      // "abc\r\033[KX" shows "X". This is how a bar that was not cleared comes to light.
      column = 0;
    } else if (output[i] == '\n') {
      lines.emplace_back();
      column = 0;
    } else {
      if (column < line.size()) {
        line[column] = output[i];
      } else {
        line.push_back(output[i]);
      }
      ++column;
    }
  }
  return lines;
}

TEST_F(CliTest, ProgressBarIsShownOnlyOnATerminalUnlessQuiet) {
  FixtureBuilder fixture;
  fixture.Filler(300).Picture(BareQuantStream(200), "BareQuant").Filler(300);
  Place(fixture, "input.bin");

  const ProgramRun shown = Run({"--list", "input.bin"}, OnTerminal(Streams::StderrOnTerminal));
  const ProgramRun quiet =
      Run({"--list", "-q", "input.bin"}, OnTerminal(Streams::StderrOnTerminal));

  EXPECT_EQ(shown.exit_status, 0);
  const std::string size = std::to_string(fixture.bytes().size()) + " B";
  // The last bar must reach the full size, not stop at the last step drawn before the end.
  EXPECT_THAT(shown.err, HasSubstr("] 100%  " + size + " of " + size + "  "));
  // With stdout captured apart from the terminal, the bar must leave no trace in it.
  EXPECT_EQ(shown.out, PictureLine("-", fixture.pictures()[0]) + "\n" + ResultLine(1) + "\n");
  EXPECT_EQ(quiet.exit_status, 0);
  EXPECT_THAT(quiet.err, IsEmpty());
  EXPECT_EQ(quiet.out, shown.out);
}

TEST_F(CliTest, ProgressBarIsClearedBeforeEveryLineAndAtTheEnd) {
  const FixtureBuilder fixture = ThreeKindsOfPicture();
  Place(fixture, "input.bin");

  // Both streams reach one terminal and come back together in `run.out`, in the order written,
  // which is what lets the test see a bar and a picture line collide.
  const ProgramRun run = Run({"--list", "input.bin"}, OnTerminal(Streams::SharedTerminal));

  EXPECT_EQ(run.exit_status, 0);
  // Without a bar the comparison below would pass without testing the clearing.
  EXPECT_THAT(run.out, HasSubstr("%"));  // a bar was drawn
  std::vector<std::string> expected;
  for (const PlacedPicture& picture : fixture.pictures())
    expected.push_back(PictureLine("-", picture));
  expected.push_back(ResultLine(3));
  expected.push_back("");  // where the prompt will stand
  // Leftovers of a bar would show as extra characters behind a line or as text on the last one.
  EXPECT_EQ(ScreenLines(run.out), expected);
}

// A bar line that wrapped could not be erased by the next one.
TEST_F(CliTest, ProgressBarNeverFillsANarrowTerminalLine) {
  const FixtureBuilder fixture = ThreeKindsOfPicture();
  Place(fixture, "input.bin");

  for (const int columns : {20, 45, 80}) {
    const ProgramRun run =
        Run({"--list", "input.bin"}, OnTerminal(Streams::StderrOnTerminal, columns));

    EXPECT_EQ(run.exit_status, 0);
    std::size_t drawn = 0;
    // A bar is taken to run from just after the 4 bytes of return and erase to the next return.
    // For the last one find gives npos, which min turns into the end of the output.
    for (std::size_t start = 0; (start = run.err.find("\r\033[K", start)) != std::string::npos;) {
      start += 4;
      const std::size_t end = std::min(run.err.find('\r', start), run.err.size());
      // Strictly less, so at 20 columns a bar may take 19. Bytes are counted as columns.
      EXPECT_LT(end - start, static_cast<std::size_t>(columns))
          << run.err.substr(start, end - start);
      drawn = std::max(drawn, end - start);
    }
    // A terminal too narrow for the full bar must still get something; without this check, drawing
    // nothing would pass.
    EXPECT_GT(drawn, 0u) << "no bar drawn at " << columns << " columns";
  }
  // At 80 columns there is room for the bar itself, filled to its end.
  EXPECT_THAT(Run({"--list", "input.bin"}, OnTerminal(Streams::StderrOnTerminal, 80)).err,
              HasSubstr("[##############################] 100%"));
}

TEST_F(CliTest, JsonStaysValidForAPathThatIsNotUtf8) {
  // The byte FF occurs nowhere in valid UTF-8. The hyphen after it also ends the hex escape, which
  // would otherwise take in any hex digits that followed.
  const std::string name = "bad-\xFF-name.bin";
  Place(ThreeKindsOfPicture(), name);

  const ProgramRun run = Run({"--json", "--list", name});

  EXPECT_EQ(run.exit_status, 0);
  const Json report = Json::parse(run.out);  // throws on invalid UTF-8
  // The bad byte is reported as EF BF BD, the UTF-8 form of the replacement character U+FFFD, so
  // this path no longer names the file. The count of 3 shows that the input was still opened by
  // its real name.
  EXPECT_EQ(report["inputs"][0]["path"], "bad-\xEF\xBF\xBD-name.bin");
  EXPECT_EQ(report["inputs"][0]["count"], 3);
}

}  // namespace
}  // namespace karvex::testing
