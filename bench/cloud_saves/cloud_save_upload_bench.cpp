// A GTA6 save folder (256 MiB in 64 files by default, --bench_mib=N and
// --bench_files=N) as the automatic upload sends it: its snapshot bundled through
// the save tool (restored from the snapshot, checked, backed up again and
// wrapped in the save backup archive), then uploaded in verified parts
// through the stand-in's bucket front to the S3-protocol store. Its
// yardstick, in the same run: `tar -cf` of the same save folder, then
// `curl -T` of that tar to the same store in one request. Every phase is
// printed, then the ratios of the two roads: the goals are at most 1.3 to
// the floor of the program's road (below) and, for the bundle alone, at
// most 1.5 to `tar -cf`. A failed run prints no ratio; the program then
// exits with 1.
//
// Like with like: the program reaches the store only through the front
// (HTTPS to the bucket host, the front's Content-MD5 check and CRC-64
// answer), so the tar is put twice: straight to the store over plain
// HTTP (the yardstick as first named) and through the same front as one
// PUT; both ratios are printed. The upload's own phases are printed too
// (the archive check and create call before the first part, the parts,
// the completion), and a third yardstick shows what moto itself needs for
// the road the program must take: the tar's same 32 MiB parts put by
// `curl -T` straight to moto as one multipart upload, and the joined
// object read back as the front does at completion.
//
//   cloud_save_upload_bench [--bench_dir=<folder>] [--bench_mib=<n>] [--bench_files=<n>]
//                           [google benchmark flags]
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "bench_support/bench_main.hpp"
#include "cloud_store_stand.hpp"
#include "blocks/cloud_saves/bundle/cloud_bundle.hpp"
#include "blocks/cloud_saves/control/token_source.hpp"
#include "blocks/cloud_saves/transfer/multipart_upload.hpp"
#include "blocks/cloud_saves/transfer/object_store.hpp"
#include "commands/sessions/sessions.hpp"
#include "core/crypto/digests.hpp"
#include "core/http/network_settings.hpp"
#include "platform/fs.hpp"
#include "saves/snapshot/snapshot_writer.hpp"
#include "save_bench_fixture.hpp"
#include "support/maker_services/maker_services.hpp"
#include "support/maker_services/s3_protocol_server.hpp"

namespace {

using namespace ridod;
namespace stdfs = std::filesystem;

bench::SaveFixture save_fixture;
stdfs::path bench_dir;
const stdfs::path tool_path = RIDOD_SAVE_TOOL_STAND_IN_EXE;
constexpr const char* snapshot_id = "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a";

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct UploadFixture : bench::CloudStoreStand {
  UploadFixture() {
    dir = bench_dir / "ridod-cloud-save-upload-bench";
    stdfs::remove_all(dir);
    stdfs::create_directories(dir / "save" / "storage");
    if (!bench::make_save_files(dir / "save" / "saves", save_fixture)) {
      std::fprintf(stderr, "the save files could not be written\n");
      std::exit(1);
    }
    std::FILE* profile = std::fopen((dir / "save" / "storage" / "profile.bin").c_str(), "wb");
    if (profile) {
      std::fputs("profile", profile);
      std::fclose(profile);
    }
    auto file = platform::File::open(tool_path, {});
    if (!file) std::exit(1);
    tool = std::make_unique<saves::SaveToolHandle>(saves::SaveToolHandle{tool_path, std::move(*file)});
    auto host = saves::save_tool_host_of(*tool);
    if (!host) std::exit(1);
    tool_host = *host;
    // The snapshot the automatic backup has taken after the run.
    saves::SnapshotRequest request;
    request.game_key = "gta6";
    request.members = {{"saves", dir / "save" / "saves"}, {"storage", dir / "save" / "storage"}};
    request.snapshots_folder = dir / "snapshots";
    request.snapshot_id = snapshot_id;
    request.tool_host = tool_host;
    request.tool_time_limit = std::chrono::hours(1);
    stdfs::create_directories(request.snapshots_folder);
    auto written = saves::write_save_snapshot(request, *tool);
    if (!written || !std::holds_alternative<saves::Receipt>(*written)) {
      std::fprintf(stderr, "the snapshot failed: %s\n", written ? "not written" : written.error().detail.c_str());
      std::exit(1);
    }
  }
  ~UploadFixture() {
    std::error_code ec;
    stdfs::remove_all(dir, ec);
  }

  // The bundle into a fresh work folder; its phase time kept.
  std::optional<cloud_bundle::Bundle> bundle(int round) {
    const auto work = dir / ("work" + std::to_string(round));
    stdfs::create_directories(work);
    const double children_before = bench::finished_children_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    // The members GTA6's installed version declares for save sync, as the
    // program reads them from the install's block entry.
    const std::vector<std::string> declared{"saves", "storage"};
    auto built = cloud_bundle::build_cloud_bundle(dir / "snapshots" / snapshot_id, "gta6", declared, work,
                                                  cloud_bundle::BundleTool{tool.get(), tool_host, std::chrono::hours(1)});
    bundle_seconds = seconds_since(start);
    bundle_tool_seconds = bench::finished_children_cpu_seconds() - children_before;
    if (!built) {
      std::fprintf(stderr, "bundle failed: %s\n", built.error().detail.c_str());
      return std::nullopt;
    }
    return *built;
  }

  bool upload(const cloud_bundle::Bundle& built, int round) {
    const auto staging = dir / ("staging" + std::to_string(round));
    stdfs::create_directories(staging);
    auto source = std::make_shared<cloud_control::CredentialTokenSource>(sessions, 7, sessions->identity().generation);
    auto control = cloud_control::CloudControlClient::create(
        "gta6", cloud_control::CredentialTokenSource::as_source(source), [] { return true; });
    auto http = cloud_transfer::build_save_http_client();
    if (!control || !http) return false;
    cloud_control::CloudUploadRequest request;
    request.size_bytes = built.size;
    request.sha256 = built.sha256;
    request.origin = cloud_control::UploadOrigin::auto_;
    cloud_transfer::CloudTransferContext context;
    context.gate = [] { return true; };
    const auto start = std::chrono::steady_clock::now();
    // The upload reports "uploading" once before the archive check and
    // the create call and again as the parts begin, then "saving" before
    // the completion.
    int uploading_reports = 0;
    upload_parts_at = -1;
    upload_saving_at = -1;
    context.progress = [&](std::string_view stage, std::uint64_t, std::uint64_t)
        -> Result<void, cloud_transfer::TransferError> {
      if (stage == "uploading" && ++uploading_reports == 2) upload_parts_at = seconds_since(start);
      if (stage == "saving" && upload_saving_at < 0) upload_saving_at = seconds_since(start);
      return ok;
    };
    auto done = cloud_transfer::run_multipart_upload(*control, cloud_transfer::ObjectStoreAccess{*http, {}}, built.path,
                                                     staging / "upload.json", request,
                                                     cloud_transfer::UploadRestart::continue_journal, context,
                                                     built.verified);
    upload_seconds = seconds_since(start);
    if (!done) std::fprintf(stderr, "upload failed: %s%s\n", done.error().code.c_str(), done.error().control.code.c_str());
    return done.has_value();
  }

  // One round of the program's road: bundle, then upload.
  bool program_round(int round) {
    auto built = bundle(round);
    const bool sent = built && upload(*built, round);
    std::error_code ec;
    stdfs::remove_all(dir / ("work" + std::to_string(round)), ec);
    stdfs::remove_all(dir / ("staging" + std::to_string(round)), ec);
    return sent;
  }

  // One round of the yardstick: tar the save folder, then put the tar.
  bool yardstick_round(int round) {
    const auto tar = dir / ("save" + std::to_string(round) + ".tar");
    auto start = std::chrono::steady_clock::now();
    const bool tarred = bench::run_shell_script("tar -cf \"$1\" -C \"$2\" .", {tar.string(), (dir / "save").string()});
    tar_seconds = seconds_since(start);
    start = std::chrono::steady_clock::now();
    const bool put = tarred && bench::run_shell_script("curl -s -o /dev/null -f -T \"$1\" \"$2\"",
                                                       {tar.string(), store->origin() + "/ridod-saves/tar-put-" +
                                                                          std::to_string(round) + ".tar"});
    curl_seconds = seconds_since(start);
    // The tar's parts straight to moto as one multipart upload.
    multipart_seconds = -1;
    if (put) {
      multipart_seconds = curl_multipart_to_store(tar, stdfs::file_size(tar), dir / "curl-parts",
                                                  "tar-multipart-" + std::to_string(round) + ".tar",
                                                  multipart_read_back_seconds);
    }
    // The same tar through the front, its Content-MD5 made beforehand.
    bool put_through_front = false;
    if (put) {
      std::ifstream in(tar, std::ios::binary);
      const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const std::string md5 = crypto::content_md5(whole);
      start = std::chrono::steady_clock::now();
      put_through_front = curl_put_through_front(tar, "tar-front-put-" + std::to_string(round) + ".tar", md5,
                                                 dir / "front-ca.pem");
      front_curl_seconds = seconds_since(start);
    }
    // The tar's parts through the front as one multipart upload.
    front_multipart_seconds = -1;
    if (put_through_front) {
      double completion = -1;
      front_multipart_seconds = curl_multipart_through_front(tar, stdfs::file_size(tar), dir / "front-parts",
                                                             "tar-front-multipart-" + std::to_string(round) + ".tar",
                                                             dir / "front-ca.pem", completion);
    }
    std::error_code ec;
    stdfs::remove(tar, ec);
    return put && put_through_front && multipart_seconds >= 0 && front_multipart_seconds >= 0;
  }

  std::unique_ptr<saves::SaveToolHandle> tool;
  saves::SaveToolHost tool_host;
  stdfs::path dir;
  double bundle_seconds = -1, upload_seconds = -1, tar_seconds = -1, curl_seconds = -1, front_curl_seconds = -1;
  // From the upload's start: its first part, its "saving" report.
  double upload_parts_at = -1, upload_saving_at = -1;
  double multipart_seconds = -1, multipart_read_back_seconds = -1, front_multipart_seconds = -1;
  // The processor time of the save tool's processes during the bundle.
  double bundle_tool_seconds = 0;
};

UploadFixture& upload_fixture() {
  static UploadFixture f;
  return f;
}

// The best round of each road (its phases kept with it).
double best_program = -1, best_bundle = -1, best_bundle_tool = 0, best_upload = -1, best_parts_at = -1,
       best_saving_at = -1;
double best_yardstick = -1, best_tar = -1, best_curl = -1, best_front_curl = -1, best_multipart = -1,
       best_multipart_read_back = -1, best_front_multipart = -1;

void BM_BundleAndUpload(benchmark::State& state) {
  auto& f = upload_fixture();
  int round = 0;
  for (auto _ : state) {
    if (!f.program_round(++round)) {
      state.SkipWithError("the bundle or the upload failed");
      break;
    }
    const double total = f.bundle_seconds + f.upload_seconds;
    if (best_program < 0 || total < best_program) {
      best_program = total;
      best_bundle = f.bundle_seconds;
      best_bundle_tool = f.bundle_tool_seconds;
      best_upload = f.upload_seconds;
      best_parts_at = f.upload_parts_at;
      best_saving_at = f.upload_saving_at;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * save_fixture.written_size()));
}

void BM_TarThenCurl(benchmark::State& state) {
  auto& f = upload_fixture();
  int round = 0;
  for (auto _ : state) {
    if (!f.yardstick_round(++round)) {
      state.SkipWithError("tar or curl failed");
      break;
    }
    const double total = f.tar_seconds + f.curl_seconds;
    if (best_yardstick < 0 || total < best_yardstick) {
      best_yardstick = total;
      best_tar = f.tar_seconds;
      best_curl = f.curl_seconds;
    }
    if (best_front_curl < 0 || f.front_curl_seconds < best_front_curl) best_front_curl = f.front_curl_seconds;
    if (best_front_multipart < 0 || f.front_multipart_seconds < best_front_multipart)
      best_front_multipart = f.front_multipart_seconds;
    if (best_multipart < 0 || f.multipart_seconds + f.multipart_read_back_seconds < best_multipart + best_multipart_read_back) {
      best_multipart = f.multipart_seconds;
      best_multipart_read_back = f.multipart_read_back_seconds;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * save_fixture.written_size()));
}

BENCHMARK(BM_BundleAndUpload)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TarThenCurl)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  bench_dir = bench::take_bench_dir(argc, argv);
  // One GTA6 save folder: 256 MiB in 64 files unless asked otherwise.
  save_fixture.total_size = bench::take_bench_count(argc, argv, "bench_mib", 256) << 20;
  save_fixture.file_count = bench::take_bench_count(argc, argv, "bench_files", 64);
  if (save_fixture.file_size() == 0) save_fixture.file_count = save_fixture.total_size / 8;
  bench::run_benchmarks(argc, argv);
  if (best_program <= 0 || best_yardstick <= 0) {
    std::printf("bundle + upload / tar -cf + curl -T: a run failed (%.3f s, %.3f s), no ratio\n", best_program,
                best_yardstick);
    return 1;
  }
  std::printf("phases: bundle %.3f s, upload %.3f s; tar -cf %.3f s, curl -T %.3f s\n", best_bundle, best_upload,
              best_tar, best_curl);
  std::printf("of the upload: archive check and create %.3f s, parts %.3f s, completion %.3f s\n", best_parts_at,
              best_saving_at - best_parts_at, best_upload - best_saving_at);
  std::printf("bundle + upload / tar -cf + curl -T straight to the store, time ratio: %.3f (the goal is on the "
              "floor of the program's road, below)\n",
              best_program / best_yardstick);
  std::printf("the bundle / tar -cf of the same files: %.3f (goal: at most 1.50, %s)\n", best_bundle / best_tar,
              best_bundle <= 1.5 * best_tar ? "met" : "missed");
  std::printf("like with like, the tar through the same front: curl -T %.3f s, bundle + upload / tar -cf + curl -T "
              "%.3f\n",
              best_front_curl, best_program / (best_tar + best_front_curl));
  const double floor = best_multipart + best_multipart_read_back;
  std::printf("moto's own floor for the road: the tar's 32 MiB parts put by curl -T straight to moto as one "
              "multipart upload %.3f s (+ %.3f s reading the joined object back, as the front does) = %.3f s, "
              "%.3f times curl -T as one PUT; bundle + upload / tar -cf + this floor %.3f\n",
              best_multipart, best_multipart_read_back, floor, floor / best_curl, best_program / (best_tar + floor));
  std::printf("the floor of the program's road: tar -cf %.3f s + the tar's 32 MiB parts put by curl -T through the "
              "front as one multipart upload and completed there %.3f s = %.3f s; bundle + upload / it %.3f (goal: at "
              "most 1.30, %s); the upload alone / the parts through the front %.3f\n",
              best_tar, best_front_multipart, best_tar + best_front_multipart,
              best_program / (best_tar + best_front_multipart),
              best_program <= 1.3 * (best_tar + best_front_multipart) ? "met" : "missed",
              best_upload / best_front_multipart);
  // The bundle runs the save tool (in the tests' build its Python stand-in)
  // as separate processes; without their time the program's own road is:
  const double own = best_program - best_bundle_tool;
  std::printf("of the bundle: the save tool's processes %.3f s of processor time; the program's own road %.3f s, "
              "ratio %.3f\n",
              best_bundle_tool, own, own / best_yardstick);
  return 0;
}
