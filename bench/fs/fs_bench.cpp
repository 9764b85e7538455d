// File helper benchmarks: the SHA-256 of a 1 GiB file through
// `sha256_file_hex` next to coreutils' sha256sum and `openssl dgst -sha256`
// (the floor) on the same file (the ratios are printed at the end; the goal
// is within 5 % of the floor), and durable writes of small records per
// second.
//
//   fs_bench [--bench_dir=<folder>] [google benchmark flags]
// The 1 GiB file is made in the folder (default: the system's temporary
// folder) and removed afterwards.
#include <benchmark/benchmark.h>

#include "bench_support/bench_main.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/fs/durable_write.hpp"
#include "core/fs/file_read.hpp"
#include "platform/fs.hpp"

namespace {

namespace stdfs = std::filesystem;

// This is a whole multiple of the 8 MiB block that make_big_file writes, so 128 blocks fill the
// file exactly and the byte counts reported from it are true.
constexpr std::uint64_t big_file_size = std::uint64_t{1} << 30;

// main sets both paths before the benchmarks run, because a benchmark function takes just its
// state and has to find the folder and the file here.
stdfs::path g_folder;
stdfs::path g_big_file;

// The generator has a fixed seed, so the bytes are the same in every run, and one 8 MiB block is
// refilled for each write to keep the memory small.
bool make_big_file(const stdfs::path& path) {
  auto file = ridod::platform::File::open(path, {.mode = ridod::platform::OpenMode::write_truncate});
  if (!file) return false;
  std::mt19937_64 random(42);
  std::vector<std::uint64_t> block((8u << 20) / sizeof(std::uint64_t));
  for (std::uint64_t written = 0; written < big_file_size; written += block.size() * sizeof(std::uint64_t)) {
    for (auto& word : block) word = random();
    if (!file->write_all(std::as_bytes(std::span(block)))) return false;
  }
  // Closing counts as part of the write, so an error that shows up only then also fails the file.
  return static_cast<bool>(file->close());
}

void BM_Sha256FileHex1GiB(benchmark::State& state) {
  for (auto _ : state) {
    auto digest = ridod::fs::sha256_file_hex(g_folder, g_big_file);
    if (!digest) {
      state.SkipWithError(digest.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(*digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * big_file_size));
}

// The tool is a template argument, so each one is registered as a benchmark of its own while the
// loop and its error handling stay shared.
template <ridod::bench::Sha256Tool tool>
void BM_Sha256Tool1GiB(benchmark::State& state) {
  for (auto _ : state) {
    if (!ridod::bench::run_sha256_tool(tool, g_big_file)) {
      state.SkipWithError("the SHA-256 tool could not be run");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * big_file_size));
}

// The iterations write the same target, so from the second one on the time is that of replacing a
// record that already exists.
void BM_DurableSmallRecordWrite(benchmark::State& state) {
  const auto target = g_folder / "record.json";
  const std::string record = "{\n  \"id\": \"0123456789abcdef0123456789abcdef\",\n  \"revision\": 42\n}";
  for (auto _ : state) {
    auto written = ridod::fs::write_file_atomically(target, record);
    if (!written) {
      state.SkipWithError(written.error().display().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Sha256FileHex1GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
// Wall time is what compares fairly here: work done in an outside program would not show in this
// process's CPU time.
BENCHMARK_TEMPLATE(BM_Sha256Tool1GiB, ridod::bench::Sha256Tool::coreutils)->Name("BM_Sha256sum1GiB")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Sha256Tool1GiB, ridod::bench::Sha256Tool::openssl)->Name("BM_OpensslDgst1GiB")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_DurableSmallRecordWrite)->Unit(benchmark::kMicrosecond)->UseRealTime();

using ridod::bench::best_seconds;

}  // namespace

int main(int argc, char** argv) {
  const stdfs::path base = ridod::bench::take_bench_dir(argc, argv);
  std::string pattern = (base / "ridod-fs-bench-XXXXXX").string();
  // mkdtemp writes the folder's real name over the six X characters, so the pattern must be a
  // writable string and is the path to use afterwards.
  if (!::mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  g_folder = pattern;
  g_big_file = g_folder / "big.bin";
  std::printf("making a 1 GiB file in %s\n", g_folder.c_str());
  if (!make_big_file(g_big_file)) {
    std::fprintf(stderr, "could not write %s\n", g_big_file.c_str());
    return 1;
  }

  ridod::bench::run_benchmarks(argc, argv);

  // The ratio comes from separate runs after the benchmarks, not from their reports. With 2.10 s
  // here and 2.00 s for openssl it prints 1.050, just at the goal.
  const double ours = best_seconds([] { return static_cast<bool>(ridod::fs::sha256_file_hex(g_folder, g_big_file)); });
  for (const auto tool : ridod::bench::sha256_tools) {
    const double theirs = best_seconds([tool] { return ridod::bench::run_sha256_tool(tool, g_big_file); });
    if (ours > 0 && theirs > 0) {
      std::printf("sha256_file_hex %.3f s, %s %.3f s, ratio %.3f%s\n", ours,
                  std::string(ridod::bench::sha256_tool_command(tool)).c_str(), theirs, ours / theirs,
                  tool == ridod::bench::Sha256Tool::openssl ? " (the floor; goal: at most 1.05)" : "");
    }
  }
  // The error code overload keeps a failed cleanup from throwing, so the results already printed
  // stand and the exit code remains 0.
  std::error_code ec;
  stdfs::remove_all(g_folder, ec);
  return 0;
}
