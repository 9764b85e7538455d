#include "core/transfer/progress.hpp"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/system.hpp"

namespace ridod::transfer {
namespace {
constexpr auto window = std::chrono::milliseconds(100);

std::chrono::steady_clock::duration since(std::chrono::steady_clock::time_point then) {
  const auto now = platform::monotonic_now();
  return now < then ? std::chrono::steady_clock::duration::zero() : now - then;
}
}  // namespace

void ProgressReporter::deliver(std::uint64_t done) {
  held_.reset();
  if (callback_) callback_(done, total_);
  last_report_ = platform::monotonic_now();
}

void ProgressReporter::report(std::uint64_t done) {
  if (last_report_ && since(*last_report_) < window) {
    held_ = done;
    return;
  }
  deliver(done);
}

void ProgressReporter::deliver_due() {
  if (held_ && (!last_report_ || since(*last_report_) >= window)) deliver(*held_);
}

asio::awaitable<std::string> wait_for_download_stop_reporting(const DownloadControl& control,
                                                             ProgressReporter& progress) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (const auto value = control.load(); value != 0) co_return stop_text(value);
    progress.deliver_due();
    timer.expires_after(std::chrono::milliseconds(20));
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return std::string();
  }
}

asio::awaitable<Result<void, std::string>> ProgressReporter::finish(const DownloadControl& control) {
  if (last_report_) {
    const auto passed = since(*last_report_);
    const auto remaining = passed >= window ? std::chrono::steady_clock::duration::zero() : window - passed;
    auto waited = co_await sleep_unless_stopped(remaining, control);
    if (!waited) co_return fail(std::move(waited).error());
  }
  if (auto running = ensure_download_running(control); !running) co_return fail(std::move(running).error());
  deliver(total_);
  co_return ok;
}

}  // namespace ridod::transfer
