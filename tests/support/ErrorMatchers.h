// GoogleTest matchers for what an exception says, for use inside
// Throws<E>(…) next to matchers of its other accessors.
#pragma once

#include <gmock/gmock.h>

#include <exception>
#include <string>

namespace karvex::testing {

// Matches an exception whose what() text matches `matcher`.
template <typename Matcher>
auto WhatSays(Matcher matcher) {
  return ::testing::ResultOf(
      "what()", [](const std::exception& error) { return std::string(error.what()); }, matcher);
}

}  // namespace karvex::testing
