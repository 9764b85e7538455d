// The Path of Exile localization flows against the everyday tools, in one
// run: preparing and applying a Simplified Chinese package of 120 MiB of
// replacements (15 files of 8 MiB) on a fixture client, beside `cp`,
// `sha256sum` and `sync` of the same bytes (goal: at most 3 times their
// time). The time of each progress phase and the number of flushes the
// flows ask for are printed. Inputs are made under --bench_dir (else
// $TMPDIR) and removed afterwards.
#include <benchmark/benchmark.h>

#include "bench_support/bench_main.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "commands/poe_localization/localization_plan.hpp"
#include "core/crypto/sha256.hpp"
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
    const auto original = "original " + std::to_string(i);
    base.files.push_back({path, original});
    const auto content = random_text(file_size);
    package.metadata.files.push_back({path, content.size(), ridod::crypto::sha256_hex(content),
                                      ridod::crypto::sha256_hex(original)});
    package.contents.emplace_back(content.begin(), content.end());
    std::FILE* f = std::fopen((loose / (std::to_string(i) + ".dat")).c_str(), "wb");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }
  fixture::write_client(client, fixture::ClientDescription{{base}});
  package.metadata.version = "1.0";
  {
    std::FILE* f = std::fopen((client / "Bundles2" / "_.index.bin").c_str(), "rb");
    std::string index;
    char buffer[65536];
    while (auto n = std::fread(buffer, 1, sizeof buffer, f)) index.append(buffer, n);
    std::fclose(f);
    package.metadata.source_index_sha256 = ridod::crypto::sha256_hex(index);
  }

  // The tools: copy, digest and flush the same 120 MiB.
  auto tools_start = std::chrono::steady_clock::now();
  const std::string copy_to = (dir / "copy").string();
  std::system(("mkdir -p '" + copy_to + "' && cp '" + loose.string() + "'/*.dat '" + copy_to + "'/ && sha256sum '" +
               copy_to + "'/*.dat > /dev/null && sync")
                  .c_str());
  const double tools = seconds_since(tools_start);

  auto store = InstallLedgerStore::load(dir / "install_ledger.json", ridod::ledger::PoeGame::poe1);
  if (!store) return 1;
  CountingLedger ledger(*store);
  auto codec = ridod::poe_bundle::mermaid_level5_codec();
  std::map<std::string, double> phases;
  LocalizationPhase current = LocalizationPhase::preparing;
  auto phase_start = std::chrono::steady_clock::now();
  ProgressSink progress = [&](const LocalizationProgress& p) {
    if (p.phase == current) return;
    phases[phase_name(current)] += seconds_since(phase_start);
    current = p.phase;
    phase_start = std::chrono::steady_clock::now();
  };

  auto prepare_start = std::chrono::steady_clock::now();
  auto plan = prepare_localization_plan(PrepareRequest{client, Language::zh_cn, std::nullopt, plans, std::string(64, 'b'), 1},
                                        ledger, {package}, codec, progress);
  const double prepare = seconds_since(prepare_start);
  if (!plan) {
    std::printf("prepare failed: %s\n", plan.error().c_str());
    return 1;
  }
  progress({std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0, LocalizationPhase::ready});
  auto apply_start = std::chrono::steady_clock::now();
  auto applied = apply_prepared_plan(*plan, ledger, [](const fs::path&) -> LocResult<void> { return ridod::ok; }, "t",
                                     progress);
  const double apply = seconds_since(apply_start);
  progress({std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0, LocalizationPhase::complete});
  if (!applied) {
    std::printf("apply failed: %s\n", applied.error().c_str());
    return 1;
  }
  for (const auto& [name, seconds] : phases) std::printf("phase %-18s %.3fs\n", name.c_str(), seconds);
  const auto staged = plan->physical.size();
  std::printf("flushes: %zu staged files and %zu game files (each file and its folder), %d ledger saves (each "
              "file and folder)\n",
              staged, staged, ledger.saves);
  std::printf("prepare %.3fs, apply %.3fs; cp + sha256sum + sync %.3fs; ratio %.2f (goal at most 3)\n", prepare, apply,
              tools, (prepare + apply) / tools);
  fs::remove_all(dir);
  return 0;
}
