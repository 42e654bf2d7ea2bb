// Generators.h — the benchmark's inputs, made from a seed so that every run
// of the benchmark measures the same bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace karvex::bench {

// A picture to be placed in a carrier file: its bytes come from `file`,
// `kind` names how it was made (e.g. "jfif-progressive").
struct PictureSource {
  std::string kind;
  std::filesystem::path file;
};

// A photo-like binary PPM of `width` × `height` (smooth gradients, waves and
// a little noise, so that it compresses like a photograph).
void WritePhotoPpm(const std::filesystem::path& out, int width, int height, std::uint64_t seed);

// `size` pseudo-random bytes in which no FF D8 FF occurs, so that the only
// candidate starts in a carrier are those of the pictures placed in it.
void WriteFiller(const std::filesystem::path& out, std::int64_t size, std::uint64_t seed);

// `size` bytes of FF D8 FF DB repeated, with no end marker: every fourth
// offset is a candidate whose end search runs to the end of the data.
void WriteStartsWithoutEnd(const std::filesystem::path& out, std::int64_t size);

// The hostile inputs: byte patterns that make a careless carver take
// quadratic time or unbounded memory. Each is `size` bytes of its block
// repeated (the last copy cut short), with FF D9 as the last two bytes so
// that an end marker remains after every candidate.
//   app0-len4        FF D8 FF E0 00 04: every start leads into one APP0 run
//                    that spans the data
//   app1-len2        FF D8 FF E1 00 02: every APP1 segment ends at the next start
//   app0-app1        FF D8 FF E0 00 02 FF D8 FF E1 00 02
//   interleaved-app0 10,922 x FF D8 FF E0 FF FF, zero-padded to 65,537 bytes:
//                    each start's APP0 segment reaches into the next block,
//                    interleaving thousands of chains
//   long-app-run     FF D8, then FF E0 00 02 repeated: one run of millions
//                    of segments
//   tiny-pictures    FF D8 FF DB FF D9 00: millions of tiny pictures
//   interleaved-app0-dqt  interleaved-app0 with FF DB just before the final
//                    FF D9: a quantisation table after every chain, so that
//                    the catch-all layout of the APP0 family walks them all
// and, for the stream reading of the extended recognition:
//   nested-app1      FF E1 00 08 FF D8 FF E1 00 02: a start inside every APP1
//                    segment, its own APP1 ending where the outer one does, so
//                    that every candidate's headers join one chain
//   app0-hops        FF D8 FF E0 FF FA: each APP0 hops 65,532 bytes onto
//                    another APP0, thousands of interleaved header chains
//   app0-hops-sos    app0-hops with FF DA just before the final FF D9: a scan
//                    header after every chain, so every candidate is read
//   stuffed-scan     one picture's headers, then FF 00 repeated: scan data
//                    with a stuffed zero every other byte
//   tiny-streams     a whole 27-byte stream (SOI, SOF0, SOS, EOI) repeated
// and, held out from all tuning (made like the ones above, other bytes):
//   held-app1-hops-frame-sos  FF D8 FF E1 FF F4, a frame header and a scan
//                    header at the end: APP1 hops that land on the next APP1
//   held-com-hops-frame-sos   FF D8 FF FE FF EE FF D8, the same end: comment
//                    hops landing on an APP14 that hops onto a start marker
//   held-tiny-pictures-quant-gap  FF D8 FF DB 00 02 FF D9 00 00: 10-byte
//                    pictures
//   held-tiny-pictures-app1   FF D8 FF E1 00 02 FF DB FF D9 00: 11-byte
//                    pictures of the APP1 family
//   held-tiny-pictures-alternating  FF D8 FF DB FF D9 00, then FF D8 FF E1
//                    00 02 FF DB FF D9 00 00: two tiny pictures taking turns,
//                    none repeating the one before it
//   held-tiny-pictures-huffman-gap  FF D8 FF C4 FF D9 00 00 00: a Huffman
//                    table whose length field is the end marker
//   held-tiny-pictures-comment  FF D8 FF FE 00 03 41 FF DB FF D9 00: a
//                    one-byte comment before each tiny table
//   held-tiny-pictures-random  four tiny pictures (7 to 12 bytes, three
//                    families), each chosen at random
//   held-tiny-pictures-varying-byte  FF D8 FF FE 00 03 xx FF DB FF D9 with
//                    the comment byte xx counting 00 to FE
//   held-tiny-pictures-cycles  six tiny pictures (8 to 14 bytes, five
//                    families) taking turns in cycles of varying length
//   held-tiny-pictures-app-lengths  FF D8 FF E0 or E3, a length of 2 to 8,
//                    the filler it counts, FF DB FF D9 00: chosen at random
//   held-app2-dqt-hops-frame-sos  FF D8 FF E2 FF FE FF DB FF F6 00 00, a
//                    frame header and a scan header at the end: APP2 hops
//                    onto a quantisation table that hops onto the next APP2
const std::vector<std::string>& HostilePatterns();
// Throws std::invalid_argument for a name not in HostilePatterns().
void WriteHostile(const std::filesystem::path& out, const std::string& pattern, std::int64_t size);

// A carrier of `size` filler bytes with each picture placed once, at a
// pseudo-random offset in its own slice of the file (in the order given).
// Writes the manifest: one line "offset length kind source" per picture.
void WriteCarrier(const std::filesystem::path& out, std::int64_t size, std::uint64_t seed,
                  const std::vector<PictureSource>& pictures,
                  const std::filesystem::path& manifest);

}  // namespace karvex::bench
