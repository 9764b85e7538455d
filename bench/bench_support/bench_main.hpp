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
#include <string>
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

// Writes back everything earlier work left for the disk (the fixture, the
// step benchmarked before), so that a run which writes gigabytes starts
// from the quiet disk every other run starts from: left as it is, the
// writing of one run's files lands in the next run's time, whichever of
// the two compared jobs that happens to be.
void settle_disk();

// What a timed run needs done first, untimed (by default nothing): for
// example removing what the run before left and `settle_disk`.
struct NothingFirst {
  void operator()() const {}
};

// The best of `tries` wall times of `run` in seconds, for a program's
// closing ratio line beside its yardstick; -1 as soon as a run fails
// (answers false). `first` runs before each try, outside its time.
template <class F, class First = NothingFirst>
double best_seconds(F&& run, int tries = 3, First&& first = {}) {
  double best = 1e300;
  for (int i = 0; i < tries; ++i) {
    first();
    const auto start = std::chrono::steady_clock::now();
    if (!run()) return -1;
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

// Runs a program found on the search path with these arguments (the first
// is the program), its output thrown away; true when it exits with 0.
bool run_tool(const std::vector<std::string>& argv);

// The two SHA-256 yardsticks of a file. Coreutils' `sha256sum` is portable
// C (Debian's 9.1 has no SHA-NI code, about 240 MB/s here); `openssl dgst
// -sha256` runs OpenSSL's code, with SHA-NI where the processor has it, the
// same code the program hashes with: that one is the floor. A benchmark
// whose work includes hashing prints its ratio to both.
enum class Sha256Tool { coreutils, openssl };
inline constexpr Sha256Tool sha256_tools[] = {Sha256Tool::coreutils, Sha256Tool::openssl};
// "sha256sum" or "openssl dgst -sha256", as a shell command's words.
std::string_view sha256_tool_command(Sha256Tool tool);
bool run_sha256_tool(Sha256Tool tool, const std::filesystem::path& file);
// Shell text that checks every file of a list in `sha256sum`'s form
// ("<hex>  <path>" lines, paths from the current folder) at the path `list`
// (shell text itself, e.g. "\"$1/saves.sha256\""): `sha256sum -c`, or the
// same check made with openssl's digests compared with the sorted list.
std::string sha256_check_script(Sha256Tool tool, std::string_view list);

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
