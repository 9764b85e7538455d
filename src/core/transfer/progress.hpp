// Progress of one download, handed to the caller's callback at most every
// 100 ms, with a final report once the download has completed. A report
// the window holds back is not lost: it is delivered once the window has
// passed, also when no further bytes come (a server that stalls after a
// burst still shows the bytes of the burst).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "core/base/result.hpp"
#include "core/transfer/control.hpp"
#include "core/async/spawn.hpp"

namespace ridod::transfer {

using ProgressCallback = std::function<void(std::uint64_t done, std::uint64_t total)>;

class ProgressReporter;
// wait_for_download_stop that also calls progress.deliver_due at each look.
asio::awaitable<std::string> wait_for_download_stop_reporting(const DownloadControl& control,
                                                             ProgressReporter& progress);

class ProgressReporter {
public:
  ProgressReporter(std::uint64_t total, ProgressCallback callback)
      : total_(total), callback_(std::move(callback)) {}

  // Reports unless the last report was less than 100 ms ago; then the
  // count is held for deliver_due.
  void report(std::uint64_t done);
  // Delivers the held count once 100 ms have passed since the last report.
  void deliver_due();
  // Waits out what remains of 100 ms since the last report (raced against
  // a stop), then reports (total, total).
  asio::awaitable<Result<void, std::string>> finish(const DownloadControl& control);

private:
  void deliver(std::uint64_t done);
  std::uint64_t total_;
  ProgressCallback callback_;
  std::optional<std::chrono::steady_clock::time_point> last_report_;
  std::optional<std::uint64_t> held_;
};

// race_download_stop that, while it waits, delivers what the reporter held
// back once its window has passed (looking every 20 ms, as the stop wait).
template <class T>
asio::awaitable<Result<T, std::string>> race_download_stop_reporting(asio::awaitable<T> operation,
                                                                    const DownloadControl& control,
                                                                    ProgressReporter& progress) {
  using namespace asio::experimental::awaitable_operators;
  auto waiting = wait_for_download_stop_reporting(control, progress);
  auto won = co_await async::run_on_own_strand(std::move(operation) || std::move(waiting));
  if (won.index() == 0) co_return std::move(std::get<0>(won));
  co_return fail(std::move(std::get<1>(won)));
}

}  // namespace ridod::transfer
