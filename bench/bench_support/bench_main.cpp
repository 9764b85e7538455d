#include "bench_support/bench_main.hpp"

#include <cstdlib>
#include <string>

namespace ridod::bench {

std::filesystem::path take_bench_dir(int& argc, char** argv) {
  constexpr std::string_view option = "--bench_dir=";
  std::filesystem::path folder = std::filesystem::temp_directory_path();
  int kept = 0;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (i > 0 && arg.starts_with(option)) {
      folder = std::string(arg.substr(option.size()));
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  return folder;
}

std::uint64_t take_bench_count(int& argc, char** argv, std::string_view name, std::uint64_t fallback) {
  const std::string option = "--" + std::string(name) + "=";
  std::uint64_t value = fallback;
  int kept = 0;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (i > 0 && arg.starts_with(option)) {
      const std::string digits(arg.substr(option.size()));
      char* end = nullptr;
      const unsigned long long parsed = std::strtoull(digits.c_str(), &end, 10);
      if (!digits.empty() && end != nullptr && *end == '\0' && parsed > 0 && digits.front() != '-') value = parsed;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  return value;
}

void run_benchmarks(int& argc, char** argv, benchmark::BenchmarkReporter* reporter) {
  benchmark::Initialize(&argc, argv);
  if (reporter != nullptr) {
    benchmark::RunSpecifiedBenchmarks(reporter);
  } else {
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();
}

void MeanTimes::ReportRuns(const std::vector<Run>& runs) {
  for (const auto& run : runs) {
    if (run.iterations == 0) continue;
    for (const auto& [piece, slot] : slots_) {
      if (run.benchmark_name().find(piece) != std::string::npos) *slot = run.GetAdjustedRealTime();
    }
  }
  ConsoleReporter::ReportRuns(runs);
}

}  // namespace ridod::bench
