// The check queue hands pictures on in the order they came, with the checks
// asked for and only those, whatever order the workers finish in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "ChildProcess.h"
#include "Files.h"
#include "PictureCheckQueue.h"
#include "TempFolder.h"

namespace karvex::cli {
namespace {

using ::testing::Eq;
using ::testing::Property;
using ::testing::Throws;

using testing::Bytes;

class PictureCheckQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 9'000'000; ++i) bytes_.push_back(static_cast<std::uint8_t>(i * 31 + i / 7));
    file_ = folder_ / "input.bin";
    testing::WriteFile(file_, bytes_);
  }

  // Picture i: alternately 4 MB (slow to check) and 100 bytes, so that a later
  // picture is often checked before an earlier one.
  FileStretch StretchOf(int i) const {
    const std::int64_t length = i % 2 == 0 ? 4'000'000 : 100;
    return {file_, std::int64_t{1000} * i, length};
  }
  PictureEntry EntryOf(int i) const {
    PictureEntry entry;
    entry.picture.start = std::int64_t{1000} * i;
    return entry;
  }
  std::string Sha256Of(const FileStretch& stretch) const {
    return Sha256Hex(std::span(bytes_).subspan(static_cast<std::size_t>(stretch.offset),
                                               static_cast<std::size_t>(stretch.length)));
  }

  testing::TempFolder temp_folder_;
  const std::filesystem::path folder_ = temp_folder_.Path();
  std::filesystem::path file_;
  Bytes bytes_;
};

TEST_F(PictureCheckQueueTest, DeliversInOrderWithTheChecksAskedFor) {
  struct Case {
    CheckRequest request;
    int workers;
  };
  for (const Case& c : {Case{{true, true}, 2}, Case{{false, true}, 3}, Case{{true, false}, 1}}) {
    std::vector<PictureEntry> delivered;
    PictureCheckQueue queue(c.request, c.workers,
                            [&](PictureEntry& entry) { delivered.push_back(entry); });
    for (int i = 0; i < 14; ++i) queue.Submit(EntryOf(i), StretchOf(i));
    queue.Finish();

    ASSERT_EQ(delivered.size(), 14u);
    for (int i = 0; i < 14; ++i) {
      const PictureEntry& entry = delivered[static_cast<std::size_t>(i)];
      EXPECT_EQ(entry.picture.start, 1000 * i);
      EXPECT_EQ(entry.sha256.has_value(), c.request.hash);
      if (c.request.hash) {
        EXPECT_EQ(*entry.sha256, Sha256Of(StretchOf(i))) << i;
      }
      EXPECT_EQ(entry.decodes, c.request.verify ? std::optional(false) : std::nullopt);
      EXPECT_EQ(entry.decode_error.has_value(), c.request.verify);
    }
  }
}

TEST_F(PictureCheckQueueTest, WithoutChecksDeliversAtOnce) {
  std::vector<PictureEntry> delivered;
  PictureCheckQueue queue({}, 2, [&](PictureEntry& entry) { delivered.push_back(entry); });
  queue.Submit(EntryOf(3), {folder_ / "missing", 0, 10});
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_FALSE(delivered[0].sha256 || delivered[0].decodes || delivered[0].decode_error);
}

TEST_F(PictureCheckQueueTest, AnUnreadablePictureIsDeliveredThenItsErrorThrown) {
  std::vector<PictureEntry> delivered;
  PictureCheckQueue queue({true, true}, 2,
                          [&](PictureEntry& entry) { delivered.push_back(entry); });
  int submitted = 0;
  EXPECT_THAT(
      [&] {
        for (; submitted < 20; ++submitted) {
          queue.Submit(EntryOf(submitted), submitted == 1 ? FileStretch{file_, 8'999'990, 11}
                                                          // past the end
                                                          : StretchOf(submitted));
        }
        queue.Finish();
      },
      Throws<ExtractionError>(Property("Path", &ExtractionError::Path, Eq(file_))));
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_FALSE(delivered[1].sha256 || delivered[1].decodes);  // unchecked
  EXPECT_TRUE(delivered[0].sha256 && delivered[0].decodes);

  queue.Finish();  // the rest, still in order
  ASSERT_EQ(delivered.size(), static_cast<std::size_t>(std::min(submitted + 1, 20)));
  for (std::size_t i = 0; i < delivered.size(); ++i) {
    EXPECT_EQ(delivered[i].picture.start, 1000 * static_cast<std::int64_t>(i));
  }
}

// Workers that cannot all be started (the address space holds one more
// thread's stack at most) end the constructor with an error that says what
// could not be started, rather than a wait for the workers already started.
TEST_F(PictureCheckQueueTest, AWorkerThatCannotStartIsAnErrorNotAHang) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitized program reserves more address space than any limit allows";
#endif
  const testing::ProgramRun run = testing::RunInChild([](std::string& text) {
    ::alarm(30);  // a hang ends the child
    const std::uint64_t in_use = testing::AddressSpaceInUse();
    const rlimit limit = {in_use + (std::uint64_t{12} << 20), RLIM_INFINITY};
    if (in_use == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) return testing::kChildSkipped;
    try {
      PictureCheckQueue queue({true, true}, 32, [](PictureEntry&) {});
      text = "every worker started";
    } catch (const std::system_error& error) {
      text = error.what();
    }
    return 0;
  });
  if (run.exit_status == testing::kChildSkipped) GTEST_SKIP() << "no address space limit here";
  EXPECT_EQ(run.exit_status, 0) << run.out;
  EXPECT_THAT(run.out, ::testing::StartsWith("start a thread to check the pictures: "));
}

}  // namespace
}  // namespace karvex::cli
