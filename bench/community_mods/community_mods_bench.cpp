// The community-mod package step and commit:
//   verify_and_stage  a 250 MiB package: the whole package read and its
//                     SHA-256 checked, the archive opened, the 200
//                     declared files (64 MiB, the declaration's cap, as
//                     deflated text) inflated, each checked against its
//                     size and SHA-256 and written flushed into a staging
//                     folder; the rest are undeclared stored entries the
//                     step passes over
//   sha256sum_unzip   the yardstick on the same package: `sha256sum` of it
//                     and `unzip -q` of the 200 declared entries
//   openssl_unzip     the same with `openssl dgst -sha256` (the floor:
//                     OpenSSL's SHA-NI digest, which the step hashes with)
//   ten_mod_commit    one transaction moving ten staged mods (five files
//                     each) into the store with their receipts and the
//                     state, with the flushes it makes per commit
// The package is written again before each iteration outside the timing
// (the step deletes it). After the run the best times of the package step
// and of both sets of tools and the ratios are printed (goal: no slower).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "bench_support/bench_main.hpp"
#include "commands/community_mods/failure_records.hpp"
#include "commands/community_mods/mod_package_staging.hpp"
#include "commands/community_mods/transaction/mod_transaction.hpp"
#include "commands/community_mods/transaction/receipts.hpp"
#include "core/crypto/sha256.hpp"
#include "core/zip/writer.hpp"
#include "platform/sync_count.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace cm = ridod::community_mods;
namespace mt = ridod::mod_transaction;
using ridod::content_rules::ModEntry;

// The size arithmetic on the next constant, the printed line in main and the SHA-256 list all
// follow this count; changing it moves the total of inflated bytes as well.
constexpr int declared_count = 200;
// 200 * 335544 = 67108800, which is 64 bytes under 64 MiB (67108864). One byte more per file would
// give 67109000 and pass the cap, so raise this only together with a lower count.
constexpr std::size_t declared_size = 335544;  // 200 of them: just under 64 MiB
constexpr std::size_t package_size = 250u * 1048576u;
constexpr std::size_t padding_entry = 6u * 1048576u;

// Set once in main, before the run. Each package, staging folder, store and unzipped tree of the
// benchmarks lies below it, so removing this one folder at the end clears them together.
stdfs::path g_folder;

// The archive's bytes with the declaration that matches them, and the declared names again as
// plain strings for the unzip command line. A Package with an empty zip means that making it
// failed.
struct Package {
  std::string zip;
  ModEntry entry;
  std::vector<std::string> names;
};

// A xorshift step: it advances the caller's state and returns it. The state must not be zero,
// since zero maps to itself and would give zeros for ever; both seeds used here are nonzero. The
// same seed repeats the same sequence, so the package contents do not change from run to run.
std::uint64_t bench_next(std::uint64_t& s) {
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

// Lines of settings such as a mod ships: text that deflates about as
// well as real configuration and scripts do.
std::string settings_text(int n, std::size_t size) {
  // The file number goes into the seed, so two declared files differ in content while each stays
  // the same in every run.
  std::uint64_t s = 0x9e3779b97f4a7c15ull + static_cast<std::uint64_t>(n);
  std::string out;
  // The loop can run past size by less than one line. The longest line here, with a three-digit n
  // and a six-digit offset, is 40 bytes, so 64 spare bytes avoid a reallocation.
  out.reserve(size + 64);
  static const char hex[] = "0123456789abcdef";
  while (out.size() < size) {
    out += "local value_" + std::to_string(n) + "_" + std::to_string(out.size()) + " = \"";
    const auto r = bench_next(s);
    // Writes the low 48 bits of r as twelve hex digits, lowest first: a value ending in 0x1a
    // starts with "a1".
    for (int i = 0; i < 12; ++i) out += hex[(r >> (i * 4)) & 15];
    out += "\"\n";
  }
  // Cuts the last line wherever it stands so that the length is exactly size; the total against
  // the cap depends on that.
  out.resize(size);
  return out;
}

// Fills in the parts of the declaration that depend on the id alone. The file list and the
// delivery artifact stay empty until make_package has the bytes to hash.
ModEntry bench_entry(const std::string& id) {
  ModEntry e;
  e.id = id;
  e.game = "pbz";
  e.name = id;
  e.summary = "bench";
  e.category = "mod";
  e.version = "1.0.0";
  e.upstream.provider = "Harborlog";
  e.upstream.page_url = "https://mods.example.org/" + id;
  e.upstream.version = e.version;
  e.upstream.authors = {"Tess"};
  e.upstream.permission_evidence_ref = "evidence-" + id;
  e.install.adapter_id = "ue4ss-mods";
  e.install.mod_folder = id;
  return e;
}

// `files` declared files, then undeclared stored entries until the package
// holds about `total` bytes.
Package make_package(const std::string& id, int files, std::size_t file_size, std::size_t total) {
  Package p;
  p.entry = bench_entry(id);
  auto writer = ridod::zip::ZipWriter::in_memory();
  ridod::zip::ZipEntryOptions text;
  for (int n = 0; n < files; ++n) {
    const std::string name = "Scripts/part" + std::to_string(n) + ".lua";
    const auto content = settings_text(n, file_size);
    if (!writer.add(name, std::as_bytes(std::span(content.data(), content.size())), text)) return {};
    // The digest and size are those of the plain content, not of the deflated bytes, because the
    // step compares them after inflating.
    p.entry.install.files.push_back({name, ridod::crypto::sha256_hex(content), content.size()});
    p.names.push_back(name);
  }
  ridod::zip::ZipEntryOptions stored;
  // The noise is kept uncompressed, so each padding entry adds its full 6 MiB to the package and
  // the loop below can reckon with it.
  stored.method = static_cast<std::uint16_t>(ridod::zip::Method::stored);
  std::uint64_t s = 0x2545f4914f6cdd1dull;
  // Another entry is added only while it still fits, so 250 MiB takes one more as long as the
  // archive is at 244 MiB or less. A total of 0 fails the test at once and gives a package without
  // padding. Entry headers and the directory that finish writes are not reckoned in, hence "about"
  // total.
  for (std::size_t n = 0; writer.bytes().size() + padding_entry <= total; ++n) {
    std::string noise(padding_entry, '\0');
    // 6 MiB is a multiple of 8, so these steps fill the whole entry. The state s is not reset
    // between entries, so the noise goes on instead of repeating.
    for (std::size_t i = 0; i + 8 <= noise.size(); i += 8) {
      const auto r = bench_next(s);
      std::memcpy(noise.data() + i, &r, 8);
    }
    if (!writer.add("Extras/noise" + std::to_string(n) + ".pak", std::as_bytes(std::span(noise.data(), noise.size())),
                    stored)) {
      return {};
    }
  }
  if (!writer.finish()) return {};
  const auto& bytes = writer.bytes();
  p.zip.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Hashed only after finish, since the digest and size must cover the complete archive, its
  // closing directory included.
  p.entry.delivery_artifact = {"https://dl.example.invalid/" + id + ".zip", ridod::crypto::sha256_hex(p.zip),
                               p.zip.size()};
  return p;
}

bool write_package(const stdfs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// The one way into the step for both benchmarks and the closing comparison, so all of them stage
// with the same receipt serializer. The result owns what the commit needs later: the entry and the
// staging folder.
ridod::Result<cm::StagedModPackage, ridod::RuntimeStatus> stage(const stdfs::path& data, const stdfs::path& file,
                                                               const ModEntry& entry) {
  return cm::verify_and_stage_mod_package(data, file, entry,
                                          [](const ModEntry& e) { return mt::serialize_mod_receipt(e); });
}

// Built at the first call and kept until the program ends, so the reference stays valid. main
// makes that first call before the run, which keeps the building out of the timings.
const Package& big_package() {
  static const Package p = make_package("lantern-lights", declared_count, declared_size, package_size);
  return p;
}

bool stage_big_once() {
  const auto data = g_folder / "data";
  const auto file = g_folder / "package.zip";
  if (!write_package(file, big_package().zip)) return false;
  auto staged = stage(data, file, big_package().entry);
  std::error_code ec;
  // Removed whether or not staging succeeded, so the next call does not find the files of this
  // one.
  stdfs::remove_all(data / "mods" / "staging", ec);
  return static_cast<bool>(staged);
}

// Joins both tools into one shell command. The && lets unzip start only after the digest command
// succeeded, and naming the declared entries keeps unzip from extracting the padding, which the
// step passes over too.
template <ridod::bench::Sha256Tool tool>
bool tools_once() {
  // A copy apart from package.zip, because the step deletes the package it is given while the
  // tools need theirs for each call.
  const auto file = g_folder / "tools.zip";
  const auto out = g_folder / "unzipped";
  std::string command = std::string(ridod::bench::sha256_tool_command(tool)) + " '" + file.string() +
                        "' >/dev/null && unzip -q -o '" + file.string() + "'";
  for (const auto& name : big_package().names) command += " '" + name + "'";
  command += " -d '" + out.string() + "'";
  // Zero means that the shell ran and that both the digest and the extraction ended without an
  // error.
  const bool done = std::system(command.c_str()) == 0;
  std::error_code ec;
  stdfs::remove_all(out, ec);
  return done;
}

void verify_and_stage(benchmark::State& state) {
  const auto data = g_folder / "data";
  const auto file = g_folder / "package.zip";
  for (auto _ : state) {
    state.PauseTiming();
    if (!write_package(file, big_package().zip)) return state.SkipWithError("the package could not be written");
    state.ResumeTiming();
    auto staged = stage(data, file, big_package().entry);
    state.PauseTiming();
    if (!staged) return state.SkipWithError(staged.error().display().c_str());
    std::error_code ec;
    stdfs::remove_all(data / "mods" / "staging", ec);
    state.ResumeTiming();
  }
  // Counts the bytes of the package, not the inflated text, in the same way as tools_unzip, so the
  // two throughputs can be compared directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * big_package().zip.size()));
}
BENCHMARK(verify_and_stage)->Unit(benchmark::kMillisecond)->UseRealTime();

template <ridod::bench::Sha256Tool tool>
void tools_unzip(benchmark::State& state) {
  for (auto _ : state) {
    if (!tools_once<tool>()) return state.SkipWithError("the SHA-256 tool or unzip failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * big_package().zip.size()));
}
// Wall-clock time is needed here: the work happens in child processes, whose CPU time is not part
// of this process's own.
BENCHMARK_TEMPLATE(tools_unzip, ridod::bench::Sha256Tool::coreutils)->Name("sha256sum_unzip")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(tools_unzip, ridod::bench::Sha256Tool::openssl)->Name("openssl_unzip")->Unit(benchmark::kMillisecond)->UseRealTime();

// Ignores its arguments and answers ok, so the processes of the machine have no influence on the
// commit.
ridod::Result<void, ridod::RuntimeStatus> bench_not_running(std::string_view, const stdfs::path&) { return ridod::ok; }

void ten_mod_commit(benchmark::State& state) {
  const auto data = g_folder / "commit-data";
  const auto root = g_folder / "game";
  stdfs::create_directories(root);
  std::vector<Package> packages;
  // Five files of 4096 bytes each and a total of 0, so no padding: a commit moves 50 small files,
  // and its time is not ruled by copying bulk data.
  for (int m = 0; m < 10; ++m) packages.push_back(make_package("bench-mod-" + std::to_string(m), 5, 4096, 0));
  std::uint64_t flushes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    // Takes the store, the ledger and the state of the previous commit away, so each iteration
    // commits into an empty data folder. This and the staging below run with the timer paused.
    stdfs::remove_all(data, ec);
    mt::TransactionInputs in;
    in.data_folder = data;
    in.root = root;
    in.game = "pbz";
    in.ledger_path = data / "install_ledger.json";
    in.running = bench_not_running;
    for (const auto& p : packages) {
      const auto file = g_folder / (p.entry.id + ".zip");
      if (!write_package(file, p.zip)) return state.SkipWithError("a package could not be written");
      auto staged = stage(data, file, p.entry);
      if (!staged) return state.SkipWithError(staged.error().display().c_str());
      cm::Entry e;
      e.game = "pbz";
      e.install_id = cm::mod_root_id(root);
      e.mod_id = p.entry.id;
      e.installed_version = p.entry.version;
      e.desired_enabled = true;
      e.pending = true;
      // Made by the same serializer that stage hands to the step, so the state names the receipt
      // in the form used at staging.
      e.receipt_id = *mt::serialize_mod_receipt(p.entry);
      e.mod_folder = p.entry.install.mod_folder;
      in.desired.entries.push_back(std::move(e));
      // Each package adds one desired entry and one release, in the same order. The staging folder
      // passes to the transaction here; staged must not be used after this.
      in.releases.emplace_back(std::move(staged->entry), std::move(staged->staging_dir));
    }
    // Read after staging, whose own flushes would otherwise be counted as part of the commit.
    const auto before = ridod::platform::flush_call_count();
    state.ResumeTiming();
    // The inputs are moved away, which is why they are built again in every iteration.
    auto committed = mt::run_mod_transaction(std::move(in));
    state.PauseTiming();
    flushes += ridod::platform::flush_call_count() - before;
    if (!committed) return state.SkipWithError(committed.error().status.display().c_str());
    state.ResumeTiming();
  }
  state.counters["fsyncs"] = static_cast<double>(flushes) / static_cast<double>(state.iterations());
}
BENCHMARK(ten_mod_commit)->Unit(benchmark::kMillisecond)->UseRealTime();

using ridod::bench::best_seconds;

}  // namespace

int main(int argc, char** argv) {
  const stdfs::path base = ridod::bench::take_bench_dir(argc, argv);
  // mkdtemp replaces the six X characters in place, so it needs this writable string, which
  // afterwards holds the name of the new folder.
  std::string pattern = (base / "ridod-community-mods-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  g_folder = pattern;
  const auto& package = big_package();
  // Stops before any timing if the package is empty, the mark of a failed build, or larger than
  // the step's read cap.
  if (package.zip.empty() || package.zip.size() > cm::mod_package_read_cap) {
    std::fprintf(stderr, "the package could not be made within its cap\n");
    return 1;
  }
  std::printf("package: %zu bytes, %d declared files of %zu bytes\n", package.zip.size(), declared_count,
              declared_size);
  if (!write_package(g_folder / "tools.zip", package.zip)) return 1;
  ridod::bench::run_benchmarks(argc, argv);
  const double ours = best_seconds(stage_big_once);
  const double tools = best_seconds(tools_once<ridod::bench::Sha256Tool::coreutils>);
  const double floor = best_seconds(tools_once<ridod::bench::Sha256Tool::openssl>);
  // A ratio below 1 means the step was faster: 0.30 s against 0.40 s prints 0.75. If the tools'
  // time is not above zero, -1.00 is printed in place of a division.
  std::printf("best: verify and stage %.3f s, sha256sum + unzip -q %.3f s, ratio %.2f (goal: at most 1)\n", ours,
              tools, tools > 0 ? ours / tools : -1.0);
  std::printf("best: verify and stage %.3f s, openssl dgst -sha256 + unzip -q (the floor) %.3f s, ratio %.2f\n", ours,
              floor, floor > 0 ? ours / floor : -1.0);
  std::error_code ec;
  stdfs::remove_all(g_folder, ec);
  return 0;
}
