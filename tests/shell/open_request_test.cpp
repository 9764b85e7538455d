/*
 * Checks how command-line arguments become an open request. One table sends argument lists through
 * parse_open_request and compares the JSON view of each result, so parsing and rendering are
 * tested together. The second test follows PendingOpen, where load_from_args stores a request and
 * take hands it out once.
 */
#include <gtest/gtest.h>

#include "core/json/json.hpp"
#include "shell/core/open_request.hpp"

namespace ridod::shell {
namespace {

using Args = std::vector<std::string>;

TEST(OpenRequestTest, WhatAnArgumentListCarries) {
  struct Case {
    Args args;
    std::string view;  // "" for no request
  };
  // A bad optional field is dropped and the request survives: a 41-character from vanishes while
  // 40 characters stay. A provider shows up beside account-link but not beside login.
  const Case cases[] = {
      {{"prog"}, ""},
      {{"prog", "--ridod-open=login"}, R"({"open":"login"})"},
      {{"prog", "--ridod-open=tools"}, ""},
      {{"prog", "--ridod-open="}, ""},
      {{"prog", "--RIDOD-open=login"}, ""},
      // The first matching argument counts.
      {{"prog", "--ridod-open=store", "--ridod-open=login"}, ""},
      {{"prog", "--ridod-from=tray", "--ridod-open=login", "--ridod-provider=steam"}, R"({"from":"tray","open":"login"})"},
      {{"prog", "--ridod-open=account-link", "--ridod-provider=steam", "--ridod-from=Web"},
       R"({"open":"account-link","provider":"steam"})"},
      {{"prog", "--ridod-open=account-link", "--ridod-from=" + std::string(41, 'a')}, R"({"open":"account-link"})"},
      {{"prog", "--ridod-open=account-link", "--ridod-from=" + std::string(40, 'a')},
       R"({"from":")" + std::string(40, 'a') + R"(","open":"account-link"})"},
  };
  for (const Case& c : cases) {
    auto request = parse_open_request(c.args);
    // The last argument labels a failing row, so each row needs at least the program name; back()
    // on an empty vector is undefined.
    EXPECT_EQ(request ? json::to_text(open_request_view(*request)) : "", c.view) << c.args.back();
  }
}

TEST(OpenRequestTest, PendingRequestIsTakenOnce) {
  PendingOpen pending;
  pending.load_from_args(Args{"prog", "--ridod-open=login"});
  auto first = pending.take();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->open, "login");
  EXPECT_FALSE(pending.take());
  // A start without a request leaves nothing behind.
  pending.load_from_args(Args{"prog", "--ridod-open=login"});
  pending.load_from_args(Args{"prog", "--minimized"});
  EXPECT_FALSE(pending.take());
}

}  // namespace
}  // namespace ridod::shell
