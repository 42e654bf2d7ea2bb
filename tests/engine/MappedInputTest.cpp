// A file walked through a mapped window that shrinks while the walk lasts.
// The walk must end with the error a short read gives, and every picture it
// reported must be one the walk of the whole file reports, verdict and all:
// never one read from the zeros that a mapping shows past a file's new end.
// Windows that are read are held to the same, but for the error.
// And a SIGBUS that is not the mapping's keeps its own course.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "CaseNames.h"
#include "Files.h"
#include "RecordingSinks.h"
#include "Stream.h"
#include "TempFolder.h"
#include "input/FileMapping.h"

namespace karvex {
namespace {

using testing::Bytes;
using ::testing::HasSubstr;
using testing::Stream;

const std::int64_t kPage = FileMapping::PageBytes();

// An intact picture at 0, filler, then a picture whose header chain crosses
// pages, filler, and a small picture in the data's last page.
struct Carrier {
  Bytes bytes;
  std::int64_t long_header_start = 0;
  std::int64_t last_start = 0;
};

void SmallPicture(Stream& s) {
  s.Soi();
  s.Jfif();
  s.Segment(0xDB, 65);
  s.Frame();
  s.ScanHeader();
  s.ScanData(300);
  s.Eoi();
}

Carrier MakeCarrier() {
  Carrier carrier;
  Stream s;
  SmallPicture(s);
  s.Fill(3000);
  carrier.long_header_start = s.Soi();
  s.Jfif();
  for (int i = 0; i < 6; ++i) s.Segment(0xE1, 1500);
  s.Segment(0xDB, 65);
  s.Frame();
  s.ScanHeader();
  s.ScanData(6000);
  s.Eoi();
  // The last picture starts in the page where the data ends.
  const std::int64_t next_page = (s.Size() / kPage + 3) * kPage;
  s.Fill(static_cast<std::size_t>(next_page + 100 - s.Size()));
  carrier.last_start = s.Size();
  SmallPicture(s);
  s.Fill(40);
  carrier.bytes = s.Get();
  return carrier;
}

struct CutCase {
  const char* name;
  std::int64_t (*cut)(const Carrier&);
};

const CutCase kCuts[] = {
    {"InsideTheNextHeaderMidPage", [](const Carrier& c) { return c.long_header_start + 2001; }},
    {"AtThePageBeforeTheNextPicture",
     [](const Carrier& c) { return c.long_header_start / kPage * kPage; }},
    {"InsideTheLastPicture", [](const Carrier& c) { return c.last_start + 50; }},
    {"InsideTheLastPictureAtItsPageStart",
     [](const Carrier& c) { return c.last_start / kPage * kPage; }},
    {"ToNothing", [](const Carrier&) { return std::int64_t{0}; }},
};

struct WalkCase {
  const char* name;
  std::int64_t window_bytes;
  bool mapped;
};

const WalkCase kWalks[] = {
    {"MappedWholeFile", std::int64_t{8} << 20, true},
    {"MappedPageWindows", kPage, true},
    {"MappedOddWindows", kPage + 903, true},
    {"ReadWholeFile", std::int64_t{8} << 20, false},
    {"ReadOddWindows", kPage + 903, false},
};

class MappedShrinkTest
    : public ::testing::TestWithParam<std::tuple<CutCase, WalkCase, Recognition>> {};

TEST_P(MappedShrinkTest, ErrorAndOnlyPicturesOfTheWholeFile) {
  const auto& [cut_case, walk_case, recognition] = GetParam();
  const Carrier carrier = MakeCarrier();
  ASSERT_EQ(carrier.last_start / kPage,
            static_cast<std::int64_t>(carrier.bytes.size() - 1) / kPage);
  testing::TempFolder folder;
  const auto path = folder / "card.bin";
  testing::WriteFile(path, carrier.bytes);
  const auto size = static_cast<std::int64_t>(carrier.bytes.size());
  WalkOptions options{.window_bytes = walk_case.window_bytes, .recognition = recognition};
  options.map_input = walk_case.mapped;

  testing::RecordingWalkSink whole;
  WalkFile(path, size, whole, options);
  ASSERT_GE(whole.pictures.size(), 2u);

  const std::int64_t cut = cut_case.cut(carrier);
  testing::CuttingWalkSink shrinking(path, cut);
  try {
    WalkFile(path, size, shrinking, options);
    // Windows that are read may hold the bytes already: they are the file's
    // as it was, and the walk may end without noticing. A mapped walk always
    // notices, at the latest from the file's size at its end.
    EXPECT_FALSE(walk_case.mapped) << "a file cut to " << cut << " bytes was walked without error";
  } catch (const ExtractionError& error) {
    EXPECT_THAT(error.what(), HasSubstr(path.string()));
    EXPECT_THAT(error.Reason(), HasSubstr("the file ends at byte "));
    EXPECT_THAT(error.Reason(), HasSubstr("before its size of " + std::to_string(size) + " bytes"));
  }
  EXPECT_FALSE(shrinking.cut_failed);
  ASSERT_LE(shrinking.pictures.size(), whole.pictures.size());
  for (std::size_t i = 0; i < shrinking.pictures.size(); ++i) {
    EXPECT_EQ(shrinking.pictures[i], whole.pictures[i]) << "picture " << i;
  }
}

std::string Name(const ::testing::TestParamInfo<MappedShrinkTest::ParamType>& info) {
  const auto& [cut_case, walk_case, recognition] = info.param;
  return std::string(cut_case.name) + "_" + walk_case.name +
         (recognition == Recognition::Classic ? "_Classic" : "_Extended");
}

INSTANTIATE_TEST_SUITE_P(Cuts, MappedShrinkTest,
                         ::testing::Combine(::testing::ValuesIn(kCuts), ::testing::ValuesIn(kWalks),
                                            ::testing::Values(Recognition::Classic,
                                                              Recognition::Extended)),
                         Name);

// The mapping on its own: pages past a new end read as zeros and are
// reported from the lowest one found; bytes before the end stay.
TEST(FileMappingTest, PagesPastANewEndReadAsZerosAndTheLowestIsReported) {
  testing::TempFolder folder;
  const auto path = folder / "pages.bin";
  testing::WriteFile(path, Bytes(static_cast<std::size_t>(4 * kPage), 0xAB));
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(descriptor, 0);
  {
    FileMapping mapping;
    ASSERT_TRUE(mapping.Map(descriptor, kPage, 3 * kPage));
    EXPECT_EQ(*mapping.At(3 * kPage + 5), 0xAB);
    ASSERT_EQ(::ftruncate(descriptor, 0), -1) << "opened read-only";
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kPage + 100)), 0);

    EXPECT_EQ(*mapping.At(kPage + 99), 0xAB);
    EXPECT_EQ(*mapping.At(kPage + 100), 0) << "the rest of the last page";
    EXPECT_EQ(mapping.MissingFrom(), -1) << "no page past the end was read yet";
    EXPECT_EQ(*mapping.At(3 * kPage + 5), 0);
    EXPECT_EQ(mapping.MissingFrom(), 3 * kPage);
    mapping.Touch(2 * kPage + 7);
    EXPECT_EQ(mapping.MissingFrom(), 2 * kPage);

    // Mapped again, what it found missing is kept.
    ASSERT_TRUE(mapping.Map(descriptor, 0, kPage));
    EXPECT_EQ(*mapping.At(7), 0xAB);
    EXPECT_EQ(mapping.MissingFrom(), 2 * kPage);
  }
  ::close(descriptor);
}

// A file of `size` bytes of `value`, already unlinked, open for reading and
// writing; the process exits with `failure` if it cannot be made.
int UnlinkedFile(std::int64_t size, std::uint8_t value, int failure) {
  const char* folder = std::getenv("TMPDIR");
  std::string name =
      std::string(folder != nullptr && *folder != 0 ? folder : "/tmp") + "/karvex-mapping-XXXXXX";
  const int descriptor = ::mkstemp(name.data());
  if (descriptor < 0) _exit(failure);
  ::unlink(name.c_str());
  const Bytes bytes(static_cast<std::size_t>(size), value);
  if (::write(descriptor, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    _exit(failure);
  }
  return descriptor;
}

// A bus error in memory the engine did not map, after the engine has mapped a
// file: it must reach the handler that was there before, or, with none, end
// the process as it would have.
void FaultOnACutMapping() {
  FileMapping mapping;
  if (!mapping.Map(UnlinkedFile(kPage, 1, 3), 0, kPage)) _exit(4);
  const int theirs = UnlinkedFile(2 * kPage, 2, 5);
  void* bytes =
      ::mmap(nullptr, static_cast<std::size_t>(2 * kPage), PROT_READ, MAP_SHARED, theirs, 0);
  if (bytes == MAP_FAILED || ::ftruncate(theirs, 0) != 0) _exit(6);
  [[maybe_unused]] const std::uint8_t byte =
      static_cast<const volatile std::uint8_t*>(bytes)[kPage];
  _exit(7);  // the fault was swallowed
}

void ExitWith42(int) { _exit(42); }

TEST(FileMappingDeathTest, AForeignBusErrorReachesTheHandlerBefore) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::signal(SIGBUS, ExitWith42);
        FaultOnACutMapping();
      },
      ::testing::ExitedWithCode(42), "");
}

// The SIGBUS handler is the mapping's: a walk that reads its file leaves the
// process's handling of SIGBUS as it was, a mapped walk puts the handler in.
TEST(FileMappingDeathTest, OnlyAMappedWalkInstallsTheHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const char* folder = std::getenv("TMPDIR");
        std::string name = std::string(folder != nullptr && *folder != 0 ? folder : "/tmp") +
                           "/karvex-handler-XXXXXX";
        const int descriptor = ::mkstemp(name.data());
        if (descriptor < 0) _exit(3);
        ::close(descriptor);
        testing::WriteFile(name, MakeCarrier().bytes);
        const auto handler = [] {
          struct sigaction action {};
          ::sigaction(SIGBUS, nullptr, &action);
          return action.sa_handler;
        };
        const auto before = handler();
        testing::RecordingWalkSink sink;
        WalkFile(name, FileSize(name), sink);
        const bool read_left_it = handler() == before;
        WalkOptions mapped;
        mapped.map_input = true;
        WalkFile(name, FileSize(name), sink, mapped);
        const bool mapped_changed_it = handler() != before;
        ::unlink(name.c_str());
        _exit(!read_left_it ? 1 : !mapped_changed_it ? 2 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

#if !defined(__SANITIZE_ADDRESS__)
TEST(FileMappingDeathTest, AForeignBusErrorWithNoHandlerEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::signal(SIGBUS, SIG_DFL);
        FaultOnACutMapping();
      },
      ::testing::KilledBySignal(SIGBUS), "");
}
#endif

}  // namespace
}  // namespace karvex
