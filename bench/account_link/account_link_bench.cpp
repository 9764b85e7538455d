// The account link's idle work with 4096 known tools: a tick's tool
// synchronisation writes no file (the flushes are counted), and loading
// "poe.json" and comparing what a save would write with it, against
// nlohmann::json reading and writing the same file; prints the ratio.
#include <benchmark/benchmark.h>

#include "bench_support/bench_main.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>

#include "commands/account_link/link_store.hpp"
#include "platform/secrets/credential_store.hpp"
#include "platform/sync_count.hpp"

namespace bench {

using namespace ridod::account_link;

// Set by prepare before the benchmarks run and removed by main at the end; both benchmarks that
// read poe.json build its path from this folder.
std::filesystem::path folder;
std::shared_ptr<LinkStore> store;
// Holds the same 4096 ids as the saved record, so a tick that is handed this set brings no id the
// record lacks.
ToolIds tools;
double load_seconds = 0;
double nlohmann_seconds = 0;
std::uint64_t idle_flushes = 0;

// Clears what an earlier run left, so that the record is built from nothing. It must run before
// the benchmarks, which dereference store.
void prepare(const std::filesystem::path& base) {
  folder = base / "ridod-account-link-bench";
  std::filesystem::remove_all(folder);
  store = std::make_shared<LinkStore>();
  store->local = folder;
  store->credentials = ridod::platform::CredentialStore::open_memory("bench");
  Metadata record;
  record.gen = 12;
  record.owner = 1001;
  record.install_id = "0123456789abcdef0123456789abcdef";
  record.view.state = LinkBindingState::none;
  // The longest id, "tool-4095", takes 9 characters and a closing zero, so 16 bytes are enough.
  char id[16];
  for (int i = 0; i < 4096; ++i) {
    std::snprintf(id, sizeof id, "tool-%04d", i);
    record.known.insert(id);
    tools.insert(id);
  }
  std::lock_guard lock(link_store_lock());
  if (!save_link_state(*store, record)) std::fprintf(stderr, "could not write the link record\n");
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void IdleTickWith4096Tools(benchmark::State& state) {
  // Read after prepare has saved and subtracted below, so prepare's own flushes are left out: 7
  // before and 7 after gives 0.
  const auto before = ridod::platform::flush_call_count();
  for (auto _ : state) {
    auto synced = sync_link_tools(*store, tools, tools, 1'800'000'000, Publish::on, 1001);
    if (!synced) state.SkipWithError("sync failed");
  }
  // A total over the 50 ticks, not a mean for one.
  idle_flushes = ridod::platform::flush_call_count() - before;
  state.counters["flushes"] = static_cast<double>(idle_flushes);
}
BENCHMARK(IdleTickWith4096Tools)->Unit(benchmark::kMillisecond)->Iterations(50);

void LoadAndCompare(benchmark::State& state) {
  const auto path = folder / "account-link" / "poe.json";
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::lock_guard lock(link_store_lock());
    auto record = load_poe_account_link_state(*store);
    if (!record) state.SkipWithError("load failed");
    // Clearing auth_revision is done on a copy, so the loaded record stays as it was. The text
    // made without that field has to match the file byte for byte.
    Metadata persisted = *record;
    persisted.view.auth_revision.reset();
    const bool same = write_link_record(persisted) == read_file(path);
    // Added before the outcome is looked at, so reporting a mismatch is not timed. Both benchmarks
    // that fill these sums make 500 passes, so main can divide one sum by the other.
    load_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!same) state.SkipWithError("the record would be rewritten");
    benchmark::DoNotOptimize(record);
  }
}
BENCHMARK(LoadAndCompare)->Unit(benchmark::kMicrosecond)->Iterations(500);

void NlohmannReadAndCompare(benchmark::State& state) {
  const auto path = folder / "account-link" / "poe.json";
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto bytes = read_file(path);
    auto doc = nlohmann::ordered_json::parse(bytes);
    // ordered_json keeps the keys in the order they were read, where plain json would sort them
    // and the bytes could differ.
    const bool same = doc.dump() == read_file(path);
    nlohmann_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!same) state.SkipWithError("nlohmann wrote other bytes");
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(NlohmannReadAndCompare)->Unit(benchmark::kMicrosecond)->Iterations(500);

}  // namespace bench

int main(int argc, char** argv) {
  bench::prepare(ridod::bench::take_bench_dir(argc, argv));
  ridod::bench::run_benchmarks(argc, argv);
  std::printf("idle ticks with 4096 known tools: %llu flushes (files written)\n",
              static_cast<unsigned long long>(bench::idle_flushes));
  // A sum stays 0 when a filter leaves its benchmark out; the line is then not printed, which also
  // avoids dividing by zero.
  if (bench::load_seconds > 0 && bench::nlohmann_seconds > 0) {
    std::printf("poe.json load and compare: link store time / nlohmann time = %.2f (goal: at most 2)\n",
                bench::load_seconds / bench::nlohmann_seconds);
  }
  std::filesystem::remove_all(bench::folder);
  return 0;
}
