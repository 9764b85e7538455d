// One managed install of a 1,000-file, 200 MiB artifact through the
// journaled transaction (plan, staging, blobs, journal, verified swaps,
// commit), against `unzip` followed by `sha256sum -c` over the same
// archive, which extracts and checks but keeps no backups and flushes
// nothing. Prints the time ratio, the bytes the transaction wrote and its
// flushes. The data set is made once under the bench folder.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bench_support/bench_main.hpp"
#include "blocks/managed/engine/change.hpp"
#include "blocks/managed/engine/managed_paths.hpp"
#include "blocks/managed/engine/transaction.hpp"
#include "core/crypto/sha256.hpp"
#include "core/zip/writer.hpp"
#include "platform/sync_count.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ridod::managed;

constexpr int file_count = 1000;
constexpr std::uint64_t total_bytes = std::uint64_t{200} << 20;

fs::path bench_root;

fs::path work_dir() { return bench_root / "ridod_managed_bench"; }
fs::path archive_path() { return work_dir() / "artifact.zip"; }

std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto part : parts) out.append(part);
  return out;
}

FileStamp stamp_of(const std::string& bytes) { return FileStamp{bytes.size(), ridod::crypto::sha256_hex(bytes)}; }

// The archive (stored members, so both sides pay the same inflation) and
// the item that installs it; the sums file for `sha256sum -c`.
ManagedPlannedItem make_inputs() {
  ManagedPlannedItem item;
  item.item_id = "bench";
  item.version = "1.0";
  std::mt19937_64 rng(7);
  const auto per_file = total_bytes / file_count;
  auto writer = ridod::zip::ZipWriter::create_file(archive_path());
  std::ofstream sums(work_dir() / "sums.txt");
  std::string bytes(per_file, '\0');
  ridod::zip::ZipEntryOptions options;
  options.method = 0;
  for (int n = 0; n < file_count; ++n) {
    for (auto& c : bytes) c = static_cast<char>(rng());
    const std::string member = join({"d", std::to_string(n % 20), "/f", std::to_string(n), ".pak"});
    (void)writer->add(member, std::span(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()), options);
    const auto stamp = stamp_of(bytes);
    item.entries.push_back(ManagedFileEntry{std::string(pbz_mods_root) + "/" + member, member, stamp, {}, false});
    sums << stamp.sha256 << "  " << member << "\n";
  }
  (void)writer->finish();
  std::ifstream in(archive_path(), std::ios::binary);
  const std::string archive((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  item.archive = archive_path();
  item.archive_size = archive.size();
  item.artifact = Artifact{"bench", "1.0", ridod::crypto::sha256_hex(archive)};
  return item;
}

const ManagedPlannedItem& item() {
  static const ManagedPlannedItem made = [] {
    fs::remove_all(work_dir());
    fs::create_directories(work_dir());
    return make_inputs();
  }();
  return made;
}

ManagedInstallContext fresh_context() {
  const auto root = work_dir() / "game";
  fs::remove_all(root);
  fs::remove_all(work_dir() / "data");
  fs::create_directories(root);
  Layout layout{root.string(), PbzResources{}, {}};
  return ManagedInstallContext{InstallScope{"pbz", "bench", root.string()},
                               resolve_managed_install_dir(work_dir() / "data", layout, "bench"), layout};
}

std::uint64_t last_flushes = 0;

bool install_once() {
  const auto context = fresh_context();
  const std::map<std::string, Selection> selections = {{"bench", Selection{"", "1.0", true, {}}}};
  const auto flushes_before = ridod::platform::flush_call_count();
  auto summary = compute_managed_change(context, {item()}, selections, {}, false, false);
  if (!summary) return false;
  auto done = run_managed_install_transaction(context, "bench-op", *summary, {item()}, {}, {});
  last_flushes = ridod::platform::flush_call_count() - flushes_before;
  return done.has_value();
}

std::string unzip_and_check_command() {
  const auto out = (work_dir() / "unzipped").native();
  return join({"rm -rf '", out, "' && unzip -q -o '", archive_path().native(), "' -d '", out, "' && cd '", out,
               "' && sha256sum --quiet -c '", (work_dir() / "sums.txt").native(), "'"});
}

double seconds_of(const std::function<void()>& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ManagedTransaction(benchmark::State& state) {
  (void)item();
  for (auto _ : state) {
    if (!install_once()) state.SkipWithError("transaction failed");
  }
  state.counters["flushes"] = static_cast<double>(last_flushes);
}

void BM_UnzipThenSha256sum(benchmark::State& state) {
  (void)item();
  for (auto _ : state) {
    if (std::system(unzip_and_check_command().c_str()) != 0) state.SkipWithError("unzip or sha256sum failed");
  }
}

BENCHMARK(BM_ManagedTransaction)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_UnzipThenSha256sum)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  bench_root = ridod::bench::take_bench_dir(argc, argv);
  ridod::bench::run_benchmarks(argc, argv);
  (void)item();
  bool ok = true;
  const double ours = seconds_of([&] { ok = install_once(); });
  const double theirs = seconds_of([] { (void)std::system(unzip_and_check_command().c_str()); });
  // Staged files, the blob store's copies and the game files.
  const std::uint64_t written = 3 * (total_bytes / file_count) * file_count;
  std::printf("managed install: %s %.2fs, unzip + sha256sum -c %.2fs, ratio %.2f (below 1 is faster)\n",
              ok ? "ours" : "ours (FAILED)", ours, theirs, ours / theirs);
  std::printf("bytes written by the transaction: %llu (staging, blobs, game files), flushes: %llu\n",
              static_cast<unsigned long long>(written), static_cast<unsigned long long>(last_flushes));
  fs::remove_all(work_dir());
  return 0;
}
