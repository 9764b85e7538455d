/*
 * Pins the two ways an IoError is made: from a system code, which sets the kind and is added to
 * the text, or from a kind and a text alone, which leaves it without a code.
 */
#include "core/base/io_error.hpp"

#include <gtest/gtest.h>

namespace ridod {
namespace {

TEST(IoError, SystemErrorsRenderTheirCode) {
  auto e = IoError::from_os(5, "Permission denied");
  EXPECT_EQ(e.display(), "Permission denied (os error 5)");
  EXPECT_EQ(e.kind(), IoErrorKind::permission_denied);
  EXPECT_EQ(e.os_code(), 5);
}

TEST(IoError, ProgramErrorsHaveNoCode) {
  auto e = IoError::custom(IoErrorKind::invalid_input, "no parent");
  EXPECT_EQ(e.display(), "no parent");
  EXPECT_FALSE(e.os_code().has_value());
}

// Several codes share a kind, so a kind cannot be turned back into its code: 2 and 3 both give
// not_found. Code 31 shows the fallback to other.
TEST(IoError, KindsFollowTheWindowsCodes) {
  struct Case {
    int code;
    IoErrorKind kind;
  } cases[] = {{2, IoErrorKind::not_found},        {3, IoErrorKind::not_found},
               {5, IoErrorKind::permission_denied}, {80, IoErrorKind::already_exists},
               {183, IoErrorKind::already_exists},  {112, IoErrorKind::storage_full},
               {39, IoErrorKind::storage_full},     {145, IoErrorKind::directory_not_empty},
               {32, IoErrorKind::resource_busy},    {33, IoErrorKind::resource_busy},
               {87, IoErrorKind::invalid_input},    {31, IoErrorKind::other}};
  for (const auto& c : cases) {
    EXPECT_EQ(io_error_kind_for_code(c.code), c.kind) << c.code;
  }
}

}  // namespace
}  // namespace ridod
