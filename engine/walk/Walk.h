// Walk.h — the walk over every candidate offset of the data.
//
// At each offset holding FF D8 FF the code of the next byte makes a candidate
// (a code with a layout family; in the extended recognition also any code
// that can begin a picture's headers). The Recogniser says what the candidate
// gives, a picture with its verdict or none, and where the walk goes on; each
// picture is reported to the sink. The fast walk leaps between candidates and
// answers repeated searches from memos; the plain one probes every offset.
#pragma once

#include <cstdint>

#include "input/Pacer.h"
#include "input/ScanData.h"
#include "karvex/Extraction.h"
#include "recognise/JpegStream.h"

namespace karvex {

// The fast walk starts ruling out layouts that can no longer match (see
// LiveLayouts) after this many candidates; tests set 0 to hold the ruling out
// to the plain walk on small inputs. It drops what its run and stream memos
// hold behind it each time it has moved on by `forget_stride` bytes; tests
// set small values so that small inputs see it.
struct FastWalkTuning {
  std::int64_t candidates_before_ruling_out = 1024;
  HeaderChainTuning header_chains;
  std::int64_t forget_stride = 4096;
};

// Told of every candidate whose stream broke after reaching its scans, or
// among its headers where a marker must stand after a whole segment, and
// that no layout confirmed as a picture (extended recognition).
class BrokenStreamSink {
 public:
  virtual ~BrokenStreamSink() = default;
  virtual void BrokenStream(std::int64_t start) = 0;
};

// Walks `data` from offset 0 to DataSize(); returns the number of pictures.
// While it walks, `data` hands out `pacer` to every loop that reads it, and
// `pacer` beats the bytes walked to sink.Walked. Between candidates, and
// wherever a loop meets `pacer`'s stop request (RunStopped, also thrown from
// within `sink` or `broken`), it ends early, returning the pictures reported
// so far.
std::int64_t Walk(ScanData& data, WalkSink& sink, const WalkOptions& options, Pacer& pacer,
                  BrokenStreamSink* broken = nullptr, const FastWalkTuning& tuning = {});

}  // namespace karvex
