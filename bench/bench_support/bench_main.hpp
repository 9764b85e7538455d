// What every benchmark program's main does around its own set-up and its
// closing lines: the optional --bench_dir=<folder> option, then Google
// Benchmark's start, run and end. A program that wants the mean time of some
// of its benchmarks after the run reads them through a MeanTimes reporter.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

namespace ridod::bench {

// The folder named by --bench_dir=<folder>, or the system's temporary
// folder. The option is taken out of the arguments, so that Google
// Benchmark sees only its own.
std::filesystem::path take_bench_dir(int& argc, char** argv);

// The value of an option "--<name>=<value>" of the program's own (for
// example a fixture's size), taken out of the arguments like the folder;
// `fallback` when it is not given or is not a positive whole number.
std::uint64_t take_bench_count(int& argc, char** argv, std::string_view name, std::uint64_t fallback);

// The best of `tries` wall times of `run` in seconds, for a program's
// closing ratio line beside its yardstick; -1 as soon as a run fails
// (answers false).
template <class F>
double best_seconds(F&& run, int tries = 3) {
  double best = 1e300;
  for (int i = 0; i < tries; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!run()) return -1;
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

// Reads Google Benchmark's flags and runs the benchmarks the flags select,
// through `reporter` when one is given (otherwise the console's).
void run_benchmarks(int& argc, char** argv, benchmark::BenchmarkReporter* reporter = nullptr);

// The console report, and the mean real time (in the benchmark's unit) of
// each benchmark whose name holds a given piece written to its slot.
class MeanTimes : public benchmark::ConsoleReporter {
public:
  explicit MeanTimes(std::vector<std::pair<std::string_view, double*>> slots) : slots_(std::move(slots)) {}
  void ReportRuns(const std::vector<Run>& runs) override;

private:
  std::vector<std::pair<std::string_view, double*>> slots_;
};

}  // namespace ridod::bench
