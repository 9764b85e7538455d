// The two file-heavy steps of an automatic backup, each beside its
// yardstick in the same run:
// - the freeze before a launch (by default 200 MiB in 400 files): the
//   saves copied into a staging folder and proved by walking the copy,
//   "source.json" and the frozen record written, the folder renamed; the
//   yardstick is `cp -a` of the folder plus `sha256sum` of the copy (goal:
//   at most 1.5 times, and inside the launch's 3 s);
// - the post-exit snapshot of a run (by default 1 GiB in 5,000 files)
//   through the store's one writer; the yardstick is `tar -c` of the
//   folder plus `sha256sum` of the archive (goal: at most 3 times).
// Each yardstick is also timed with `openssl dgst -sha256` in place of
// `sha256sum` (the floor: OpenSSL's SHA-NI digest, which the program hashes
// with), and that ratio printed too.
//
//   auto_backup_bench [--bench_dir=<folder>] [--freeze_mib=<n>] [--freeze_files=<n>]
//                     [--bench_mib=<n>] [--bench_files=<n>] [google benchmark flags]
// Every file the run makes is removed afterwards, also when it fails.
#include <benchmark/benchmark.h>

#include "bench_support/bench_main.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "blocks/saves/auto_backup/auto_backup.hpp"
#include "platform/fs.hpp"
#include "save_bench_fixture.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace ab = ridod::blocks::auto_backup;

struct Run {
  stdfs::path root;  // a runtime folder: "data/7952987A/{saves,storage}"
  stdfs::path local;
  ridod::bench::SaveFixture fixture;
  stdfs::path slot() const { return root / "data" / "7952987A"; }
};

Run g_freeze;
Run g_snapshot;
stdfs::path g_work;

ab::AutoBackupSetup setup_of(const Run& run) {
  ab::AutoBackupSetup setup;
  setup.local_data_folder = run.local;
  setup.open_tool = []() -> ridod::saves::SaveResult<ridod::saves::SaveToolHandle> {
    auto file = ridod::platform::File::open(RIDOD_SAVE_TOOL_STAND_IN_EXE, {});
    if (!file) return ridod::fail(ridod::saves::SaveError::of(ridod::saves::SaveErrorKind::unavailable, "tool"));
    return ridod::saves::SaveToolHandle{RIDOD_SAVE_TOOL_STAND_IN_EXE, std::move(*file)};
  };
  setup.tool_time_limit = std::chrono::hours(1);
  return setup;
}

std::optional<ridod::saves::PendingBackup> recorded(const Run& run) {
  auto pending = ab::build_gta6_pending_backup("0a1b2c3d4e5f", run.root, std::chrono::system_clock::now());
  if (!pending || !ab::record_pending_backup(run.local, *pending)) return std::nullopt;
  return std::move(*pending);
}

// One freeze of a new record within the launch's 3 s; its folders go.
double g_last_freeze = 0;
bool freeze_once() {
  auto pending = recorded(g_freeze);
  if (!pending) return false;
  const auto start = std::chrono::steady_clock::now();
  auto frozen = ab::freeze_pending_backup(setup_of(g_freeze), *pending, start + std::chrono::seconds(3));
  g_last_freeze = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!frozen) std::fprintf(stderr, "freeze failed: %s\n", frozen.error().detail.c_str());
  std::error_code ec;
  stdfs::remove_all(ab::pending_backups_folder(g_freeze.local), ec);
  return frozen && *frozen;
}

template <ridod::bench::Sha256Tool tool>
bool copy_and_hash_once() {
  return ridod::bench::run_shell_script(
      "rm -rf \"$1/copy\" && cp -a \"$2\" \"$1/copy\" && find \"$1/copy\" -type f -print0 | xargs -0 " +
          std::string(ridod::bench::sha256_tool_command(tool)) + " > /dev/null",
      {g_work.string(), g_freeze.slot().string()});
}

// One post-exit snapshot of a new record; the snapshots go afterwards, so
// the next one is not "unchanged".
bool snapshot_once() {
  auto pending = recorded(g_snapshot);
  if (!pending) return false;
  auto settled = ab::settle_pending_backup(setup_of(g_snapshot), *pending, ridod::saves::SaveExitKind::normal);
  if (!settled) std::fprintf(stderr, "snapshot failed: %s\n", settled.error().detail.c_str());
  std::error_code ec;
  stdfs::remove_all(g_snapshot.local / "local-saves", ec);
  return settled && *settled == ab::AttemptOutcome::snapshot_written;
}

template <ridod::bench::Sha256Tool tool>
bool tar_and_hash_once() {
  return ridod::bench::run_shell_script("tar -cf \"$1/saves.tar\" -C \"$2\" . && " +
                                            std::string(ridod::bench::sha256_tool_command(tool)) +
                                            " \"$1/saves.tar\" > /dev/null",
                                        {g_work.string(), g_snapshot.slot().string()});
}

template <bool (*Step)(), Run* Of>
void BM_Step(benchmark::State& state) {
  for (auto _ : state) {
    if (!Step()) {
      state.SkipWithError("the step failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Of->fixture.written_size()));
}

BENCHMARK_TEMPLATE(BM_Step, freeze_once, &g_freeze)->Name("BM_Freeze")->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Step, copy_and_hash_once<ridod::bench::Sha256Tool::coreutils>, &g_freeze)->Name("BM_CpAndSha256sum")->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Step, copy_and_hash_once<ridod::bench::Sha256Tool::openssl>, &g_freeze)->Name("BM_CpAndOpensslDgst")->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Step, snapshot_once, &g_snapshot)->Name("BM_PostExitSnapshot")->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Step, tar_and_hash_once<ridod::bench::Sha256Tool::coreutils>, &g_snapshot)->Name("BM_TarAndSha256sum")->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Step, tar_and_hash_once<ridod::bench::Sha256Tool::openssl>, &g_snapshot)->Name("BM_TarAndOpensslDgst")->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

bool prepare(Run& run, const std::string& name) {
  run.root = g_work / name / "runtime";
  run.local = g_work / name / "local";
  std::error_code ec;
  stdfs::create_directories(run.slot() / "saves", ec);
  stdfs::create_directories(run.local, ec);
  if (ec) return false;
  // The bulk lies in "storage" (walked file by file); the slot folder
  // holds one save.
  if (!ridod::bench::run_shell_script("printf run > \"$1/slot.sav\"", {(run.slot() / "saves").string()})) return false;
  return ridod::bench::make_save_files(run.slot() / "storage", run.fixture);
}

using ridod::bench::best_seconds;

}  // namespace

int main(int argc, char** argv) {
  const stdfs::path base = ridod::bench::take_bench_dir(argc, argv);
  g_freeze.fixture.total_size = ridod::bench::take_bench_count(argc, argv, "freeze_mib", 200) << 20;
  g_freeze.fixture.file_count = ridod::bench::take_bench_count(argc, argv, "freeze_files", 400);
  g_snapshot.fixture = ridod::bench::take_save_fixture(argc, argv);
  std::string pattern = (base / "ridod-auto-backup-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  g_work = stdfs::canonical(pattern);
  int status = 0;
  if (!prepare(g_freeze, "freeze") || !prepare(g_snapshot, "snapshot")) {
    std::fprintf(stderr, "could not prepare %s\n", g_work.c_str());
    status = 1;
  } else {
    ridod::bench::run_benchmarks(argc, argv);
    const double freeze = best_seconds(freeze_once, 2);
    const double within = g_last_freeze;
    const double copy = best_seconds(copy_and_hash_once<ridod::bench::Sha256Tool::coreutils>, 2);
    const double copy_floor = best_seconds(copy_and_hash_once<ridod::bench::Sha256Tool::openssl>, 2);
    const double snapshot = best_seconds(snapshot_once, 2);
    const double tar = best_seconds(tar_and_hash_once<ridod::bench::Sha256Tool::coreutils>, 2);
    const double tar_floor = best_seconds(tar_and_hash_once<ridod::bench::Sha256Tool::openssl>, 2);
    if (freeze > 0 && copy > 0 && snapshot > 0 && tar > 0 && copy_floor > 0 && tar_floor > 0) {
      std::printf("freeze %.3f s (last %.3f s, deadline 3 s), cp -a + sha256sum %.3f s, ratio %.3f (goal: at most 1.5)\n",
                  freeze, within, copy, freeze / copy);
      std::printf("freeze %.3f s, cp -a + openssl dgst -sha256 (the floor) %.3f s, ratio %.3f\n", freeze, copy_floor,
                  freeze / copy_floor);
      std::printf("post-exit snapshot %.3f s, tar -c + sha256sum %.3f s, ratio %.3f (goal: at most 3)\n", snapshot, tar,
                  snapshot / tar);
      std::printf("post-exit snapshot %.3f s, tar -c + openssl dgst -sha256 (the floor) %.3f s, ratio %.3f\n", snapshot,
                  tar_floor, snapshot / tar_floor);
    } else {
      status = 1;
    }
  }
  std::error_code ec;
  stdfs::remove_all(g_work, ec);
  return status;
}
