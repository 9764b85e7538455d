// The configuration change journal: apply and undo of a 200-key change to
// a settings file of 256 KiB (the largest game configuration file the
// journal admits), planned by the file model and written through the
// journal (backup journal, pending marker, staged file, swap, ledger,
// settle). Prints the time of each and the number of flushes to disk.
//
//   config_bench [--bench_dir=<folder>] [google benchmark flags]
#include <benchmark/benchmark.h>

#include "bench_support/bench_main.hpp"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "blocks/configuration/config_journal.hpp"
#include "content_rules/game_description/configuration/config_changes.hpp"
#include "platform/sync_count.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace cfg = ridod::blocks::config;
namespace cr = ridod::content_rules;

// The declaration, the settings text and the change request all loop to this count, so that k7 in
// the request, key_7 in the declaration and the line key_7 in the file belong together.
constexpr int changed_keys = 200;
// Room for the 200 longer values within the 256 KiB limit.
constexpr std::size_t file_size = 262144 - 1024;

// Only a starting value; main replaces it before the benchmark runs.
stdfs::path g_folder = stdfs::temp_directory_path();

// Declares the keys the plan may change. The request addresses a key by keyId, while section and
// name give its place in the file text, so these must agree with settings_text.
cr::ConfigFile settings_file() {
  cr::ConfigFile file;
  file.configId = "settings";
  file.rootId = cr::ConfigRoot::dataRoot;
  file.relativePath = std::string(cr::settings_file_path);
  for (int i = 0; i < changed_keys; ++i) {
    cr::ConfigKey key;
    key.keyId = "k" + std::to_string(i);
    key.section = "Graphics";
    key.name = "key_" + std::to_string(i);
    // The range has to admit the values written by the request, 1000 to 1199, as well as the 0 to
    // 199 the file starts with.
    auto domain = ridod::json::from_text<ridod::json::Value>(R"({"kind":"integer","min":0,"max":100000})");
    key.domain = *domain;
    file.keys.push_back(std::move(key));
  }
  return file;
}

// 200 declared keys among comment lines up to 256 KiB.
std::string settings_text() {
  std::string text = "; benchmark settings\r\n[Graphics]\r\n";
  for (int i = 0; i < changed_keys; ++i) text += "key_" + std::to_string(i) + " = " + std::to_string(i) + "\r\n";
  text += "[Other]\r\n";
  int line = 0;
  while (text.size() < file_size - 64) text += "; filler line " + std::to_string(line++) + " keeps its bytes\r\n";
  // Fills up to exactly file_size. The loop stops within 64 bytes of the end, and a filler line
  // with a four-digit number is 36 bytes, so at least 29 bytes remain: 27 or more semicolons and
  // the line end. The subtraction therefore cannot wrap below zero.
  text += std::string(file_size - text.size() - 2, ';') + "\r\n";
  return text;
}

// Each iteration applies the change and then undoes it, so the next one starts from the original
// bytes again. Time and flushes are summed by hand because one iteration holds two phases to be
// reported apart.
void BM_ApplyAndUndo200Keys(benchmark::State& state) {
  const stdfs::path base = g_folder / "ridod-config-bench";
  // The folder name is fixed, so what an interrupted run left there must go first.
  stdfs::remove_all(base);
  const cfg::RootContext context{base / "data/managed-config/root", base / "game"};
  const std::string relative = "data/7952987A/settings.ini";
  stdfs::create_directories((context.game_root / relative).parent_path());
  const std::string original = settings_text();
  {
    std::FILE* f = std::fopen((context.game_root / relative).c_str(), "wb");
    std::fwrite(original.data(), 1, original.size(), f);
    std::fclose(f);
  }
  const cr::ConfigFile file = settings_file();
  cr::ConfigChangeRequest request;
  // All values become four digits long. Against 0 to 199 that adds 10 * 3 + 90 * 2 + 100 * 1 = 310
  // bytes, well within the 1024 left free.
  for (int i = 0; i < changed_keys; ++i) request["k" + std::to_string(i)] = ridod::json::Value(std::uint64_t(1000 + i));
  const auto not_running = [] { return false; };
  std::uint64_t counter = 0;
  double plan_seconds = 0, apply_seconds = 0, undo_seconds = 0;
  std::uint64_t apply_flushes = 0, undo_flushes = 0;
  for (auto _ : state) {
    // The counter moves twice per iteration, giving mods-1-1-1 and mods-1-2-1 in the first and 3
    // and 4 in the second, so no operation id is used twice in a run.
    const std::string op = "mods-1-" + std::to_string(++counter) + "-1";
    const std::string undo_op = "mods-1-" + std::to_string(++counter) + "-1";
    auto t0 = std::chrono::steady_clock::now();
    auto f0 = ridod::platform::flush_call_count();
    auto current = cfg::read_config_file_at(context.game_root, relative);
    auto applied = cr::apply_config_changes(file, *current, request, {}, {});
    if (!applied) {
      state.SkipWithError("plan failed");
      break;
    }
    // Covers reading the file and planning. t0 is not reset, so the same time is also part of the
    // apply figure.
    plan_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The item carries the bytes that were read as well as the planned ones. Settling is tried
    // only if the write succeeded, and both belong to the time of the apply.
    if (!cfg::write_config_changes(context, op, {cfg::ChangeItem{relative, *current, applied->bytes}}, cfg::Ledger{},
                                   nullptr) ||
        !cfg::settle_config_operation(context, op, not_running)) {
      state.SkipWithError("apply failed");
      break;
    }
    // One reading closes the apply and opens the undo, so no time or flush between the two is lost
    // or counted twice.
    auto t1 = std::chrono::steady_clock::now();
    auto f1 = ridod::platform::flush_call_count();
    auto undo = cfg::prepare_config_undo(context, op, {relative});
    if (!undo) {
      state.SkipWithError("undo check failed");
      break;
    }
    // The bytes come from what the journal kept for op, not from the text made above, so the undo
    // relies on the backup being readable. One path was asked for, hence the first element.
    const auto& before = *undo->originals[0].before;
    // The undo is written as an ordinary change with the two sides exchanged, under its own
    // operation id, and so goes through the same journal steps as the apply.
    if (!cfg::write_config_changes(context, undo_op,
                                   {cfg::ChangeItem{relative, applied->bytes, std::string(before.begin(), before.end())}},
                                   cfg::Ledger{}, nullptr) ||
        !cfg::settle_config_operation(context, undo_op, not_running)) {
      state.SkipWithError("undo failed");
      break;
    }
    auto t2 = std::chrono::steady_clock::now();
    auto f2 = ridod::platform::flush_call_count();
    apply_seconds += std::chrono::duration<double>(t1 - t0).count();
    undo_seconds += std::chrono::duration<double>(t2 - t1).count();
    apply_flushes += f1 - f0;
    undo_flushes += f2 - f1;
  }
  const double n = static_cast<double>(state.iterations());
  // Keeps the averages from dividing by zero when no iteration was counted.
  if (n > 0) {
    state.counters["plan_ms"] = plan_seconds * 1000 / n;
    state.counters["apply_ms"] = apply_seconds * 1000 / n;  // the plan included
    state.counters["undo_ms"] = undo_seconds * 1000 / n;
    state.counters["apply_fsyncs"] = static_cast<double>(apply_flushes) / n;
    state.counters["undo_fsyncs"] = static_cast<double>(undo_flushes) / n;
  }
  // Failures in the loop leave it with break and not with return, so the folder is removed after
  // them too.
  stdfs::remove_all(base);
}
BENCHMARK(BM_ApplyAndUndo200Keys)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  g_folder = ridod::bench::take_bench_dir(argc, argv);
  ridod::bench::run_benchmarks(argc, argv);
  return 0;
}
