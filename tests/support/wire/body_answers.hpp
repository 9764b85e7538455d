// A command body handed one call from the main page, as the dispatcher
// hands it, and the answer it gives: what the recording tests of the wire
// forms take their answers and rejections from when the body itself is
// the command's writer; and a call handed to a whole dispatcher, for the
// tests of a set of registered commands.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/json/json.hpp"
#include "shell/core/dispatcher.hpp"

namespace ridod::testing::wire {

struct BodyReply {
  bool ok = false;
  json::Value value;
};

// Calls `body` with `command` and its `payload` from the main page and
// waits (up to `limit`) for the answer it resolves or rejects with.
template <class Body>
BodyReply call_body(std::string command, Body&& body, json::Value payload,
                    std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto promise = std::make_shared<std::promise<BodyReply>>();
  auto answer = promise->get_future();
  shell::Resolver resolver([promise](bool ok, json::Value value) { promise->set_value({ok, std::move(value)}); });
  body(shell::CommandCall{std::move(command), std::move(payload), shell::CallerInfo{"main", "ridod://localhost"},
                          std::move(resolver)});
  if (answer.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "no answer";
    return {};
  }
  return answer.get();
}

// Hands `command` with its `payload` to `dispatcher` as a call of `caller`
// and waits (up to `limit`) for the answer, as the window's bridge does.
inline BodyReply call_dispatched(const shell::Dispatcher& dispatcher, std::string command, std::string_view payload,
                                 shell::CallerInfo caller, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto promise = std::make_shared<std::promise<BodyReply>>();
  auto answer = promise->get_future();
  shell::Resolver resolver([promise](bool ok, json::Value value) { promise->set_value({ok, std::move(value)}); });
  EXPECT_TRUE(dispatcher.dispatch_command(shell::CommandCall{
      std::move(command), json::from_text<json::Value>(payload).value(), std::move(caller), std::move(resolver)}));
  if (answer.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "no answer";
    return {};
  }
  return answer.get();
}

// The answer of a call that must succeed, and the rejection of one that
// must be refused.
inline json::Value answered(BodyReply reply) {
  EXPECT_TRUE(reply.ok) << json::to_text(reply.value);
  return std::move(reply.value);
}
inline json::Value refused(BodyReply reply) {
  EXPECT_FALSE(reply.ok) << json::to_text(reply.value);
  return std::move(reply.value);
}

}  // namespace ridod::testing::wire
