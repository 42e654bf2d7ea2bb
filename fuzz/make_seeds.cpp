// make_seeds.cpp — writes the fuzzers' seed corpus: small crafted streams.
//
//   make_seeds SEEDS_DIR
//
// Each target gets a folder of its own in SEEDS_DIR. walk_fuzzer gets one
// stream per header layout, the traps between them and a few hostile shapes,
// each preceded by the byte that steers its file walk; scout_fuzzer a few of
// the same (it repeats them past the scouts' reach). probes_fuzzer gets
// hexadecimal texts and length fields. reassembly_fuzzer gets small cards of
// 256-byte clusters holding a cjpeg picture cut into runs of clusters with
// other clusters between. report_fuzzer gets a few byte strings with the
// texts that need escaping.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "EncodedPictures.h"
#include "Stream.h"
#include "recognise/Layouts.h"

namespace {

using karvex::testing::Bytes;
using karvex::testing::JfifSegment;
using karvex::testing::MarkerBytes;
using karvex::testing::SegmentBytes;

void Append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

Bytes Filler(std::size_t count, std::uint8_t value) { return Bytes(count, value); }

// The characters of a literal, embedded zero bytes included.
template <std::size_t N>
Bytes Text(const char (&text)[N]) {
  return Bytes(text, text + N - 1);
}

// A tiny stream from its quantisation table to its end: DQT, SOF0, SOS,
// entropy-coded bytes (with a stuffed FF 00), EOI.
Bytes Body() {
  Bytes bytes = SegmentBytes(0xDB, Filler(5, 0x01));
  Append(bytes, SegmentBytes(0xC0, {8, 0, 1, 0, 1, 1, 1, 0x11, 0}));
  Append(bytes, SegmentBytes(0xDA, {1, 1, 0, 0, 0x3F, 0}));
  Append(bytes, {0x12, 0xFF, 0x00, 0x34});
  Append(bytes, MarkerBytes(0xD9));
  return bytes;
}

Bytes Soi() { return MarkerBytes(0xD8); }

// An Exif-like APP1 holding a whole thumbnail stream.
Bytes App1WithThumbnail() {
  Bytes payload = Text("Exif");
  Append(payload, {0, 0});
  Bytes thumbnail = Soi();
  Append(thumbnail, Body());
  Append(payload, thumbnail);
  return SegmentBytes(0xE1, payload);
}

Bytes Picture(std::initializer_list<Bytes> parts) {
  Bytes bytes = Soi();
  for (const auto& part : parts) Append(bytes, part);
  return bytes;
}

// A card of 256-byte clusters, led by `steer` (its first byte, which sets the
// cluster size to 256 and the reach to `steer` >> 2 & 15 clusters more): a
// cluster of noise, then `picture`'s clusters in the runs [0, cut) and
// [cut, end) with `between` clusters of other bytes between them.
Bytes CardOf(std::uint8_t steer, const Bytes& picture, std::size_t cut, std::size_t between,
             std::uint8_t other) {
  constexpr std::size_t kCluster = 256;
  Bytes card(kCluster, 0x3C);
  card[0] = steer;
  const std::size_t clusters = (picture.size() + kCluster - 1) / kCluster;
  const auto run = [&](std::size_t first, std::size_t last) {
    const auto begin = picture.begin() + static_cast<std::ptrdiff_t>(first * kCluster);
    const auto end =
        picture.begin() + static_cast<std::ptrdiff_t>(std::min(last * kCluster, picture.size()));
    card.insert(card.end(), begin, end);
    card.resize((card.size() + kCluster - 1) / kCluster * kCluster, 0);
  };
  run(0, cut);
  for (std::size_t i = 0; i < between * kCluster; ++i) {
    card.push_back(static_cast<std::uint8_t>(other + i * 7));
  }
  run(cut, clusters);
  return card;
}

void Write(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "make_seeds: cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds SEEDS_DIR\n");
    return 2;
  }
  const std::string seeds = argv[1];
  const auto folder = [&](const char* target) {
    std::string path = seeds + "/" + target;
    std::filesystem::create_directories(path);
    return path;
  };
  const std::string walk_dir = folder("walk_fuzzer");
  const std::string probes_dir = folder("probes_fuzzer");

  Bytes photoshop = SegmentBytes(0xED, Text("Photoshop 3.0"));
  Bytes app1 = SegmentBytes(0xE1, Text("Exif\0\0MM"));
  Bytes app1_with_end = SegmentBytes(0xE1, {'x', 0xFF, 0xD9, 'y'});
  Bytes comment = SegmentBytes(0xFE, Text("made here"));
  Bytes frame = SegmentBytes(0xC0, {8, 0, 1, 0, 1, 1, 1, 0x11, 0});
  Bytes long_app0 = SegmentBytes(0xE0, Text("JFIF\0\1\1\0\0\1\0\1\0\0extra"));

  std::vector<std::pair<std::string, Bytes>> walks = {
      {"app0_photoshop",
       Picture({JfifSegment(), app1, photoshop, app1, SegmentBytes(0xE2, Text("ICC")),
                SegmentBytes(0xEE, Text("Adobe")), Body()})},
      {"app0_photoshop_quant",
       Picture({JfifSegment(), app1, photoshop, app1, SegmentBytes(0xEE, Text("Adobe")), Body()})},
      {"app0_comment", Picture({JfifSegment(), comment, Body()})},
      {"app0_app12",
       Picture({JfifSegment(), SegmentBytes(0xEC, Text("Ducky")), app1_with_end, Body()})},
      {"app0_quant", Picture({JfifSegment(), Body()})},
      {"app0_any_long_app0", Picture({long_app0, Body()})},
      {"app0_any_thumbnail", Picture({JfifSegment(), App1WithThumbnail(), Body()})},
      {"app1_quant_thumbnail", Picture({App1WithThumbnail(), Body()})},
      {"app1_comment_frame", Picture({app1, comment, frame, Body()})},
      {"app1_app13", Picture({app1, photoshop, Body()})},
      {"app1_frame", Picture({app1, frame, Body()})},
      {"bare_quant", Picture({Body()})},
      {"app1_then_dht", Picture({App1WithThumbnail(), SegmentBytes(0xC4, Filler(4, 0)), Body()})},
      {"app1_length_past_end", Picture({{0xFF, 0xE1, 0xFF, 0xF0, 'E', 'x'}})},
      {"no_end_marker",
       Picture({JfifSegment(), SegmentBytes(0xDB, Filler(8, 1)), Filler(16, 0x55)})},
      {"end_inside_app1_after_app12",
       Picture({JfifSegment(), SegmentBytes(0xEC, Text("D")), app1_with_end,
                SegmentBytes(0xDB, Filler(3, 1)), MarkerBytes(0xD9)})},
      {"zero_length_segment", Picture({SegmentBytes(0xE1, {}), {0xFF, 0xE1, 0x00, 0x00}, Body()})},
      {"start_in_last_bytes", {0x00, 0x11, 0xFF, 0xD8, 0xFF}},
      {"ff_ff_d9", Picture({SegmentBytes(0xDB, {}), {0xFF, 0xFF, 0xD9}})},
  };
  // Two pictures back to back, a picture after junk and a run of starts
  // with no end (the linear worst case).
  {
    Bytes both = walks[4].second;
    Append(both, walks[11].second);
    walks.push_back({"back_to_back", both});
    Bytes junk = {0xFF, 0xD8, 0x00, 0xFF, 0xD8, 0xFF, 0xC4, 0xFF, 0xFF};
    Append(junk, walks[2].second);
    walks.push_back({"after_junk", junk});
    Bytes starts;
    for (int i = 0; i < 48; ++i) Append(starts, {0xFF, 0xD8, 0xFF, 0xDB});
    walks.push_back({"starts_without_end", starts});
    Bytes app0_starts;
    for (int i = 0; i < 24; ++i) Append(app0_starts, {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10});
    Append(app0_starts, {0xFF, 0xDB});
    walks.push_back({"app0_starts_one_quant", app0_starts});
  }

  // Every layout of the table has its seed.
  const std::map<karvex::Layout, std::string> seed_of_layout = {
      {karvex::Layout::App0Photoshop, "app0_photoshop"},
      {karvex::Layout::App0PhotoshopQuant, "app0_photoshop_quant"},
      {karvex::Layout::App0Comment, "app0_comment"},
      {karvex::Layout::App0App12, "app0_app12"},
      {karvex::Layout::App0Quant, "app0_quant"},
      {karvex::Layout::App0Any, "app0_any_long_app0"},
      {karvex::Layout::App1Quant, "app1_quant_thumbnail"},
      {karvex::Layout::App1CommentFrame, "app1_comment_frame"},
      {karvex::Layout::App1App13, "app1_app13"},
      {karvex::Layout::App1Frame, "app1_frame"},
      {karvex::Layout::BareQuant, "bare_quant"},
  };
  for (const karvex::LayoutEntry& entry : karvex::AllLayouts()) {
    const auto seed = seed_of_layout.find(entry.layout);
    const bool written = seed != seed_of_layout.end() &&
                         std::any_of(walks.begin(), walks.end(),
                                     [&](const auto& walk) { return walk.first == seed->second; });
    if (!written) {
      std::fprintf(stderr, "make_seeds: no seed for layout %s\n", std::string(entry.name).c_str());
      return 1;
    }
  }

  int index = 0;
  for (const auto& [name, stream] : walks) {
    // Steering byte: a spread of window sizes, both modes, some overlong.
    auto steer = static_cast<std::uint8_t>((index * 29 + 3) & 0xFF);
    Bytes seed = {steer};
    Append(seed, stream);
    Write(walk_dir + "/" + name, seed);
    ++index;
  }

  std::vector<std::pair<std::string, Bytes>> probes = {
      {"hex_00ffh", Text("00ffh")},
      {"hex_1F2A", Text("1F2A")},
      {"hex_1f2ah", Text("1f2ah")},
      {"hex_12G4", Text("12G4")},
      {"hex_empty", {}},
      {"hex_h", Text("h")},
      {"hex_hh", Text("HH")},
      {"hex_wrap", Text("FFFFFFFFFFFFFFFFF1")},
      {"hex_digits", Text("0123456789abcdefABCDEF")},
      {"length_0010", {0x00, 0x10}},
      {"length_ffff", {0xFF, 0xFF}},
      {"length_0000", {0x00, 0x00}},
      {"segment_app1", app1},
  };
  for (const auto& [name, bytes] : probes) Write(probes_dir + "/" + name, bytes);

  // The scouts' walk: a picture, two back to back, a picture after junk.
  const std::string scout_dir = folder("scout_fuzzer");
  for (const char* name : {"app0_quant", "back_to_back", "after_junk", "app1_quant_thumbnail"}) {
    for (const auto& [walk_name, stream] : walks) {
      if (walk_name == name) Write(scout_dir + "/" + name, stream);
    }
  }

  // Cards: a baseline picture with restart markers and a progressive one,
  // each cut in two with noise or text between.
  const std::string reassembly_dir = folder("reassembly_fuzzer");
  try {
    const Bytes baseline = karvex::testing::EncodePicture(64, 48, 7, "-quality 75 -restart 1");
    const Bytes progressive = karvex::testing::EncodePicture(48, 48, 8, "-progressive");
    Write(reassembly_dir + "/baseline_cut", CardOf(0x10, baseline, 2, 2, 0x91));
    Write(reassembly_dir + "/baseline_text_between", CardOf(0x0C, baseline, 3, 1, 'a'));
    Write(reassembly_dir + "/progressive_cut", CardOf(0x14, progressive, 2, 3, 0x17));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "make_seeds: %s\n", error.what());
    return 1;
  }

  // Reports: texts that need escaping, bytes that are not UTF-8.
  const std::string report_dir = folder("report_fuzzer");
  Write(report_dir + "/tabs_and_newlines", Text("\x10in\tput\n.bin\x01\x20out/image1.jpg\r\x05"));
  Write(report_dir + "/quotes_and_backslashes", Text("\x08"
                                                     "a\"b\\c\x7F"
                                                     "d\x03\"\\\xC3\xA9"));
  Write(report_dir + "/not_utf8", Text("\x0C\xFF\xFEpath\xC3\x28\x04\xE2\x82\x00\x01\x02"));
  return 0;
}
