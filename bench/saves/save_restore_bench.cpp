// Restoring a snapshot of a save folder (by default 1 GiB in 5,000 files)
// the way the saves page does, every step the program takes timed
// together: the archive copied and proved by its digest, the tool's
// restore into a scratch folder and its report judged, the unpacked copy
// measured against the receipt, the live folder measured, the protection
// snapshot of the saves as they are, and the all-or-nothing replacement
// (the unpacked copy moved into the work folder and proved there, pending
// journal, moves, verification, commit, finish). The same restore with
// the unpacked copy copied into the work folder instead, as the program
// did before, is timed in the same run for comparison. Its yardstick, in the same run: `unzip` of a ZIP of the
// same folder into a scratch folder and `sha256sum -c` of the extracted
// files against a list made beforehand, and the same check made with
// `openssl dgst -sha256` (the floor: OpenSSL's SHA-NI digest, which the
// program's own hashing uses), and that floor with the tools' own
// protection of the live saves added (`zip -0 -r`, `sync`, `unzip` and the
// check), as the restore protects them. The ratios are printed at the end
// (goal: at most 1.0 to the floor with protection); a failed run prints no
// ratio and the program exits with 1.
//
//   save_restore_bench [--bench_dir=<folder>] [--bench_mib=<n>] [--bench_files=<n>]
//                      [--tool=<save tool>] [google benchmark flags]
// Every file the run makes is removed afterwards, also when it fails.
#include <benchmark/benchmark.h>

#include "bench_support/bench_main.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/fs/durable_write.hpp"
#include "save_bench_fixture.hpp"
#include "save_bench_tool.hpp"
#include "saves/snapshot/snapshot_receipt.hpp"
#include "saves/snapshot/snapshot_unpack.hpp"
#include "saves/snapshot/snapshot_writer.hpp"
#include "saves/store/save_journal.hpp"
#include "saves/store/save_replacement.hpp"
#include "saves/store/save_tree.hpp"
#include "saves/tool/save_tool_answers.hpp"
#include "saves/tool/save_tool_run.hpp"

namespace {

namespace stdfs = std::filesystem;

ridod::bench::SaveFixture g_fixture;
stdfs::path g_work;
stdfs::path g_tool_path = RIDOD_SAVE_TOOL_STAND_IN_EXE;
int g_restore_number = 0;
// The replacement copies the unpacked folder instead of moving it.
bool g_copy_replacement = false;

// Where the last restore's time went, step by step (wall seconds).
struct RestoreSteps {
  double unpack = 0, live_measure = 0, protection = 0, replacement = 0, finish = 0;
};
RestoreSteps g_steps;
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
std::string g_snapshot_id;

constexpr const char* restore_bench_game = "pbz";
constexpr const char* restore_bench_member = "steamSave";

stdfs::path live_folder() { return g_work / "live" / restore_bench_member; }
stdfs::path snapshots_folder() { return g_work / "snapshots"; }
stdfs::path journal_path() { return g_work / "restores" / "restore.json"; }

using RestoreBenchTool = ridod::bench::SaveBenchTool;

std::optional<RestoreBenchTool> open_restore_bench_tool() { return ridod::bench::open_save_bench_tool(g_tool_path); }

std::string next_restore_id() {
  char id[33];
  std::snprintf(id, sizeof id, "%032x", ++g_restore_number);
  return id;
}

bool report_restore_failure(const char* step, const std::string& detail) {
  std::fprintf(stderr, "restore failed at %s: %s\n", step, detail.c_str());
  return false;
}

ridod::saves::SnapshotRequest restore_bench_snapshot_request(const RestoreBenchTool& tool, const std::string& id,
                                                            ridod::saves::Reason reason) {
  ridod::saves::SnapshotRequest request;
  request.game_key = restore_bench_game;
  request.members = {{restore_bench_member, live_folder()}};
  request.snapshots_folder = snapshots_folder();
  request.snapshot_id = id;
  request.reason = reason;
  request.tool_host = tool.host;
  request.tool_time_limit = std::chrono::hours(1);
  return request;
}

// The snapshot every round restores, taken once before the timing.
bool take_restore_source_snapshot() {
  auto tool = open_restore_bench_tool();
  if (!tool) return report_restore_failure("open tool", g_tool_path.string());
  g_snapshot_id = next_restore_id();
  auto written = ridod::saves::write_save_snapshot(
      restore_bench_snapshot_request(*tool, g_snapshot_id, ridod::saves::Reason::manual), tool->handle);
  if (!written) return report_restore_failure("source snapshot", written.error().detail);
  return std::holds_alternative<ridod::saves::Receipt>(*written);
}

// The preview's unpacking as the saves page makes it (the one unpack):
// the archive copied and proved, the tool's restore into "unpacked", its
// report judged and the copy measured against the receipt.
bool unpack_for_restore(const ridod::saves::Receipt& receipt, const stdfs::path& snapshot, const stdfs::path& work,
                        const RestoreBenchTool& tool) {
  namespace saves = ridod::saves;
  if (!receipt.backup_id || !receipt.archive_sha256) return report_restore_failure("receipt", "no archive");
  auto unpacked = saves::unpack_snapshot_files(
      receipt, saves::SnapshotUnpack{snapshot, restore_bench_game, work, work / "unpacked", tool.host, std::chrono::hours(1)},
      tool.handle);
  if (!unpacked) return report_restore_failure("unpack", unpacked.error().detail);
  return true;
}

// One restore of the source snapshot over the live folder: preview,
// protection snapshot, replacement, finish; the scratch folders and the
// protection snapshot are removed afterwards.
bool restore_once() {
  namespace saves = ridod::saves;
  auto tool = open_restore_bench_tool();
  if (!tool) return report_restore_failure("open tool", g_tool_path.string());
  const stdfs::path snapshot = snapshots_folder() / g_snapshot_id;
  auto receipt = saves::read_snapshot_record(snapshot);
  if (!receipt) return report_restore_failure("receipt", "unreadable");
  const std::string id = next_restore_id();
  const stdfs::path work = snapshots_folder() / ("preview-" + id);
  std::error_code ec;
  stdfs::create_directories(work, ec);
  g_steps = {};
  auto step_start = std::chrono::steady_clock::now();
  bool restored = !ec && unpack_for_restore(*receipt, snapshot, work, *tool);
  g_steps.unpack = seconds_since(step_start);
  step_start = std::chrono::steady_clock::now();
  saves::SaveSet set;
  set.game_key = restore_bench_game;
  set.targets = {saves::SaveTarget{restore_bench_member, live_folder()}};
  saves::RootTreeMap live;
  if (restored) {
    auto measured = saves::measure_save_set_trees(set);
    if (!measured) restored = report_restore_failure("live measure", measured.error().detail);
    else live = std::move(*measured);
  }
  const saves::CurrencyCheck check = []() -> saves::SaveResult<void> { return {}; };
  g_steps.live_measure = seconds_since(step_start);
  step_start = std::chrono::steady_clock::now();
  if (restored) {
    auto request = restore_bench_snapshot_request(*tool, id, saves::Reason::pre_restore);
    request.guard = check;
    request.measured = live;
    auto protection = saves::write_save_snapshot(request, tool->handle);
    if (!protection) restored = report_restore_failure("protection snapshot", protection.error().detail);
    else if (const auto* taken = std::get_if<saves::Receipt>(&*protection); !taken || taken->tree != live)
      restored = report_restore_failure("protection snapshot", "differs from the live saves");
  }
  g_steps.protection = seconds_since(step_start);
  step_start = std::chrono::steady_clock::now();
  if (restored) {
    saves::ReplacementRequest replacement;
    replacement.operation_id = id;
    replacement.expected_now = live;
    replacement.after = receipt->tree;
    replacement.check = check;
    const stdfs::path unpacked = work / "unpacked";
    const saves::RootTreeMap after = receipt->tree;
    replacement.fill = [&after, unpacked](const stdfs::path& folder) -> saves::SaveResult<void> {
      std::error_code removed;
      stdfs::remove(folder, removed);
      if (removed) return ridod::fail(saves::SaveError::of_text("replacement folder"));
      auto copied = g_copy_replacement ? saves::materialize_save_root_trees(after, unpacked, folder)
                                       : saves::adopt_save_root_trees(after, unpacked, folder);
      if (!copied) return ridod::fail(saves::SaveError::of_tree(std::move(copied).error()));
      return {};
    };
    auto outcome = saves::replace_save_set(set, journal_path(), replacement);
    g_steps.replacement = seconds_since(step_start);
    step_start = std::chrono::steady_clock::now();
    if (!outcome) restored = report_restore_failure("replacement", outcome.error().detail);
    else if (*outcome != saves::SaveOutcome::committed) restored = report_restore_failure("replacement", "not committed");
    else if (auto finished = saves::finish_save_journal(set.targets, journal_path(), id); !finished)
      restored = report_restore_failure("finish", finished.error().detail);
  }
  stdfs::remove_all(work, ec);
  stdfs::remove_all(snapshots_folder() / id, ec);
  g_steps.finish = seconds_since(step_start);
  return restored;
}

// The same with the system's tools.
bool unzip_extract() {
  return ridod::bench::run_shell_script("rm -rf \"$1/extract\" && mkdir \"$1/extract\" && unzip -q \"$1/saves.zip\" -d \"$1/extract\"",
                                        {g_work.string()});
}
template <ridod::bench::Sha256Tool tool>
bool check_extracted() {
  return ridod::bench::run_shell_script(
      "cd \"$1/extract\" && " + ridod::bench::sha256_check_script(tool, "\"$1/saves.sha256\""), {g_work.string()});
}
template <ridod::bench::Sha256Tool tool>
bool yardstick_once() {
  return unzip_extract() && check_extracted<tool>();
}
// The tools' own protection of the live saves before they are replaced:
// stored in a ZIP, flushed, unpacked again and checked, as the restore's
// protection snapshot proves its copy.
bool protect_with_tools() {
  return ridod::bench::run_shell_script(
      "rm -rf \"$1/protect.zip\" \"$1/protect\" && (cd \"$2\" && zip -q -0 -r \"$1/protect.zip\" .) && sync && "
      "mkdir \"$1/protect\" && unzip -q \"$1/protect.zip\" -d \"$1/protect\" && cd \"$1/protect\" && " +
          ridod::bench::sha256_check_script(ridod::bench::Sha256Tool::openssl, "\"$1/saves.sha256\"") +
          " && rm -rf \"$1/protect.zip\" \"$1/protect\"",
      {g_work.string(), live_folder().string()});
}
bool floor_with_protection_once() {
  return yardstick_once<ridod::bench::Sha256Tool::openssl>() && protect_with_tools();
}

void BM_Restore(benchmark::State& state) {
  for (auto _ : state) {
    if (!restore_once()) {
      state.SkipWithError("the restore failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_fixture.written_size()));
}

template <bool (*Step)()>
void BM_RestoreYardstick(benchmark::State& state) {
  for (auto _ : state) {
    if (!Step()) {
      state.SkipWithError("the tool could not be run");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_fixture.written_size()));
}

BENCHMARK(BM_Restore)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_TEMPLATE(BM_RestoreYardstick, unzip_extract)->Name("BM_Unzip")->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_TEMPLATE(BM_RestoreYardstick, check_extracted<ridod::bench::Sha256Tool::coreutils>)->Name("BM_Sha256sumCheck")->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_TEMPLATE(BM_RestoreYardstick, check_extracted<ridod::bench::Sha256Tool::openssl>)->Name("BM_OpensslCheck")->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

using ridod::bench::best_seconds;

}  // namespace

int main(int argc, char** argv) {
  const stdfs::path base = ridod::bench::take_bench_dir(argc, argv);
  g_fixture = ridod::bench::take_save_fixture(argc, argv);
  if (auto tool = ridod::bench::take_save_tool_option(argc, argv); !tool.empty()) g_tool_path = tool;
  const auto work = ridod::bench::make_bench_work_folder(base, "ridod-save-restore-bench");
  if (!work) return 1;
  g_work = *work;
  std::printf("making %llu MiB in %llu files in %s; tool %s\n",
              static_cast<unsigned long long>(g_fixture.written_size() >> 20),
              static_cast<unsigned long long>(g_fixture.file_count), live_folder().c_str(), g_tool_path.c_str());
  std::error_code ec;
  stdfs::create_directories(snapshots_folder(), ec);
  if (!ec) stdfs::create_directories(journal_path().parent_path(), ec);
  int status = 0;
  if (ec ||
      !ridod::bench::make_save_files_with_digests(live_folder(), g_fixture, g_work / "saves.sha256",
                                                  "zip -q -r \"$3/saves.zip\" .") ||
      !take_restore_source_snapshot()) {
    std::fprintf(stderr, "could not prepare %s\n", g_work.c_str());
    status = 1;
  } else {
    ridod::bench::run_benchmarks(argc, argv);
    const auto ours = ridod::bench::best_split_seconds(restore_once, 2);
    const RestoreSteps steps = g_steps;
    g_copy_replacement = true;
    const auto copying = ridod::bench::best_split_seconds(restore_once, 2);
    g_copy_replacement = false;
    const double theirs = best_seconds(yardstick_once<ridod::bench::Sha256Tool::coreutils>, 2);
    const double floor = best_seconds(yardstick_once<ridod::bench::Sha256Tool::openssl>, 2);
    const double protected_floor = best_seconds(floor_with_protection_once, 2);
    if (ours.wall > 0 && copying.wall > 0 && theirs > 0 && floor > 0 && protected_floor > 0) {
      std::printf("restore copying the unpacked folder into the work folder %.3f s, ratio %.3f\n", copying.wall,
                  copying.wall / theirs);
      std::printf("the last restore's steps: unpack %.3f s, live measured %.3f s, protection snapshot %.3f s, "
                  "replacement %.3f s, finish and clean-up %.3f s\n",
                  steps.unpack, steps.live_measure, steps.protection, steps.replacement, steps.finish);
      std::printf("restore %.3f s, unzip + sha256sum -c %.3f s, ratio %.3f\n", ours.wall, theirs,
                  ours.wall / theirs);
      std::printf("restore %.3f s, unzip + openssl dgst -sha256 check %.3f s, ratio %.3f\n", ours.wall, floor,
                  ours.wall / floor);
      std::printf("restore %.3f s, that plus the tools' own protection snapshot (zip -0 -r + sync + unzip + check; "
                  "the floor) %.3f s, ratio %.3f (goal: at most 1.00, %s)\n",
                  ours.wall, protected_floor, ours.wall / protected_floor,
                  ours.wall <= protected_floor ? "met" : "missed");
      // The tool's runs (the unpack's restore and the protection snapshot's
      // five) are separate processes; what is left is the program's own path.
      std::printf("of the restore: the save tool's processes %.3f s of processor time, the program's own %.3f s, "
                  "ratio of the program's own %.3f (to the floor %.3f)\n",
                  ours.children, ours.own(), ours.own() / theirs, ours.own() / floor);
    } else {
      std::printf("a run failed, no ratio\n");
      status = 1;
    }
  }
  stdfs::remove_all(g_work, ec);
  return status;
}
