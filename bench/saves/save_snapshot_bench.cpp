// Snapshotting a save folder (by default 1 GiB in 5,000 files) with the one
// snapshot writer: staged copy, the tool's archive, the read-back into a
// scratch folder and its proof, the receipt. Its yardstick, in the same
// run, is what the same proof costs with the system's tools: `tar -c` of
// the folder, `tar -x` of that archive into a scratch folder,
// `sha256sum -c` of the extracted files against a list made beforehand and
// the scratch folder's removal (the writer, too, removes its read-back
// before it returns), and the same with the check made by
// `openssl dgst -sha256` (the floor: OpenSSL's SHA-NI digest, which the
// writer's own hashing uses). The ratios of the writer to each are printed
// at the end (goal: at most 1.5 times the floor); a failed run prints no
// ratio and the program exits with 1.
// Each timed job, in the benchmark rows and the closing lines alike, times
// that job alone: what the run before it kept (the snapshot, the tar) is
// removed first, and the disk then writes back whatever is still waiting
// (`settle_disk`), both outside the time. Each job writes gigabytes: left
// in place, the writing of one run's files and the freeing of them landed
// in whichever run came next. The yardstick's rows are its steps in order,
// each starting from what the one before left, as in the closing lines.
//
//   save_snapshot_bench [--bench_dir=<folder>] [--bench_mib=<n>] [--bench_files=<n>]
//                       [--tool=<save tool>] [google benchmark flags]
// The tool defaults to the stand-in of the tests; a Windows build of the
// tool runs through Wine as the program runs it. Every file the run makes
// is removed afterwards, also when it fails.
#include <benchmark/benchmark.h>

#include "bench_support/bench_main.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "save_bench_fixture.hpp"
#include "save_bench_tool.hpp"
#include "saves/snapshot/snapshot_writer.hpp"

namespace {

namespace stdfs = std::filesystem;

ridod::bench::SaveFixture g_fixture;
stdfs::path g_work;
stdfs::path g_tool_path = RIDOD_SAVE_TOOL_STAND_IN_EXE;
int g_snapshot_number = 0;

stdfs::path saves_folder() { return g_work / "saves"; }

// One snapshot with a new id, into an empty snapshots folder.
bool snapshot_once() {
  auto tool = ridod::bench::open_save_bench_tool(g_tool_path);
  if (!tool) return false;
  char id[33];
  std::snprintf(id, sizeof id, "%032x", ++g_snapshot_number);
  ridod::saves::SnapshotRequest request;
  request.game_key = "pbz";
  request.members = {{"saves", saves_folder()}};
  request.snapshots_folder = g_work / "snapshots";
  request.snapshot_id = id;
  request.tool_host = tool->host;
  request.tool_time_limit = std::chrono::hours(1);
  auto written = ridod::saves::write_save_snapshot(request, tool->handle);
  if (!written) std::fprintf(stderr, "snapshot failed: %s\n", written.error().detail.c_str());
  return written && std::holds_alternative<ridod::saves::Receipt>(*written);
}

// The same proof with the system's tools.
bool tar_create() {
  return ridod::bench::run_shell_script("tar -cf \"$1/saves.tar\" -C \"$2\" .",
                                        {g_work.string(), saves_folder().string()});
}
bool tar_extract() {
  return ridod::bench::run_shell_script("mkdir \"$1/extract\" && tar -xf \"$1/saves.tar\" -C \"$1/extract\"",
                                        {g_work.string()});
}
template <ridod::bench::Sha256Tool tool>
bool check_extracted() {
  return ridod::bench::run_shell_script(
      "cd \"$1/extract\" && " + ridod::bench::sha256_check_script(tool, "\"$1/saves.sha256\""), {g_work.string()});
}
// The scratch extraction goes at the end of the proof, as the writer's
// read-back does before it returns.
bool remove_extracted() {
  return ridod::bench::run_shell_script("rm -rf \"$1/extract\"", {g_work.string()});
}
template <ridod::bench::Sha256Tool tool>
bool yardstick_once() {
  return tar_create() && tar_extract() && check_extracted<tool>() && remove_extracted();
}

// How a timed run starts: from what the step before it left (a later step
// of the yardstick's chain), or once what earlier runs kept is removed and
// the disk has settled (a whole job, or the chain's first step).
enum class Start : std::uint8_t { after_previous_step, afresh };
template <Start start>
void start_run() {
  if constexpr (start == Start::afresh) {
    std::error_code ec;
    for (const auto& made : stdfs::directory_iterator(g_work / "snapshots", ec)) stdfs::remove_all(made.path(), ec);
    stdfs::remove(g_work / "saves.tar", ec);
    stdfs::remove_all(g_work / "extract", ec);
    ridod::bench::settle_disk();
  }
}

void BM_SnapshotWriter(benchmark::State& state) {
  start_run<Start::afresh>();
  for (auto _ : state) {
    if (!snapshot_once()) {
      state.SkipWithError("the snapshot failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_fixture.written_size()));
}

template <bool (*Step)(), Start start>
void BM_Yardstick(benchmark::State& state) {
  start_run<start>();
  for (auto _ : state) {
    if (!Step()) {
      state.SkipWithError("the tool could not be run");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_fixture.written_size()));
}

BENCHMARK(BM_SnapshotWriter)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Yardstick, tar_create, Start::afresh)->Name("BM_TarCreate")->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Yardstick, tar_extract, Start::after_previous_step)->Name("BM_TarExtract")->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Yardstick, check_extracted<ridod::bench::Sha256Tool::coreutils>, Start::after_previous_step)->Name("BM_Sha256sumCheck")->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Yardstick, check_extracted<ridod::bench::Sha256Tool::openssl>, Start::after_previous_step)->Name("BM_OpensslCheck")->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Yardstick, remove_extracted, Start::after_previous_step)->Name("BM_RemoveExtracted")->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

using ridod::bench::best_seconds;

}  // namespace

int main(int argc, char** argv) {
  const stdfs::path base = ridod::bench::take_bench_dir(argc, argv);
  g_fixture = ridod::bench::take_save_fixture(argc, argv);
  if (auto tool = ridod::bench::take_save_tool_option(argc, argv); !tool.empty()) g_tool_path = tool;
  const auto work = ridod::bench::make_bench_work_folder(base, "ridod-save-snapshot-bench");
  if (!work) return 1;
  g_work = *work;
  std::printf("making %llu MiB in %llu files in %s; tool %s\n",
              static_cast<unsigned long long>(g_fixture.written_size() >> 20),
              static_cast<unsigned long long>(g_fixture.file_count), saves_folder().c_str(), g_tool_path.c_str());
  std::error_code ec;
  stdfs::create_directories(g_work / "snapshots", ec);
  int status = 0;
  if (ec || !ridod::bench::make_save_files_with_digests(saves_folder(), g_fixture, g_work / "saves.sha256")) {
    std::fprintf(stderr, "could not prepare %s\n", g_work.c_str());
    status = 1;
  } else {
    ridod::bench::run_benchmarks(argc, argv);
    const auto ours = ridod::bench::best_split_seconds(snapshot_once, 2, start_run<Start::afresh>);
    const double theirs = best_seconds(yardstick_once<ridod::bench::Sha256Tool::coreutils>, 2, start_run<Start::afresh>);
    const double floor = best_seconds(yardstick_once<ridod::bench::Sha256Tool::openssl>, 2, start_run<Start::afresh>);
    if (ours.wall > 0 && theirs > 0 && floor > 0) {
      std::printf("snapshot %.3f s, tar -c + tar -x + sha256sum -c %.3f s, ratio %.3f\n", ours.wall, theirs,
                  ours.wall / theirs);
      std::printf("snapshot %.3f s, tar -c + tar -x + openssl dgst -sha256 check (the floor) %.3f s, ratio %.3f "
                  "(goal: at most 1.50, %s)\n",
                  ours.wall, floor, ours.wall / floor, ours.wall <= 1.5 * floor ? "met" : "missed");
      // The tool's five runs are separate processes; what is left is the
      // writer's own path (staging, measuring, proving, the receipt).
      std::printf("of the snapshot: the save tool's processes %.3f s of processor time, the writer's own %.3f s, "
                  "ratio of the writer's own %.3f (to the floor %.3f)\n",
                  ours.children, ours.own(), ours.own() / theirs, ours.own() / floor);
    } else {
      std::printf("a run failed (snapshot %.3f s, tar + sha256sum %.3f s, tar + openssl %.3f s), no ratio\n",
                  ours.wall, theirs, floor);
      status = 1;
    }
  }
  stdfs::remove_all(g_work, ec);
  return status;
}
