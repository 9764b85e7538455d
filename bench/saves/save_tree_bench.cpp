// Save tree measurement: the walk that measures a save folder of 1 GiB in
// 5,000 files (every file's size and SHA-256, every folder checked for
// links) next to the system's sha256sum over the same files, in the same
// run; the ratio is printed at the end (goal: at most 1.1).
//
//   save_tree_bench [--bench_dir=<folder>] [google benchmark flags]
// The files are made in the folder (default: the system's temporary
// folder) and removed afterwards.
#include <benchmark/benchmark.h>

#include "bench_support/bench_main.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "saves/store/save_tree.hpp"

extern char** environ;

namespace {

namespace stdfs = std::filesystem;

constexpr std::uint64_t total_size = std::uint64_t{1} << 30;
constexpr int folder_count = 50;
constexpr int files_per_folder = 100;
constexpr std::uint64_t file_size = total_size / (folder_count * files_per_folder);

stdfs::path g_root;

bool make_saves(const stdfs::path& root) {
  std::mt19937_64 random(7);
  std::vector<std::uint64_t> block(file_size / sizeof(std::uint64_t));
  for (int f = 0; f < folder_count; ++f) {
    const stdfs::path folder = root / ("slot" + std::to_string(f));
    std::error_code ec;
    stdfs::create_directories(folder, ec);
    if (ec) return false;
    for (int i = 0; i < files_per_folder; ++i) {
      for (auto& word : block) word = random();
      auto file = ridod::platform::File::open(folder / ("save" + std::to_string(i) + ".dat"),
                                              {.mode = ridod::platform::OpenMode::write_truncate});
      if (!file || !file->write_all(std::as_bytes(std::span(block))) || !file->close()) return false;
    }
  }
  return true;
}

// sha256sum over every file below the root, as find and xargs hand them.
bool run_sha256sum(const stdfs::path& root) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::string shell = "sh";
  std::string flag = "-c";
  std::string script = "find \"$1\" -type f -print0 | xargs -0 sha256sum";
  std::string name = "sha256sum-all";
  std::string argument = root.string();
  char* argv[] = {shell.data(), flag.data(), script.data(), name.data(), argument.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, "sh", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool measure() {
  auto tree = ridod::saves::collect_save_tree_entries(g_root, ridod::saves::SaveWalkMode::all);
  return tree && *tree && (*tree)->files.size() == folder_count * files_per_folder;
}

void BM_MeasureSaveTree1GiB(benchmark::State& state) {
  for (auto _ : state) {
    if (!measure()) {
      state.SkipWithError("the walk failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_size));
}

void BM_Sha256sumAll1GiB(benchmark::State& state) {
  for (auto _ : state) {
    if (!run_sha256sum(g_root)) {
      state.SkipWithError("sha256sum could not be run");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_size));
}

BENCHMARK(BM_MeasureSaveTree1GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Sha256sumAll1GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

template <class F>
double best_seconds(F&& run) {
  double best = 1e300;
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!run()) return -1;
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const stdfs::path base = ridod::bench::take_bench_dir(argc, argv);
  std::string pattern = (base / "ridod-save-tree-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  g_root = stdfs::path(pattern) / "saves";
  std::printf("making 1 GiB in %d files in %s\n", folder_count * files_per_folder, g_root.c_str());
  if (!make_saves(g_root)) {
    std::fprintf(stderr, "could not write %s\n", g_root.c_str());
    return 1;
  }

  ridod::bench::run_benchmarks(argc, argv);

  const double ours = best_seconds(measure);
  const double theirs = best_seconds([] { return run_sha256sum(g_root); });
  if (ours > 0 && theirs > 0) {
    std::printf("save tree walk %.3f s, sha256sum %.3f s, ratio %.3f (goal: at most 1.1)\n", ours, theirs,
                ours / theirs);
  }
  std::error_code ec;
  stdfs::remove_all(pattern, ec);
  return 0;
}
