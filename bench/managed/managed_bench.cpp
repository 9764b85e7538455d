// One managed install through the journaled transaction (plan, staging,
// blobs, journal, verified swaps, commit) at two file counts, 1,000 and
// 10,000 files of 200 MiB in all, against `unzip` followed by
// `sha256sum -c` over the same archive, which extracts and checks but
// keeps no backups and flushes nothing. The larger count holds the bytes
// and multiplies the files, so a cost that grows faster than the file
// count shows as a ratio that grows with it. Prints both ratios, the bytes
// the transaction wrote and its flushes, and the flush floor: the tools
// flush nothing, while every game file must be on disk before it is moved
// over its target, so the same files are written and each flushed on their
// own (together, as the transaction flushes them, and one after another) to
// show what the flushes alone cost beside the tools. Each data set is made once under
// the bench folder; `--files=<n>` measures one other count instead.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench_support/bench_main.hpp"
#include "blocks/managed/engine/change.hpp"
#include "blocks/managed/engine/file_swap.hpp"
#include "blocks/managed/engine/managed_paths.hpp"
#include "blocks/managed/engine/transaction.hpp"
#include "core/crypto/sha256.hpp"
#include "core/fs/path_safety.hpp"
#include "core/zip/writer.hpp"
#include "platform/fs.hpp"
#include "platform/sync_count.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ridod::managed;

constexpr std::uint64_t total_bytes = std::uint64_t{200} << 20;

fs::path bench_root;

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

  // Installs into a fresh game folder; the flushes it made.
  bool install_once(std::uint64_t& flushes) const {
    const auto context = fresh_context();
    const std::map<std::string, Selection> selections = {{"bench", Selection{"", "1.0", true, {}}}};
    const auto before = ridod::platform::flush_call_count();
    auto summary = compute_managed_change(context, {item_}, selections, {}, false, false);
    if (!summary) return false;
    auto done = run_managed_install_transaction(context, "bench-op", *summary, {item_}, {}, {});
    flushes = ridod::platform::flush_call_count() - before;
    return done.has_value();
  }

  bool unzip_and_check() const {
    const auto out = (dir_ / "unzipped").native();
    const auto command = join({"rm -rf '", out, "' && unzip -q -o '", archive().native(), "' -d '", out, "' && cd '",
                               out, "' && sha256sum --quiet -c '", (dir_ / "sums.txt").native(), "'"});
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
  // every folder from the path up to "/" (compute 2, the blob store's
  // verified placement 10, the premises 2, the swap with its checks before
  // and after the move 15), here all on the game file's path, which is as
  // deep as the blob's. Seconds, or negative when a walk failed.
  static constexpr int refusals_per_file = 29;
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

  ManagedInstallContext fresh_context() const {
    const auto root = dir_ / "game";
    fs::remove_all(root);
    fs::remove_all(dir_ / "data");
    fs::create_directories(root);
    Layout layout{root.string(), PbzResources{}, {}};
    return ManagedInstallContext{InstallScope{"pbz", "bench", root.string()},
                                 managed_install_folder(dir_ / "data", layout, "bench"), layout};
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

double seconds_of(const std::function<bool()>& body, bool& ok) {
  const auto start = std::chrono::steady_clock::now();
  ok = body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ManagedTransaction(benchmark::State& state) {
  const auto& set = data_set(state.range(0));
  std::uint64_t flushes = 0;
  for (auto _ : state) {
    if (!set.install_once(flushes)) state.SkipWithError("transaction failed");
  }
  state.counters["flushes"] = static_cast<double>(flushes);
}

void BM_UnzipThenSha256sum(benchmark::State& state) {
  const auto& set = data_set(state.range(0));
  for (auto _ : state) {
    if (!set.unzip_and_check()) state.SkipWithError("unzip or sha256sum failed");
  }
}

BENCHMARK(BM_ManagedTransaction)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_UnzipThenSha256sum)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(2);

// The closing line of one file count: one install and one run of the tools.
void print_ratio(std::int64_t files) {
  const auto& set = data_set(files);
  std::uint64_t flushes = 0;
  bool ours_ok = false;
  bool theirs_ok = false;
  const std::clock_t cpu_before = std::clock();
  const double ours = seconds_of([&] { return set.install_once(flushes); }, ours_ok);
  const double ours_cpu = static_cast<double>(std::clock() - cpu_before) / CLOCKS_PER_SEC;
  const double theirs = seconds_of([&] { return set.unzip_and_check(); }, theirs_ok);
  std::printf("managed install, %lld files / 200 MiB: %s %.2fs, unzip + sha256sum -c %s%.2fs, ratio %.2f "
              "(below 1 is faster)\n",
              static_cast<long long>(files), ours_ok ? "ours" : "ours (FAILED)", ours,
              theirs_ok ? "" : "(FAILED) ", theirs, ours / theirs);
  // Staged files (moved into the blob store, not copied) and the game files.
  std::printf("  bytes of file contents written: %llu (staging, game files), flushes: %llu, processor time "
              "%.2fs\n",
              static_cast<unsigned long long>(2 * set.written_bytes()), static_cast<unsigned long long>(flushes),
              ours_cpu);
  const double together = set.flush_floor(DataSet::FlushOrder::together);
  const double serial = set.flush_floor(DataSet::FlushOrder::one_after_another);
  const double refusals = set.refusal_floor();
  std::printf("  flush floor (the files written, each flushed before its move): %.2fs flushed together, %.2fs one "
              "after another; link refusals (%d walks a file): %.2fs; ratio against the tools plus the flush floor "
              "%.2f, plus both floors %.2f\n",
              together, serial, DataSet::refusals_per_file, refusals, ours / (theirs + together),
              ours / (theirs + together + refusals));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  bench_root = ridod::bench::take_bench_dir(argc, argv);
  const auto one_count = ridod::bench::take_bench_count(argc, argv, "files", 0);
  ridod::bench::run_benchmarks(argc, argv);
  if (one_count > 0) {
    print_ratio(static_cast<std::int64_t>(one_count));
  } else {
    for (const std::int64_t files : {1000, 10000}) print_ratio(files);
  }
  return 0;
}
