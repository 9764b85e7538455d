// The runtime repair every launch waits for: a game install whose tool
// brings a game mod, with a placed runtime of 256 files and 100 MiB. Timed
// with nothing to repair and with one runtime file deleted before the
// launch (put back from the cached package). Prints both in milliseconds.
//
//   launch_repair_bench [--bench_dir=<folder>] [google benchmark flags]
#include <benchmark/benchmark.h>

#include "bench_support/bench_main.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "commands/ext_tools/catalogue.hpp"
#include "commands/game_runtime/api/ensure.hpp"
#include "commands/game_runtime/api/runtime_commands.hpp"
#include "commands/game_runtime/api/runtime_services.hpp"
#include "commands/game_runtime/api/status.hpp"
#include "commands/game_runtime/engine/running_check.hpp"
#include "content_rules/address_rules.hpp"
#include "core/crypto/sha256.hpp"
#include "core/zip/writer.hpp"
#include "platform/fs.hpp"
#include "platform/sync_count.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace ridod;

constexpr int file_count = 256;
constexpr std::uint64_t total_bytes = std::uint64_t{100} << 20;
const std::string exe_bytes = std::string(1 << 20, 'x') + "game";

stdfs::path g_folder;
content_rules::RuntimeProfile g_profile;
content_rules::ToolEntry g_tool;
std::map<std::string, std::string> g_served;
runtime_api::RuntimeServices g_services;
auto g_tools = std::make_shared<ext_tools::ExtToolsState>();
std::string g_deleted;

stdfs::path root_path() { return g_folder / "library" / "steamapps" / "common" / "LostArk"; }
stdfs::path local_path() { return g_folder / "local"; }
stdfs::path roaming_path() { return g_folder / "roaming"; }
stdfs::path tool_folder() { return g_folder / "tools" / "trellan"; }

bool write_file(const stdfs::path& path, std::string_view bytes) {
  stdfs::create_directories(path.parent_path());
  auto file = platform::File::open(path, {.mode = platform::OpenMode::write_truncate});
  return file && file->write_all(std::as_bytes(std::span(bytes.data(), bytes.size()))) && file->close();
}

std::string https(std::string_view path) { return "https://" + std::string(content_rules::download_host()) + std::string(path); }

bool make_scene() {
  if (!write_file(root_path() / "Bin" / "game.exe", exe_bytes) ||
      !write_file(g_folder / "library" / "steamapps" / "appmanifest_1599340.acf",
                  "\"AppState\"\n{\n\t\"appid\"\t\t\"1599340\"\n\t\"buildid\"\t\t\"123\"\n}\n")) {
    return false;
  }
  stdfs::create_directories(local_path());
  stdfs::create_directories(roaming_path());
  g_profile.id = "ue4ss-la";
  g_profile.kind = "ue4ss";
  g_profile.game = "lostark";
  g_profile.version = "3.0.1";
  g_profile.base = "Bin";
  g_profile.exe = "Bin/game.exe";
  g_profile.steam_app_id = "1599340";
  g_profile.builds = {{"123", crypto::sha256_hex(exe_bytes)}};

  // Half compressible text, half noise, in sizes around the mean.
  std::mt19937_64 random(7);
  auto writer = zip::ZipWriter::in_memory();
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
    if (i == 1) g_deleted = name;
    g_profile.files.push_back({name, crypto::sha256_hex(content), content.size()});
    zip::ZipEntryOptions options;
    options.unix_mode = 0100644;
    if (!writer.add(name, std::as_bytes(std::span(content.data(), content.size())), options)) return false;
  }
  if (!writer.finish()) return false;
  const auto& bytes = writer.bytes();
  const std::string package(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  g_profile.package = {https("/runtimes/ue4ss-la/runtime.zip"), crypto::sha256_hex(package), package.size()};
  g_served[g_profile.package.url] = package;
  const std::string gate = R"({"allow":["main"]})";
  g_profile.gate = content_rules::RuntimeGate{"ue4ss/allowlist.json", https("/runtimes/ue4ss-la/allowlist.json"),
                                              crypto::sha256_hex(gate), gate.size(), "ue4ss-la@3.0.1", 1};
  g_served[g_profile.gate->url] = gate;

  g_tool.id = "trellan-map";
  g_tool.game = "lostark";
  g_tool.listed = false;
  g_tool.install.uninstall_key = "TrellanMap";
  g_tool.install.game_mod = content_rules::GameMod{"ue4ss-la", "TrellanMap", "Mod", {"123"}};
  return write_file(tool_folder() / "Mod" / "Scripts" / "main.lua", "print('trellan')") &&
         write_file(tool_folder() / "Mod" / "enabled.txt", "");
}

void wire_services() {
  auto& s = g_services;
  s.tool_entries = [] { return std::vector<content_rules::ToolEntry>{g_tool}; };
  s.installed_tool_folder = [](const content_rules::ToolEntry& e) -> std::optional<stdfs::path> {
    if (e.id != g_tool.id) return std::nullopt;
    return tool_folder();
  };
  s.runtime_profiles = []() -> Result<std::vector<content_rules::RuntimeProfile>, std::string> {
    return std::vector<content_rules::RuntimeProfile>{g_profile};
  };
  runtime_api::wire_automatic_removal_guard(s, g_tools);
  s.consent_recorded = [] { return true; };
  s.emit = [](std::string_view, json::Value) {};
  s.report = [](const runtime_api::RuntimeReport&) {};
  s.remember_redaction = [](std::string_view) {};
  s.log = [](std::string_view line) { std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data()); };
  s.download = [](const stdfs::path& folder, const std::string& name, const std::string& url, const std::string& sha256,
                  std::uint64_t size) -> Result<stdfs::path, std::string> {
    const auto found = g_served.find(url);
    if (found == g_served.end() || found->second.size() != size || crypto::sha256_hex(found->second) != sha256 ||
        !write_file(folder / name, found->second)) {
      return fail(std::string("download refused"));
    }
    return folder / name;
  };
  s.local_data_folder = []() -> Result<stdfs::path, std::string> { return local_path(); };
  s.roaming_data_folder = []() -> Result<stdfs::path, std::string> { return roaming_path(); };
  s.ledger_path = []() -> Result<stdfs::path, std::string> { return roaming_path() / "install_ledger.json"; };
  s.exe_cache_folder = roaming_path() / "cache" / "runtime-exe";
}

bool repair() {
  auto repaired = runtime_api::repair_runtime_before_launch(g_services, "lostark", root_path().string(), "beforeLaunch");
  if (!repaired) std::fprintf(stderr, "repair failed: %s\n", repaired.error().c_str());
  return static_cast<bool>(repaired);
}

stdfs::path deleted_file() { return root_path() / "Bin" / g_deleted; }

void BM_LaunchRepairNothingToDo(benchmark::State& state) {
  for (auto _ : state) {
    if (!repair()) return state.SkipWithError("the repair failed");
  }
}

void BM_LaunchRepairOneFileDeleted(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    stdfs::remove(deleted_file(), ec);
    state.ResumeTiming();
    if (!repair()) return state.SkipWithError("the repair failed");
    if (!stdfs::exists(deleted_file())) return state.SkipWithError("the deleted file was not put back");
  }
}

// One look at the process list for the game, which the placement repeats
// before every file it writes or compares.
void BM_GameRunningCheck(benchmark::State& state) {
  for (auto _ : state) {
    if (!runtime_engine::check_game_running_at_install("lostark", root_path())) {
      return state.SkipWithError("the game-running check failed");
    }
  }
}

BENCHMARK(BM_LaunchRepairNothingToDo)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_LaunchRepairOneFileDeleted)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_GameRunningCheck)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const stdfs::path base = bench::take_bench_dir(argc, argv);
  std::string pattern = (base / "ridod-launch-repair-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  g_folder = pattern;
  int rc = 0;
  if (!make_scene()) {
    std::fprintf(stderr, "could not make the game install in %s\n", g_folder.c_str());
    rc = 1;
  } else {
    wire_services();
    runtime_api::clear_runtime_state_cache();
    auto placed = runtime_api::ensure_runtime_and_report(g_services, "lostark", root_path().string(), "page");
    if (!placed || placed->state != RuntimeState::placed) {
      std::fprintf(stderr, "the runtime was not placed: %s\n", placed ? "not placed" : placed.error().c_str());
      rc = 1;
    } else {
      double idle = 0, one = 0, running = 0;
      bench::MeanTimes reporter({{"NothingToDo", &idle}, {"OneFileDeleted", &one}, {"GameRunningCheck", &running}});
      bench::run_benchmarks(argc, argv, &reporter);
      const auto before = platform::flush_call_count();
      repair();
      const auto flushes = platform::flush_call_count() - before;
      std::printf("pre-launch repair of a placed 100 MiB runtime of %d files: nothing to repair %.1f ms "
                  "(%llu flushes), one file deleted %.1f ms; one game-running check %.2f ms\n",
                  file_count, idle, static_cast<unsigned long long>(flushes), one, running);
    }
  }
  std::error_code ec;
  stdfs::remove_all(g_folder, ec);
  return rc;
}
