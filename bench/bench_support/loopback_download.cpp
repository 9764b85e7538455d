#include "bench_support/loopback_download.hpp"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

#include "core/crypto/sha256.hpp"

namespace ridod::bench {

LoopbackDownload::LoopbackDownload(std::string_view name) : url("https://dl.example.test/" + std::string(name)) {
  std::string bytes(loopback_file_size, '\0');
  std::mt19937_64 engine(42);
  for (std::size_t i = 0; i < loopback_file_size; i += 8) {
    const auto v = engine();
    std::memcpy(bytes.data() + i, &v, 8);
  }
  sha256 = crypto::sha256_hex(bytes);
  content = std::make_shared<const std::string>(std::move(bytes));
  server.handle("/" + std::string(name), [c = content](const testing::ServedRequest& r) {
    return testing::ServedFile{c, "\"big\"", std::nullopt}.serve(r);
  });
  ca_file = dir / "ca.pem";
  std::ofstream(ca_file) << server.ca_pem();
}

void fetch_with_curl(benchmark::State& state, const LoopbackDownload& fixture, double& seconds) {
  const std::string out = (fixture.dir / "curl.bin").string();
  const std::string command = "curl -s -o '" + out + "' --cacert '" + fixture.ca_file.string() +
                              "' --connect-to ::127.0.0.1:" + std::to_string(fixture.server.port()) + " " + fixture.url;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * loopback_file_size));
}

}  // namespace ridod::bench
