// Markers.h — the JPEG format's marker codes, named once, and what kind of
// marker each code is.
//
// A marker is the byte FF followed by a code byte. Every reader of the format
// in the engine (the walk, the layouts, the memos, the stream reader, the
// header step, the entropy-coded data check) names codes through this header
// and asks these predicates; none writes a code as a number of its own.
//
// The header includes nothing of the engine, so that every layer may use it,
// the input's start-marker search included (tools/check-layers.sh allows it
// from input/).
//
// Codes refused everywhere. The format reserves some codes (JPG C8, JPGn
// F0–FD, RESn 02–BF) and defines two for hierarchical coding (DHP DE, EXP DF)
// that no decoder here reads; libjpeg stops with a fatal error at each of them
// ("unsupported marker"), wherever it stands. A picture holding one can
// therefore never be called intact, so every reader here breaks the stream at
// such a marker (IsRefused) and none steps over it as a segment, even though
// the format gives them length fields. (ScanValidator still steps over them
// as segments; it is to follow this rule.)
#pragma once

#include <cstdint>

namespace karvex::marker {

// The byte every marker starts with. Further FF bytes before a marker's code
// are fill bytes; inside entropy-coded data FF 00 stands for a data byte FF.
inline constexpr std::uint8_t kPrefix = 0xFF;
inline constexpr std::uint8_t kFill = 0xFF;
inline constexpr std::uint8_t kStuffedZero = 0x00;

// Temporary private use in arithmetic coding; no length field.
inline constexpr std::uint8_t kTEM = 0x01;

// Frame headers (SOFn), tables and the reserved code among them.
inline constexpr std::uint8_t kSOF0 = 0xC0;   // baseline sequential, Huffman
inline constexpr std::uint8_t kSOF1 = 0xC1;   // extended sequential, Huffman
inline constexpr std::uint8_t kSOF2 = 0xC2;   // progressive, Huffman
inline constexpr std::uint8_t kSOF3 = 0xC3;   // lossless, Huffman
inline constexpr std::uint8_t kDHT = 0xC4;    // Huffman tables
inline constexpr std::uint8_t kSOF5 = 0xC5;   // differential sequential, Huffman
inline constexpr std::uint8_t kSOF6 = 0xC6;   // differential progressive, Huffman
inline constexpr std::uint8_t kSOF7 = 0xC7;   // differential lossless, Huffman
inline constexpr std::uint8_t kJPG = 0xC8;    // reserved for extensions
inline constexpr std::uint8_t kSOF9 = 0xC9;   // extended sequential, arithmetic
inline constexpr std::uint8_t kSOF10 = 0xCA;  // progressive, arithmetic
inline constexpr std::uint8_t kSOF11 = 0xCB;  // lossless, arithmetic
inline constexpr std::uint8_t kDAC = 0xCC;    // arithmetic coding conditioning
inline constexpr std::uint8_t kSOF13 = 0xCD;  // differential sequential, arithmetic
inline constexpr std::uint8_t kSOF14 = 0xCE;  // differential progressive, arithmetic
inline constexpr std::uint8_t kSOF15 = 0xCF;  // differential lossless, arithmetic

// Restart markers RST0–RST7: no length field; inside entropy-coded data.
inline constexpr std::uint8_t kRST0 = 0xD0;
inline constexpr std::uint8_t kRST7 = 0xD7;

inline constexpr std::uint8_t kSOI = 0xD8;  // start of image; no length field
inline constexpr std::uint8_t kEOI = 0xD9;  // end of image; no length field
inline constexpr std::uint8_t kSOS = 0xDA;  // start of scan
inline constexpr std::uint8_t kDQT = 0xDB;  // quantisation tables
inline constexpr std::uint8_t kDNL = 0xDC;  // number of lines, after a first scan
inline constexpr std::uint8_t kDRI = 0xDD;  // restart interval
inline constexpr std::uint8_t kDHP = 0xDE;  // hierarchical progression
inline constexpr std::uint8_t kEXP = 0xDF;  // expand reference components

// Application segments APP0–APP15; the ones the layouts name.
inline constexpr std::uint8_t kAPP0 = 0xE0;
inline constexpr std::uint8_t kAPP1 = 0xE1;
inline constexpr std::uint8_t kAPP2 = 0xE2;
inline constexpr std::uint8_t kAPP12 = 0xEC;
inline constexpr std::uint8_t kAPP13 = 0xED;
inline constexpr std::uint8_t kAPP14 = 0xEE;
inline constexpr std::uint8_t kAPP15 = 0xEF;

// JPG0–JPG13, reserved for extensions.
inline constexpr std::uint8_t kJPG0 = 0xF0;
inline constexpr std::uint8_t kJPG13 = 0xFD;

inline constexpr std::uint8_t kCOM = 0xFE;  // comment

// The predicates take an int so that a missing byte (-1, as ScanData and the
// probes give it) is simply no code of any kind.

// APP0–APP15.
constexpr bool IsApp(int code) { return code >= kAPP0 && code <= kAPP15; }

// APPn or COM: the segments that runs of application data are made of.
constexpr bool IsAppOrComment(int code) { return IsApp(code) || code == kCOM; }

// RST0–RST7.
constexpr bool IsRestart(int code) { return code >= kRST0 && code <= kRST7; }

// A frame header SOFn: C0–CF but DHT, JPG and DAC.
constexpr bool IsFrameHeader(int code) {
  return code >= kSOF0 && code <= kSOF15 && code != kDHT && code != kJPG && code != kDAC;
}

// Markers that carry no length field: SOI, EOI, RST0–RST7 and TEM.
constexpr bool IsStandalone(int code) {
  return code == kSOI || code == kEOI || IsRestart(code) || code == kTEM;
}

// Codes the format reserves: RESn (02–BF), JPG (C8) and JPGn (F0–FD).
constexpr bool IsReserved(int code) {
  return (code >= 0x02 && code <= 0xBF) || code == kJPG || (code >= kJPG0 && code <= kJPG13);
}

// Codes at which every reader breaks the stream wherever they stand: the
// reserved ones and the two of hierarchical coding (see the file's comment).
constexpr bool IsRefused(int code) { return IsReserved(code) || code == kDHP || code == kEXP; }

// Segments that may stand among the headers before the first scan and, like
// them, between scans: APPn, COM, DQT, DHT, DAC and DRI.
constexpr bool IsTableOrMisc(int code) {
  return IsApp(code) || code == kCOM || code == kDQT || code == kDHT || code == kDAC ||
         code == kDRI;
}

// The coding process a frame header names: its low two bits give the kind,
// bit 2 marks differential (hierarchical) frames, bit 3 arithmetic coding.
enum class Process : std::uint8_t { kBaseline, kExtended, kProgressive, kLossless };

struct FrameCoding {
  Process process = Process::kBaseline;
  bool differential = false;
  bool arithmetic = false;
};

// The coding process of the frame header `code` (IsFrameHeader(code) must
// hold). SOF0 is the only baseline one; the other sequential ones are
// extended.
constexpr FrameCoding CodingOf(int code) {
  const int kind = code & 3;
  const bool arithmetic = (code & 8) != 0;
  FrameCoding coding{.differential = (code & 4) != 0, .arithmetic = arithmetic};
  if (kind == 0) {
    coding.process = code == kSOF0 ? Process::kBaseline : Process::kExtended;
  } else {
    coding.process = static_cast<Process>(kind);
  }
  return coding;
}

// A short name of the code for texts: "SOF0", "DHT", "RST" for any restart
// marker, "APP" for any application segment, "stuffed zero" for 00,
// "reserved" for the rest.
constexpr const char* NameOf(int code) {
  constexpr const char* kCNames[] = {"SOF0", "SOF1",  "SOF2",  "SOF3", "DHT",   "SOF5",
                                     "SOF6", "SOF7",  "JPG",   "SOF9", "SOF10", "SOF11",
                                     "DAC",  "SOF13", "SOF14", "SOF15"};
  if (code >= kSOF0 && code <= kSOF15) return kCNames[code - kSOF0];
  if (IsRestart(code)) return "RST";
  if (IsApp(code)) return "APP";
  switch (code) {
    case kSOI:
      return "SOI";
    case kEOI:
      return "EOI";
    case kSOS:
      return "SOS";
    case kDQT:
      return "DQT";
    case kDNL:
      return "DNL";
    case kDRI:
      return "DRI";
    case kCOM:
      return "COM";
    case kTEM:
      return "TEM";
    case kStuffedZero:
      return "stuffed zero";
    default:
      return "reserved";
  }
}

}  // namespace karvex::marker
