// walk_fuzzer.cpp — the walk on arbitrary bytes: the plain walk in memory
// against one other walk over the same bytes, which must agree. Built twice:
// walk_fuzzer compares the walks in memory, file_walk_fuzzer (with
// KARVEX_FILE_WALKS) the walks of a file, which cost a few system calls per
// window and so run apart, not to slow the comparisons in memory.
//
// Every input is walked plainly in memory, the reference, whose report must
// keep the walk's contract (pictures in order, each inside the data with its
// start and end markers, a layout of the family of its first marker, the
// verdict the stream reader gives on its own bytes, percentages rising to
// 100). It is then walked once more, in one way chosen by its first two bytes
// (which are walked like every other byte), and must give the same pictures
// with the same verdicts in the same order, and the same distinct
// percentages in the same order. Any difference aborts.
//
// The second byte's bit 0 picks the recognition (set: extended), its bits 1–3
// the second walk. In walk_fuzzer, bits 1–2:
//   0, 1, 2  the fast walk in memory;
//   3        the fast walk in memory ruling out layouts and learning header
//            chains in bands from its first candidate on, dropping its memos
//            every few bytes (a real run waits for many candidates first);
//            it costs several times the others, hence one input in four.
// In file_walk_fuzzer, bits 1–3 modulo 5:
//   0, 1, 2  the file walk, read through windows of 1 to 64 bytes;
//   3        the file walk, mapped through windows of a page (all of an
//            input this short);
//   4        the file walk, mapped through windows of 1 to 64 bytes (each
//            window is mapped anew).
// The first byte steers the file walks: its low six bits give the window size
// (1 to 64 bytes), bit 6 the plain walk rather than the fast one, and bit 7
// announces the file one byte longer than it is: the walk must then end in
// ExtractionError having reported only pictures the reference reports first.
//
// Two walks per input and nothing made anew but the walks themselves (the
// memory file and the input opened on it are made once, the records keep
// their room) let the targets run thousands of inputs a CPU-second; the
// fuzzer reaches every way, window and recognition across inputs.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "input/Pacer.h"
#include "input/ScanData.h"
#include "karvex/Extraction.h"
#include "recognise/JpegStream.h"
#include "recognise/Layouts.h"
#include "walk/VerdictStage.h"
#include "walk/Walk.h"

namespace {

// What a walk reported; repeated percentages are kept once, as the gauge
// would show them. Reset keeps the room the vectors took.
struct WalkRecord : karvex::WalkSink {
  std::vector<karvex::Picture> pictures;
  std::vector<int> percents;
  std::int64_t returned = -1;

  void Reset() {
    pictures.clear();
    percents.clear();
    percents.reserve(101);
    returned = -1;
  }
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
  std::fprintf(stderr, "%s: %zu pictures, %zu percentages, returned %lld\n", name,
               record.pictures.size(), record.percents.size(),
               static_cast<long long>(record.returned));
  for (const auto& picture : record.pictures) {
    std::fprintf(stderr, "  %lld..%lld %s verdict %d, problem \"%s\" at %lld\n",
                 static_cast<long long>(picture.start), static_cast<long long>(picture.end),
                 std::string(karvex::LayoutName(picture.layout)).c_str(),
                 static_cast<int>(picture.verdict), picture.problem.c_str(),
                 static_cast<long long>(picture.problem_offset));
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
// Whether the walk found the picture's markers and segments whole: its own
// verdict (Intact), or NotChecked from a run that checks no more.
bool Whole(const karvex::Picture& picture) { return picture.verdict != karvex::Verdict::Damaged; }

void RequireVerdict(std::span<const std::uint8_t> data, const karvex::Picture& picture) {
  karvex::ScanData scan_data(data);
  const karvex::StreamReading reading =
      karvex::ReadJpegStream(scan_data, picture.start, picture.end + 2);
  const bool intact = reading.intact && reading.end == picture.end;
  Require(Whole(picture) == intact, "verdict differs from the stream reader's");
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
    // A run that checks no more says why it is not called intact.
    Require((picture.problem.empty() || picture.verdict == karvex::Verdict::NotChecked) &&
                picture.problem_offset == -1,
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
      Require(extended && Whole(picture), "a Stream picture outside the extended recognition");
      Require(karvex::CanBeginHeader(first_code), "a Stream picture led by the wrong code");
    } else {
      const int family_code = karvex::FamilyCode(picture.layout);
      Require(family_code >= 0, "layout out of range");
      Require(family_code == first_code, "layout outside the family of the first marker");
      Require(!extended || !Whole(picture), "an intact stream reported by a classic layout");
    }
    RequireVerdict(data, picture);
    if (picture.layout != karvex::Layout::Stream) {
      Require(picture.start > classic_end, "classic pictures overlap");
      classic_end = picture.end;
    }
    resume = extended && !Whole(picture) ? picture.start + 1 : picture.end + 1;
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

#if !defined(KARVEX_FILE_WALKS)
// The fast walk ruling out layouts that can no longer match, and learning
// header chains in bands, from its first candidate on, and dropping its memos
// behind it every few bytes (a real run waits for many candidates, or far
// chains, first, and drops its memos every few KiB).
std::int64_t WalkRulingOutAtOnce(std::span<const std::uint8_t> data, karvex::WalkSink& sink,
                                 karvex::Recognition recognition) {
  karvex::ScanData scan_data(data);
  karvex::Pacer never_stopped;
  const karvex::MemoryPictureSource pictures(data);
  // The verdicts of the structure check, as a run puts them behind its walk.
  karvex::VerdictStage verdicts(karvex::PictureCheck::Structure, pictures, scan_data, never_stopped,
                                {}, sink);
  karvex::Walk(scan_data, verdicts,
               {.mode = karvex::WalkMode::Fast,
                .recognition = recognition,
                .check = karvex::PictureCheck::Structure},
               never_stopped, nullptr,
               {.candidates_before_ruling_out = 0,
                .header_chains = {.far_chains_before_bands = -1,
                                  .spacing = {.coarse = 512, .medium = 128, .fine = 32}},
                .forget_stride = 5});
  verdicts.Finish();
  return verdicts.PassedOn();
}

#else
// The bytes as a file: an anonymous memory file, made once and rewritten for
// each input that is walked as a file, and opened once as the walk's input
// (by its /proc path, as a front end opens a path).
class MemoryFile {
 public:
  MemoryFile() : fd_(memfd_create("walk_fuzzer", 0)) {
    if (fd_ < 0) Fail("memfd_create failed");
    input_.emplace("/proc/self/fd/" + std::to_string(fd_));
  }
  void Hold(std::span<const std::uint8_t> data) {
    std::size_t written = 0;
    while (written < data.size()) {
      const ssize_t n =
          pwrite(fd_, data.data() + written, data.size() - written, static_cast<off_t>(written));
      if (n <= 0) Fail("writing the memory file failed");
      written += static_cast<std::size_t>(n);
    }
    if (ftruncate(fd_, static_cast<off_t>(data.size())) != 0) {
      Fail("sizing the memory file failed");
    }
  }
  const karvex::InputFile& Input() const { return *input_; }

 private:
  int fd_ = -1;
  std::optional<karvex::InputFile> input_;
};

// The file walk the steering bytes ask for (see the top of this file), held
// against the reference.
void CheckFileWalk(std::span<const std::uint8_t> data, std::uint8_t steer, int way,
                   karvex::Recognition recognition, const WalkRecord& reference,
                   WalkRecord& record) {
  static MemoryFile file;
  file.Hold(data);
  karvex::WalkOptions options;
  options.window_bytes = 1 + (steer & 63);
  options.mode = (steer & 64) ? karvex::WalkMode::Plain : karvex::WalkMode::Fast;
  options.recognition = recognition;
  options.check = karvex::PictureCheck::Structure;  // markers and segments, as the reference
  options.map_input = way >= 3;
  if (way == 3) options.window_bytes = 4096;
  const auto size = static_cast<std::int64_t>(data.size());

  if ((steer & 128) == 0) {
    record.returned = karvex::WalkFile(file.Input(), size, record, options);
    RequireSame(reference, "plain", record, "file");
    return;
  }
  // Announced one byte longer than it is: the walk must stop with an error,
  // having reported only pictures the true walk reports, in the same order.
  bool threw = false;
  try {
    karvex::WalkFile(file.Input(), size + 1, record, options);
  } catch (const karvex::ExtractionError&) {
    threw = true;
  }
  Require(threw, "a file shorter than announced was walked without error");
  Require(record.pictures.size() <= reference.pictures.size(),
          "overlong walk reported extra pictures");
  for (std::size_t i = 0; i < record.pictures.size(); ++i) {
    Require(record.pictures[i] == reference.pictures[i],
            "overlong walk reported a picture the true walk does not");
  }
}

#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::span<const std::uint8_t> data(bytes, size);
  const std::uint8_t steer = size > 0 ? bytes[0] : 0;
  const std::uint8_t choice = size > 1 ? bytes[1] : 0;
  const auto recognition =
      (choice & 1) ? karvex::Recognition::Extended : karvex::Recognition::Classic;
#if defined(KARVEX_FILE_WALKS)
  const int way = ((choice >> 1) & 7) % 5;
#else
  const bool ruling_out = ((choice >> 1) & 3) == 3;
#endif

  static WalkRecord reference;
  static WalkRecord record;
  // Emptied again when the input is done: a problem text still held would
  // count as memory the input did not give back, and libFuzzer would look
  // for a leak (a second run under LeakSanitizer) after every such input.
  struct Emptied {
    ~Emptied() {
      reference.Reset();
      record.Reset();
    }
  } emptied;
  reference.Reset();
  record.Reset();
  reference.returned = karvex::WalkBytes(data, reference,
                                         {.mode = karvex::WalkMode::Plain,
                                          .recognition = recognition,
                                          .check = karvex::PictureCheck::Structure});
  RequireWellFormed(data, reference, recognition);

#if defined(KARVEX_FILE_WALKS)
  CheckFileWalk(data, steer, way, recognition, reference, record);
#else
  (void)steer;
  if (ruling_out) {
    record.returned = WalkRulingOutAtOnce(data, record, recognition);
    RequireSame(reference, "plain", record, "fast, ruling out at once");
  } else {
    record.returned = karvex::WalkBytes(data, record,
                                        {.mode = karvex::WalkMode::Fast,
                                         .recognition = recognition,
                                         .check = karvex::PictureCheck::Structure});
    RequireSame(reference, "plain", record, "fast");
  }
#endif
  return 0;
}
