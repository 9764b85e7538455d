#include "core/transfer/progress.hpp"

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
  if (callback_) callback_(done, total_);
  last_report_ = platform::monotonic_now();
}

void ProgressReporter::report(std::uint64_t done) {
  if (last_report_ && since(*last_report_) < window) return;
  deliver(done);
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
