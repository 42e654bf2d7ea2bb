// PictureChecks.h — checks on a picture's bytes, for front ends that audit
// what they carved: whether it decodes cleanly, and its SHA-256.
//
// Both read the bytes either from memory or from a stretch of a file, in
// bounded memory whatever the picture's length. They are independent of the
// walk: they neither know nor change which pictures are found.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "karvex/Extraction.h"

namespace karvex {

// `length` bytes of the file at `path`, from `offset`; or, when `fragments`
// is not empty, the bytes of those runs of the file one after the other (a
// reassembled picture). When `input` is set the bytes are read through that
// open input (which must outlive the check), never by opening `path` again,
// and `path` only names it in messages. When `folder` is set instead, `path`
// is a picture file written into that folder (its Path() and the picture's
// name, as AnalyseFile names it): the file is opened by its name relative to
// the folder's descriptor, never through a symbolic link, so that a folder
// swapped or renamed since it was opened changes nothing. A check whose
// `stop` is requested gives up at its next block of bytes, throwing
// ExtractionError.
struct FileStretch {
  std::filesystem::path path;
  std::int64_t offset = 0;
  std::int64_t length = 0;
  std::vector<Fragment> fragments;
  const InputFile* input = nullptr;
  std::stop_token stop;
  const OutputFolder* folder = nullptr;
};

// Whether a picture decodes without any error or warning from libjpeg, the
// verdict a decoding program gives with a clean exit; when not, `message` is
// the decoder's first complaint, e.g. "Premature end of JPEG file".
//
// Two limits keep hostile bytes cheap, and fail the check when exceeded: a
// picture may need at most kDecodeMemoryLimit bytes of decoder memory (only
// progressive and multi-scan pictures need more than a few rows) and may have
// at most kDecodeScanLimit scans.
struct DecodeVerdict {
  bool decodes = false;
  std::string message;  // empty when it decodes
};

inline constexpr std::int64_t kDecodeMemoryLimit = std::int64_t{512} << 20;
inline constexpr int kDecodeScanLimit = 100;

DecodeVerdict CheckDecoding(std::span<const std::uint8_t> picture);
// Throws ExtractionError when the file cannot be read or is too short.
DecodeVerdict CheckDecoding(const FileStretch& picture);

// The SHA-256 of the bytes as 64 lowercase hexadecimal digits.
std::string Sha256Hex(std::span<const std::uint8_t> bytes);
// Throws ExtractionError when the file cannot be read or is too short.
std::string Sha256Hex(const FileStretch& bytes);

}  // namespace karvex
