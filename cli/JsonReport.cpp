#include "JsonReport.h"

#include <nlohmann/json.hpp>

namespace karvex::cli {
namespace {

using json = nlohmann::ordered_json;  // keys in the order written

template <typename T>
json OrNull(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

// What broke the stream and where, or null for an intact picture.
json ProblemJson(const Picture& picture) {
  if (picture.intact) return nullptr;
  return {{"what", picture.problem}, {"offset", picture.problem_offset}};
}

json PictureJson(const PictureEntry& entry) {
  return {
      {"file", OrNull(entry.file)},       {"offset", entry.picture.start},
      {"length", entry.picture.Length()}, {"layout", std::string(LayoutName(entry.picture.layout))},
      {"intact", entry.picture.intact},   {"problem", ProblemJson(entry.picture)},
      {"decodes", OrNull(entry.decodes)}, {"decode_error", OrNull(entry.decode_error)},
      {"sha256", OrNull(entry.sha256)}};
}

json InputJson(const InputReport& report) {
  json pictures = json::array();
  for (const PictureEntry& entry : report.pictures) pictures.push_back(PictureJson(entry));
  return {
      {"path", report.path},     {"size", OrNull(report.size)}, {"pictures", std::move(pictures)},
      {"count", report.Count()}, {"skipped", report.skipped},   {"error", OrNull(report.error)}};
}

}  // namespace

std::string_view Version() { return KARVEX_VERSION; }

std::string JsonReport(const RunRecord& run, const std::vector<InputReport>& inputs) {
  json all_inputs = json::array();
  for (const InputReport& report : inputs) all_inputs.push_back(InputJson(report));
  const json report = {{"tool", "karvex-cli"},
                       {"version", Version()},
                       {"mode", run.mode},
                       {"arguments", run.arguments},
                       {"started", run.started},
                       {"finished", run.finished},
                       {"interrupted", run.interrupted},
                       {"inputs", std::move(all_inputs)}};
  return report.dump(2, ' ', false, json::error_handler_t::replace);
}

}  // namespace karvex::cli
