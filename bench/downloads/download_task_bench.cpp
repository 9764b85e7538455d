// A 1 GiB artifact over loopback HTTPS through a block page's download
// task (task journal, progress rows and a watching receiver on), next to
// `curl -o` fetching the same file from the same server in the same run.
// Prints where the task's time goes (its first byte on disk, its last, the
// verifying row, the ready row) beside curl's first byte, and the
// task-to-curl time ratio. The task must also store small records durably,
// which curl never does: its row when it starts, the artifact's
// registration, the row turned to downloading, to verifying once the last
// byte is in, and to ready. The floor it is set against as well is curl's
// run followed at once by as many durable writes of a row-sized file on the
// same volume (the first of them waits for whatever curl left unwritten).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "blocks/download/download_host.hpp"
#include "blocks/download/staging.hpp"
#include "bench_support/bench_main.hpp"
#include "bench_support/loopback_download.hpp"
#include "core/fs/durable_write.hpp"

namespace {

using namespace ridod;
namespace stdfs = std::filesystem;

constexpr std::size_t file_size = bench::loopback_file_size;

double task_seconds = 0, task_first_byte = 0, durable_row_seconds = 0;

struct Fixture : bench::LoopbackDownload {
  blocks::DownloadArtifact artifact;

  Fixture() : LoopbackDownload("big.zip") {
    artifact.artifactId = "big";
    artifact.version = "1.0.0";
    artifact.purpose = content_rules::ArtifactPurpose::resource;
    artifact.format = "zip";
    artifact.url = url;
    artifact.size = file_size;
    artifact.sha256 = sha256;
    artifact.upstreamLicense.source = "Bench";
    artifact.upstreamLicense.evidenceUrl = "https://dl.example.test/licence";
    artifact.upstreamLicense.redistribution = "Bench only";
  }

  // One task from start to ready on a fresh data folder.
  bool task_download(int round) {
    const stdfs::path data = dir / ("task-" + std::to_string(round));
    auto locks = std::make_shared<async::NamedLockTable>();
    auto base = blocks::open_download_store(data, blocks::make_download_settings(data / "download-cache", locks), true);
    if (!base) return false;
    auto host = std::make_shared<blocks::DownloadBlockHost>();
    host->base = std::move(*base);
    host->root = data / "download-cache";
    host->runtime = &runtime;
    host->resolve = [this](std::string_view, std::string_view) {
      return Result<std::optional<blocks::DownloadArtifact>, payload::TaskError>(
          std::optional<blocks::DownloadArtifact>(artifact));
    };
    auto permit = std::make_shared<blocks::PagePermit>();
    blocks::DownloadGrant grant;
    grant.caller.binding.scope.game = "gta6";
    grant.caller.admission = blocks::AdmissionCheck(permit);
    grant.caller.group = payload::PermissionGroup::download;
    grant.game_key = "gta6";
    // The page's watch: every row change is taken off the channel.
    auto receiver = host->store().subscribe_host();
    std::atomic<bool> done{false};
    std::atomic<std::size_t> events{0};
    std::thread watcher([&] {
      while (!done.load()) {
        while (receiver.try_recv()) events.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    const blocks::ArtifactKey key{"gta6", artifact.artifactId, artifact.version, artifact.sha256};
    const stdfs::path part =
        data / "download-cache" / "incoming" / blocks::artifact_storage_key(key) / "artifact.part";
    // Where the time goes, from the start request on: the first and the
    // last byte in the part file, the row turned to verifying (stored
    // durably) and the verified, moved file.
    bench::FileGrowthWatch bytes(part, file_size);
    const auto started = std::chrono::steady_clock::now();
    const auto seconds_since_start = [&] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    };
    double first_progress = 0, verifying = 0;
    auto id = blocks::handle_download_start(*host, grant, "big", "bench", true);
    bool ready = false;
    while (id) {
      auto rows = host->store().list_rows();
      if (!rows || rows->empty()) break;
      const auto& state = (*rows)[0].snapshot.state;
      const auto status = state.status;
      if (first_progress == 0 && state.done_bytes > 0) first_progress = seconds_since_start();
      if (verifying == 0 && status == blocks::DownloadStatus::verifying) verifying = seconds_since_start();
      if (status == blocks::DownloadStatus::ready) {
        ready = true;
        task_first_byte = bytes.first_byte();
        std::printf(
            "task stages: first byte %.3f s, last byte %.3f s, first progress row %.3f s, verifying row %.3f s, "
            "ready %.3f s\n",
            task_first_byte, bytes.full(), first_progress, verifying, seconds_since_start());
        break;
      }
      if (status == blocks::DownloadStatus::failed || status == blocks::DownloadStatus::cancelled) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    done.store(true);
    watcher.join();
    std::printf("task round %d: %zu row events, %llu journal writes\n", round, events.load(),
                static_cast<unsigned long long>(host->store().journal_writes()));
    return ready;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

bench::CurlTimes curl;
int round_number = 0;

void BM_DownloadTask(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    bench::settle_volume(f.dir.path());
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    if (!f.task_download(++round_number)) state.SkipWithError("download task failed");
    task_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size));
}

// The durable writes of small records that one download task makes (see
// the head of this file).
constexpr int task_durable_writes = 5;

// curl's run, then the task's durable writes of row-sized files on the same
// volume right after it.
void BM_CurlDownload(benchmark::State& state) {
  auto& f = fixture();
  bench::fetch_with_curl(state, f, curl);
  const auto start = std::chrono::steady_clock::now();
  const std::string row(400, 'r');
  for (int i = 0; i < task_durable_writes; ++i) {
    if (!fs::write_file_atomically(f.dir / "row-after-curl.json", row)) state.SkipWithError("durable write failed");
  }
  durable_row_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

BENCHMARK(BM_DownloadTask)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlDownload)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  bench::run_benchmarks(argc, argv);
  if (curl.seconds > 0 && task_seconds > 0) {
    const double floor = curl.seconds + durable_row_seconds;
    std::printf("first byte on disk: task %.3f s (from its start request), curl -o %.3f s (from its start)\n",
                task_first_byte, curl.first_byte);
    std::printf("floor: curl -o %.3f s + %d durable row-sized writes right after it %.3f s = %.3f s\n",
                curl.seconds, task_durable_writes, durable_row_seconds, floor);
    std::printf("download task / floor time ratio: %.3f\n", task_seconds / floor);
    std::printf("download task / curl -o time ratio: %.3f (goal: at most 1.10)\n", task_seconds / curl.seconds);
  }
  return 0;
}
