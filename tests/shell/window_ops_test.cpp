/*
 * Checks how the text of a title bar request becomes a window operation: six exact words each read
 * as their own operation, while near misses in case, spacing or spelling read as no value.
 */
#include <gtest/gtest.h>

#include "shell/core/window_ops.hpp"

namespace ridod::shell {
namespace {

TEST(WindowOpsTest, ReadsEveryTitleBarOperation) {
  const std::pair<std::string_view, WindowOp> cases[] = {
      {"minimize", WindowOp::minimize},     {"toggle_maximize", WindowOp::toggle_maximize},
      {"close", WindowOp::close},           {"is_maximized", WindowOp::is_maximized},
      {"start_drag", WindowOp::start_drag}, {"start_resize", WindowOp::start_resize},
  };
  for (const auto& [text, op] : cases) {
    const auto read = read_window_op(text);
    ASSERT_TRUE(read.has_value()) << text;
    EXPECT_EQ(*read, op) << text;
  }
}

TEST(WindowOpsTest, RejectsAnyOtherText) {
  for (std::string_view text : {"", "Close", "close ", " close", "maximize", "is_maximised", "hide", "quit"}) {
    EXPECT_FALSE(read_window_op(text).has_value()) << text;
  }
  // The length of 6 keeps the null byte in the view; without it the view would end at "close" and
  // match.
  EXPECT_FALSE(read_window_op(std::string_view("close\0", 6)).has_value());
}

}  // namespace
}  // namespace ridod::shell
