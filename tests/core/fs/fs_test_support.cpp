/*
 * Builds links for the file tests and recognises failures that carry a fixed text and no system
 * code.
 */
#include "fs_test_support.hpp"

#include <gtest/gtest.h>

namespace ridod::fs::testing {

bool is_text_failure(const RuntimeStatus& status, std::string_view text) {
  return status.state == RuntimeState::failed && status.detail.reason == RuntimeBlockReason::other &&
         !status.detail.os_code && status.detail.message == std::string(text);
}

bool is_link_refusal(const RuntimeStatus& status) { return is_text_failure(status, "路径含链接或 reparse point"); }

void make_link(const std::filesystem::path& at, const std::filesystem::path& target) {
  std::error_code ec;
  // A missing `at` is no error, and create_symlink sets ec afresh, so the assertion judges the
  // link alone.
  std::filesystem::remove_all(at, ec);
  std::filesystem::create_symlink(target, at, ec);
  ASSERT_FALSE(ec) << ec.message();
}

}  // namespace ridod::fs::testing
