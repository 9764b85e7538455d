// The process snapshot with 500 extra processes running: the snapshot the
// game rules take (`snapshot_running_processes`: names, images, owners,
// creation identities) next to the system's `ps -e` on the same machine
// at the same moment. The ratio is printed at the end; the goal is no
// slower than ps.
//
//   process_bench [google benchmark flags]
#include <benchmark/benchmark.h>

#include "bench_support/bench_main.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "platform/process_list.hpp"

// Holds a crowd of sleeping child processes open while Google Benchmark times two ways of listing
// processes: an in-process call and a spawned command. Each benchmark function also keeps its own
// wall-clock mean in a global, because main needs both numbers after the library has returned.
// main therefore starts the children first, runs the benchmarks, ends the children and only then
// compares the two globals.
extern char** environ;

namespace {

constexpr int extra_processes = 500;

std::vector<ridod::platform::ProcessHandle> g_children;

void start_children() {
  for (int i = 0; i < extra_processes; ++i) {
    // A child that fails to start is skipped, so the crowd can be smaller than 500; the
    // "processes" counter shows how many the snapshot saw.
    auto child = ridod::platform::start_child({"sleep", {"600"}, "/", {}});
    if (child) g_children.push_back(std::move(*child));
  }
}

void end_children() {
  for (auto& child : g_children) (void)child.terminate();
  g_children.clear();
}

bool run_ps() {
  const char* argv[] = {"ps", "-e", nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 1 goes to /dev/null so the listing doesn't mix with the benchmark report.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int error = posix_spawnp(&pid, "ps", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return false;
  int status = 0;
  // A wait interrupted by a signal returns -1 and is repeated, so status is read only once the
  // child has been reaped.
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double g_snapshot_ns = 0;
double g_ps_ns = 0;

void BM_Snapshot(benchmark::State& state) {
  std::size_t seen = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto snapshot = ridod::platform::snapshot_running_processes();
    if (!snapshot) state.SkipWithError("snapshot failed");
    seen = snapshot ? snapshot->size() : 0;
    benchmark::DoNotOptimize(snapshot);
  }
  // The library may call this function several times with growing iteration counts; each call
  // overwrites the mean, so the last one stays. For example, 10 iterations in 50 ms store 5e6 ns,
  // printed as 5.00 ms.
  g_snapshot_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                  static_cast<double>(state.iterations());
  state.counters["processes"] = static_cast<double>(seen);
}
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMillisecond);

void BM_PsE(benchmark::State& state) {
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!run_ps()) state.SkipWithError("ps -e failed");
  }
  g_ps_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
            static_cast<double>(state.iterations());
}
BENCHMARK(BM_PsE)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  start_children();
  ridod::bench::run_benchmarks(argc, argv);
  end_children();
  // Stays zero when a benchmark filter leaves out the ps row; the check then skips the line and
  // avoids dividing by zero.
  if (g_ps_ns > 0) {
    std::printf("snapshot %.2f ms, ps -e %.2f ms, ratio %.2f (goal: 1.00 or less)\n", g_snapshot_ns / 1e6,
                g_ps_ns / 1e6, g_snapshot_ns / g_ps_ns);
  }
  return 0;
}
