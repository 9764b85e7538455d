#include "core/async/runtime.hpp"

#include "core/async/wait_list.hpp"
#include "platform/os_facts.hpp"

#include <algorithm>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

namespace ridod::async {
namespace {

std::size_t io_threads_for(const Runtime::Options& options) {
  return options.io_threads != 0 ? options.io_threads : platform::usable_processor_count();
}

std::size_t blocking_threads_for(const Runtime::Options& options) {
  if (options.blocking_threads != 0) return options.blocking_threads;
  return std::clamp<std::size_t>(2 * platform::usable_processor_count(), Runtime::fewest_blocking_threads,
                                 Runtime::most_blocking_threads);
}

}  // namespace

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options)
    : io_(static_cast<int>(io_threads_for(options))),
      work_(std::in_place, io_.get_executor()),
      blocking_(blocking_threads_for(options)),
      blocking_work_grace_(options.blocking_work_grace) {
  const std::size_t count = io_threads_for(options);
  threads_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    threads_.emplace_back([this] { io_.run(); });
  }
}

Runtime::~Runtime() { shutdown(); }

asio::any_io_executor Runtime::executor() { return io_.get_executor(); }

asio::any_io_executor Runtime::blocking_executor() { return blocking_.executor(); }

bool Runtime::in_io_thread() const noexcept { return io_.get_executor().running_in_this_thread(); }

void Runtime::shutdown() {
  if (stopped_) {
    return;
  }
  stopped_ = true;
  work_.reset();
  io_.stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) {
      thread.join();
    }
  }
  blocking_.stop();
  const bool only_waits_run = blocking_.wait_until_only_waits_run(blocking_work_grace_);
  // No thread is left to resume a task waiting on a channel or a lock; such
  // waits end now, with shut_down, and their tasks go with every other
  // suspended one. A task destroyed here may wake a pool thread that runs
  // it to its end, which then returns to its caller: nothing of the task
  // outlives this. With blocking work still running, which may post to
  // the io_context meanwhile, its tasks stay until it goes.
  detail::release_waits(io_);
  if (only_waits_run) io_.destroy_pending_work();
  stopping_.request_stop();
  blocking_.join();
}

asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration duration) {
  // A cancellation that arrived before this wait began is not delivered to
  // the timer; it stays recorded in the task's state, so look there first.
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    co_return false;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

}  // namespace ridod::async
