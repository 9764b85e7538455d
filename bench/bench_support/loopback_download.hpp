// A 1 GiB file of random bytes served over loopback HTTPS by the tests'
// server under a name of the benchmark's choosing, with the CA file that
// lets `curl` trust it, and the `curl -o` benchmark of fetching it that the
// download benchmarks set their own download against.
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/async/runtime.hpp"
#include "support/temp_dir.hpp"
#include "support_https/https_server.hpp"

namespace ridod::bench {

inline constexpr std::size_t loopback_file_size = std::size_t{1} << 30;

struct LoopbackDownload {
  // Serves the file at https://dl.example.test/<name>.
  explicit LoopbackDownload(std::string_view name);

  testing::TempDir dir;
  std::shared_ptr<const std::string> content;
  std::string sha256;
  std::string url;
  testing::TestHttpsServer server;
  http::ScopedNetworkOverrides network{server.overrides()};
  async::Runtime runtime;
  std::filesystem::path ca_file;
};

// When a file being written first holds a byte and when it first holds
// `full` bytes, in seconds since the watch began, looked at every
// millisecond from a thread of its own until the watch ends. A file that is
// renamed away before it is seen full leaves that time at 0.
class FileGrowthWatch {
public:
  FileGrowthWatch(std::filesystem::path file, std::uint64_t full);
  FileGrowthWatch(const FileGrowthWatch&) = delete;
  FileGrowthWatch& operator=(const FileGrowthWatch&) = delete;
  ~FileGrowthWatch();

  double first_byte() const { return first_byte_.load(); }
  double full() const { return full_.load(); }

private:
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::atomic<double> first_byte_{0};
  std::atomic<double> full_{0};
  std::atomic<bool> stop_{false};
  std::thread watcher_;
};

// Flushes the volume that holds `folder` and waits for it, so that a timed
// run does not pay for what the one before it left unwritten.
void settle_volume(const std::filesystem::path& folder);

// What one `curl -o` took: the whole run and the wait for its first byte.
struct CurlTimes {
  double seconds = 0;
  double first_byte = 0;
};

// `curl -o` of the file into the fixture's folder, on a settled volume;
// `seconds` gets the time of the last iteration.
void fetch_with_curl(benchmark::State& state, const LoopbackDownload& fixture, double& seconds);
void fetch_with_curl(benchmark::State& state, const LoopbackDownload& fixture, CurlTimes& times);

}  // namespace ridod::bench
