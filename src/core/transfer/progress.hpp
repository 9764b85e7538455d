// Progress of one download, handed to the caller's callback at most every
// 100 ms, with a final report once the download has completed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "core/base/result.hpp"
#include "core/transfer/control.hpp"

namespace ridod::transfer {

using ProgressCallback = std::function<void(std::uint64_t done, std::uint64_t total)>;

class ProgressReporter {
public:
  ProgressReporter(std::uint64_t total, ProgressCallback callback)
      : total_(total), callback_(std::move(callback)) {}

  // Reports unless the last report was less than 100 ms ago.
  void report(std::uint64_t done);
  // Waits out what remains of 100 ms since the last report (raced against
  // a stop), then reports (total, total).
  asio::awaitable<Result<void, std::string>> finish(const DownloadControl& control);

private:
  void deliver(std::uint64_t done);
  std::uint64_t total_;
  ProgressCallback callback_;
  std::optional<std::chrono::steady_clock::time_point> last_report_;
};

}  // namespace ridod::transfer
