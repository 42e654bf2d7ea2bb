#include "Generators.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace karvex::bench {
namespace {

// xoshiro256**, seeded through splitmix64: fast, and the same everywhere.
class Random {
 public:
  // An all-zero state would make Next() return zero for ever. The increment and mixing give four
  // different words for every seed, 0 included, so that state cannot arise.
  explicit Random(std::uint64_t seed) {
    for (auto& word : state_) {
      seed += 0x9E3779B97F4A7C15ull;
      std::uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      word = z ^ (z >> 31);
    }
  }
  std::uint64_t Next() {
    std::uint64_t result = Rotate(state_[1] * 5, 7) * 9;
    std::uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = Rotate(state_[3], 45);
    return result;
  }
  // Uniform enough in [0, bound) for placing pictures.
  std::uint64_t Below(std::uint64_t bound) { return bound == 0 ? 0 : Next() % bound; }
  // The top 53 bits fill a double's precision exactly, so the result lies in [0, 1) and never
  // rounds up to 1.
  double Unit() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }

 private:
  // k must stay within 1 to 63: with 0 the right shift would be by 64, which is undefined.
  static std::uint64_t Rotate(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::uint64_t state_[4];
};

// Reads errno, so call it straight after the failing call, before anything else can overwrite the
// value.
[[noreturn]] void ThrowErrno(const std::string& what, const std::filesystem::path& path) {
  throw std::system_error(errno, std::generic_category(), what + " '" + path.string() + "'");
}

class OutputFile {
 public:
  // Created anew, or opened as it is when `existing`.
  explicit OutputFile(const std::filesystem::path& path, bool existing = false) : path_(path) {
    // An existing file is opened without O_TRUNC, so the filler under a carrier's pictures
    // survives, and without O_CREAT, so a missing file is an error.
    int flags = existing ? O_WRONLY | O_CLOEXEC : O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    fd_ = ::open(path.c_str(), flags, 0644);
    if (fd_ < 0) ThrowErrno("create", path);
  }
  ~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // pwrite may take fewer bytes than asked, so the loop advances until all are written. A result
  // of 0 counts as a failure, since retrying it could loop for ever.
  void WriteAt(const std::uint8_t* bytes, std::size_t count, std::int64_t offset) {
    while (count > 0) {
      ssize_t n = ::pwrite(fd_, bytes, count, offset);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ThrowErrno("write", path_);
      bytes += n;
      count -= static_cast<std::size_t>(n);
      offset += n;
    }
  }
  // Reports errors that appear only on closing, which the destructor ignores; call it once, after
  // the last write. fd_ is cleared first so that the destructor does not close the same descriptor
  // again when this throws.
  void Close() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) ThrowErrno("close", path_);
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

std::vector<std::uint8_t> ReadWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) ThrowErrno("open", path);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  return bytes;
}

// 4 MiB, a multiple of both 8 and 4: WriteFiller fills it in 8-byte words, and
// WriteStartsWithoutEnd relies on whole 4-byte patterns to continue across chunks.
constexpr std::size_t kChunk = std::size_t{4} << 20;

}  // namespace

void WritePhotoPpm(const std::filesystem::path& out, int width, int height, std::uint64_t seed) {
  Random random(seed);
  double wave_x[3], wave_y[3], phase[3], base[3];
  for (int c = 0; c < 3; ++c) {
    // Between 0.002 and 0.052 radians a pixel, so one wave spans roughly 120 to 3,140 pixels.
    wave_x[c] = 0.002 + random.Unit() * 0.05;
    wave_y[c] = 0.002 + random.Unit() * 0.05;
    phase[c] = random.Unit() * 6.28;
    base[c] = 60 + random.Unit() * 130;
  }
  std::string header = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  std::vector<std::uint8_t> pixels(header.begin(), header.end());
  // The cast makes the whole product std::size_t; 50,000 x 50,000 pixels would already overflow
  // int.
  pixels.reserve(pixels.size() + static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < 3; ++c) {
        // The sum can run from about 60 - 50 - 40 - 12 = -42 to 190 + 102 = 292, hence the clamp:
        // converting a double outside the range of uint8_t is undefined.
        double value = base[c] + 50 * std::sin(x * wave_x[c] + phase[c]) +
                       40 * std::cos(y * wave_y[c] + x * wave_y[(c + 1) % 3]) +
                       (random.Unit() - 0.5) * 24;
        pixels.push_back(static_cast<std::uint8_t>(std::clamp(value, 0.0, 255.0)));
      }
    }
  }
  OutputFile file(out);
  file.WriteAt(pixels.data(), pixels.size(), 0);
  file.Close();
}

void WriteFiller(const std::filesystem::path& out, std::int64_t size, std::uint64_t seed) {
  Random random(seed);
  OutputFile file(out);
  std::vector<std::uint8_t> chunk(kChunk);
  std::uint8_t previous = 0;
  for (std::int64_t done = 0; done < size;) {
    std::size_t count = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(kChunk), size - done));
    for (std::size_t i = 0; i < count; i += 8) {
      std::uint64_t word = random.Next();
      std::memcpy(chunk.data() + i, &word, std::min<std::size_t>(8, count - i));
    }
    // No FF D8 anywhere, across chunk boundaries too.
    if (count > 0 && previous == 0xFF && chunk[0] == 0xD8) chunk[0] = 0xD7;
    // Writing D7 cannot create a new pair, so one forward pass is enough.
    for (std::size_t i = 0; i + 1 < count; ++i) {
      if (chunk[i] == 0xFF && chunk[i + 1] == 0xD8) chunk[i + 1] = 0xD7;
    }
    file.WriteAt(chunk.data(), count, done);
    // Taken after the replacements, so it is the byte really on disk before the next chunk. If it
    // is FF and the next chunk begins with D8, that D8 becomes D7.
    previous = chunk[count - 1];
    done += static_cast<std::int64_t>(count);
  }
  file.Close();
}

// One prepared chunk is written repeatedly and the last write is cut to `size`: 10 bytes give two
// whole patterns and then FF D8.
void WriteStartsWithoutEnd(const std::filesystem::path& out, std::int64_t size) {
  OutputFile file(out);
  std::vector<std::uint8_t> chunk(kChunk);
  for (std::size_t i = 0; i < kChunk; i += 4) {
    chunk[i] = 0xFF;
    chunk[i + 1] = 0xD8;
    chunk[i + 2] = 0xFF;
    chunk[i + 3] = 0xDB;
  }
  for (std::int64_t done = 0; done < size;) {
    std::size_t count = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(kChunk), size - done));
    file.WriteAt(chunk.data(), count, done);
    done += static_cast<std::int64_t>(count);
  }
  file.Close();
}

const std::vector<std::string>& HostilePatterns() {
  static const std::vector<std::string> kNames{"app0-len4",
                                               "app1-len2",
                                               "app0-app1",
                                               "interleaved-app0",
                                               "long-app-run",
                                               "tiny-pictures",
                                               "interleaved-app0-dqt",
                                               "nested-app1",
                                               "app0-hops",
                                               "app0-hops-sos",
                                               "app0-hops-frame-sos",
                                               "stuffed-scan",
                                               "tiny-streams",
                                               "held-app1-hops-frame-sos",
                                               "held-com-hops-frame-sos",
                                               "held-tiny-pictures-quant-gap",
                                               "held-tiny-pictures-app1",
                                               "held-tiny-pictures-alternating",
                                               "held-tiny-pictures-huffman-gap",
                                               "held-tiny-pictures-comment",
                                               "held-tiny-pictures-random",
                                               "held-tiny-pictures-varying-byte",
                                               "held-tiny-pictures-cycles",
                                               "held-tiny-pictures-app-lengths",
                                               "held-app2-dqt-hops-frame-sos"};
  return kNames;
}

namespace {

std::vector<std::uint8_t> Repeat(const std::vector<std::uint8_t>& pattern, std::size_t times) {
  std::vector<std::uint8_t> block;
  for (std::size_t i = 0; i < times; ++i) block.insert(block.end(), pattern.begin(), pattern.end());
  return block;
}

// The block repeated along the file, its first bytes before the first copy,
// the marker code written just before the final FF D9 (none when 0), and
// bytes written before that (none when empty).
struct HostileShape {
  std::vector<std::uint8_t> head;
  std::vector<std::uint8_t> block;
  std::uint8_t last_marker = 0;
  std::vector<std::uint8_t> tail;
};

HostileShape ShapeOf(const std::string& pattern) {
  if (pattern == "app0-len4") return {{}, {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04}};
  if (pattern == "app1-len2") return {{}, {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x02}};
  if (pattern == "app0-app1") {
    return {{}, {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x02, 0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x02}};
  }
  if (pattern == "interleaved-app0" || pattern == "interleaved-app0-dqt") {
    auto block = Repeat({0xFF, 0xD8, 0xFF, 0xE0, 0xFF, 0xFF}, 10922);
    block.resize(65537, 0x00);
    return {{}, block, pattern == "interleaved-app0-dqt" ? std::uint8_t{0xDB} : std::uint8_t{0}};
  }
  if (pattern == "long-app-run") return {{0xFF, 0xD8}, {0xFF, 0xE0, 0x00, 0x02}};
  if (pattern == "tiny-pictures") return {{}, {0xFF, 0xD8, 0xFF, 0xDB, 0xFF, 0xD9, 0x00}};
  if (pattern == "nested-app1")
    return {{}, {0xFF, 0xE1, 0x00, 0x08, 0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x02}};
  if (pattern == "app0-hops") return {{}, {0xFF, 0xD8, 0xFF, 0xE0, 0xFF, 0xFA}};
  if (pattern == "app0-hops-sos") return {{}, {0xFF, 0xD8, 0xFF, 0xE0, 0xFF, 0xFA}, 0xDA};
  const std::vector<std::uint8_t> frame_and_scan = {
      0xFF, 0xC0, 0, 11, 8, 0, 1, 0, 1, 1, 1, 0x11, 0, 0xFF, 0xDA, 0, 8, 1, 1, 0, 0, 63, 0};
  // Thousands of interleaved chains, and a frame header and a scan header
  // at the end that any of them might reach.
  if (pattern == "app0-hops-frame-sos") {
    return {{}, {0xFF, 0xD8, 0xFF, 0xE0, 0xFF, 0xFA}, 0, frame_and_scan};
  }
  if (pattern == "stuffed-scan") {
    std::vector<std::uint8_t> head = {0xFF, 0xD8};
    head.insert(head.end(), frame_and_scan.begin(), frame_and_scan.end());
    return {head, {0xFF, 0x00}};
  }
  if (pattern == "tiny-streams") {
    std::vector<std::uint8_t> block = {0xFF, 0xD8};
    block.insert(block.end(), frame_and_scan.begin(), frame_and_scan.end());
    block.insert(block.end(), {0xFF, 0xD9});
    return {{}, block};
  }
  // Held out: made like the shapes above with other bytes, never profiled or
  // timed while the code was tuned.
  if (pattern == "held-app1-hops-frame-sos") {
    return {{}, {0xFF, 0xD8, 0xFF, 0xE1, 0xFF, 0xF4}, 0, frame_and_scan};
  }
  if (pattern == "held-com-hops-frame-sos") {
    return {{}, {0xFF, 0xD8, 0xFF, 0xFE, 0xFF, 0xEE, 0xFF, 0xD8}, 0, frame_and_scan};
  }
  if (pattern == "held-tiny-pictures-quant-gap") {
    return {{}, {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x02, 0xFF, 0xD9, 0x00, 0x00}};
  }
  if (pattern == "held-tiny-pictures-app1") {
    return {{}, {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x02, 0xFF, 0xDB, 0xFF, 0xD9, 0x00}};
  }
  // Two tiny pictures of different bytes, one after the other: none repeats
  // the one just before it.
  if (pattern == "held-tiny-pictures-alternating") {
    return {{},
            {0xFF, 0xD8, 0xFF, 0xDB, 0xFF, 0xD9, 0x00, 0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x02, 0xFF,
             0xDB, 0xFF, 0xD9, 0x00, 0x00}};
  }
  if (pattern == "held-tiny-pictures-huffman-gap") {
    return {{}, {0xFF, 0xD8, 0xFF, 0xC4, 0xFF, 0xD9, 0x00, 0x00, 0x00}};
  }
  if (pattern == "held-tiny-pictures-comment") {
    return {{}, {0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x03, 0x41, 0xFF, 0xDB, 0xFF, 0xD9, 0x00}};
  }
  // Four tiny pictures of three families, each picture chosen at random, so
  // that a picture seldom repeats the one before it and no order recurs.
  if (pattern == "held-tiny-pictures-random") {
    const std::vector<std::vector<std::uint8_t>> pictures = {
        {0xFF, 0xD8, 0xFF, 0xDB, 0xFF, 0xD9, 0x00},
        {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x02, 0xFF, 0xDB, 0xFF, 0xD9, 0x00},
        {0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x04, 0x20, 0x20, 0xFF, 0xDB, 0xFF, 0xD9},
        {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x02, 0xFF, 0xD9, 0x00, 0x00, 0x00}};
    Random random(0x7141);
    std::vector<std::uint8_t> block;
    for (int i = 0; i < 4096; ++i) {
      const auto& picture = pictures[random.Below(pictures.size())];
      block.insert(block.end(), picture.begin(), picture.end());
    }
    return {{}, block};
  }
  // Tiny pictures whose one-byte comment counts 00 to FE: no two pictures
  // within 255 of each other hold the same bytes.
  if (pattern == "held-tiny-pictures-varying-byte") {
    std::vector<std::uint8_t> block;
    for (int value = 0; value < 0xFF; ++value) {
      block.insert(block.end(), {0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x03,
                                 static_cast<std::uint8_t>(value), 0xFF, 0xDB, 0xFF, 0xD9});
    }
    return {{}, block};
  }
  // Six tiny pictures of five families taking turns in cycles of three to
  // six, each cycle repeated one to eight times before the next begins.
  if (pattern == "held-tiny-pictures-cycles") {
    const std::vector<std::vector<std::uint8_t>> pictures = {
        {0xFF, 0xD8, 0xFF, 0xDB, 0xFF, 0xD9, 0x00, 0x00},
        {0xFF, 0xD8, 0xFF, 0xE2, 0x00, 0x02, 0xFF, 0xDB, 0xFF, 0xD9},
        {0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x03, 0x7A, 0xFF, 0xDB, 0xFF, 0xD9, 0x00},
        {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x02, 0xFF, 0xD9, 0x00},
        {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x02, 0xFF, 0xE1, 0x00, 0x02, 0xFF, 0xDB, 0xFF, 0xD9},
        {0xFF, 0xD8, 0xFF, 0xC4, 0x00, 0x02, 0xFF, 0xD9, 0x00, 0x00}};
    Random random(0xC1C1E);
    std::vector<std::uint8_t> block;
    while (block.size() < 60000) {
      const auto length = 3 + random.Below(4);
      const auto first = random.Below(pictures.size());
      const auto times = 1 + random.Below(8);
      for (std::uint64_t turn = 0; turn < times; ++turn) {
        for (std::uint64_t i = 0; i < length; ++i) {
          const auto& picture = pictures[(first + i) % pictures.size()];
          block.insert(block.end(), picture.begin(), picture.end());
        }
      }
    }
    return {{}, block};
  }
  // Tiny pictures whose APP0 or APP3 segment holds 0 to 6 filler bytes, the
  // fourteen chosen at random: the same family, lengths that vary.
  if (pattern == "held-tiny-pictures-app-lengths") {
    Random random(0xA99);
    std::vector<std::uint8_t> block;
    for (int i = 0; i < 4096; ++i) {
      const auto filler = random.Below(7);
      const std::uint8_t marker = random.Below(2) == 0 ? 0xE0 : 0xE3;
      block.insert(block.end(),
                   {0xFF, 0xD8, 0xFF, marker, 0x00, static_cast<std::uint8_t>(2 + filler)});
      block.insert(block.end(), filler, 0x55);
      block.insert(block.end(), {0xFF, 0xDB, 0xFF, 0xD9, 0x00});
    }
    return {{}, block};
  }
  // APP2 segments hopping onto quantisation tables that hop onto the next
  // APP2, a frame header and a scan header at the end.
  if (pattern == "held-app2-dqt-hops-frame-sos") {
    return {{},
            {0xFF, 0xD8, 0xFF, 0xE2, 0xFF, 0xFE, 0xFF, 0xDB, 0xFF, 0xF6, 0x00, 0x00},
            0,
            frame_and_scan};
  }
  throw std::invalid_argument("no hostile pattern named '" + pattern + "'");
}

}  // namespace

void WriteHostile(const std::filesystem::path& out, const std::string& pattern, std::int64_t size) {
  // Resolved before the output is opened, so an unknown name neither creates nor truncates a file.
  const HostileShape shape = ShapeOf(pattern);
  // A chunk of whole blocks, so that every chunk but the first continues the
  // repetition where the previous one stopped.
  const std::size_t blocks = std::max<std::size_t>(1, kChunk / shape.block.size());
  // For the 65,537-byte block this holds 63 copies; a full 4 MiB would cut the 64th short and
  // break the chains at every chunk boundary.
  const std::vector<std::uint8_t> chunk = Repeat(shape.block, blocks);
  OutputFile file(out);
  std::int64_t done = 0;
  const auto write = [&](const std::vector<std::uint8_t>& bytes) {
    const auto count = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(bytes.size()), size - done));
    file.WriteAt(bytes.data(), count, done);
    done += static_cast<std::int64_t>(count);
  };
  write(shape.head);
  while (done < size) write(chunk);
  // The endings overwrite the repetition, so they must come after it. Each is left out when the
  // file is too short to hold it.
  if (size >= 2) {
    const std::uint8_t end[2] = {0xFF, 0xD9};
    file.WriteAt(end, 2, size - 2);
  }
  if (shape.last_marker != 0 && size >= 4) {
    const std::uint8_t marker[2] = {0xFF, shape.last_marker};
    file.WriteAt(marker, 2, size - 4);
  }
  const auto tail_size = static_cast<std::int64_t>(shape.tail.size());
  // The tail stops where FF D9 begins: 23 bytes in a file of 100 go to offset 75 and end before
  // 98. It would cover the marker at size - 4, so a shape sets one or the other.
  if (!shape.tail.empty() && size >= tail_size + 2) {
    file.WriteAt(shape.tail.data(), shape.tail.size(), size - 2 - tail_size);
  }
  file.Close();
}

void WriteCarrier(const std::filesystem::path& out, std::int64_t size, std::uint64_t seed,
                  const std::vector<PictureSource>& pictures,
                  const std::filesystem::path& manifest) {
  if (pictures.empty()) throw std::invalid_argument("no pictures to place");
  // Must come first, since it truncates `out`; the pictures then go into the finished filler.
  WriteFiller(out, size, seed);
  Random random(seed ^ 0x5EED);
  std::int64_t slice = size / static_cast<std::int64_t>(pictures.size());
  std::ofstream lines(manifest);
  if (!lines) ThrowErrno("create", manifest);
  OutputFile file(out, /*existing=*/true);
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    std::vector<std::uint8_t> bytes = ReadWhole(pictures[i].file);
    auto length = static_cast<std::int64_t>(bytes.size());
    // One filler byte at least on each side, inside the picture's slice.
    if (length + 2 > slice) {
      throw std::invalid_argument("picture '" + pictures[i].file.string() +
                                  "' does not fit its slice of the carrier");
    }
    // With a slice of 100 and a length of 30, Below(69) gives 0 to 68, so the picture starts at 1
    // to 69 within its slice and leaves byte 99 as filler. The check above keeps the bound at 1 or
    // more.
    std::int64_t offset =
        static_cast<std::int64_t>(i) * slice + 1 +
        static_cast<std::int64_t>(random.Below(static_cast<std::uint64_t>(slice - length - 1)));
    file.WriteAt(bytes.data(), bytes.size(), offset);
    // ReadManifest reads these fields in the same order and splits them at whitespace, so change
    // both together.
    lines << offset << ' ' << length << ' ' << pictures[i].kind << ' '
          << pictures[i].file.filename().string() << '\n';
  }
  file.Close();
  lines.close();
  // Checked after close(), because buffered lines may fail only when they are flushed.
  if (!lines) ThrowErrno("write", manifest);
}

}  // namespace karvex::bench
