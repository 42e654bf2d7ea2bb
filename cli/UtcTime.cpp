/*
 * Formats moments through gmtime_r, so the machine's time zone does not affect the text.
 */
#include "UtcTime.h"

#include <ctime>

namespace karvex::cli {

std::string UtcIso8601(std::chrono::system_clock::time_point moment) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(moment);
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

std::string RecordedTime(std::int64_t seconds, bool local) {
  const auto moment = static_cast<std::time_t>(seconds);
  std::tm parts{};
  // A year too large for tm gives an empty string.
  if (::gmtime_r(&moment, &parts) == nullptr) return "";
  char text[48];
  // `local` only drops the "Z"; the reading itself is not shifted.
  std::strftime(text, sizeof text, local ? "%Y-%m-%dT%H:%M:%S" : "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

}  // namespace karvex::cli
