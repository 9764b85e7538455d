// Folder scan benchmark: a deep search of one drive of 11110 folders (ten
// folders on each of four levels, a few files in every leaf) holding one
// game folder, against `find <tree> -maxdepth 4 -type d` (its listing sent
// to /dev/null) over the same folders in the same run.
// The search does more per folder than `find` (the marker probes and the
// checks of every ancestor), so the ratio says what that costs; the mean of
// each and the ratio are printed at the end.
//
//   folder_scan_bench [--bench_dir=<folder>] [google benchmark flags]
// The tree is made in the folder (default: the system's temporary folder)
// and removed afterwards.
#include <benchmark/benchmark.h>

#include "bench_support/bench_main.hpp"
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "commands/game_folder/folder_scan.hpp"
#include "platform/process_list.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace ridod;

constexpr int fan_out = 10;

stdfs::path g_root;
double g_scan_ms = 0;
double g_find_ms = 0;

void write_text(const stdfs::path& path, const std::string& text) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

void make_tree(const stdfs::path& drive) {
  for (int a = 0; a < fan_out; ++a) {
    for (int b = 0; b < fan_out; ++b) {
      for (int c = 0; c < fan_out; ++c) {
        for (int d = 0; d < fan_out; ++d) {
          const auto leaf = drive / ("a" + std::to_string(a)) / ("b" + std::to_string(b)) / ("c" + std::to_string(c)) /
                            ("d" + std::to_string(d));
          stdfs::create_directories(leaf);
          if (d == 0) write_text(leaf / "readme.txt", "x");
        }
      }
    }
  }
  write_text(drive / "a3" / "b7" / "c1" / "game_scarlett_master.exe", "MZ");
  write_text(drive / "a3" / "b7" / "c1" / "shaders.rpf", "RPF");
}

game_folder::ScanEnvironment bench_environment(game_folder::FolderScanRegistry& registry) {
  game_folder::ScanEnvironment env;
  env.registry = &registry;
  const auto drive = g_root / "drive";
  env.machine.list_drives = [drive] { return std::vector<game_folder::ScanDrive>{{"D", drive, std::nullopt}}; };
  env.machine.list_processes = [](const std::vector<std::string>&) {
    return Result<std::vector<discovery::RunningProcess>, IoError>(std::vector<discovery::RunningProcess>{});
  };
  return env;
}

void BM_DeepFolderScan(benchmark::State& state) {
  game_folder::FolderScanRegistry registry;
  const auto env = bench_environment(registry);
  const auto target = game_folder::build_legacy_scan_target(std::nullopt);
  std::size_t found = 0;
  int run = 0;
  for (auto _ : state) {
    game_folder::ScanOptions options;
    options.depth = game_folder::SearchDepth::deep;
    auto answer = game_folder::run_folder_scan(target, "bench-" + std::to_string(run++), options, env);
    if (!answer) {
      state.SkipWithError(answer.error().c_str());
      return;
    }
    found = answer->folders.size();
    benchmark::DoNotOptimize(found);
  }
  if (found != 1) state.SkipWithError("the search did not find the game folder");
}
BENCHMARK(BM_DeepFolderScan)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// Standard output pointed at /dev/null while it lives, so that a child
// started meanwhile writes its listing nowhere.
class QuietStandardOutput {
public:
  QuietStandardOutput() {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, STDOUT_FILENO);
      ::close(null);
    }
  }
  ~QuietStandardOutput() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  QuietStandardOutput(const QuietStandardOutput&) = delete;
  QuietStandardOutput& operator=(const QuietStandardOutput&) = delete;

private:
  int saved_ = -1;
};

// `find <tree> -maxdepth 4 -type d` over the same drive.
void BM_FindSameTree(benchmark::State& state) {
  const QuietStandardOutput quiet;
  for (auto _ : state) {
    platform::ChildCommand command;
    command.program = "find";
    command.arguments = {(g_root / "drive").string(), "-maxdepth", "4", "-type", "d"};
    auto child = platform::start_child(command);
    if (!child) {
      state.SkipWithError("find could not be started");
      return;
    }
    auto ended = child->wait_for_exit(std::chrono::milliseconds(60000));
    if (!ended || !*ended) {
      state.SkipWithError("find did not end");
      return;
    }
  }
}
BENCHMARK(BM_FindSameTree)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  g_root = bench::take_bench_dir(argc, argv) / ("ridod-folder-scan-bench-" + std::to_string(::getpid()));
  make_tree(g_root / "drive");
  bench::MeanTimes reporter({{"DeepFolderScan", &g_scan_ms}, {"FindSameTree", &g_find_ms}});
  bench::run_benchmarks(argc, argv, &reporter);
  if (g_find_ms > 0) {
    std::printf("deep search of %d folders: %.1f ms; find over the same tree: %.1f ms; ratio %.2f\n",
                fan_out * (1 + fan_out * (1 + fan_out * (1 + fan_out))), g_scan_ms, g_find_ms, g_scan_ms / g_find_ms);
  }
  std::error_code ec;
  stdfs::remove_all(g_root, ec);
  return 0;
}
