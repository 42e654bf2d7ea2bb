// UtcTime.h — moments as the reports write them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace karvex::cli {

// ISO 8601 in UTC to the second, e.g. "2024-05-01T10:00:00Z".
std::string UtcIso8601(std::chrono::system_clock::time_point moment);

// `seconds` since 1970-01-01 00:00 UTC the same way; as a reading of a clock
// with no time zone (FAT's), without the "Z": "2024-05-01T10:00:00".
std::string RecordedTime(std::int64_t seconds, bool local);

}  // namespace karvex::cli
