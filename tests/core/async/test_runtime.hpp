// A small runtime for the tests of this folder.
#pragma once

#include "core/async/runtime.hpp"
#include "core/async/spawn.hpp"

#include <gtest/gtest.h>

namespace ridod::async::testing {

class RuntimeTest : public ::testing::Test {
protected:
  // Two io threads: enough to show that steps run on more than one thread,
  // and what a small CI machine has.
  Runtime runtime_{Runtime::Options{.io_threads = 2, .blocking_threads = 2}};

  // Runs the awaitable on the runtime and answers its value; a failure of
  // the task fails the test.
  template <class T>
  T run(asio::awaitable<T> task) {
    auto result = block_on(runtime_, std::move(task));
    if (!result) {
      ADD_FAILURE() << "task ended without a value";
      std::abort();
    }
    if constexpr (!std::is_void_v<T>) {
      return std::move(*result);
    }
  }
};

}  // namespace ridod::async::testing
