// A 1 GiB file of random bytes served over loopback HTTPS by the tests'
// server under a name of the benchmark's choosing, with the CA file that
// lets `curl` trust it, and the `curl -o` benchmark of fetching it that the
// download benchmarks set their own download against.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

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

// `curl -o` of the file into the fixture's folder; `seconds` gets the time
// of the last iteration.
void fetch_with_curl(benchmark::State& state, const LoopbackDownload& fixture, double& seconds);

}  // namespace ridod::bench
