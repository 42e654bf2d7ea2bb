// walk_fuzzer.cpp — the walk on arbitrary bytes, three ways that must agree,
// in both recognitions.
//
// The fast walk (vectorised candidate search, memoised marker searches and
// stream reads) is checked against the plain per-offset walk over the same
// bytes in memory (also while it rules out layouts from its first candidate
// on), and the file walk through a tiny window against both: the
// same pictures with the same verdicts, in the same order, and the same
// distinct percentages in the same order. Any difference, and any report that
// breaks the walk's contract (a verdict that the stream reader does not give
// on the picture's own bytes, among others), aborts.
//
// The first input byte steers the file walk (it is walked like every other
// byte): its low six bits give the window size (1 to 64 bytes), bit 6 picks
// the plain mode for the file walk, bit 7 announces the file one byte longer
// than it is, which must end in ExtractionError after reporting no picture
// the true walk would not report first. Inputs of an even size are walked
// mapped: through windows of a page (all of an input this short), or of the
// steered size when the size is a multiple of eight (every window then maps
// anew, which is slow; scout_fuzzer maps larger inputs a page at a time).
//
// Everything a walk needs is made per input but the memory file, which is
// made once and rewritten: the target runs thousands of inputs a second.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "input/Pacer.h"
#include "input/ScanData.h"
#include "karvex/Extraction.h"
#include "recognise/JpegStream.h"
#include "recognise/Layouts.h"
#include "walk/Walk.h"

namespace {

// What a walk reported; repeated percentages are kept once, as the gauge
// would show them.
struct WalkRecord : karvex::WalkSink {
  std::vector<karvex::Picture> pictures;
  std::vector<int> percents;
  std::int64_t returned = -1;

  void PictureFound(const karvex::Picture& picture) override { pictures.push_back(picture); }
  void Progress(int percent) override {
    if (percents.empty() || percents.back() != percent) percents.push_back(percent);
  }
};

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "walk_fuzzer: %s\n", what);
  std::abort();
}

void Require(bool condition, const char* what) {
  if (!condition) Fail(what);
}

void PrintPictures(const char* name, const WalkRecord& record) {
  std::fprintf(stderr, "%s: %zu pictures, %zu percentages\n", name, record.pictures.size(),
               record.percents.size());
  for (const auto& picture : record.pictures) {
    std::fprintf(stderr, "  %lld..%lld %s\n", static_cast<long long>(picture.start),
                 static_cast<long long>(picture.end),
                 std::string(karvex::LayoutName(picture.layout)).c_str());
  }
  std::fprintf(stderr, "  percents:");
  for (int percent : record.percents) std::fprintf(stderr, " %d", percent);
  std::fprintf(stderr, "\n");
}

void RequireSame(const WalkRecord& expected, const char* expected_name, const WalkRecord& actual,
                 const char* actual_name) {
  if (expected.pictures == actual.pictures && expected.percents == actual.percents &&
      expected.returned == actual.returned) {
    return;
  }
  PrintPictures(expected_name, expected);
  PrintPictures(actual_name, actual);
  Fail("walks disagree");
}

// The verdict a picture must carry: what the stream reader says of its bytes.
void RequireVerdict(std::span<const std::uint8_t> data, const karvex::Picture& picture) {
  karvex::ScanData scan_data(data);
  const karvex::StreamReading reading =
      karvex::ReadJpegStream(scan_data, picture.start, picture.end + 2);
  const bool intact = reading.intact && reading.end == picture.end;
  Require(picture.intact == intact, "verdict differs from the stream reader's");
  if (!intact) {
    Require(!picture.problem.empty(), "a damaged picture without a problem");
    if (reading.intact) {
      Require(picture.problem_offset == reading.end + 2, "wrong offset for an early end");
    } else {
      Require(picture.problem == reading.ProblemText() &&
                  picture.problem_offset == reading.break_offset,
              "problem differs from the stream reader's");
    }
  } else {
    Require(picture.problem.empty() && picture.problem_offset == -1,
            "an intact picture with a problem");
  }
}

// The contract every complete walk keeps, whatever the bytes.
void RequireWellFormed(std::span<const std::uint8_t> data, const WalkRecord& record,
                       karvex::Recognition recognition) {
  const bool extended = recognition == karvex::Recognition::Extended;
  Require(record.returned == static_cast<std::int64_t>(record.pictures.size()),
          "returned count differs from pictures reported");
  std::int64_t size = static_cast<std::int64_t>(data.size());
  std::int64_t resume = 0;
  std::int64_t classic_end = -1;
  for (const auto& picture : record.pictures) {
    // A damaged picture of the extended recognition may reach over the start
    // of the next: the walk goes on where its stream broke.
    Require(picture.start >= resume, "pictures overlap or are out of order");
    Require(picture.end >= picture.start + 2 && picture.end + 1 < size,
            "picture bounds outside the data");
    Require(data[picture.start] == 0xFF && data[picture.start + 1] == 0xD8 &&
                data[picture.start + 2] == 0xFF,
            "picture does not begin with FF D8 FF");
    Require(data[picture.end] == 0xFF && data[picture.end + 1] == 0xD9,
            "picture does not end with FF D9");
    std::uint8_t first_code = data[picture.start + 3];
    if (picture.layout == karvex::Layout::Stream) {
      Require(extended && picture.intact, "a Stream picture outside the extended recognition");
      Require(karvex::CanBeginHeader(first_code), "a Stream picture led by the wrong code");
    } else {
      const int family_code = karvex::FamilyCode(picture.layout);
      Require(family_code >= 0, "layout out of range");
      Require(family_code == first_code, "layout outside the family of the first marker");
      Require(!extended || !picture.intact, "an intact stream reported by a classic layout");
    }
    RequireVerdict(data, picture);
    if (picture.layout != karvex::Layout::Stream) {
      Require(picture.start > classic_end, "classic pictures overlap");
      classic_end = picture.end;
    }
    resume = extended && !picture.intact ? picture.start + 1 : picture.end + 1;
  }
  if (data.empty()) {
    Require(record.percents.empty(), "empty data reported progress");
  } else {
    Require(!record.percents.empty() && record.percents.back() == 100,
            "last percentage is not 100");
    int previous = -1;
    for (int percent : record.percents) {
      Require(percent > previous && percent >= 0 && percent <= 100,
              "percentages out of range or decreasing");
      previous = percent;
    }
  }
}

WalkRecord WalkInMemory(std::span<const std::uint8_t> data, karvex::WalkMode mode,
                        karvex::Recognition recognition) {
  WalkRecord record;
  record.returned = karvex::WalkBytes(data, record, {.mode = mode, .recognition = recognition});
  return record;
}

// The fast walk ruling out layouts that can no longer match, and learning
// header chains in bands, from its first candidate on, and dropping its memos
// behind it every few bytes (a real run waits for many candidates, or far
// chains, first, and drops its memos every few KiB).
WalkRecord WalkRulingOutAtOnce(std::span<const std::uint8_t> data,
                               karvex::Recognition recognition) {
  WalkRecord record;
  karvex::ScanData scan_data(data);
  karvex::Pacer never_stopped;
  record.returned =
      karvex::Walk(scan_data, record, {.mode = karvex::WalkMode::Fast, .recognition = recognition},
                   never_stopped, nullptr,
                   {.candidates_before_ruling_out = 0,
                    .header_chains = {.far_chains_before_bands = -1,
                                      .spacing = {.coarse = 256, .medium = 64, .fine = 16}},
                    .forget_stride = 5});
  return record;
}

// The bytes as a file: an anonymous memory file reached by its /proc path,
// made once and rewritten for each input.
class MemoryFile {
 public:
  MemoryFile() : fd_(memfd_create("walk_fuzzer", 0)) {
    if (fd_ < 0) Fail("memfd_create failed");
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  void Hold(std::span<const std::uint8_t> data) {
    if (ftruncate(fd_, 0) != 0) Fail("truncating the memory file failed");
    std::size_t written = 0;
    while (written < data.size()) {
      const ssize_t n =
          pwrite(fd_, data.data() + written, data.size() - written, static_cast<off_t>(written));
      if (n <= 0) Fail("writing the memory file failed");
      written += static_cast<std::size_t>(n);
    }
  }
  const std::string& Path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// The three walks in one recognition.
void CheckWalks(std::span<const std::uint8_t> data, const MemoryFile& file,
                karvex::Recognition recognition) {
  WalkRecord plain = WalkInMemory(data, karvex::WalkMode::Plain, recognition);
  RequireWellFormed(data, plain, recognition);
  WalkRecord fast = WalkInMemory(data, karvex::WalkMode::Fast, recognition);
  RequireSame(plain, "plain", fast, "fast");
  RequireSame(plain, "plain", WalkRulingOutAtOnce(data, recognition), "fast, ruling out at once");

  std::uint8_t steer = data.empty() ? 0 : data[0];
  karvex::WalkOptions file_options;
  file_options.window_bytes = 1 + (steer & 63);
  file_options.mode = (steer & 64) ? karvex::WalkMode::Plain : karvex::WalkMode::Fast;
  file_options.recognition = recognition;
  file_options.map_input = data.size() % 2 == 0;
  if (file_options.map_input && data.size() % 8 != 0) file_options.window_bytes = 4096;

  const auto size = static_cast<std::int64_t>(data.size());
  WalkRecord from_file;
  from_file.returned = karvex::WalkFile(file.Path(), size, from_file, file_options);
  RequireSame(plain, "plain", from_file, "file");

  if (steer & 128) {
    // Announced one byte longer than it is: the walk must stop with an error,
    // having reported only pictures the true walk reports, in the same order.
    WalkRecord overlong;
    bool threw = false;
    try {
      karvex::WalkFile(file.Path(), size + 1, overlong, file_options);
    } catch (const karvex::ExtractionError&) {
      threw = true;
    }
    Require(threw, "a file shorter than announced was walked without error");
    Require(overlong.pictures.size() <= plain.pictures.size(),
            "overlong walk reported extra pictures");
    for (std::size_t i = 0; i < overlong.pictures.size(); ++i) {
      Require(overlong.pictures[i] == plain.pictures[i],
              "overlong walk reported a picture the true walk does not");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::span<const std::uint8_t> data(bytes, size);
  static MemoryFile file;
  file.Hold(data);
  CheckWalks(data, file, karvex::Recognition::Classic);
  CheckWalks(data, file, karvex::Recognition::Extended);
  return 0;
}
