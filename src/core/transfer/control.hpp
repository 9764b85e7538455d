// Pause and cancel of a running download: one byte that controllers write
// from other tasks and threads and the engine only reads, at stop checks
// and every 20 ms while it waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "core/base/result.hpp"
#include "core/async/spawn.hpp"

namespace ridod::transfer {

inline constexpr const char* text_paused = "下载已暂停";
inline constexpr const char* text_cancelled = "下载已取消";

// 0 running, 1 paused, any other value cancelled. Nothing writes 0 back.
class DownloadControl {
public:
  // 0 becomes 1; a cancel stays a cancel.
  void pause() noexcept {
    std::uint8_t expected = 0;
    while (!value_.compare_exchange_weak(expected, 1) && expected == 0) {
    }
  }
  void cancel() noexcept { value_.exchange(2); }
  std::uint8_t load() const noexcept { return value_.load(); }
  // Tests set odd values to see them read as cancelled.
  void store_for_test(std::uint8_t value) noexcept { value_.store(value); }

private:
  std::atomic<std::uint8_t> value_{0};
};

// The stop text of a control value, or empty while running.
std::string stop_text(std::uint8_t value);

// The stop check: success while running, else the stop text.
Result<void, std::string> ensure_download_running(const DownloadControl& control);

// Completes with the stop text once the byte is not 0; looks every 20 ms.
asio::awaitable<std::string> wait_for_download_stop(const DownloadControl& control);

namespace detail {
bool pick_first_side();
}

// Drives `operation` against a fresh stop wait and completes with whichever
// finishes first: the operation's value, or the stop text. The loser is
// dropped. Which side is looked at first is chosen at random each time.
template <class T>
asio::awaitable<Result<T, std::string>> race_download_stop(asio::awaitable<T> operation,
                                                          const DownloadControl& control) {
  using namespace asio::experimental::awaitable_operators;
  if (detail::pick_first_side()) {
    auto won = co_await async::run_on_own_strand(std::move(operation) || wait_for_download_stop(control));
    if (won.index() == 0) co_return std::move(std::get<0>(won));
    co_return fail(std::move(std::get<1>(won)));
  }
  auto won = co_await async::run_on_own_strand(wait_for_download_stop(control) || std::move(operation));
  if (won.index() == 1) co_return std::move(std::get<1>(won));
  co_return fail(std::move(std::get<0>(won)));
}

// A timer raced against the stop wait: success when the time has passed.
asio::awaitable<Result<void, std::string>> sleep_unless_stopped(std::chrono::steady_clock::duration duration,
                                                               const DownloadControl& control);

}  // namespace ridod::transfer
