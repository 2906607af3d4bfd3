// Matchers shared by the C++ tests.
#pragma once

#include <gmock/gmock.h>

// Whether AddressSanitizer instruments this build: g++ says so with a macro,
// clang through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define CMX_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CMX_UNDER_ASAN 1
#endif
#endif
#ifndef CMX_UNDER_ASAN
#define CMX_UNDER_ASAN 0
#endif

// EXPECT_THAT(result, FailsWith(SomeError::Variant)) for error enums.
MATCHER_P(FailsWith, expected, "") {
  if (arg.has_value()) {
    *result_listener << "succeeded";
    return false;
  }
  return arg.error() == expected;
}

// EXPECT_THAT(result, FailsWithKind(SomeError::Variant)) for error records with `kind`.
MATCHER_P(FailsWithKind, expected, "") {
  if (arg.has_value()) {
    *result_listener << "succeeded";
    return false;
  }
  return arg.error().kind == expected;
}
