// Placing a managed runtime of 256 files and 100 MiB into a game folder:
// a fresh placement (empty folder, no ledger) and a placement over itself
// (nothing changed), next to `unzip -o` of the same package followed by
// `sync` on the same disk. Prints the times, the ratios and the flushes
// each placement asks for.
//
//   runtime_placement_bench [--bench_dir=<folder>] [google benchmark flags]
//
// Where the time goes: both placements save the install ledger durably
// once per path (a flushed temporary file, the move, the folder flushed:
// three flushes each, about 780 for 256 files), and the ledger grows with
// every path, so those saves dominate. A fresh placement also writes every
// file with a flush; a placement over itself writes no game file but
// copies every existing target into the journal (100 MiB, flushed) before
// it compares. unzip writes without flushing and `sync` flushes once.
#include <benchmark/benchmark.h>

#include "bench_support/bench_main.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "commands/game_runtime/engine/placement.hpp"
#include "content_rules/address_rules.hpp"
#include "core/crypto/sha256.hpp"
#include "core/zip/writer.hpp"
#include "platform/fs.hpp"
#include "platform/sync_count.hpp"

extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using namespace ridod;

// The most files a runtime profile may list (300 would be refused by the
// manifest's rules and by the marker's own limits).
constexpr int file_count = 256;
constexpr std::uint64_t total_bytes = std::uint64_t{100} << 20;

stdfs::path g_folder;
content_rules::RuntimeProfile g_profile;

stdfs::path package_path() { return g_folder / "cache" / "runtime.zip"; }
stdfs::path root_path() { return g_folder / "Game"; }
stdfs::path ledger_path() { return g_folder / "roaming" / "install_ledger.json"; }

bool write_file(const stdfs::path& path, std::string_view bytes) {
  stdfs::create_directories(path.parent_path());
  auto file = platform::File::open(path, {.mode = platform::OpenMode::write_truncate});
  return file && file->write_all(std::as_bytes(std::span(bytes.data(), bytes.size()))) && file->close();
}

// Half compressible text, half noise, in sizes around the mean.
bool make_package() {
  std::mt19937_64 random(7);
  auto writer = zip::ZipWriter::in_memory();
  g_profile = {};
  g_profile.id = "ue4ss-bench";
  g_profile.game = "lostark";
  g_profile.version = "1";
  g_profile.base = "Binaries/Win64";
  const std::uint64_t mean = total_bytes / file_count;
  std::string content;
  for (int i = 0; i < file_count; ++i) {
    content.resize(static_cast<std::size_t>(mean / 2 + random() % mean));
    if (i % 2 == 0) {
      for (auto& c : content) c = "runtime lua script line\n"[random() % 24];
    } else {
      for (auto& c : content) c = static_cast<char>(random());
    }
    const auto name = "ue4ss/lib/" + std::to_string(i % 12) + "/file" + std::to_string(i) + (i % 2 == 0 ? ".lua" : ".dll");
    g_profile.files.push_back({name, crypto::sha256_hex(content), content.size()});
    if (!writer.add(name, std::as_bytes(std::span(content.data(), content.size())), {})) return false;
  }
  if (!writer.finish()) return false;
  const auto& bytes = writer.bytes();
  const std::string package(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  g_profile.package = {"https://" + std::string(content_rules::download_host()) + "/runtimes/ue4ss-bench/runtime.zip",
                       crypto::sha256_hex(package), package.size()};
  const std::string gate = R"({"allow":["bench"]})";
  g_profile.gate = content_rules::RuntimeGate{
      "ue4ss/allowlist.json",
      "https://" + std::string(content_rules::download_host()) + "/runtimes/ue4ss-bench/allowlist.json",
      crypto::sha256_hex(gate), gate.size(), "ue4ss-bench@1", 1};
  return write_file(package_path(), package) &&
         write_file(package_path().parent_path() / content_rules::gate_cache_file_name(*g_profile.gate), gate);
}

void clear_game() {
  std::error_code ec;
  stdfs::remove_all(root_path(), ec);
  stdfs::remove_all(ledger_path().parent_path(), ec);
  stdfs::create_directories(root_path());
}

bool place() {
  auto placed = runtime_engine::place_game_runtime(
      {root_path(), g_profile, {}, package_path(), ledger_path(), "lostark", root_path(), {}});
  if (!placed) std::fprintf(stderr, "placement failed: %s\n", placed.error().display().c_str());
  return placed && placed->state == RuntimeState::placed;
}

bool run(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool unzip_and_sync() {
  const auto out = g_folder / "unzipped";
  return run({"unzip", "-oq", package_path().string(), "-d", out.string()}) && run({"sync"});
}

void BM_PlaceFresh(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    clear_game();
    state.ResumeTiming();
    if (!place()) return state.SkipWithError("placement failed");
  }
}

void BM_PlaceOverItself(benchmark::State& state) {
  clear_game();
  if (!place()) return state.SkipWithError("placement failed");
  for (auto _ : state) {
    if (!place()) return state.SkipWithError("placement failed");
  }
}

void BM_UnzipOverwriteAndSync(benchmark::State& state) {
  for (auto _ : state) {
    if (!unzip_and_sync()) return state.SkipWithError("unzip or sync could not be run");
  }
}

BENCHMARK(BM_PlaceFresh)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PlaceOverItself)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_UnzipOverwriteAndSync)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

std::uint64_t flushes_of(bool (*step)()) {
  const auto before = platform::flush_call_count();
  step();
  return platform::flush_call_count() - before;
}

}  // namespace

int main(int argc, char** argv) {
  const stdfs::path base = bench::take_bench_dir(argc, argv);
  std::string pattern = (base / "ridod-runtime-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  g_folder = pattern;
  if (!make_package()) {
    std::fprintf(stderr, "could not make the runtime package in %s\n", g_folder.c_str());
    return 1;
  }
  double fresh = 0, again = 0, unzip = 0;
  bench::MeanTimes reporter({{"PlaceFresh", &fresh}, {"PlaceOverItself", &again}, {"UnzipOverwrite", &unzip}});
  bench::run_benchmarks(argc, argv, &reporter);

  clear_game();
  const auto fresh_flushes = flushes_of([] { return place(); });
  const auto again_flushes = flushes_of([] { return place(); });
  std::printf("fresh placement %.1f ms (%llu flushes), placement over itself %.1f ms (%llu flushes), "
              "unzip -o + sync %.1f ms\n",
              fresh, static_cast<unsigned long long>(fresh_flushes), again,
              static_cast<unsigned long long>(again_flushes), unzip);
  if (unzip > 0) std::printf("ratios to unzip -o + sync: fresh %.2f, over itself %.2f\n", fresh / unzip, again / unzip);
  std::error_code ec;
  stdfs::remove_all(g_folder, ec);
  return 0;
}
