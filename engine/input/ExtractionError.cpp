// The engine's one exception type.
#include <cstring>
#include <utility>

#include "karvex/Extraction.h"

namespace karvex {
namespace {

// For operation "read input file", path a.bin and reason "Permission denied" the result is: read
// input file 'a.bin': Permission denied.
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

// The constructors turn a code into this text and text back into a code, so two operations must
// not share a name. The switch has no default, which lets the compiler warn about an enumerator
// left out.
std::string_view OperationName(ErrorOperation operation) {
  switch (operation) {
    case ErrorOperation::kOther:
      return "";
    case ErrorOperation::kOpenInput:
      return "open input file";
    case ErrorOperation::kSizeInput:
      return "size input file";
    case ErrorOperation::kReadInput:
      return "read input file";
    case ErrorOperation::kCopyPicture:
      return "copy picture from";
    case ErrorOperation::kReadPicture:
      return "read picture";
    case ErrorOperation::kOpenOutputFolder:
      return "open output folder";
    case ErrorOperation::kCreatePicture:
      return "create picture file in";
    case ErrorOperation::kWritePicture:
      return "write picture file";
    case ErrorOperation::kNamePicture:
      return "name picture file";
  }
  // Reached only by a value cast from outside the enumerators.
  return "";
}

ExtractionError::ExtractionError(ErrorOperation operation, std::filesystem::path path,
                                 std::string reason)
    : ExtractionError(std::string(OperationName(operation)), std::move(path), std::move(reason)) {}

// The base class is initialised first, so Compose reads the three arguments before they are moved
// into the members.
ExtractionError::ExtractionError(std::string operation, std::filesystem::path path,
                                 std::string reason)
    : std::runtime_error(Compose(operation, path, reason)),
      operation_(std::move(operation)),
      path_(std::move(path)),
      reason_(std::move(reason)) {
  // Recovers the code by comparing names, using operation_ because the parameter has been moved
  // from. Text that matches no name leaves code_ at its initial value. An enumerator added after
  // kNamePicture goes unmatched until the upper bound moves.
  for (auto code = static_cast<int>(ErrorOperation::kOpenInput);
       code <= static_cast<int>(ErrorOperation::kNamePicture); ++code) {
    if (operation_ == OperationName(static_cast<ErrorOperation>(code))) {
      code_ = static_cast<ErrorOperation>(code);
    }
  }
}

// The error number comes in as an argument because later library calls may overwrite errno.
ExtractionError ExtractionError::FromErrno(ErrorOperation operation, std::filesystem::path path,
                                           int error) {
  return ExtractionError(operation, std::move(path), std::strerror(error));
}

ExtractionError ExtractionError::FromErrno(std::string operation, std::filesystem::path path,
                                           int error) {
  return ExtractionError(std::move(operation), std::move(path), std::strerror(error));
}

}  // namespace karvex
