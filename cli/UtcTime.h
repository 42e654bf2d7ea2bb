// UtcTime.h — moments as the reports write them.
#pragma once

#include <chrono>
#include <string>

namespace karvex::cli {

// ISO 8601 in UTC to the second, e.g. "2024-05-01T10:00:00Z".
std::string UtcIso8601(std::chrono::system_clock::time_point moment);

}  // namespace karvex::cli
