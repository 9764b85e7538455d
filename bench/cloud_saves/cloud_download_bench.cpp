// A cloud backup of a GTA6 save folder (256 MiB in 64 files by default,
// --bench_mib=N and --bench_files=N) taken back as the player's download
// does it: the object fetched with its checkpoint from the stand-in's
// bucket front (HTTPS, relayed from the S3-protocol store), its length and
// SHA-256 checked, then the archive opened and checked, the save tool's
// backup inside restored by the tool and written as a new local snapshot.
// Its yardstick, in the same run: `curl -o` of the same object straight
// from the store over plain HTTP, then `unzip` of it and of the tool's ZIP
// inside it (the files as they come back, with no check at all); and the
// same `curl -o` through the front (the bucket host's TLS and relay, the
// download's own road) with the same `unzip`.
//
// The bench prints each phase, the yardstick it compares with and the
// ratio (goal: at most 1.2 to either floor); a failed run prints no ratio
// and the program exits with 1. The restore runs the save tool (in the
// tests' build its Python stand-in) as separate processes; their
// processor time is printed so the program's own share can be told.
//
//   cloud_download_bench [--bench_dir=<folder>] [--bench_mib=<n>] [--bench_files=<n>]
//                        [google benchmark flags]
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support/bench_main.hpp"
#include "cloud_store_stand.hpp"
#include "blocks/cloud_saves/bundle/cloud_bundle.hpp"
#include "blocks/cloud_saves/bundle/cloud_import.hpp"
#include "blocks/cloud_saves/control/token_source.hpp"
#include "blocks/cloud_saves/transfer/checkpointed_download.hpp"
#include "blocks/cloud_saves/transfer/multipart_upload.hpp"
#include "blocks/cloud_saves/transfer/object_store.hpp"
#include "platform/fs.hpp"
#include "saves/snapshot/snapshot_writer.hpp"
#include "save_bench_fixture.hpp"

namespace {

using namespace ridod;
namespace stdfs = std::filesystem;

bench::SaveFixture save_fixture;
stdfs::path bench_dir;
const stdfs::path tool_path = RIDOD_SAVE_TOOL_STAND_IN_EXE;
constexpr const char* snapshot_id = "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a";
const std::vector<std::string> declared{"saves", "storage"};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

[[noreturn]] void give_up(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::exit(1);
}

struct DownloadFixture : bench::CloudStoreStand {
  DownloadFixture() {
    dir = bench_dir / "ridod-cloud-download-bench";
    stdfs::remove_all(dir);
    stdfs::create_directories(dir / "save" / "storage");
    if (!bench::make_save_files(dir / "save" / "saves", save_fixture)) give_up("the save files could not be written");
    std::FILE* profile = std::fopen((dir / "save" / "storage" / "profile.bin").c_str(), "wb");
    if (profile) {
      std::fputs("profile", profile);
      std::fclose(profile);
    }
    auto file = platform::File::open(tool_path, {});
    if (!file) give_up("the save tool stand-in is missing");
    tool = std::make_unique<saves::SaveToolHandle>(saves::SaveToolHandle{tool_path, std::move(*file)});
    auto host = saves::save_tool_host_of(*tool);
    if (!host) give_up("the save tool has no host");
    tool_host = *host;
    saves::SnapshotRequest request;
    request.game_key = "gta6";
    request.members = {{"saves", dir / "save" / "saves"}, {"storage", dir / "save" / "storage"}};
    request.snapshots_folder = dir / "snapshots";
    request.snapshot_id = snapshot_id;
    request.tool_host = tool_host;
    request.tool_time_limit = std::chrono::hours(1);
    stdfs::create_directories(request.snapshots_folder);
    auto written = saves::write_save_snapshot(request, *tool);
    if (!written || !std::holds_alternative<saves::Receipt>(*written)) give_up("the snapshot failed");
    // The backup in the cloud, sent there the program's way.
    stdfs::create_directories(dir / "work");
    auto built = cloud_bundle::build_cloud_bundle(dir / "snapshots" / snapshot_id, "gta6", declared, dir / "work",
                                                  bundle_tool());
    if (!built) give_up("the bundle failed");
    bundle_size = built->size;
    stdfs::create_directories(dir / "upload");
    auto client = control();
    auto http = cloud_transfer::build_save_http_client();
    if (!http) give_up("no HTTP client");
    cloud_control::CloudUploadRequest upload;
    upload.size_bytes = built->size;
    upload.sha256 = built->sha256;
    upload.origin = cloud_control::UploadOrigin::manual;
    auto sent = cloud_transfer::run_multipart_upload(client, cloud_transfer::ObjectStoreAccess{*http, {}}, built->path,
                                                     dir / "upload" / "upload.json", upload,
                                                     cloud_transfer::UploadRestart::continue_journal, context());
    if (!sent) give_up("the upload failed");
    for (const auto& snapshot : maker.cloud_saves().snapshots()) {
      if (snapshot.sha256 == built->sha256) {
        backup_id = snapshot.backup_id;
        object_key = snapshot.object_key;
      }
    }
    if (backup_id.empty() || object_key.empty()) give_up("the store holds no completed backup");
    stdfs::remove_all(dir / "work");
    stdfs::remove_all(dir / "upload");
  }
  ~DownloadFixture() {
    std::error_code ec;
    stdfs::remove_all(dir, ec);
  }

  cloud_bundle::BundleTool bundle_tool() const {
    return cloud_bundle::BundleTool{tool.get(), tool_host, std::chrono::hours(1)};
  }
  cloud_control::CloudControlClient control() {
    auto source = std::make_shared<cloud_control::CredentialTokenSource>(sessions, 7, sessions->identity().generation);
    auto made = cloud_control::CloudControlClient::create("gta6", cloud_control::CredentialTokenSource::as_source(source),
                                                          [] { return true; });
    if (!made) give_up("no control-plane client");
    return std::move(*made);
  }
  static cloud_transfer::CloudTransferContext context() {
    cloud_transfer::CloudTransferContext made;
    made.gate = [] { return true; };
    return made;
  }

  // One round of the program's road: download, then restore as a snapshot.
  bool program_round(int round) {
    const auto staging = dir / ("staging" + std::to_string(round));
    std::error_code ec;
    stdfs::remove_all(staging, ec);
    stdfs::create_directories(staging);
    stdfs::create_directories(dir / "restored");
    auto client = control();
    auto http = cloud_transfer::build_save_http_client();
    if (!http) return false;
    const double children_before = bench::finished_children_cpu_seconds();
    auto start = std::chrono::steady_clock::now();
    auto fetched = cloud_transfer::download_backup_with_checkpoint(client, *http, staging / "download.json",
                                                                   staging / "backup.zip", backup_id, context());
    download_seconds = seconds_since(start);
    if (!fetched) {
      std::fprintf(stderr, "the download failed\n");
      return false;
    }
    cloud_bundle::ImportOrder order;
    order.archive = staging / "backup.zip";
    order.staging = staging;
    order.game_key = "gta6";
    order.member_ids = declared;
    order.tool = bundle_tool();
    char id[33];
    std::snprintf(id, sizeof id, "%032x", static_cast<unsigned>(round));
    start = std::chrono::steady_clock::now();
    auto imported = cloud_bundle::import_archive_as_snapshot(order, cloud_bundle::SnapshotTarget{dir / "restored", id, {}});
    restore_seconds = seconds_since(start);
    restore_tool_seconds = bench::finished_children_cpu_seconds() - children_before;
    if (!imported) std::fprintf(stderr, "the restore failed: %s\n", imported.error().detail.c_str());
    stdfs::remove_all(staging, ec);
    stdfs::remove_all(dir / "restored" / id, ec);
    return imported.has_value();
  }

  // One round of the yardstick: the same object by curl -o, then unzipped
  // with the tool's ZIP inside it.
  bool yardstick_round(int round) {
    const auto out = dir / ("curl" + std::to_string(round));
    std::error_code ec;
    stdfs::remove_all(out, ec);
    stdfs::create_directories(out);
    auto start = std::chrono::steady_clock::now();
    const bool fetched = bench::run_shell_script("curl -s -f -o \"$1\" \"$2\"",
                                                 {(out / "backup.zip").string(),
                                                  store->origin() + "/ridod-saves/" + object_key});
    curl_seconds = seconds_since(start);
    start = std::chrono::steady_clock::now();
    const bool unzipped =
        fetched && bench::run_shell_script("unzip -q -o \"$1\" -d \"$2\" && unzip -q -o \"$2/ludusavi-full.zip\" -d \"$2/files\"",
                                           {(out / "backup.zip").string(), (out / "unzipped").string()});
    unzip_seconds = seconds_since(start);
    stdfs::remove_all(out / "backup.zip", ec);
    start = std::chrono::steady_clock::now();
    const bool through_front = unzipped && curl_get_through_front(object_key, out / "backup.zip", dir / "front-ca.pem");
    front_curl_seconds = seconds_since(start);
    stdfs::remove_all(out, ec);
    return fetched && unzipped && through_front;
  }

  std::unique_ptr<saves::SaveToolHandle> tool;
  saves::SaveToolHost tool_host;
  stdfs::path dir;
  std::string backup_id;
  std::string object_key;
  std::uint64_t bundle_size = 0;
  double download_seconds = -1, restore_seconds = -1, restore_tool_seconds = 0, curl_seconds = -1, unzip_seconds = -1,
         front_curl_seconds = -1;
};

DownloadFixture& download_fixture() {
  static DownloadFixture f;
  return f;
}

double best_program = -1, best_download = -1, best_restore = -1, best_restore_tool = 0;
double best_yardstick = -1, best_curl = -1, best_unzip = -1, best_front_curl = -1;

void BM_DownloadAndRestore(benchmark::State& state) {
  auto& f = download_fixture();
  int round = 0;
  for (auto _ : state) {
    if (!f.program_round(++round)) {
      state.SkipWithError("the download or the restore failed");
      break;
    }
    const double total = f.download_seconds + f.restore_seconds;
    if (best_program < 0 || total < best_program) {
      best_program = total;
      best_download = f.download_seconds;
      best_restore = f.restore_seconds;
      best_restore_tool = f.restore_tool_seconds;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bundle_size));
}

void BM_CurlThenUnzip(benchmark::State& state) {
  auto& f = download_fixture();
  int round = 0;
  for (auto _ : state) {
    if (!f.yardstick_round(++round)) {
      state.SkipWithError("curl or unzip failed");
      break;
    }
    const double total = f.curl_seconds + f.unzip_seconds;
    if (best_yardstick < 0 || total < best_yardstick) {
      best_yardstick = total;
      best_curl = f.curl_seconds;
      best_unzip = f.unzip_seconds;
    }
    if (best_front_curl < 0 || f.front_curl_seconds < best_front_curl) best_front_curl = f.front_curl_seconds;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bundle_size));
}

BENCHMARK(BM_DownloadAndRestore)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlThenUnzip)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The goal against either floor.
constexpr double goal_ratio = 1.2;

int main(int argc, char** argv) {
  bench_dir = bench::take_bench_dir(argc, argv);
  save_fixture.total_size = bench::take_bench_count(argc, argv, "bench_mib", 256) << 20;
  save_fixture.file_count = bench::take_bench_count(argc, argv, "bench_files", 64);
  if (save_fixture.file_size() == 0) save_fixture.file_count = save_fixture.total_size / 8;
  bench::run_benchmarks(argc, argv);
  if (best_program <= 0 || best_yardstick <= 0) {
    std::printf("download + restore / curl -o + unzip: a run failed (%.3f s, %.3f s), no ratio\n", best_program,
                best_yardstick);
    return 1;
  }
  std::printf("phases: download %.3f s, restore %.3f s; curl -o %.3f s, unzip %.3f s\n", best_download, best_restore,
              best_curl, best_unzip);
  std::printf("floor: curl -o straight from the store + unzip of the archive and of the tool's ZIP in it = %.3f s\n",
              best_yardstick);
  std::printf("download + restore / curl -o + unzip time ratio: %.3f (goal: at most %.2f, %s)\n",
              best_program / best_yardstick, goal_ratio, best_program <= goal_ratio * best_yardstick ? "met" : "missed");
  const double front_floor = best_front_curl + best_unzip;
  std::printf("like with like, curl -o through the front %.3f s + unzip = %.3f s; download + restore / it %.3f "
              "(goal: at most %.2f, %s), the download alone / curl -o through the front %.3f\n",
              best_front_curl, front_floor, best_program / front_floor, goal_ratio,
              best_program <= goal_ratio * front_floor ? "met" : "missed", best_download / best_front_curl);
  const double own = best_program - best_restore_tool;
  std::printf("of the restore: the save tool's processes %.3f s of processor time; the program's own road %.3f s, "
              "ratio %.3f\n",
              best_restore_tool, own, own / best_yardstick);
  return 0;
}
