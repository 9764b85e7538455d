// Game discovery benchmark: a warm rescan of a library of 50 games, each
// found in Steam, in an Epic manifest and through a desktop shortcut (the
// machine scan of the environment, then the install finding of every game
// over it). The goal is under 100 ms per rescan; the mean is printed at the
// end next to that goal.
//
//   discovery_bench [--bench_dir=<folder>] [google benchmark flags]
// The home is made in the folder (default: the system's temporary folder)
// and removed afterwards.
#include <benchmark/benchmark.h>

#include "bench_support/bench_main.hpp"
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "discovery/environment.hpp"
#include "discovery/finders.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace ridod;

constexpr int game_count = 50;

stdfs::path g_home;
discovery::FinderRuleMap g_rules;
double g_mean_ms = 0;

void write_text(const stdfs::path& path, const std::string& text) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A home with a native Steam library, a Wine prefix holding Epic manifests
// and a desktop of internet shortcuts, 50 games in each.
void make_home(const stdfs::path& home) {
  const auto steam = home / ".local" / "share" / "Steam" / "steamapps";
  const auto c = home / ".wine" / "drive_c";
  stdfs::create_directories(home / ".wine" / "dosdevices");
  stdfs::create_directory_symlink("../drive_c", home / ".wine" / "dosdevices" / "c:");
  for (int i = 0; i < game_count; ++i) {
    const std::string id = std::to_string(100000 + i);
    const std::string name = "Game " + std::to_string(i);
    write_text(steam / ("appmanifest_" + id + ".acf"),
               "\"AppState\"\n{\n\t\"appid\"\t\t\"" + id + "\"\n\t\"installdir\"\t\t\"" + name + "\"\n}\n");
    write_text(steam / "common" / name / "game.exe", "x");
    write_text(c / "Epic" / name / "game.exe", "x");
    write_text(c / "ProgramData" / "Epic" / "EpicGamesLauncher" / "Data" / "Manifests" / (id + ".item"),
               "{\"CatalogNamespace\":\"ns" + id + "\",\"InstallLocation\":\"C:\\\\Epic\\\\" + name + "\"}");
    write_text(home / "Desktop" / (name + ".url"), "[InternetShortcut]\nURL=steam://rungameid/" + id + "\n");
    content_rules::FinderRule steam_rule;
    steam_rule.kind = "steam";
    steam_rule.app_id = id;
    content_rules::FinderRule epic_rule;
    epic_rule.kind = "epic";
    epic_rule.namespace_ = "ns" + id;
    content_rules::FinderRule shortcut_rule;
    shortcut_rule.kind = "shortcut";
    shortcut_rule.names = {name};
    g_rules["game" + std::to_string(i)] = {steam_rule, epic_rule, shortcut_rule};
  }
}

void BM_WarmRescan(benchmark::State& state) {
  const std::string home = g_home.string();
  auto machine = discovery::read_discovery_machine([home](std::string_view name) -> std::optional<std::string> {
    if (name == "HOME") return home;
    return std::nullopt;
  });
  std::size_t found = 0;
  for (auto _ : state) {
    const auto env = discovery::collect_discovery_environment(machine, g_rules);
    found = 0;
    for (const auto& [key, rules] : g_rules) found += discovery::find_installs_for_rules(rules, env).size();
    benchmark::DoNotOptimize(found);
  }
  // Each game: its Steam install (with the shortcut's evidence) and its
  // Epic install.
  if (found != 2 * game_count) state.SkipWithError("the rescan did not find every install");
  state.counters["installs"] = static_cast<double>(found);
}
BENCHMARK(BM_WarmRescan)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  g_home = bench::take_bench_dir(argc, argv) / ("ridod-discovery-bench-" + std::to_string(::getpid()));
  make_home(g_home);
  // Warm: the file system caches hold the tree before the first timing.
  (void)discovery::collect_discovery_environment(
      discovery::read_discovery_machine([](std::string_view name) -> std::optional<std::string> {
        if (name == "HOME") return g_home.string();
        return std::nullopt;
      }),
      g_rules);
  bench::MeanTimes reporter({{"WarmRescan", &g_mean_ms}});
  bench::run_benchmarks(argc, argv, &reporter);
  std::printf("warm rescan of %d games: %.1f ms (goal: under 100 ms)\n", game_count, g_mean_ms);
  std::error_code ec;
  stdfs::remove_all(g_home, ec);
  return 0;
}
