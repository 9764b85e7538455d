// One managed install through the journaled transaction (plan, staging,
// blobs, journal, verified swaps, commit) at 1,000, 10,000 and 20,000
// files of 200 MiB in all, against its durable floor measured in the same
// run: `unzip` followed by `sha256sum -c` over the same archive (which
// extracts and checks but keeps no backups and flushes nothing), plus the
// same count of files of the same sizes written and flushed together, as
// every game file must be on disk before it is moved over its target. The
// goal is a ratio of at most 1 against that floor. The larger counts hold
// the bytes and multiply the files, so a cost that grows faster than the
// file count shows as a ratio that grows with it, and as a cost or a
// processor time per file that is not flat between two counts. Each line
// also shows the ratio against the tools alone, the bytes the transaction
// wrote, its flushes and its processor time; the first run of a count shows
// the files flushed one after another and the link walks of a file alone.
// The largest count the installation's records hold (21,620 files of these
// names) is installed once more, so the processor time a file shows from
// 1,000 files to the records' cap. At 30,000 files the records could not
// hold the install: the bench shows its refusal at the preview (its text
// and how long it took) instead of a ratio. Each data set is made once
// under the bench folder; `--files=<n>` measures one other count instead,
// `--runs=<n>` runs each count n times (3 by default). Every timed step
// starts from a settled disk. A failed run prints its error and no ratio;
// a run whose ratio misses the goal says so on its line. Either makes the
// program exit with 1, so the bench fails where the goal does (it stays
// out of the timed tests: its times hold only against the floor measured
// beside them in the same run).
//
// Where an install's time goes at 20,000 files (a release build on four
// pinned processors: `strace -f` over the install alone, from its plan to
// its clean-up, and its steps timed apart in a build of their own):
// - About 115 system calls a file: 30 stats, 19 opens refusing links on
//   the way, 10 plain opens, 15 closes, 8 flag changes after an open,
//   16 reads, 7 seeks, 2 writes, 2 waits for a lock the helpers share,
//   one flush, one write-back hint, one move into the blob store, one
//   move over the target and one removal of the spent blob.
// - 44 of them walk the file's whole path from "/" (ten folders deep
//   here), in the two plans (the preview and the transaction's own
//   computation, which must agree), the premises, the staging, the copy
//   beside the target, the move (the path resolved again, the folder's
//   and the temporary file's identities, the target's content, the link
//   refusals of the move itself, the folder's time before and after it)
//   and the stamp after the move.
// - Every byte is written twice (the staged file, moved into the blob
//   store, and the game file's copy: 419 MB against the tools' 210 MB),
//   and read and hashed five times (the archive by each of the two
//   plans, the staging, the copy, the stamp after the move) against the
//   tools' two reads and one hash; the archive's own digest, three times,
//   runs beside the work that reads it.
// - The processor time is about 0.32 ms a file, two thirds of it in the
//   kernel. Of 2.8 s on an idle machine (the floor 3.1 s): the moves over
//   the targets 0.69 s (one after another, each with its own checks: the
//   order is what a cut write shows), the copies beside the targets
//   0.5 s, the moves into the blob store 0.33 s (one after another: a
//   move from one folder into another waits for the volume's one lock on
//   such moves), the staging 0.3 s, the preview's plan about 0.25 s and
//   the transaction's 0.2 s, the flushes 0.15 s, the batches' lines in
//   the progress log 0.1 s, the premises 0.08 s, journal and ledger
//   0.11 s.
//   The floor's share that grows with the file count is the tools' one
//   create and one read a file, and one flush.
//
// The closing lines and the Google Benchmark rows time the same work: the
// install from its plan to its clean-up, and the tools' extraction and
// check; clearing the previous run's game folder (or the tools' output) is
// outside both. The rows run 1,000 and 10,000 files twice each.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench_support/bench_main.hpp"
#include "blocks/managed/engine/change.hpp"
#include "blocks/managed/engine/file_swap.hpp"
#include "blocks/managed/engine/managed_paths.hpp"
#include "blocks/managed/engine/transaction.hpp"
#include "blocks/managed/frame/managed_service.hpp"
#include "core/crypto/sha256.hpp"
#include "core/fs/path_safety.hpp"
#include "core/zip/writer.hpp"
#include "platform/fs.hpp"
#include "platform/sync_count.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ridod::managed;

constexpr std::uint64_t total_bytes = std::uint64_t{200} << 20;
// The most files of this data set's names whose install the records hold
// (its journal and ledger within their cap); one file more is refused at
// the preview. Found by halving the counts between 20,000 and 30,000.
constexpr std::int64_t records_cap_files = 21620;

fs::path bench_root;
// Set by a row whose run failed: the program then exits with 1.
bool row_failed = false;

std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto part : parts) out.append(part);
  return out;
}

FileStamp stamp_of(const std::string& bytes) { return FileStamp{bytes.size(), ridod::crypto::sha256_hex(bytes)}; }

// One data set: the archive (stored members, so both sides pay the same
// inflation), the item that installs it and the sums file for
// `sha256sum -c`, in a folder of its own.
class DataSet {
public:
  explicit DataSet(std::int64_t files) : files_(files), dir_(bench_root / ("ridod_managed_bench_" + std::to_string(files))) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    item_ = make_inputs();
  }
  ~DataSet() { fs::remove_all(dir_); }
  DataSet(const DataSet&) = delete;
  DataSet& operator=(const DataSet&) = delete;

  std::uint64_t per_file() const { return total_bytes / static_cast<std::uint64_t>(files_); }
  std::uint64_t written_bytes() const { return per_file() * static_cast<std::uint64_t>(files_); }

  // What one install did: installed, refused at its preview (the plan
  // computed before any write), or failed, with the error's display form.
  struct InstallRun {
    enum class Outcome : std::uint8_t { installed, refused_at_preview, failed };
    Outcome outcome = Outcome::failed;
    double seconds = 0;  // the whole install, or the preview that refused it
    std::uint64_t flushes = 0;
    std::string error;
  };

  // A fresh game folder and managed-install folder, made outside the
  // timing: the previous run's files are removed here.
  ManagedInstallContext fresh_context() const {
    const auto root = dir_ / "game";
    fs::remove_all(root);
    fs::remove_all(dir_ / "data");
    fs::create_directories(root);
    Layout layout{root.string(), PbzResources{}, {}};
    return ManagedInstallContext{InstallScope{"pbz", "bench", root.string()},
                                 managed_install_folder(dir_ / "data", layout, "bench"), layout};
  }

  InstallRun install_once(const ManagedInstallContext& context) const {
    const std::map<std::string, Selection> selections = {{"bench", Selection{"", "1.0", true, {}}}};
    InstallRun run;
    const auto before = ridod::platform::flush_call_count();
    const auto start = std::chrono::steady_clock::now();
    const auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    auto summary = compute_managed_change(context, {item_}, selections, {}, false, false);
    if (!summary) {
      run.seconds = elapsed();
      const bool refused = summary.error().kind == ManagedInstallError::Kind::records_too_large;
      run.outcome = refused ? InstallRun::Outcome::refused_at_preview : InstallRun::Outcome::failed;
      run.error = describe(summary.error());
      return run;
    }
    auto done = run_managed_install_transaction(context, "bench-op", *summary, {item_}, {}, {});
    run.seconds = elapsed();
    run.flushes = ridod::platform::flush_call_count() - before;
    run.outcome = done ? InstallRun::Outcome::installed : InstallRun::Outcome::failed;
    if (!done) run.error = describe(done.error().error);
    return run;
  }

  // The tools' output folder, cleared outside the timing.
  void clear_unzipped() const { fs::remove_all(dir_ / "unzipped"); }

  bool unzip_and_check() const {
    const auto out = (dir_ / "unzipped").native();
    const auto command = join({"unzip -q -o '", archive().native(), "' -d '", out, "' && cd '", out,
                               "' && sha256sum --quiet -c '", (dir_ / "sums.txt").native(), "'"});
    return std::system(command.c_str()) == 0;
  }

  // The flush floor: the data set's file count, each file of its size
  // written into its folder with its write-back started, then each flushed
  // (together as the transaction does, or one after another), then moved
  // to its name and each folder flushed once. Seconds, or a negative
  // number when a step failed.
  enum class FlushOrder : std::uint8_t { together, one_after_another };
  double flush_floor(FlushOrder order) const {
    const auto root = dir_ / "floor";
    fs::remove_all(root);
    const std::string bytes(per_file(), 'x');
    const auto start = std::chrono::steady_clock::now();
    std::vector<fs::path> written;
    std::vector<fs::path> folders;
    for (std::int64_t n = 0; n < files_; ++n) {
      const auto folder = root / ("d" + std::to_string(n % 20));
      if (n < 20) {
        fs::create_directories(folder);
        folders.push_back(folder);
      }
      written.push_back(folder / (".t" + std::to_string(n)));
      auto file = ridod::platform::File::open(written.back(), {.mode = ridod::platform::OpenMode::write_new});
      if (!file || !file->write_all(std::span(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()))) {
        return -1;
      }
      file->start_write_back();
    }
    if (order == FlushOrder::together) {
      if (!flush_files_together(written)) return -1;
    } else {
      for (const auto& path : written) {
        auto file = ridod::platform::File::open(path, {.mode = ridod::platform::OpenMode::read});
        if (!file || !file->sync()) return -1;
      }
    }
    for (std::int64_t n = 0; n < files_; ++n) {
      const auto& path = written[static_cast<std::size_t>(n)];
      fs::rename(path, path.parent_path() / ("f" + std::to_string(n)));
    }
    for (const auto& folder : folders) {
      if (!ridod::platform::sync_directory(folder)) return -1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fs::remove_all(root);
    return seconds;
  }

  // The link refusals a new file's install walks, timed alone: each walks
  // every folder from the path up to "/" (13 a file, counted with strace
  // on an install of 1,000 files, once the swap makes its temporary file
  // below the held folder), here all on the game file's path, which is as
  // deep as the blob's. Seconds, or negative when a walk failed.
  static constexpr int refusals_per_file = 13;
  double refusal_floor() const {
    const auto root = dir_ / "game" / std::string(pbz_mods_root);
    const auto start = std::chrono::steady_clock::now();
    for (std::int64_t n = 0; n < files_; ++n) {
      const auto path = root / ("d" + std::to_string(n % 20)) / ("f" + std::to_string(n) + ".pak");
      for (int walk = 0; walk < refusals_per_file; ++walk) {
        if (!ridod::fs::refuse_link_or_reparse_path(path)) return -1;
      }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

private:
  fs::path archive() const { return dir_ / "artifact.zip"; }

  ManagedPlannedItem make_inputs() const {
    ManagedPlannedItem item;
    item.item_id = "bench";
    item.version = "1.0";
    std::mt19937_64 rng(7);
    auto writer = ridod::zip::ZipWriter::create_file(archive());
    std::ofstream sums(dir_ / "sums.txt");
    std::string bytes(per_file(), '\0');
    ridod::zip::ZipEntryOptions options;
    options.method = 0;
    for (std::int64_t n = 0; n < files_; ++n) {
      for (auto& c : bytes) c = static_cast<char>(rng());
      const std::string member = join({"d", std::to_string(n % 20), "/f", std::to_string(n), ".pak"});
      (void)writer->add(member, std::span(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()), options);
      const auto stamp = stamp_of(bytes);
      item.entries.push_back(ManagedFileEntry{std::string(pbz_mods_root) + "/" + member, member, stamp, {}, false});
      sums << stamp.sha256 << "  " << member << "\n";
    }
    (void)writer->finish();
    std::ifstream in(archive(), std::ios::binary);
    const std::string bytes_of_archive((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    item.archive = archive();
    item.archive_size = bytes_of_archive.size();
    item.artifact = Artifact{"bench", "1.0", ridod::crypto::sha256_hex(bytes_of_archive)};
    return item;
  }

  std::int64_t files_;
  fs::path dir_;
  ManagedPlannedItem item_;
};

// One data set at a time: the larger ones are made only when asked for.
const DataSet& data_set(std::int64_t files) {
  static std::unique_ptr<DataSet> current;
  if (!current || current->per_file() != total_bytes / static_cast<std::uint64_t>(files)) {
    current.reset();
    current = std::make_unique<DataSet>(files);
  }
  return *current;
}

void BM_ManagedTransaction(benchmark::State& state) {
  const auto& set = data_set(state.range(0));
  std::uint64_t flushes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto context = set.fresh_context();
    state.ResumeTiming();
    const auto run = set.install_once(context);
    if (run.outcome != DataSet::InstallRun::Outcome::installed) {
      state.SkipWithError(("transaction failed: " + run.error).c_str());
      row_failed = true;
      break;
    }
    flushes = run.flushes;
  }
  state.counters["flushes"] = static_cast<double>(flushes);
}

void BM_UnzipThenSha256sum(benchmark::State& state) {
  const auto& set = data_set(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    set.clear_unzipped();
    state.ResumeTiming();
    if (!set.unzip_and_check()) {
      state.SkipWithError("unzip or sha256sum failed");
      row_failed = true;
      break;
    }
  }
}

BENCHMARK(BM_ManagedTransaction)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_UnzipThenSha256sum)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(2);

// The goal of every count up to the largest the records hold: no slower
// than the durable floor measured in the same run, the tools' extraction
// and check plus the written files flushed together.
constexpr double goal_ratio = 1.0;

// One run of one file count: the install, the tools, and the flush floor
// together, each from a settled disk. Answers the install's seconds and
// processor seconds, or none when nothing installed (a refusal at the
// preview, which `expect_refusal` says is the outcome looked for, or a
// failure, printed with its error; then `failed` is set). The slower
// floors (the flushes one after another, the link walks) are shown on the
// first run only.
struct CountRun {
  double seconds = 0;
  double cpu_seconds = 0;
  double ratio = 0;
};
std::optional<CountRun> print_count(std::int64_t files, int run, bool expect_refusal, bool& failed) {
  const auto& set = data_set(files);
  const auto context = set.fresh_context();
  ridod::bench::settle_disk();
  const std::clock_t cpu_before = std::clock();
  const auto ours = set.install_once(context);
  const double ours_cpu = static_cast<double>(std::clock() - cpu_before) / CLOCKS_PER_SEC;
  using Outcome = DataSet::InstallRun::Outcome;
  if (ours.outcome == Outcome::refused_at_preview) {
    std::printf("managed install, %lld files / 200 MiB, run %d: refused at the preview after %.2fs, before any "
                "write: %s (the page reads \"%s\")%s\n",
                static_cast<long long>(files), run, ours.seconds, ours.error.c_str(),
                std::string(ridod::managed::records_too_large_text).c_str(),
                expect_refusal ? "" : "; FAILED: this count should install");
    std::fflush(stdout);
    if (!expect_refusal) failed = true;
    return std::nullopt;
  }
  if (ours.outcome == Outcome::failed) {
    std::printf("managed install, %lld files / 200 MiB, run %d: FAILED after %.2fs: %s (no ratio)\n",
                static_cast<long long>(files), run, ours.seconds, ours.error.c_str());
    std::fflush(stdout);
    failed = true;
    return std::nullopt;
  }
  set.clear_unzipped();
  ridod::bench::settle_disk();
  const auto start = std::chrono::steady_clock::now();
  const bool theirs_ok = set.unzip_and_check();
  const double theirs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ridod::bench::settle_disk();
  const double together = set.flush_floor(DataSet::FlushOrder::together);
  if (!theirs_ok || together < 0) {
    std::printf("managed install, %lld files / 200 MiB, run %d: ours %.2fs; %s FAILED (no ratio)\n",
                static_cast<long long>(files), run, ours.seconds,
                theirs_ok ? "the flush floor" : "unzip + sha256sum -c");
    std::fflush(stdout);
    failed = true;
    return std::nullopt;
  }
  const double floor = theirs + together;
  const double ratio = ours.seconds / floor;
  std::printf("managed install, %lld files / 200 MiB, run %d: ours %.2fs, durable floor %.2fs (unzip + sha256sum -c "
              "%.2fs, the written files flushed together %.2fs), ratio %.2f (goal: at most %.2f, %s); against the "
              "tools alone %.2f\n",
              static_cast<long long>(files), run, ours.seconds, floor, theirs, together, ratio, goal_ratio,
              ratio <= goal_ratio ? "met" : "missed", ours.seconds / theirs);
  // Staged files (moved into the blob store, not copied) and the game files.
  std::printf("  bytes of file contents written: %llu (staging, game files), flushes: %llu, processor time %.2fs "
              "(%.3f ms a file)\n",
              static_cast<unsigned long long>(2 * set.written_bytes()), static_cast<unsigned long long>(ours.flushes),
              ours_cpu, 1000 * ours_cpu / static_cast<double>(files));
  if (run == 1) {
    ridod::bench::settle_disk();
    const double serial = set.flush_floor(DataSet::FlushOrder::one_after_another);
    const double refusals = set.refusal_floor();
    std::printf("  the same files flushed one after another: %.2fs; link refusals (%d walks a file): %.2fs\n", serial,
                DataSet::refusals_per_file, refusals);
  }
  std::fflush(stdout);
  return CountRun{ours.seconds, ours_cpu, ratio};
}

// The cost of each file the larger count adds, between two counts that
// installed (their best runs), and the processor time a file takes at
// each: flat when the install is linear in its files.
void print_cost_per_file(const std::vector<std::pair<std::int64_t, CountRun>>& installed) {
  for (std::size_t n = 1; n < installed.size(); ++n) {
    const auto& [fewer, fewer_run] = installed[n - 1];
    const auto& [more, more_run] = installed[n];
    std::printf("  from %lld to %lld files: cost per added file %.3f ms, processor time a file %.3f ms and %.3f ms "
                "(goal: flat from one step to the next)\n",
                static_cast<long long>(fewer), static_cast<long long>(more),
                1000 * (more_run.seconds - fewer_run.seconds) / static_cast<double>(more - fewer),
                1000 * fewer_run.cpu_seconds / static_cast<double>(fewer),
                1000 * more_run.cpu_seconds / static_cast<double>(more));
  }
  std::fflush(stdout);
}

// Every run of one count; the best one, or none when any run failed.
std::optional<CountRun> run_count(std::int64_t files, int runs, bool& failed) {
  std::optional<CountRun> best;
  for (int run = 1; run <= runs; ++run) {
    const auto one = print_count(files, run, false, failed);
    if (!one) return std::nullopt;
    if (one->ratio > goal_ratio) failed = true;
    if (!best || one->seconds < best->seconds) best = one;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  bench_root = ridod::bench::take_bench_dir(argc, argv);
  const auto one_count = ridod::bench::take_bench_count(argc, argv, "files", 0);
  const auto runs = static_cast<int>(ridod::bench::take_bench_count(argc, argv, "runs", 3));
  ridod::bench::run_benchmarks(argc, argv);
  bool failed = row_failed;
  if (one_count > 0) {
    (void)run_count(static_cast<std::int64_t>(one_count), runs, failed);
    return failed ? 1 : 0;
  }
  std::vector<std::pair<std::int64_t, CountRun>> installed;
  for (const std::int64_t files : {1000, 10000, 20000}) {
    if (const auto best = run_count(files, runs, failed)) installed.emplace_back(files, *best);
  }
  // The largest count the records hold, once: the processor time a file
  // up to the records' cap.
  if (const auto best = run_count(records_cap_files, 1, failed)) installed.emplace_back(records_cap_files, *best);
  print_cost_per_file(installed);
  // Past the largest count the records hold: the refusal, and its time.
  (void)print_count(30000, 1, true, failed);
  return failed ? 1 : 0;
}
