/*
 * Takes a program's own options off the command line, starts outside tools and drives Google
 * Benchmark from start to shutdown. The option readers have to run before run_benchmarks, which
 * hands whatever is left in argc and argv to the library. run_sha256_tool goes through run_tool
 * and so needs no shell, while sha256_check_script only returns shell text for its caller to run.
 * MeanTimes is called back during the run and fills its caller's slots before printing.
 */
#include "bench_support/bench_main.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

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
      // Kept arguments move down in place; kept never passes i, so nothing unread is overwritten.
      // "prog --bench_dir=/d --x" becomes "prog --x" with argc 2.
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
      // strtoull accepts a minus sign and wraps the value round, hence the look at the first
      // character. "12x" stops at the x and is refused too. A refused option is still removed from
      // the arguments.
      if (!digits.empty() && end != nullptr && *end == '\0' && parsed > 0 && digits.front() != '-') value = parsed;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  return value;
}

void settle_disk() { ::sync(); }

bool run_tool(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  // posix_spawnp wants writable strings, so the words are copied; the copy must not change size
  // once the pointers are taken.
  std::vector<std::string> words = argv;
  std::vector<char*> pointers;
  for (auto& word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  // A child ended by a signal has no exit code and counts as a failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string_view sha256_tool_command(Sha256Tool tool) {
  return tool == Sha256Tool::openssl ? "openssl dgst -sha256" : "sha256sum";
}

bool run_sha256_tool(Sha256Tool tool, const std::filesystem::path& file) {
  if (tool == Sha256Tool::openssl) return run_tool({"openssl", "dgst", "-sha256", file.string()});
  return run_tool({"sha256sum", file.string()});
}

// The openssl script feeds paths to xargs split by zero bytes, so blanks in names are harmless,
// and sorts both sides in the C locale so their orders agree. The temporary file carries the
// shell's process id to keep concurrent runs apart, and cmp's result is saved in ok because rm
// would replace it.
std::string sha256_check_script(Sha256Tool tool, std::string_view list) {
  const std::string at(list);
  if (tool == Sha256Tool::coreutils) return "sha256sum --quiet -c " + at;
  // openssl has no check mode: digest the listed paths (after the 64 hex
  // digits and two blanks), write the answers in sha256sum's form ("-r"
  // gives "<hex> *<path>") and compare both sorted.
  return "cut -c67- " + at + " | tr '\\n' '\\0' | xargs -0 openssl dgst -sha256 -r | sed 's/ \\*/  /' | LC_ALL=C sort > "
         "\"${TMPDIR:-/tmp}/ridod-bench-check.$$\" && LC_ALL=C sort " + at +
         " | cmp -s - \"${TMPDIR:-/tmp}/ridod-bench-check.$$\"; ok=$?; rm -f \"${TMPDIR:-/tmp}/ridod-bench-check.$$\"; "
         "exit $ok";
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
      // Searched for as a piece because the library adds to the name, as in
      // "BM_VoiceInstall/iterations:3".
      if (run.benchmark_name().find(piece) != std::string::npos) *slot = run.GetAdjustedRealTime();
    }
  }
  ConsoleReporter::ReportRuns(runs);
}

}  // namespace ridod::bench
