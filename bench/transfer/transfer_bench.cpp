// A 1 GiB download over loopback HTTPS through the resumable engine, next
// to `curl -o` fetching the same file from the same server, and the resume
// of its second half. Prints the engine-to-curl time ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "core/async/spawn.hpp"
#include "core/crypto/sha256.hpp"
#include "core/transfer/engine.hpp"
#include "support/temp_dir.hpp"
#include "support_https/https_server.hpp"

namespace {

using namespace ridod;
namespace stdfs = std::filesystem;

constexpr std::size_t file_size = std::size_t{1} << 30;

struct Fixture {
  testing::TempDir dir;
  std::shared_ptr<const std::string> content;
  std::string sha256;
  testing::TestHttpsServer server;
  http::ScopedNetworkOverrides network{server.overrides()};
  async::Runtime runtime;
  stdfs::path ca_file;

  Fixture() {
    std::string bytes(file_size, '\0');
    std::mt19937_64 engine(42);
    for (std::size_t i = 0; i < file_size; i += 8) {
      const auto v = engine();
      std::memcpy(bytes.data() + i, &v, 8);
    }
    sha256 = crypto::sha256_hex(bytes);
    content = std::make_shared<const std::string>(std::move(bytes));
    server.handle("/big.bin", [c = content](const testing::ServedRequest& r) {
      return testing::ServedFile{c, "\"big\"", std::nullopt}.serve(r);
    });
    ca_file = dir / "ca.pem";
    std::ofstream(ca_file) << server.ca_pem();
  }

  bool engine_download(const stdfs::path& folder) {
    transfer::DownloadSource source{"https://dl.example.test/big.bin", "1", file_size, sha256};
    transfer::DownloadOptions options;
    transfer::DownloadControl control;
    auto result = async::block_on(
        runtime, transfer::download_resumable(runtime, folder, std::string("big.bin"), source, options, control,
                                              [](std::uint64_t, std::uint64_t) {}));
    return result && *result;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double engine_seconds = 0, curl_seconds = 0;

void BM_EngineDownload(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    const auto folder = f.dir / "engine";
    stdfs::remove_all(folder);
    const auto start = std::chrono::steady_clock::now();
    if (!f.engine_download(folder)) state.SkipWithError("engine download failed");
    engine_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size));
}

void BM_CurlDownload(benchmark::State& state) {
  auto& f = fixture();
  const std::string out = (f.dir / "curl.bin").string();
  const std::string command = "curl -s -o '" + out + "' --cacert '" + f.ca_file.string() + "' --connect-to ::127.0.0.1:" +
                              std::to_string(f.server.port()) + " https://dl.example.test/big.bin";
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
    curl_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size));
}

void BM_EngineResumeSecondHalf(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    const auto folder = f.dir / "resume";
    stdfs::remove_all(folder);
    stdfs::create_directories(folder);
    const auto paths = transfer::resumable_paths_for(folder, "big.bin");
    std::ofstream(paths.part, std::ios::binary).write(f.content->data(), file_size / 2);
    (void)transfer::write_resume_checkpoint(
        paths, transfer::Metadata{"https://dl.example.test/big.bin", std::nullopt, "1", file_size, f.sha256, "\"big\"",
                                  std::nullopt});
    state.ResumeTiming();
    if (!f.engine_download(folder)) state.SkipWithError("resume failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size / 2));
}

BENCHMARK(BM_EngineDownload)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlDownload)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EngineResumeSecondHalf)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (curl_seconds > 0 && engine_seconds > 0) {
    std::printf("engine / curl -o time ratio: %.3f (goal: at most 1.10)\n", engine_seconds / curl_seconds);
  }
  return 0;
}
