// validator_fuzzer.cpp — the entropy-coded data check on mutated pictures,
// against libjpeg and against itself.
//
// The seeds are real pictures (cjpeg in several codings, ImageMagick, exiftool
// headers; see make-validator-seeds.sh), which the fuzzer mutates. Each input
// is read by a ScanValidator four ways that must agree exactly (verdict,
// problem, its offset, bytes consumed while it reads on): whole; in pieces whose size the
// input's last byte steers; through a copy taken midway, after which the
// original is led astray; and with a block observer, which makes it decode
// every block the plain way rather than at speed. A stream the validator calls complete must decode
// with libjpeg without an error or a warning, as the decode check runs it
// (its own bounds on scans and memory aside); otherwise the input is saved
// and the run aborts. The converse is no fault:
// the validator is stricter than libjpeg where the format is.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "jpeg/ScanValidator.h"
#include "karvex/PictureChecks.h"

namespace {

using karvex::ScanValidator;

[[noreturn]] void Fail(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "validator_fuzzer: %s %s\n", what, detail.c_str());
  std::abort();
}

struct Reading {
  ScanValidator::Verdict verdict;
  std::string problem;
  std::int64_t offset;
  std::int64_t consumed;
  friend bool operator==(const Reading&, const Reading&) = default;
};

// The bytes consumed are compared while the stream reads on and once it is
// complete; after a break they depend on how the bytes were handed in (the
// validator stops where the piece it was given ends), and say nothing.
Reading Of(const ScanValidator& validator) {
  const ScanValidator::Verdict verdict = validator.verdict();
  const bool counted =
      verdict == ScanValidator::Verdict::Going || verdict == ScanValidator::Verdict::Complete;
  return {verdict, validator.Problem(), validator.ProblemOffset(),
          counted ? validator.Consumed() : -1};
}

Reading InPieces(std::span<const std::uint8_t> data, std::size_t piece) {
  ScanValidator validator;
  for (std::size_t at = 0; at < data.size(); at += piece) {
    validator.Feed(data.subspan(at, std::min(piece, data.size() - at)));
  }
  return Of(validator);
}

Reading ThroughCopy(std::span<const std::uint8_t> data, std::size_t cut) {
  ScanValidator original;
  original.Feed(data.first(cut));
  ScanValidator copy = original;
  static const std::uint8_t kAstray[] = {0x00, 0xFF, 0x00, 0x12, 0xFF, 0xD0, 0x55, 0xFF, 0xD9};
  original.Feed(kAstray);
  copy.Feed(data.subspan(cut));
  return Of(copy);
}

// An observer that takes nothing in: with one, every block is decoded the
// plain way, which the decoding at speed must agree with exactly.
class IgnoringObserver : public karvex::BlockObserver {
 public:
  void Frame(std::span<const karvex::BlockGrid>) override {}
  void Block(int, std::int64_t, std::int64_t, int, int, const std::array<int, 64>&) override {}
  void Refined(int, std::int64_t, std::int64_t, int, int, const std::array<int, 64>&) override {}
};

Reading Observed(std::span<const std::uint8_t> data) {
  IgnoringObserver observer;
  ScanValidator validator;
  validator.Observe(&observer);
  validator.Feed(data);
  return Of(validator);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::span<const std::uint8_t> data(bytes, size);
  ScanValidator validator;
  validator.Feed(data);
  const Reading whole = Of(validator);

  const std::size_t steer = size == 0 ? 0 : bytes[size - 1];
  if (InPieces(data, 1 + steer % 97) != whole) Fail("pieces disagree with the whole");
  if (ThroughCopy(data, size * (steer % 16) / 16) != whole) Fail("a copy disagrees");
  if (Observed(data) != whole) Fail("the plain decoding disagrees with the fast one");

  if (whole.verdict == ScanValidator::Verdict::Complete) {
    const karvex::DecodeVerdict decoded =
        karvex::CheckDecoding(data.first(static_cast<std::size_t>(whole.consumed)));
    // The decode check's own bounds (scans, memory) are no verdict of libjpeg's.
    const bool bounded = decoded.message.rfind("more than", 0) == 0 ||
                         decoded.message.rfind("needs more than", 0) == 0;
    if (!decoded.decodes && !bounded) Fail("complete, but libjpeg says:", decoded.message);
  }
  return 0;
}
