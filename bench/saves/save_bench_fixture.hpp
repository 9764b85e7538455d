// What the save benchmarks share: the fixture of save files (by default
// 1 GiB in 5,000 files of random bytes in folders of 100, both sizes
// configurable on the command line) and the yardstick tools run through the
// shell with their output discarded.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench_support/bench_main.hpp"

namespace ridod::bench {

struct SaveFixture {
  std::uint64_t total_size = std::uint64_t{1} << 30;
  std::uint64_t file_count = 5000;
  std::uint64_t file_size() const { return total_size / file_count / 8 * 8; }
  std::uint64_t written_size() const { return file_size() * file_count; }
};

// Takes "--bench_mib=<n>" and "--bench_files=<n>" out of the arguments.
SaveFixture take_save_fixture(int& argc, char** argv);

// Writes the fixture's files below `root` ("slot<N>/save<M>.dat").
bool make_save_files(const std::filesystem::path& root, const SaveFixture& fixture);

// Takes "--tool=<path>" out of the arguments; empty when not given.
std::string take_save_tool_option(int& argc, char** argv);

// A fresh folder "<prefix>-XXXXXX" below `base`, canonical; none (with a
// message) when it cannot be made.
std::optional<std::filesystem::path> make_bench_work_folder(const std::filesystem::path& base, const std::string& prefix);

// The fixture's files below `root` and the `sha256sum` list of them (paths
// relative to `root`) in `digest_list`; `then`, when given, runs in `root`
// afterwards with the list's folder as $3 (a yardstick's archive of it).
bool make_save_files_with_digests(const std::filesystem::path& root, const SaveFixture& fixture,
                                  const std::filesystem::path& digest_list, const std::string& then = {});

// The processor time (user and system, in seconds) of every child process
// this process has waited for so far. The save tool's runs are children
// of the timed step, so the change across a step is the tool's share of
// it and the rest is the program's own path. (The tests' stand-in for the
// tool is a Python program; the released tool is another program.)
double finished_children_cpu_seconds();

// The best of `tries` runs of `run` by wall time, with the processor time
// its child processes took in that run; a negative wall time when a run
// failed. `first` runs before each try, outside its time.
struct SplitSeconds {
  double wall = -1;
  double children = 0;
  double own() const { return wall - children; }
};
template <class F, class First = NothingFirst>
SplitSeconds best_split_seconds(F&& run, int tries, First&& first = {}) {
  SplitSeconds best;
  for (int i = 0; i < tries; ++i) {
    first();
    const double children_before = finished_children_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    if (!run()) return SplitSeconds{};
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double children = finished_children_cpu_seconds() - children_before;
    if (best.wall < 0 || wall < best.wall) best = SplitSeconds{wall, children};
  }
  return best;
}

// Runs `script` with sh -c, the arguments as $1, $2, ...; true when it
// exits with 0.
bool run_shell_script(const std::string& script, const std::vector<std::string>& arguments);

}  // namespace ridod::bench
