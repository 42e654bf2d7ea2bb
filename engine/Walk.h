// Walk.h — the walk over every candidate offset of the data.
//
// At each offset holding FF D8 FF the code of the next byte selects a layout
// family; its layouts are tried in order and the first that finds an end
// marker confirms a picture, which is reported to the sink. The walk then goes
// on just after the picture's end marker, so no start marker inside a picture
// it reported is examined; otherwise it goes on at the next offset.
#pragma once

#include <cstdint>

#include "ScanData.h"
#include "StopRequest.h"
#include "karvex/Extraction.h"

namespace karvex {

// Walks `data` from offset 0 to DataSize(); returns the number of pictures.
// Between candidates it asks `stop`, and ends early when a stop is requested.
std::int64_t Walk(ScanData& data, WalkSink& sink, WalkMode mode, StopRequest& stop);

}  // namespace karvex
