// A 1 GiB download over loopback HTTPS through the resumable engine, next
// to `curl -o` fetching the same file from the same server, and the resume
// of its second half. Prints the engine-to-curl time ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/async/spawn.hpp"
#include "bench_support/bench_main.hpp"
#include "bench_support/loopback_download.hpp"
#include "core/transfer/engine.hpp"

namespace {

using namespace ridod;
namespace stdfs = std::filesystem;

constexpr std::size_t file_size = bench::loopback_file_size;

struct Fixture : bench::LoopbackDownload {
  Fixture() : LoopbackDownload("big.bin") {}

  // Blocks the calling thread until the download ends; true needs both the outer result and the
  // one inside it to hold.
  bool engine_download(const stdfs::path& folder) {
    // The URL, "1", size and hash also stand in the checkpoint that BM_EngineResumeSecondHalf
    // writes, so change both places together.
    transfer::DownloadSource source{"https://dl.example.test/big.bin", "1", file_size, sha256};
    transfer::DownloadOptions options;
    transfer::DownloadControl control;
    auto result = async::block_on(
        runtime, transfer::download_resumable(runtime, folder, std::string("big.bin"), source, options, control,
                                              [](std::uint64_t, std::uint64_t) {}));
    return result && *result;
  }
};

// Built on the first call, from inside a benchmark, and then shared, so a run whose filter selects
// none of them never sets it up.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Carried from the benchmarks to main for the ratio; 0 means that the benchmark did not run.
double engine_seconds = 0, curl_seconds = 0;

void BM_EngineDownload(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    const auto folder = f.dir / "engine";
    stdfs::remove_all(folder);
    // The clock starts after the old folder is gone, so engine_seconds leaves out the clearing
    // that the benchmark's own timer includes.
    const auto start = std::chrono::steady_clock::now();
    if (!f.engine_download(folder)) state.SkipWithError("engine download failed");
    engine_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size));
}

void BM_CurlDownload(benchmark::State& state) { bench::fetch_with_curl(state, fixture(), curl_seconds); }

void BM_EngineResumeSecondHalf(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    const auto folder = f.dir / "resume";
    stdfs::remove_all(folder);
    stdfs::create_directories(folder);
    const auto paths = transfer::resumable_paths_for(folder, "big.bin");
    // The temporary stream closes at the end of this statement, so the first half is handed to the
    // system before the checkpoint that describes it is written.
    std::ofstream(paths.part, std::ios::binary).write(f.content->data(), file_size / 2);
    (void)transfer::write_resume_checkpoint(
        paths, transfer::Metadata{"https://dl.example.test/big.bin", std::nullopt, "1", file_size, f.sha256, "\"big\"",
                                  std::nullopt});
    state.ResumeTiming();
    if (!f.engine_download(folder)) state.SkipWithError("resume failed");
  }
  // Only the missing half is fetched, so only that half counts towards the throughput.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size / 2));
}

BENCHMARK(BM_EngineDownload)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlDownload)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EngineResumeSecondHalf)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  bench::run_benchmarks(argc, argv);
  // A benchmark left out by a filter leaves its time at 0; the test then skips the ratio and
  // avoids dividing by zero. For example, 2.10 s against 2.00 s prints 1.050.
  if (curl_seconds > 0 && engine_seconds > 0) {
    std::printf("engine / curl -o time ratio: %.3f (goal: at most 1.10)\n", engine_seconds / curl_seconds);
  }
  return 0;
}
