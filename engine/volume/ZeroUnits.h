// ZeroUnits.h — the parts of a stretch of the input that hold nothing but
// zeros, in whole units (clusters, inode slots), read beside the listing.
//
// The library's searches for records no folder names read every unit they
// are given, and find nothing in one of zeros (a FAT or exFAT directory
// cluster of zeros holds no entry; an ext inode of zeros was never used).
// Which units those are is found here by reading the input itself: a hole of
// a sparse input reads as zeros and is not read at all, and a unit is read no
// further than its first byte other than zero.
#pragma once

#include <cstdint>
#include <vector>

#include "input/StopRequest.h"
#include "karvex/Extraction.h"

namespace karvex {

// The stretches of [origin, end) that `input` stores (a hole reads as
// zeros), widened to whole units of `unit` bytes counted from `origin` (the
// last one cut at `end`), in order.
std::vector<Fragment> StoredUnits(const InputFile& input, std::int64_t origin, std::int64_t end,
                                  std::int64_t unit);

// The units of `stretches` (each whole units of `unit` bytes from its first
// byte, the last perhaps cut short) that hold a byte other than zero, as
// stretches in order, read by up to `threads` threads at once, each with a
// buffer of at most 256 KiB whatever the unit. What cannot be read (past the
// input's end, a read error, or once `stop` is requested) is kept: whoever
// reads there next meets the same.
std::vector<Fragment> UnitsNotZero(const InputFile& input, const std::vector<Fragment>& stretches,
                                   std::int64_t unit, StopRequest& stop, unsigned threads);

}  // namespace karvex
