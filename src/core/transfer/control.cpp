#include "core/transfer/control.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/redirect_error.hpp>

namespace ridod::transfer {

std::string stop_text(std::uint8_t value) {
  if (value == 0) return {};
  return value == 1 ? text_paused : text_cancelled;
}

Result<void, std::string> ensure_download_running(const DownloadControl& control) {
  const auto value = control.load();
  if (value == 0) return ok;
  return fail(stop_text(value));
}

asio::awaitable<std::string> wait_for_download_stop(const DownloadControl& control) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (const auto value = control.load(); value != 0) co_return stop_text(value);
    timer.expires_after(std::chrono::milliseconds(20));
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return std::string();
  }
}

namespace detail {
bool pick_first_side() {
  thread_local std::minstd_rand engine{std::random_device{}()};
  return (engine() & 1u) != 0;
}
}  // namespace detail

namespace {
asio::awaitable<bool> plain_sleep(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}
}  // namespace

asio::awaitable<Result<void, std::string>> sleep_unless_stopped(std::chrono::steady_clock::duration duration,
                                                               const DownloadControl& control) {
  auto raced = co_await race_download_stop(plain_sleep(duration), control);
  if (!raced) co_return fail(std::move(raced).error());
  co_return ok;
}

}  // namespace ridod::transfer
