// karvex-bench — makes the benchmark inputs, runs the engine on them and
// checks what came out. Every command prints one line of key=value pairs.
//
//   karvex-bench ppm WIDTH HEIGHT SEED OUT
//   karvex-bench filler OUT SIZE SEED
//   karvex-bench starts-without-end OUT SIZE
//   karvex-bench hostile PATTERN OUT SIZE                (see Generators.h)
//   karvex-bench hostile-patterns                         (their names, one a line)
//   karvex-bench carrier OUT SIZE SEED MANIFEST LIST   (LIST: "kind path" lines)
//   karvex-bench carve FILE OUTPUT_FOLDER               (AnalyseFile)
//   karvex-bench walk FILE [HOW]                         (WalkFile, nothing written; also
//                                                         prints the bytes read, the
//                                                         percentages reported and the
//                                                         longest wait for a report)
//   karvex-bench stop FILE MILLISECONDS [HOW]           (WalkFile stopped from another
//                                                         thread after MILLISECONDS: how
//                                                         long the stop took, and the
//                                                         longest wait for a report)
//     HOW: words joined by commas: plain, extended, map (the file mapped and
//     scouted ahead, as karvex-cli does; the window reads it)
//   karvex-bench check CARRIER MANIFEST OUTPUT_FOLDER
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "Generators.h"
#include "Recovery.h"
#include "karvex/Extraction.h"

namespace {

using karvex::bench::PictureSource;

long PeakResidentKib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Bytes the process has read through read(2) and its kin so far (rchar of
// /proc/self/io), or -1 when the kernel does not say.
long long BytesRead() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return -1;
}

class SilentProgress : public karvex::ProgressSink {
 public:
  void Progress(int) override {}
  void Result(const std::string&) override {}
};

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Counts the distinct percentages and keeps the longest time the walk went
// without reporting anything (a percentage or the bytes walked), from its
// start to its end.
class CountingWalk : public karvex::WalkSink {
 public:
  CountingWalk() : last_report_(std::chrono::steady_clock::now()) {}
  void PictureFound(const karvex::Picture&) override {}
  void Progress(int percent) override {
    if (percent != last_percent_) ++percentages_;
    last_percent_ = percent;
    Reported();
  }
  void Walked(std::int64_t) override { Reported(); }

  // Called once the walk has returned.
  void Ended() { Reported(); }
  int Percentages() const { return percentages_; }
  double LongestGapSeconds() const { return longest_gap_; }

 private:
  void Reported() {
    const auto now = std::chrono::steady_clock::now();
    longest_gap_ =
        std::max(longest_gap_, std::chrono::duration<double>(now - last_report_).count());
    last_report_ = now;
  }

  int last_percent_ = -1;
  int percentages_ = 0;
  double longest_gap_ = 0;
  std::chrono::steady_clock::time_point last_report_;
};

// The walk's options as HOW names them (see the usage above).
karvex::WalkOptions OptionsOf(const std::string& how) {
  karvex::WalkOptions options;
  const auto has = [&how](const char* word) {
    for (std::size_t at = 0; at <= how.size();) {
      const std::size_t comma = std::min(how.find(',', at), how.size());
      if (how.compare(at, comma - at, word) == 0 && std::strlen(word) == comma - at) return true;
      at = comma + 1;
    }
    return false;
  };
  if (has("plain")) options.mode = karvex::WalkMode::Plain;
  if (has("extended")) options.recognition = karvex::Recognition::Extended;
  options.map_input = has("map");
  return options;
}

std::vector<PictureSource> ReadPictureList(const std::string& list) {
  std::ifstream in(list);
  if (!in) throw std::runtime_error("cannot open picture list '" + list + "'");
  std::vector<PictureSource> pictures;
  PictureSource picture;
  std::string file;
  while (in >> picture.kind >> file) {
    picture.file = file;
    pictures.push_back(picture);
  }
  return pictures;
}

int Carve(const std::string& file, const std::string& folder) {
  SilentProgress progress;
  auto start = std::chrono::steady_clock::now();
  std::int64_t count = karvex::AnalyseFile(file, karvex::FileSize(file), folder, progress);
  double seconds = SecondsSince(start);
  std::printf("pictures=%lld seconds=%.4f peak_kib=%ld\n", static_cast<long long>(count), seconds,
              PeakResidentKib());
  return 0;
}

int Walk(const std::string& file, const std::string& how) {
  CountingWalk sink;
  const karvex::WalkOptions options = OptionsOf(how);
  auto start = std::chrono::steady_clock::now();
  std::int64_t count = karvex::WalkFile(file, karvex::FileSize(file), sink, options);
  double seconds = SecondsSince(start);
  sink.Ended();
  std::printf(
      "pictures=%lld seconds=%.4f peak_kib=%ld read_bytes=%lld percentages=%d max_gap_ms=%.1f\n",
      static_cast<long long>(count), seconds, PeakResidentKib(), BytesRead(), sink.Percentages(),
      sink.LongestGapSeconds() * 1000);
  return 0;
}

int Stop(const std::string& file, std::int64_t milliseconds, const std::string& how) {
  CountingWalk sink;
  karvex::WalkOptions options = OptionsOf(how);
  std::stop_source source;
  options.stop = source.get_token();
  std::chrono::steady_clock::time_point requested;
  std::jthread stopper([&](const std::stop_token& cancelled) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!cancelled.stop_requested() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (cancelled.stop_requested()) return;
    requested = std::chrono::steady_clock::now();
    source.request_stop();
  });
  const std::int64_t count = karvex::WalkFile(file, karvex::FileSize(file), sink, options);
  const auto returned = std::chrono::steady_clock::now();
  stopper.request_stop();
  stopper.join();
  sink.Ended();
  if (!source.stop_requested()) {
    std::printf("stopped=0 pictures=%lld max_gap_ms=%.1f\n", static_cast<long long>(count),
                sink.LongestGapSeconds() * 1000);
    return 0;
  }
  std::printf("stopped=1 pictures=%lld stop_ms=%.1f max_gap_ms=%.1f\n",
              static_cast<long long>(count),
              std::chrono::duration<double>(returned - requested).count() * 1000,
              sink.LongestGapSeconds() * 1000);
  return 0;
}

int Check(const std::string& carrier, const std::string& manifest, const std::string& folder) {
  auto placed = karvex::bench::ReadManifest(manifest);
  auto count = karvex::bench::CountRecovered(carrier, placed, folder);
  std::printf("placed=%lld recovered=%lld outputs=%lld others=%lld\n",
              static_cast<long long>(count.placed), static_cast<long long>(count.recovered),
              static_cast<long long>(count.outputs), static_cast<long long>(count.others));
  std::map<std::string, int> missed_by_kind;
  for (const auto& picture : count.missed) ++missed_by_kind[picture.kind];
  for (const auto& [kind, missed] : missed_by_kind) {
    std::fprintf(stderr, "  missed %d %s\n", missed, kind.c_str());
  }
  return 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: karvex-bench ppm WIDTH HEIGHT SEED OUT\n"
               "       karvex-bench filler OUT SIZE SEED\n"
               "       karvex-bench starts-without-end OUT SIZE\n"
               "       karvex-bench hostile PATTERN OUT SIZE\n"
               "       karvex-bench carrier OUT SIZE SEED MANIFEST LIST\n"
               "       karvex-bench carve FILE OUTPUT_FOLDER\n"
               "       karvex-bench walk FILE [HOW]\n"
               "       karvex-bench stop FILE MILLISECONDS [HOW]\n"
               "       karvex-bench check CARRIER MANIFEST OUTPUT_FOLDER\n");
  return 2;
}

std::int64_t Number(const char* text) { return std::strtoll(text, nullptr, 10); }

int Run(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string command = argv[1];
  if (command == "ppm" && argc == 6) {
    karvex::bench::WritePhotoPpm(argv[5], static_cast<int>(Number(argv[2])),
                                 static_cast<int>(Number(argv[3])),
                                 static_cast<std::uint64_t>(Number(argv[4])));
    return 0;
  }
  if (command == "filler" && argc == 5) {
    karvex::bench::WriteFiller(argv[2], Number(argv[3]),
                               static_cast<std::uint64_t>(Number(argv[4])));
    return 0;
  }
  if (command == "starts-without-end" && argc == 4) {
    karvex::bench::WriteStartsWithoutEnd(argv[2], Number(argv[3]));
    return 0;
  }
  if (command == "hostile-patterns" && argc == 2) {
    for (const auto& name : karvex::bench::HostilePatterns()) std::printf("%s\n", name.c_str());
    return 0;
  }
  if (command == "hostile" && argc == 5) {
    karvex::bench::WriteHostile(argv[3], argv[2], Number(argv[4]));
    return 0;
  }
  if (command == "carrier" && argc == 7) {
    karvex::bench::WriteCarrier(argv[2], Number(argv[3]),
                                static_cast<std::uint64_t>(Number(argv[4])),
                                ReadPictureList(argv[6]), argv[5]);
    return 0;
  }
  if (command == "carve" && argc == 4) return Carve(argv[2], argv[3]);
  if (command == "walk" && (argc == 3 || argc == 4)) {
    return Walk(argv[2], argc == 4 ? argv[3] : "");
  }
  if (command == "stop" && (argc == 4 || argc == 5)) {
    return Stop(argv[2], Number(argv[3]), argc == 5 ? argv[4] : "");
  }
  if (command == "check" && argc == 5) return Check(argv[2], argv[3], argv[4]);
  return Usage();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "karvex-bench: %s\n", error.what());
    return 1;
  }
}
