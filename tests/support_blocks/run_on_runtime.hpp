// Runs a coroutine on a test's runtime and waits for its result, for tests
// that drive the block services from a plain test thread.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <future>
#include <utility>

#include "core/async/runtime.hpp"

namespace ridod::testing {

template <class T>
T run(async::Runtime& runtime, asio::awaitable<T> work) {
  std::promise<T> promise;
  auto future = promise.get_future();
  asio::co_spawn(
      runtime.executor(),
      [&promise, work = std::move(work)]() mutable -> asio::awaitable<void> {
        auto value = co_await std::move(work);
        promise.set_value(std::move(value));
      },
      asio::detached);
  return future.get();
}

}  // namespace ridod::testing
