// A walk answers during long stretches: over 1 GiB without candidates it
// reports its percentages as it goes and honours a stop at once, and a stop
// that comes while one candidate's search runs through the stretch ends the
// walk there, instead of after the search has found its picture. The bytes
// walked are beaten to the sink between percentages.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

#include "Stream.h"
#include "karvex/Extraction.h"

namespace karvex {
namespace {

using testing::Bytes;
using testing::Stream;

constexpr std::int64_t kGiB = std::int64_t{1} << 30;

// `size` bytes of zeros that cost no memory until written: pages only read
// are the system's shared page of zeros.
class ZeroBytes {
 public:
  explicit ZeroBytes(std::int64_t size) : size_(size) {
    void* bytes = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    bytes_ = bytes == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(bytes);
  }
  ~ZeroBytes() {
    if (bytes_ != nullptr) ::munmap(bytes_, static_cast<std::size_t>(size_));
  }
  ZeroBytes(const ZeroBytes&) = delete;
  ZeroBytes& operator=(const ZeroBytes&) = delete;

  bool Made() const { return bytes_ != nullptr; }
  void Put(std::int64_t offset, const Bytes& bytes) {
    std::memcpy(bytes_ + offset, bytes.data(), bytes.size());
  }
  std::span<const std::uint8_t> Span() const { return {bytes_, static_cast<std::size_t>(size_)}; }
  // The share of the bytes whose pages have been read or written so far (a
  // page only read maps the system's page of zeros, which counts).
  double ShareTouched() const {
    const long page = ::sysconf(_SC_PAGESIZE);
    std::vector<unsigned char> resident(static_cast<std::size_t>((size_ + page - 1) / page));
    if (::mincore(bytes_, static_cast<std::size_t>(size_), resident.data()) != 0) return -1;
    const auto touched = std::count_if(resident.begin(), resident.end(),
                                       [](unsigned char flags) { return (flags & 1) != 0; });
    return static_cast<double>(touched) / static_cast<double>(resident.size());
  }

 private:
  std::int64_t size_;
  std::uint8_t* bytes_ = nullptr;
};

// Records what the walk reports and requests a stop once it reports
// `stop_at` percent or more.
class StoppingSink : public WalkSink {
 public:
  StoppingSink(std::stop_source& source, int stop_at) : source_(source), stop_at_(stop_at) {}

  void PictureFound(const Picture& picture) override { pictures.push_back(picture); }
  void Progress(int percent) override {
    percentages.push_back(percent);
    if (percent >= stop_at_ && !source_.stop_requested()) {
      requested_at = std::chrono::steady_clock::now();
      source_.request_stop();
    }
  }
  void Walked(std::int64_t bytes) override { walked.push_back(bytes); }

  std::vector<Picture> pictures;
  std::vector<int> percentages;
  std::vector<std::int64_t> walked;
  std::chrono::steady_clock::time_point requested_at;

 private:
  std::stop_source& source_;
  int stop_at_;
};

struct StretchCase {
  const char* name;
  Recognition recognition;
  // Bytes put near the start of the stretch (none: no candidate at all), and
  // the end marker at its end, so that a search that is not stopped finds a
  // picture that reaches over it.
  Bytes (*candidate)();
};

Bytes NoCandidate() { return {}; }

// A quantisation table, then nothing the classic layout needs but the end
// marker: its end search runs through the stretch.
Bytes QuantTableOnly() {
  Stream s;
  s.Soi();
  s.Segment(0xDB, 65);
  return s.Get();
}

// Headers up to the first scan: the stream's entropy-coded data runs
// through the stretch.
Bytes HeadersToTheScan() {
  Stream s;
  s.Soi();
  s.Segment(0xDB, 65);
  s.Frame();
  s.ScanHeader();
  return s.Get();
}

void PrintTo(const StretchCase& c, std::ostream* out) { *out << c.name; }

class LongStretchTest : public ::testing::TestWithParam<StretchCase> {};

TEST_P(LongStretchTest, AStopIsHonouredWithinTheStretch) {
  ZeroBytes data(kGiB);
  ASSERT_TRUE(data.Made()) << "no address space for 1 GiB";
  const Bytes candidate = GetParam().candidate();
  if (!candidate.empty()) data.Put(12345, candidate);
  data.Put(kGiB - 2, {0xFF, 0xD9});
  // Without a candidate the stop comes early in the stretch; with one, when
  // the walk reaches it, just before it is examined.
  const int stop_at = candidate.empty() ? 1 : 0;
  std::stop_source source;
  StoppingSink sink(source, stop_at);

  const std::int64_t found = WalkBytes(
      data.Span(), sink, {.recognition = GetParam().recognition, .stop = source.get_token()});
  const auto stopped_after = std::chrono::steady_clock::now() - sink.requested_at;

  ASSERT_TRUE(source.stop_requested()) << "the walk reported no percentage up to " << stop_at;
  EXPECT_EQ(found, 0);
  EXPECT_TRUE(sink.pictures.empty()) << "the stop was met only after the search had ended";
  ASSERT_FALSE(sink.percentages.empty());
  EXPECT_LT(sink.percentages.back(), stop_at + 2) << "the walk went on after the stop";
  // The percentages came as the walk went, not after it had read through
  // the stretch: it read little more than the percent it stopped at.
  EXPECT_LT(data.ShareTouched(), 0.1);
  // Far more than the walk takes (a few milliseconds), far less than
  // walking the rest of the stretch under a sanitizer.
  EXPECT_LT(stopped_after, std::chrono::seconds(2));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LongStretchTest,
    ::testing::Values(StretchCase{"NoCandidate", Recognition::Classic, NoCandidate},
                      StretchCase{"NoCandidateExtended", Recognition::Extended, NoCandidate},
                      StretchCase{"EndMarkerSearch", Recognition::Classic, QuantTableOnly},
                      StretchCase{"EntropyCodedData", Recognition::Extended, HeadersToTheScan}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// A sink that takes its time over every percentage, as a front end behind a
// slow display would: the walk then lasts long enough for its beats.
class SlowSink : public WalkSink {
 public:
  void PictureFound(const Picture&) override {}
  void Progress(int percent) override {
    percentages.push_back(percent);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  void Walked(std::int64_t bytes) override { walked.push_back(bytes); }

  std::vector<int> percentages;
  std::vector<std::int64_t> walked;
};

TEST(WalkedTest, BytesWalkedAreBeatenBetweenPercentages) {
  constexpr std::int64_t kSize = std::int64_t{64} << 20;
  ZeroBytes data(kSize);
  ASSERT_TRUE(data.Made()) << "no address space for 64 MiB";
  SlowSink sink;

  WalkBytes(data.Span(), sink);

  // 101 percentages of 3 ms each: at least 300 ms, and a beat at least every
  // 100 ms of it.
  ASSERT_EQ(sink.percentages.size(), 101u);
  ASSERT_GE(sink.walked.size(), 3u);
  EXPECT_TRUE(std::is_sorted(sink.walked.begin(), sink.walked.end()));
  EXPECT_GT(sink.walked.front(), 0);
  EXPECT_LE(sink.walked.back(), kSize);
}

}  // namespace
}  // namespace karvex
