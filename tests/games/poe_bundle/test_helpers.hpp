// Shared checks of the bundle library's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/base/io_error.hpp"
#include "core/base/result.hpp"

namespace ridod::poe_bundle::test {

// Passes when `result` failed with kind invalid_data and exactly `message`.
template <class T>
::testing::AssertionResult fails_with(const Result<T, IoError>& result, std::string_view message,
                                      IoErrorKind kind = IoErrorKind::invalid_data) {
  if (result.has_value()) return ::testing::AssertionFailure() << "succeeded; expected \"" << message << "\"";
  if (result.error().kind() != kind || result.error().message() != message)
    return ::testing::AssertionFailure() << "failed with \"" << result.error().message() << "\" (kind "
                                         << static_cast<int>(result.error().kind()) << "); expected \"" << message
                                         << "\"";
  return ::testing::AssertionSuccess();
}

}  // namespace ridod::poe_bundle::test
