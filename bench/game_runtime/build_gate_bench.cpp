// The game build check behind every runtime placement and repair: the
// Steam build id from the app manifest, then the SHA-256 of the game's
// executable. Timed on a 1 GiB executable the first time (no cache entry:
// the whole file is hashed and the entry written), next to `sha256sum` and
// `openssl dgst -sha256` (the floor) of the same file in the same run, and
// with a trusted cache entry (metadata, the manifest and a cache file of at
// most 4 KiB). Prints the ratios of the first check to both and the cached
// check in milliseconds.
//
//   build_gate_bench [--bench_dir=<folder>] [--exe_mib=<n>] [google benchmark flags]
//
// The executable is written once and is in the page cache for every run
// of both, so the ratio compares hashing, not the disk.
#include <benchmark/benchmark.h>

#include "bench_support/bench_main.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "commands/game_runtime/api/build_gate.hpp"
#include "core/crypto/sha256.hpp"
#include "platform/fs.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace ridod;

constexpr std::string_view app_id = "1599340";
constexpr std::string_view build_id = "14922410";

stdfs::path g_folder;
content_rules::RuntimeProfile g_profile;

stdfs::path root_path() { return g_folder / "library" / "steamapps" / "common" / "LOST ARK"; }
stdfs::path exe_path() { return root_path() / "Binaries" / "Win64" / "LOSTARK.exe"; }
stdfs::path cache_folder() { return g_folder / "roaming" / "cache" / "runtime-exe"; }

bool write_file(const stdfs::path& path, std::string_view bytes) {
  stdfs::create_directories(path.parent_path());
  auto file = platform::File::open(path, {.mode = platform::OpenMode::write_truncate});
  return file && file->write_all(std::as_bytes(std::span(bytes.data(), bytes.size()))) && file->close();
}

// Noise in 8 MiB blocks, hashed as it is written so that the profile
// lists the executable's own digest.
bool make_game(std::uint64_t exe_bytes) {
  const auto manifest = std::string("\"AppState\"\n{\n\t\"appid\"\t\t\"") + std::string(app_id) +
                        "\"\n\t\"name\"\t\t\"Lost Ark\"\n\t\"buildid\"\t\t\"" + std::string(build_id) +
                        "\"\n\t\"installdir\"\t\t\"LOST ARK\"\n}\n";
  if (!write_file(root_path().parent_path().parent_path() / ("appmanifest_" + std::string(app_id) + ".acf"),
                  manifest)) {
    return false;
  }
  stdfs::create_directories(exe_path().parent_path());
  auto file = platform::File::open(exe_path(), {.mode = platform::OpenMode::write_truncate});
  if (!file) return false;
  crypto::Sha256 digest;
  std::mt19937_64 random(11);
  std::vector<std::uint64_t> block((8u << 20) / sizeof(std::uint64_t));
  for (std::uint64_t written = 0; written < exe_bytes;) {
    for (auto& word : block) word = random();
    const auto bytes = std::as_bytes(std::span(block)).first(
        static_cast<std::size_t>(std::min<std::uint64_t>(block.size() * sizeof(std::uint64_t), exe_bytes - written)));
    if (!file->write_all(bytes)) return false;
    digest.update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    written += bytes.size();
  }
  if (!file->close()) return false;
  g_profile = {};
  g_profile.id = "ue4ss-bench";
  g_profile.game = "lostark";
  g_profile.steam_app_id = std::string(app_id);
  g_profile.exe = "Binaries/Win64/LOSTARK.exe";
  g_profile.builds = {{"14000000", std::string(64, '0')}, {std::string(build_id), digest.finish_hex()}};
  return true;
}

bool check() { return runtime_api::collect_runtime_gate_names("lostark", root_path(), g_profile, cache_folder()).verified; }

void forget_cache() {
  std::error_code ec;
  stdfs::remove_all(cache_folder(), ec);
}

void BM_FirstBuildCheck(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    forget_cache();
    state.ResumeTiming();
    if (!check()) return state.SkipWithError("the build was not verified");
  }
}

void BM_CachedBuildCheck(benchmark::State& state) {
  forget_cache();
  if (!check()) return state.SkipWithError("the build was not verified");
  for (auto _ : state) {
    if (!check()) return state.SkipWithError("the build was not verified");
  }
}

template <bench::Sha256Tool tool>
void BM_Sha256Tool(benchmark::State& state) {
  for (auto _ : state) {
    if (!bench::run_sha256_tool(tool, exe_path())) return state.SkipWithError("the SHA-256 tool could not be run");
  }
}

BENCHMARK(BM_FirstBuildCheck)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Sha256Tool, bench::Sha256Tool::coreutils)->Name("BM_Sha256sum")->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Sha256Tool, bench::Sha256Tool::openssl)->Name("BM_OpensslDgst")->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_CachedBuildCheck)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const stdfs::path base = bench::take_bench_dir(argc, argv);
  const std::uint64_t exe_mib = bench::take_bench_count(argc, argv, "exe_mib", 1024);
  std::string pattern = (base / "ridod-build-gate-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  g_folder = pattern;
  int rc = 0;
  if (!make_game(exe_mib << 20)) {
    std::fprintf(stderr, "could not write the game folder in %s\n", g_folder.c_str());
    rc = 1;
  } else {
    double first = 0, cached = 0, sha256sum = 0, openssl = 0;
    bench::MeanTimes reporter({{"FirstBuildCheck", &first},
                               {"CachedBuildCheck", &cached},
                               {"Sha256sum", &sha256sum},
                               {"OpensslDgst", &openssl}});
    bench::run_benchmarks(argc, argv, &reporter);
    std::printf("first build check of a %llu MiB executable %.1f ms, sha256sum %.1f ms", static_cast<unsigned long long>(exe_mib),
                first, sha256sum);
    if (sha256sum > 0) std::printf(", ratio %.2f (goal at most 0.30)", first / sha256sum);
    std::printf("; openssl dgst -sha256 (the floor) %.1f ms", openssl);
    if (openssl > 0) std::printf(", ratio %.2f", first / openssl);
    std::printf("\ncached build check %.3f ms (goal under 5 ms)\n", cached);
  }
  std::error_code ec;
  stdfs::remove_all(g_folder, ec);
  return rc;
}
