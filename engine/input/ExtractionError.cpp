// The engine's one exception type.
#include <cstring>
#include <utility>

#include "karvex/Extraction.h"

namespace karvex {
namespace {

std::string Compose(const std::string& operation, const std::filesystem::path& path,
                    const std::string& reason) {
  // Appended piece by piece: g++ 12 warns wrongly (-Wrestrict) about the
  // chain of operator+ on a string and a literal.
  std::string message = operation;
  message += " '";
  message += path.string();
  message += "': ";
  message += reason;
  return message;
}

}  // namespace

ExtractionError::ExtractionError(std::string operation, std::filesystem::path path,
                                 std::string reason)
    : std::runtime_error(Compose(operation, path, reason)),
      operation_(std::move(operation)),
      path_(std::move(path)),
      reason_(std::move(reason)) {}

ExtractionError ExtractionError::FromErrno(std::string operation, std::filesystem::path path,
                                           int error) {
  return ExtractionError(std::move(operation), std::move(path), std::strerror(error));
}

}  // namespace karvex
