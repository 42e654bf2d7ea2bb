// Names of table cases as GoogleTest shows them in failures: a case's
// description turned into an identifier.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace karvex::testing {

// The letters and digits of `description`, each word begun in capitals:
// "stuffed zeros, restart markers" gives "StuffedZerosRestartMarkers".
inline std::string CaseName(std::string_view description) {
  std::string name;
  bool word_start = true;
  for (const char c : description) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) == 0) {
      word_start = true;
      continue;
    }
    name.push_back(word_start ? static_cast<char>(std::toupper(byte)) : c);
    word_start = false;
  }
  return name;
}

// A name generator for INSTANTIATE_TEST_SUITE_P over cases with a `name`.
struct CaseNameOf {
  template <typename Info>
  std::string operator()(const Info& info) const {
    return CaseName(info.param.name);
  }
};

}  // namespace karvex::testing
