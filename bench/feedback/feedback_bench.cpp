// A feedback's diagnostics package from a home whose last three days of
// logs hold 50 MiB: the collection, the redaction and the ZIP. Reports the
// time per package and the peak resident memory of the process (VmHWM),
// whose goal is to stay under 64 MiB whatever the log size.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/diagnostics/diagnostics_package.hpp"
#include "commands/feedback/collect.hpp"
#include "core/base/utc_time.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ridod;

constexpr std::uint64_t log_bytes = std::uint64_t{50} << 20;

fs::path bench_home() {
  static const fs::path dir = fs::temp_directory_path() / "ridod_feedback_bench";
  return dir;
}

std::int64_t bench_now() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()).time_since_epoch().count();
}

// Three daily files of log lines with the secrets the filter hides.
void make_logs() {
  const fs::path logs = bench_home() / "roaming" / "logs";
  if (fs::exists(bench_home() / "logs.done")) return;
  fs::remove_all(bench_home());
  fs::create_directories(logs);
  std::mt19937_64 rng(7);
  for (int back = 0; back < 3; ++back) {
    const std::int64_t day = bench_now() - back * 86400;
    const std::string name = format_rfc3339(UtcTime{day, 0}, UtcSuffix::z).substr(0, 10) + ".log";
    std::ofstream out(logs / name, std::ios::binary);
    std::uint64_t written = 0;
    while (written < log_bytes / 3) {
      std::string line = "[2027-01-15 08:00:00] [game] opened /home/player/Games/Title/save" +
                         std::to_string(rng() % 1000) + ".dat token=" + std::to_string(rng()) +
                         " mail someone@example.com steam 7656119" + std::to_string(1000000000 + rng() % 1000000000) + "\n";
      out << line;
      written += line.size();
    }
  }
  std::ofstream(bench_home() / "logs.done") << "ok";
}

std::uint64_t peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

void BM_FeedbackPackage(benchmark::State& state) {
  make_logs();
  feedback::CollectionFacts facts;
  facts.commit = std::string(40, '0');
  feedback::FeedbackContext context;
  context.game = "poe2";
  std::uint64_t package_bytes = 0;
  for (auto _ : state) {
    auto collected = feedback::collect_feedback_package(facts, bench_home() / "roaming", context, {}, bench_now());
    diagnostics::PackageManifest manifest;
    manifest.missing = collected.missing;
    auto package = diagnostics::write_diagnostics_package_zip(std::move(collected.files), manifest, 20000000);
    if (!package) {
      state.SkipWithError(package.error().c_str());
      return;
    }
    package_bytes = package->zip.size();
    benchmark::DoNotOptimize(package->zip.data());
  }
  state.counters["package_bytes"] = static_cast<double>(package_bytes);
  state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss_kib()) / 1024.0;
}
BENCHMARK(BM_FeedbackPackage)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
