// The Path of Exile localization flows against the everyday tools, in one
// run: preparing and applying a Simplified Chinese package of 120 MiB of
// replacements (15 files of 8 MiB) on a fixture client, beside `cp`,
// `sha256sum` and `sync` of the same bytes, and beside `cp`,
// `openssl dgst -sha256` and `sync` (the floor: OpenSSL's SHA-NI digest,
// the one the program hashes with; goal: at most 1.5 times). Beside them, what the flows must do that the tools do not,
// timed with the same tools: a second flushed copy (the plan is staged
// flushed, then the game folder gets its own) and four more digests of the
// bytes (the package, the staged files read back in, the written bundle
// read back, the published files read through the new index). The time and the flushes (fsync calls of the file layer, files
// and folders) of each progress phase are printed, and the ledger saves
// among them. Inputs are made under --bench_dir (else $TMPDIR) and removed
// afterwards.
//
// --compressed_client=1 ships the client as the game does: every chunk of
// its bundles a compressed Kraken stream that only the game's decoder
// reads, and each replaced file's original as large as its replacement,
// so the prepare decodes 120 MiB of originals chunk by chunk;
// --index_files=<n> adds that many small files to the client, for an
// index of a real client's size.
#include <benchmark/benchmark.h>

#include "bench_support/bench_main.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "commands/poe_localization/localization_plan.hpp"
#include "core/crypto/sha256.hpp"
#include "platform/sync_count.hpp"
#include "support/poe_client_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ridod::poe_localization;
namespace fixture = ridod::testing::poe;

constexpr std::size_t file_count = 15;
constexpr std::size_t file_size = 8u << 20;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Counts the ledger saves the apply asks for; each is a flushed file and a
// flushed folder.
class CountingLedger final : public LocalizationLedger {
public:
  explicit CountingLedger(InstallLedgerStore& inner) : inner_(inner) {}
  int saves = 0;
  std::optional<Receipt> find_poe_ledger_entry(const fs::path& r) const override { return inner_.find_poe_ledger_entry(r); }
  void put_poe_ledger_entry(const fs::path& r, Receipt x) override { inner_.put_poe_ledger_entry(r, std::move(x)); }
  LocResult<std::optional<Bytes>> read_original_index_backup(const fs::path& r) const override {
    return inner_.read_original_index_backup(r);
  }
  bool ledger_has_install(const fs::path& r) const override { return inner_.ledger_has_install(r); }
  bool ledger_records_file(const fs::path& r, const fs::path& f) const override { return inner_.ledger_records_file(r, f); }
  LocResult<void> register_planned_write(const fs::path& r, const fs::path& f, ByteView b) override {
    return inner_.register_planned_write(r, f, b);
  }
  void note_written_file(const fs::path& r, const fs::path& f) override { inner_.note_written_file(r, f); }
  void note_read_back_file(const fs::path& r, const fs::path& f, const ridod::ledger::Fp& b) override {
    inner_.note_read_back_file(r, f, b);
  }
  void refresh_recorded_file_digest(const fs::path& f) override { inner_.refresh_recorded_file_digest(f); }
  LocResult<void> move_recorded_file(const fs::path& a, const fs::path& b) override {
    return inner_.move_recorded_file(a, b);
  }
  void mark_moved_file(const fs::path& f) override { inner_.mark_moved_file(f); }
  LocResult<void> persist_ledger() override {
    ++saves;
    return inner_.persist_ledger();
  }
  LocResult<ridod::ledger::RestoreResultView> restore_install_from_ledger(const fs::path& r) override {
    return inner_.restore_install_from_ledger(r);
  }
  bool ledger_records_other_files(const fs::path& r, const std::vector<std::string>& p) const override {
    return inner_.ledger_records_other_files(r, p);
  }

private:
  InstallLedgerStore& inner_;
};

const char* phase_name(LocalizationPhase phase) {
  static const char* names[] = {"preparing", "compressingBundle", "compressingIndex", "staging", "ready",
                                "restoring", "writingBundle",     "writingIndex",     "verifying", "complete"};
  return names[static_cast<int>(phase)];
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = ridod::bench::take_bench_dir(argc, argv) / "poe_localization_bench";
  const bool compressed_client = ridod::bench::take_bench_count(argc, argv, "compressed_client", 0) == 1;
  const std::uint64_t index_files = ridod::bench::take_bench_count(argc, argv, "index_files", 0);
  ridod::bench::run_benchmarks(argc, argv);
  fs::remove_all(dir);
  const fs::path client = dir / "client";
  const fs::path plans = dir / "plans";
  const fs::path loose = dir / "loose";
  fs::create_directories(plans);
  fs::create_directories(loose);

  // The client's own files and the package's replacements.
  std::mt19937_64 rng(5);
  auto random_text = [&](std::size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  };
  const auto languages = fixture::serialize_languages(fixture::standard_languages(), false);
  fixture::FixtureBundle base{"Data/Base", {{"Data/Languages.dat", std::string(languages.begin(), languages.end())}}};
  CachedPackage package;
  for (std::size_t i = 0; i < file_count; ++i) {
    const auto path = "Data/Big" + std::to_string(i) + ".dat";
    // A compressed original repeats the bytes eight back, with a fresh byte
    // every 32, which the fixture's Kraken streams compress.
    std::string original = "original " + std::to_string(i);
    if (compressed_client) {
      original = random_text(file_size);
      for (std::size_t at = 8; at < original.size(); ++at) {
        if (at % 32 != 0) original[at] = original[at - 8];
      }
    }
    base.files.push_back({path, original});
    const auto content = random_text(file_size);
    package.metadata.files.push_back({path, content.size(), ridod::crypto::sha256_hex(content),
                                      ridod::crypto::sha256_hex(original)});
    package.contents.emplace_back(content.begin(), content.end());
    std::FILE* f = std::fopen((loose / (std::to_string(i) + ".dat")).c_str(), "wb");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }
  for (std::uint64_t i = 0; i < index_files; ++i) base.files.push_back({"Art/Filler/" + std::to_string(i) + ".dds", "x"});
  fixture::ClientDescription description{{base}};
  if (compressed_client) description.chunk_form = fixture::ChunkForm::kraken_lz;
  fixture::write_client(client, description);
  package.metadata.version = "1.0";
  {
    std::FILE* f = std::fopen((client / "Bundles2" / "_.index.bin").c_str(), "rb");
    std::string index;
    char buffer[65536];
    while (auto n = std::fread(buffer, 1, sizeof buffer, f)) index.append(buffer, n);
    std::fclose(f);
    package.metadata.source_index_sha256 = ridod::crypto::sha256_hex(index);
  }

  // The tools: copy, digest and flush the same 120 MiB, each timed.
  const std::string copy_to = (dir / "copy").string();
  const auto timed_tool = [](const std::string& command) {
    const auto start = std::chrono::steady_clock::now();
    const int status = std::system(command.c_str());
    if (status != 0) std::printf("tool failed (%d): %s\n", status, command.c_str());
    return seconds_since(start);
  };
  std::system("sync");
  const double cp_seconds =
      timed_tool("mkdir -p '" + copy_to + "' && cp '" + loose.string() + "'/*.dat '" + copy_to + "'/");
  const double sha_seconds = timed_tool("sha256sum '" + copy_to + "'/*.dat > /dev/null");
  const double openssl_seconds = timed_tool("openssl dgst -sha256 '" + copy_to + "'/*.dat > /dev/null");
  const double sync_seconds = timed_tool("sync");
  const double tools = cp_seconds + sha_seconds + sync_seconds;
  const double floor = cp_seconds + openssl_seconds + sync_seconds;
  const std::string second_copy_to = (dir / "second-copy").string();
  const double second_cp_seconds =
      timed_tool("mkdir -p '" + second_copy_to + "' && cp '" + loose.string() + "'/*.dat '" + second_copy_to + "'/");
  const double second_sync_seconds = timed_tool("sync");
  const double required_floor = floor + second_cp_seconds + second_sync_seconds + 4 * openssl_seconds;

  auto store = InstallLedgerStore::load(dir / "install_ledger.json", ridod::ledger::PoeGame::poe1);
  if (!store) return 1;
  CountingLedger ledger(*store);
  auto codec = ridod::poe_bundle::mermaid_level5_codec();
  struct PhaseCost {
    double seconds = 0;
    std::uint64_t flushes = 0;
  };
  std::map<std::string, PhaseCost> phases;
  LocalizationPhase current = LocalizationPhase::preparing;
  auto phase_start = std::chrono::steady_clock::now();
  auto phase_flushes = ridod::platform::flush_call_count();
  std::string operation = "prepare";
  ProgressSink progress = [&](const LocalizationProgress& p) {
    if (p.phase == current) return;
    auto& cost = phases[operation + " " + phase_name(current)];
    cost.seconds += seconds_since(phase_start);
    cost.flushes += ridod::platform::flush_call_count() - phase_flushes;
    current = p.phase;
    phase_start = std::chrono::steady_clock::now();
    phase_flushes = ridod::platform::flush_call_count();
  };

  // The package cache hands its packages over as they are; copying 120 MiB
  // into the call is no part of the prepare.
  std::vector<CachedPackage> packages;
  packages.push_back(std::move(package));
  std::system("sync");
  const auto prepare_flushes_before = ridod::platform::flush_call_count();
  auto prepare_start = std::chrono::steady_clock::now();
  auto plan = prepare_localization_plan(PrepareRequest{client, Language::zh_cn, std::nullopt, plans, std::string(64, 'b'), 1},
                                        ledger, packages, codec, progress);
  const double prepare = seconds_since(prepare_start);
  const auto prepare_flushes = ridod::platform::flush_call_count() - prepare_flushes_before;
  if (!plan) {
    std::printf("prepare failed: %s\n", plan.error().c_str());
    return 1;
  }
  progress({std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0, LocalizationPhase::ready});
  operation = "apply";
  const auto apply_flushes_before = ridod::platform::flush_call_count();
  const int saves_before_apply = ledger.saves;
  auto apply_start = std::chrono::steady_clock::now();
  auto applied = apply_prepared_plan(*plan, ledger, [](const fs::path&) -> LocResult<void> { return ridod::ok; }, "t",
                                     progress);
  const double apply = seconds_since(apply_start);
  const auto apply_flushes = ridod::platform::flush_call_count() - apply_flushes_before;
  progress({std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0, LocalizationPhase::complete});
  phases.erase("prepare ready");
  phases.erase("apply ready");
  if (!applied) {
    std::printf("apply failed: %s\n", applied.error().c_str());
    return 1;
  }
  for (const auto& [name, cost] : phases) {
    std::printf("phase %-26s %8.3fs %6llu flushes\n", name.c_str(), cost.seconds,
                static_cast<unsigned long long>(cost.flushes));
  }
  std::printf("prepare %.3fs, %llu flushes (%zu staged files)\n", prepare,
              static_cast<unsigned long long>(prepare_flushes), plan->physical.size());
  std::printf("apply   %.3fs, %llu flushes (%d ledger saves)\n", apply, static_cast<unsigned long long>(apply_flushes),
              ledger.saves - saves_before_apply);
  std::printf("cp %.3fs + sha256sum %.3fs + sync %.3fs = %.3fs\n", cp_seconds, sha_seconds, sync_seconds, tools);
  const double ratio = (prepare + apply) / tools;
  std::printf("ratio %.2f\n", ratio);
  std::printf("cp %.3fs + openssl dgst -sha256 %.3fs + sync %.3fs = %.3fs (the floor)\n", cp_seconds, openssl_seconds,
              sync_seconds, floor);
  const double floor_ratio = (prepare + apply) / floor;
  std::printf("ratio to the floor %.2f (goal at most 1.5): %s\n", floor_ratio, floor_ratio <= 1.5 ? "met" : "missed");
  const double two_copies = floor + second_cp_seconds + second_sync_seconds;
  std::printf("the floor + a second flushed copy (cp %.3fs + sync %.3fs) = %.3fs, %.2f times the floor; ratio %.2f\n",
              second_cp_seconds, second_sync_seconds, two_copies, two_copies / floor, (prepare + apply) / two_copies);
  std::printf("the flows' own floor: that + four more digests (4 x %.3fs) = %.3fs, %.2f times the floor; ratio %.2f\n",
              openssl_seconds, required_floor, required_floor / floor, (prepare + apply) / required_floor);
  fs::remove_all(dir);
  return 0;
}
