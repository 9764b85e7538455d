// Task store progress under load: unforced updates of 100 running
// downloads, arriving at 10,000 per second of (simulated) time with the
// 250 ms throttle on. The goal is that the store keeps up with that rate
// (items_per_second well above 10,000); the counters show how many updates
// were applied or throttled and how often the journal was written.
//
//   tasks_bench [google benchmark flags]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "blocks/foundation/task_kinds.hpp"
#include "platform/system.hpp"

namespace {

using namespace ridod;
using namespace ridod::blocks;

void BM_ThrottledUpdates(benchmark::State& bench) {
  const auto folder = std::filesystem::temp_directory_path() / ("tasks_bench_" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  platform::ManualClock clock;
  platform::ScopedClock use(clock);
  auto store = DownloadStore::load(folder, TaskKind::download);
  if (!store) {
    bench.SkipWithError("store did not load");
    return;
  }
  auto permit = std::make_shared<PagePermit>();
  BlockCaller caller;
  caller.binding.scope.game = "gta6";
  caller.admission = AdmissionCheck(permit);
  caller.group = payload::PermissionGroup::download;
  constexpr int rows = 100;
  std::vector<payload::DownloadTaskSnapshot> snaps;
  for (int i = 0; i < rows; ++i) {
    auto started = (*store)->start_or_join(caller, "k" + std::to_string(i), "", download_fingerprint("a"));
    ArtifactKey plan{"gta6", "a" + std::to_string(i), "1", "d"};
    auto accepted = (*store)->accept(std::move(std::get<0>(*started)), caller, plan, first_download_state(plan));
    snaps.push_back(*accepted);
  }
  const auto writes_before = (*store)->journal_writes();
  std::uint64_t applied = 0;
  std::uint64_t throttled = 0;
  std::size_t next = 0;
  for (auto _ : bench) {
    clock.advance(std::chrono::microseconds(100));  // 10,000 arrivals per second
    auto& snap = snaps[next];
    next = (next + 1) % rows;
    auto state = snap.state;
    state.status = payload::DownloadStatus::downloading;
    state.done_bytes += 4096;
    auto updated = (*store)->update_row(expected_of(snap), std::move(state));
    if (updated && updated->index() == 0) {
      snap = std::get<0>(*updated);
      ++applied;
    } else {
      ++throttled;
    }
  }
  bench.SetItemsProcessed(bench.iterations());
  bench.counters["applied"] = static_cast<double>(applied);
  bench.counters["throttled"] = static_cast<double>(throttled);
  bench.counters["journal_writes"] = static_cast<double>((*store)->journal_writes() - writes_before);
  std::printf("journal writes: %llu for %llu updates (%llu applied)\n",
              static_cast<unsigned long long>((*store)->journal_writes() - writes_before),
              static_cast<unsigned long long>(bench.iterations()), static_cast<unsigned long long>(applied));
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_ThrottledUpdates)->Iterations(1000000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
