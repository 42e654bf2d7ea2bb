// Runs over real files: naming without overwriting, progress and result,
// and failures that must stop the run cleanly and leave no partial picture.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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
using ::testing::Property;
using ::testing::Throws;
using ::testing::ThrowsMessage;

using testing::Bytes;
using testing::Stream;

// A picture BareQuant confirms, `scan_bytes` of entropy data long.
std::int64_t AppendPicture(Stream& s, std::size_t scan_bytes, std::int64_t& end) {
  // Each call appends at the current end of the stream, so the calls run in file order. The DB
  // (quantisation table) segment comes straight after the start marker, which is what makes the
  // layout BareQuant.
  const auto start = s.Soi();
  s.Segment(0xDB, 65);
  s.ScanData(scan_bytes);
  end = s.Eoi();
  return start;
}

// The carrier bytes together with the pictures a walk should find in them, so tests can cut the
// expected output out of `bytes` by offset instead of repeating numbers.
struct TwoPictures {
  Bytes bytes;
  Picture first, second;
};

// Puts 10 filler bytes before, between and after the pictures, so the first one starts at offset
// 10 and neither touches an edge of the data. The scan lengths differ by default (40 and 50), so
// two swapped pictures would not compare equal.
TwoPictures MakeTwoPictures(std::size_t second_scan_bytes = 50) {
  Stream s;
  // Left unset here: AppendPicture fills each through its reference parameter, and both are read
  // only after that, in the return statement.
  std::int64_t end1, end2;
  s.Fill(10);
  const auto start1 = AppendPicture(s, 40, end1);
  s.Fill(10);
  const auto start2 = AppendPicture(s, second_scan_bytes, end2);
  s.Fill(10);
  return {s.Get(), {start1, end1, Layout::BareQuant}, {start2, end2, Layout::BareQuant}};
}

// Keeps input and output in separate folders, so that a listing of the output folder shows what a
// run left there and not the input itself.
class RunTest : public ::testing::Test {
 protected:
  // Rewrites the input and announces exactly its size, then returns the number of pictures
  // written. Tests that need a wrong size, a log or another folder call AnalyseFile themselves.
  std::int64_t Run(const Bytes& bytes, testing::RecordingProgressSink& sink) {
    testing::WriteFile(input_, bytes);
    return AnalyseFile(input_, static_cast<std::int64_t>(bytes.size()), out_, sink);
  }

  testing::TempFolder input_folder_;
  testing::TempFolder output_folder_;
  // Built from the folders above, so it must stay declared after them: members are initialised in
  // order of declaration.
  std::filesystem::path input_ = input_folder_ / "input.bin";
  std::filesystem::path out_ = output_folder_.Path();
};

TEST_F(RunTest, EmptyFileReportsNoProgressAndCountsNothing) {
  testing::RecordingProgressSink sink;
  EXPECT_EQ(Run({}, sink), 0);
  EXPECT_TRUE(sink.percentages.empty());
  // The text is spelled out here rather than taken from ResultText, so a change of wording shows
  // up. An empty input still gives one result line, with the count 0.
  EXPECT_EQ(sink.results, std::vector<std::string>{"Извлечено 0 картинок формата jpg"});
  EXPECT_TRUE(testing::FolderEntries(out_).empty());
}

TEST_F(RunTest, ProgressRisesToHundredAndResultComesLast) {
  const auto two = MakeTwoPictures();
  testing::RecordingProgressSink sink;
  EXPECT_EQ(Run(two.bytes, sink), 2);
  // Must stop the test when empty: is_sorted accepts an empty list, but back() on one is
  // undefined. Sorted allows repeated values, so the same percentage may be reported twice.
  ASSERT_FALSE(sink.percentages.empty());
  EXPECT_TRUE(std::is_sorted(sink.percentages.begin(), sink.percentages.end()));
  EXPECT_EQ(sink.percentages.back(), 100);
  EXPECT_EQ(sink.results, std::vector<std::string>{"Извлечено 2 картинок формата jpg"});
}

// Existing entries are never replaced: each taken name moves the picture on.
TEST_F(RunTest, NeverOverwritesAndSkipsTakenNames) {
  const auto two = MakeTwoPictures();
  // Takes the names for picture 1 in the order they are tried: image1.jpg, then
  // image-rename-pls-1.jpg, then the same with -2 added. The first free one is therefore
  // image-rename-pls-1-3.jpg.
  testing::WriteFile(out_ / "image1.jpg", {'k', 'e', 'e', 'p'});
  testing::WriteFile(out_ / "image-rename-pls-1.jpg", {'m', 'i', 'n', 'e'});
  // A dangling symlink planted under the next name is a taken name too, and
  // nothing is written through it.
  std::filesystem::create_symlink(input_folder_ / "planted-target",
                                  out_ / "image-rename-pls-1-2.jpg");
  testing::RecordingProgressSink sink;
  EXPECT_EQ(Run(two.bytes, sink), 2);
  EXPECT_EQ(testing::ReadFile(out_ / "image1.jpg"), (Bytes{'k', 'e', 'e', 'p'}));
  EXPECT_EQ(testing::ReadFile(out_ / "image-rename-pls-1.jpg"), (Bytes{'m', 'i', 'n', 'e'}));
  // Opening the dangling link for creation in the ordinary way would have made its target, so the
  // missing target shows that the link was not followed.
  EXPECT_FALSE(std::filesystem::exists(input_folder_ / "planted-target"));
  EXPECT_EQ(testing::ReadFile(out_ / "image-rename-pls-1-3.jpg"),
            testing::Slice(two.bytes, two.first.start, two.first.Length()));
  // Taken names for picture 1 do not shift the numbering: the second picture still gets its plain
  // name.
  EXPECT_EQ(testing::ReadFile(out_ / "image2.jpg"),
            testing::Slice(two.bytes, two.second.start, two.second.Length()));
  // The full listing, with the link still in place, also shows that no temporary or extra file
  // stays behind.
  EXPECT_EQ(testing::FolderEntries(out_),
            (std::set<std::string>{"image-rename-pls-1-2.jpg", "image-rename-pls-1-3.jpg",
                                   "image-rename-pls-1.jpg", "image1.jpg", "image2.jpg"}));
}

// A log that turns away the first picture: only the second is written, as
// picture 1, and the result counts it alone.
TEST_F(RunTest, PicturesTurnedAwayAreNeitherWrittenNorNumbered) {
  class TurningAwayFirst : public ImageLog {
   public:
    // The first call sees asked as 0 and gives false, since a start offset is not negative; the
    // second sees 1 and gives true. The count goes up on both calls.
    bool Wanted(const Picture& picture) override { return asked++ > 0 || picture.start < 0; }
    void ImageWritten(const Picture& picture, const std::filesystem::path& file) override {
      written.push_back({picture, file.filename()});
    }
    int asked = 0;
    std::vector<std::pair<Picture, std::filesystem::path>> written;
  } log;
  const auto two = MakeTwoPictures();
  testing::WriteFile(input_, two.bytes);
  testing::RecordingProgressSink sink;

  EXPECT_EQ(AnalyseFile(input_, static_cast<std::int64_t>(two.bytes.size()), out_, sink, &log), 1);
  // Two pictures and two questions: the log is asked once for each picture, including the one it
  // refuses.
  EXPECT_EQ(log.asked, 2);
  ASSERT_EQ(log.written.size(), 1u);
  EXPECT_EQ(log.written[0].first.start, two.second.start);
  EXPECT_EQ(log.written[0].second, "image1.jpg");
  EXPECT_EQ(testing::FolderEntries(out_), std::set<std::string>{"image1.jpg"});
  EXPECT_EQ(testing::ReadFile(out_ / "image1.jpg"),
            testing::Slice(two.bytes, two.second.start, two.second.Length()));
  EXPECT_EQ(sink.results, std::vector<std::string>{ResultText(1)});
}

// Numbering starts at 1 again in each run, so the second run meets image1.jpg and image2.jpg and
// moves both pictures to the rename names.
TEST_F(RunTest, SecondRunWritesRenamedPictures) {
  const auto two = MakeTwoPictures();
  testing::RecordingProgressSink first, second;
  Run(two.bytes, first);
  Run(two.bytes, second);
  EXPECT_EQ(testing::FolderEntries(out_),
            (std::set<std::string>{"image-rename-pls-1.jpg", "image-rename-pls-2.jpg", "image1.jpg",
                                   "image2.jpg"}));
  EXPECT_EQ(testing::ReadFile(out_ / "image-rename-pls-2.jpg"),
            testing::ReadFile(out_ / "image2.jpg"));
}

// Choosing a name does not reserve it, so the test takes each name itself before asking again. An
// empty file counts as taken, and so does a link whose target does not exist.
TEST(ChooseImageNameTest, FollowsTheNamingOrder) {
  testing::TempFolder folder;
  EXPECT_EQ(ChooseImageName(folder.Path(), 7), "image7.jpg");
  testing::WriteFile(folder / "image7.jpg", {});
  EXPECT_EQ(ChooseImageName(folder.Path(), 7), "image-rename-pls-7.jpg");
  std::filesystem::create_symlink("/nonexistent/karvex", folder / "image-rename-pls-7.jpg");
  EXPECT_EQ(ChooseImageName(folder.Path(), 7), "image-rename-pls-7-2.jpg");
  // The search is separate for each number: what is taken for 7 leaves 8 with its plain name.
  EXPECT_EQ(ChooseImageName(folder.Path(), 8), "image8.jpg");
}

TEST_F(RunTest, MissingInputNamesTheFileAndTheReason) {
  testing::RecordingProgressSink sink;
  const auto missing = input_folder_ / "no-such-file.bin";
  EXPECT_THAT([&] { AnalyseFile(missing, 100, out_, sink); },
              ThrowsMessage<ExtractionError>(
                  AllOf(HasSubstr(missing.string()), HasSubstr("No such file or directory"))));
  EXPECT_TRUE(sink.results.empty());
  EXPECT_THROW(FileSize(missing), ExtractionError);
  // A folder exists and can be opened, yet it must be refused rather than given some size.
  EXPECT_THROW(FileSize(input_folder_.Path()), ExtractionError);
}

TEST_F(RunTest, FileSizeGivesTheBytesOnDisk) {
  testing::WriteFile(input_, Bytes(12345, 1));
  EXPECT_EQ(FileSize(input_), 12345);
}

// A named pipe has no size; sizing it must fail at once, not wait for a writer.
TEST_F(RunTest, FileSizeOfANamedPipeFailsAtOnce) {
  const auto pipe = input_folder_ / "pipe";
  // Nothing opens the other end, so a plain blocking open for reading would hang the test here
  // instead of failing it.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_THROW(FileSize(pipe), ExtractionError);
}

// A file shorter than the size it was announced with has changed since it was
// sized: the run stops with an error instead of reading past its end.
TEST_F(RunTest, InputShorterThanItsSizeIsAnError) {
  const auto two = MakeTwoPictures();
  testing::WriteFile(input_, two.bytes);
  testing::RecordingProgressSink sink;
  EXPECT_THROW(AnalyseFile(input_, static_cast<std::int64_t>(two.bytes.size()) + 1000, out_, sink),
               ExtractionError);
  EXPECT_TRUE(sink.results.empty());
}

// A walk may end without reading the data's last bytes: here a classic
// picture whose stream reading runs to the data's end sends the extended walk
// there at once. The file one byte short of its announced size is still an
// error, read through any window or mapped, plain or fast.
TEST_F(RunTest, WalkEndingShortOfTheLastBytesStillFindsTheFileShort) {
  Stream stream;
  stream.Fill(20);
  stream.Soi();
  // A quantisation table that ends where the announced data does, holding an
  // end marker.
  stream.Raw({0xFF, 0xDB, 0x00, 0x0A, 0xFF, 0xD9});
  stream.Fill(5);
  testing::WriteFile(input_, stream.Get());
  const std::int64_t announced = stream.Size() + 1;
  for (const bool map : {false, true}) {
    for (const WalkMode mode : {WalkMode::Plain, WalkMode::Fast}) {
      for (const std::int64_t window : {std::int64_t{2}, std::int64_t{4096}}) {
        SCOPED_TRACE(std::string(map ? "mapped" : "read") +
                     (mode == WalkMode::Plain ? ", plain" : ", fast") + ", window " +
                     std::to_string(window));
        WalkOptions options;
        options.mode = mode;
        options.recognition = Recognition::Extended;
        options.check = PictureCheck::Structure;
        options.map_input = map;
        options.window_bytes = window;
        testing::RecordingWalkSink sink;
        EXPECT_NO_THROW(WalkFile(input_, stream.Size(), sink, options));
        EXPECT_THAT([&] { WalkFile(input_, announced, sink, options); },
                    ThrowsMessage<ExtractionError>(HasSubstr(
                        "the file ends at byte " + std::to_string(stream.Size()) +
                        ", before its size of " + std::to_string(announced) + " bytes")));
      }
    }
  }
}

// Calls WriteImage directly with offsets taken before the file shrank. Five bytes of the second
// picture remain, so the copy has something to start on and then runs out. The error must name the
// input, and the picture file already begun must be gone.
TEST_F(RunTest, SourceShrunkBeforeCopyingLeavesNoShortPicture) {
  const auto two = MakeTwoPictures();
  testing::WriteFile(input_, two.bytes);
  std::filesystem::resize_file(input_, static_cast<std::uintmax_t>(two.second.start + 5));
  EXPECT_THAT([&] { WriteImage(input_, two.second.start, two.second.end, out_, 1); },
              ThrowsMessage<ExtractionError>(HasSubstr(input_.string())));
  EXPECT_TRUE(testing::FolderEntries(out_).empty());
}

TEST_F(RunTest, OutputFolderThatIsNotAFolder) {
  const auto two = MakeTwoPictures();
  testing::WriteFile(input_, two.bytes);
  testing::RecordingProgressSink sink;
  // The input file doubles as the output path: it exists, but as a regular file, so the failure is
  // about its kind and not about a missing path.
  const auto not_a_folder = input_;
  EXPECT_THAT(
      [&] { AnalyseFile(input_, static_cast<std::int64_t>(two.bytes.size()), not_a_folder, sink); },
      Throws<ExtractionError>(Property("Reason", &ExtractionError::Reason, Eq("is not a folder"))));
  EXPECT_TRUE(sink.results.empty());
}

// A failure carries its operation as a code for front ends that word it
// themselves, and the same operation in the engine's words, which the command
// line prints and callers may match: those words stay as they are.
TEST_F(RunTest, ErrorsCarryTheCodeOfTheirOperationAndItsWords) {
  const struct {
    ErrorOperation code;
    const char* words;
  } kNames[] = {
      {ErrorOperation::kOpenInput, "open input file"},
      {ErrorOperation::kSizeInput, "size input file"},
      {ErrorOperation::kReadInput, "read input file"},
      {ErrorOperation::kCopyPicture, "copy picture from"},
      {ErrorOperation::kReadPicture, "read picture"},
      {ErrorOperation::kOpenOutputFolder, "open output folder"},
      {ErrorOperation::kCreatePicture, "create picture file in"},
      {ErrorOperation::kWritePicture, "write picture file"},
      {ErrorOperation::kNamePicture, "name picture file"},
      {ErrorOperation::kOther, ""},
  };
  for (const auto& name : kNames) {
    EXPECT_EQ(OperationName(name.code), name.words);
    const ExtractionError error(name.code, "/data/a.bin", "reason");
    EXPECT_EQ(error.Operation(), name.words);
    EXPECT_EQ(error.Code(), name.code);
    // The way back: an error built from the words alone must find the same code, so the words have
    // to differ between operations.
    EXPECT_EQ(ExtractionError(name.words, "/data/a.bin", "reason").Code(), name.code)
        << "an error made from the engine's words";
  }
  // Words that belong to no listed operation are accepted and fall back to kOther.
  EXPECT_EQ(ExtractionError("open report file", "r.json", "reason").Code(), ErrorOperation::kOther);

  const auto two = MakeTwoPictures();
  testing::WriteFile(input_, two.bytes);
  const auto size = static_cast<std::int64_t>(two.bytes.size());
  // Matches code and words together, so a real failure cannot carry one operation's code with
  // another's words.
  const auto fails_in = [](ErrorOperation code) {
    return Throws<ExtractionError>(AllOf(
        Property("Code", &ExtractionError::Code, Eq(code)),
        Property("Operation", &ExtractionError::Operation, Eq(std::string(OperationName(code))))));
  };
  testing::RecordingProgressSink sink;
  // Three real failures, each provoked by changing one argument: a missing input, a regular file
  // as output folder, and a size 1000 bytes beyond the data.
  EXPECT_THAT([&] { AnalyseFile(input_folder_ / "missing.bin", size, out_, sink); },
              fails_in(ErrorOperation::kOpenInput));
  EXPECT_THAT([&] { AnalyseFile(input_, size, input_, sink); },
              fails_in(ErrorOperation::kOpenOutputFolder));
  EXPECT_THAT([&] { AnalyseFile(input_, size + 1000, out_, sink); },
              fails_in(ErrorOperation::kReadInput));
}

// The first picture fits under the file-size limit, the second does not: the
// run fails on it, the first stays whole and no piece of the second is left.
TEST_F(RunTest, WriteFailingMidwayLeavesNoPartialPicture) {
  const auto two = MakeTwoPictures(/*second_scan_bytes=*/200000);
  testing::WriteFile(input_, two.bytes);
  // The input is over 200000 bytes, so it has to be written before the limit of 100000 applies.
  // Setting the limit in a child keeps it off the other tests. The exit status tells the outcome:
  // 0 as expected, 1 no error, 2 wrong reason or a result reported, 3 limit not set.
  const testing::ProgramRun child = testing::RunInChild([&](std::string&) {
    if (!testing::LimitFileSize(100000)) return 3;
    testing::RecordingProgressSink sink;
    try {
      AnalyseFile(input_, static_cast<std::int64_t>(two.bytes.size()), out_, sink);
    } catch (const ExtractionError& error) {
      const std::string message = error.what();
      const bool names_reason = message.find("File too large") != std::string::npos;
      return names_reason && sink.results.empty() ? 0 : 2;
    }
    return 1;
  });
  EXPECT_EQ(child.exit_status, 0) << child.out;
  EXPECT_EQ(testing::FolderEntries(out_), std::set<std::string>{"image1.jpg"});
  EXPECT_EQ(testing::ReadFile(out_ / "image1.jpg"),
            testing::Slice(two.bytes, two.first.start, two.first.Length()));
}

// Permissions do not bind root, so the run drops to an unprivileged user in a
// child process when the tests run as root.
TEST_F(RunTest, OutputFolderNotWritable) {
  const auto two = MakeTwoPictures();
  testing::WriteFile(input_, two.bytes);
  // These calls replace the whole mode. The owner bits count when the tests run as an ordinary
  // user, the others bits once the child has become nobody. The input stays readable either way,
  // and the output folder can be listed but not written (0505).
  std::filesystem::permissions(input_folder_.Path(), std::filesystem::perms::all);
  std::filesystem::permissions(
      input_, std::filesystem::perms::owner_all | std::filesystem::perms::others_read);
  std::filesystem::permissions(
      out_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec |
                std::filesystem::perms::others_read | std::filesystem::perms::others_exec);
  const testing::ProgramRun child = testing::RunInChild([&](std::string&) {
    if (::geteuid() == 0) {
      const passwd* nobody = ::getpwnam("nobody");
      // The group is changed first, because after setuid has given up root, setgid would be
      // refused. A missing user or a failed call ends with status 3, apart from the results of the
      // run itself.
      if (nobody == nullptr || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0)
        return 3;
    }
    testing::RecordingProgressSink sink;
    try {
      AnalyseFile(input_, static_cast<std::int64_t>(two.bytes.size()), out_, sink);
    } catch (const ExtractionError& error) {
      const std::string message = error.what();
      // Asks for the output folder's path as well as the reason, so a permission error on the
      // input would give 2 and not pass for the expected one.
      return message.find("Permission denied") != std::string::npos &&
                     message.find(out_.string()) != std::string::npos
                 ? 0
                 : 2;
    }
    return 1;
  });
  EXPECT_EQ(child.exit_status, 0) << child.out;
  EXPECT_TRUE(testing::FolderEntries(out_).empty());
}

}  // namespace
}  // namespace karvex
