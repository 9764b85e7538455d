// Save tree measurement: the walk that measures a save folder (by default
// 1 GiB in 5,000 files: every file's size and SHA-256, every folder
// checked for links) next to coreutils' sha256sum and `openssl dgst
// -sha256` (the floor: OpenSSL's SHA-NI digest, which the walk hashes with)
// over the same files, in the same run; the ratios are printed at the end
// (goal: at most 1.1).
//
//   save_tree_bench [--bench_dir=<folder>] [--bench_mib=<n>] [--bench_files=<n>]
//                   [google benchmark flags]
// The files are made in the folder (default: the system's temporary
// folder) and removed afterwards, also when the run fails.
#include <benchmark/benchmark.h>

#include "bench_support/bench_main.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "save_bench_fixture.hpp"
#include "saves/store/save_tree.hpp"

namespace {

namespace stdfs = std::filesystem;

ridod::bench::SaveFixture g_fixture;
stdfs::path g_root;

// The SHA-256 tool over every file below the root, as find and xargs hand
// them.
template <ridod::bench::Sha256Tool tool>
bool run_sha256_tool() {
  return ridod::bench::run_shell_script(
      "find \"$1\" -type f -print0 | xargs -0 " + std::string(ridod::bench::sha256_tool_command(tool)),
      {g_root.string()});
}

bool measure() {
  auto tree = ridod::saves::collect_save_tree_entries(g_root, ridod::saves::SaveWalkMode::all);
  return tree && *tree && (*tree)->files.size() == g_fixture.file_count;
}

void BM_MeasureSaveTree(benchmark::State& state) {
  for (auto _ : state) {
    if (!measure()) {
      state.SkipWithError("the walk failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_fixture.written_size()));
}

template <ridod::bench::Sha256Tool tool>
void BM_Sha256ToolAll(benchmark::State& state) {
  for (auto _ : state) {
    if (!run_sha256_tool<tool>()) {
      state.SkipWithError("the SHA-256 tool could not be run");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_fixture.written_size()));
}

BENCHMARK(BM_MeasureSaveTree)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Sha256ToolAll, ridod::bench::Sha256Tool::coreutils)->Name("BM_Sha256sumAll")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Sha256ToolAll, ridod::bench::Sha256Tool::openssl)->Name("BM_OpensslDgstAll")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

using ridod::bench::best_seconds;

}  // namespace

int main(int argc, char** argv) {
  const stdfs::path base = ridod::bench::take_bench_dir(argc, argv);
  g_fixture = ridod::bench::take_save_fixture(argc, argv);
  std::string pattern = (base / "ridod-save-tree-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  g_root = stdfs::path(pattern) / "saves";
  std::printf("making %llu MiB in %llu files in %s\n",
              static_cast<unsigned long long>(g_fixture.written_size() >> 20),
              static_cast<unsigned long long>(g_fixture.file_count), g_root.c_str());
  int status = 0;
  if (!ridod::bench::make_save_files(g_root, g_fixture)) {
    std::fprintf(stderr, "could not write %s\n", g_root.c_str());
    status = 1;
  } else {
    ridod::bench::run_benchmarks(argc, argv);
    const double ours = best_seconds(measure);
    const double theirs = best_seconds(run_sha256_tool<ridod::bench::Sha256Tool::coreutils>);
    const double floor = best_seconds(run_sha256_tool<ridod::bench::Sha256Tool::openssl>);
    if (ours > 0 && theirs > 0) {
      std::printf("save tree walk %.3f s, sha256sum %.3f s, ratio %.3f\n", ours, theirs, ours / theirs);
    }
    if (ours > 0 && floor > 0) {
      std::printf("save tree walk %.3f s, openssl dgst -sha256 (the floor) %.3f s, ratio %.3f (goal: at most 1.1)\n",
                  ours, floor, ours / floor);
    }
  }
  std::error_code ec;
  stdfs::remove_all(pattern, ec);
  return status;
}
