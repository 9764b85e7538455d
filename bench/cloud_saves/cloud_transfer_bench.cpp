// A cloud-save archive (512 MiB by default, --archive_mib=N) uploaded in
// 32 MiB verified parts through the stand-in's bucket front to moto's S3
// server, next to `curl -T` putting the same file to moto in one request;
// and the archive's one-pass SHA-256 + CRC-64 verification next to
// `sha256sum` of it. Prints both time ratios beside their goals.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <sys/resource.h>
#include <unistd.h>

#include "bench_support/bench_main.hpp"
#include "cloud_store_stand.hpp"
#include "blocks/cloud_saves/control/token_source.hpp"
#include "blocks/cloud_saves/transfer/multipart_upload.hpp"
#include "blocks/cloud_saves/transfer/object_store.hpp"
#include "commands/sessions/sessions.hpp"
#include "core/crypto/sha256.hpp"
#include "core/http/network_settings.hpp"
#include "support/maker_services/maker_services.hpp"
#include "support/maker_services/s3_protocol_server.hpp"

namespace {

using namespace ridod;
namespace stdfs = std::filesystem;

std::uint64_t archive_mib = 512;
stdfs::path bench_dir;

struct Fixture : bench::CloudStoreStand {
  Fixture() {
    dir = bench_dir / "ridod-cloud-transfer-bench";
    stdfs::create_directories(dir);
    archive = dir / "backup.zip";
    std::mt19937_64 gen(11);
    std::string block(1 << 20, '\0');
    crypto::Sha256 sha;
    std::ofstream out(archive, std::ios::binary);
    for (std::uint64_t i = 0; i < archive_mib; ++i) {
      for (std::size_t j = 0; j < block.size(); j += 8) {
        const auto v = gen();
        std::memcpy(block.data() + j, &v, 8);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
      sha.update(block);
    }
    sha256 = sha.finish_hex();
    size = archive_mib << 20;
  }
  ~Fixture() { stdfs::remove_all(dir); }

  bool upload(int round) {
    const auto staging = dir / ("staging" + std::to_string(round));
    stdfs::create_directories(staging);
    auto source = std::make_shared<cloud_control::CredentialTokenSource>(sessions, 7, sessions->identity().generation);
    auto control = cloud_control::CloudControlClient::create(
        "gta6", cloud_control::CredentialTokenSource::as_source(source), [] { return true; });
    auto http = cloud_transfer::build_save_http_client();
    if (!control || !http) return false;
    cloud_control::CloudUploadRequest request;
    request.size_bytes = size;
    request.sha256 = sha256;
    request.origin = cloud_control::UploadOrigin::manual;
    cloud_transfer::CloudTransferContext context;
    context.gate = [] { return true; };
    auto done = cloud_transfer::run_multipart_upload(*control, cloud_transfer::ObjectStoreAccess{*http, {}}, archive,
                                                     staging / "upload.json", request,
                                                     cloud_transfer::UploadRestart::continue_journal, context);
    stdfs::remove_all(staging);
    if (!done) std::fprintf(stderr, "upload failed: %s%s\n", done.error().code.c_str(), done.error().control.code.c_str());
    return done.has_value();
  }

  bool verify() {
    auto file = cloud_transfer::open_upload_archive(archive);
    if (!file) return false;
    cloud_transfer::UploadCheckpoint journal;
    cloud_transfer::CloudTransferContext context;
    context.gate = [] { return true; };
    context.journal_writer = [](const stdfs::path&, const cloud_transfer::UploadCheckpoint&) -> Result<void, IoError> {
      return ok;
    };
    return cloud_transfer::verify_upload_archive(*file, context, journal, dir / "upload.json", size, sha256)
        .has_value();
  }

  bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

  stdfs::path dir;
  stdfs::path archive;
  std::string sha256;
  std::uint64_t size = 0;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double upload_seconds = -1, curl_seconds = -1, verify_seconds = -1, sha256sum_seconds = -1;

// Processor time, to tell the program's share of an upload from the
// store's: this process runs the program's upload and the stand-in's
// bucket front; the S3-protocol store (moto) is a process of its own.
double self_cpu_seconds() {
  struct rusage usage {};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}
double process_cpu_seconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}
struct CpuSplit {
  double wall = -1;
  double self = 0;
  double store = 0;
};
// The fastest run of `run`, with the processor time of this process and
// of the store in it.
template <class F>
CpuSplit best_split(F&& run, int pid, int tries) {
  CpuSplit best;
  for (int i = 0; i < tries; ++i) {
    const double self = self_cpu_seconds();
    const double store = process_cpu_seconds(pid);
    const auto start = std::chrono::steady_clock::now();
    if (!run()) return CpuSplit{};
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (best.wall < 0 || wall < best.wall) best = CpuSplit{wall, self_cpu_seconds() - self, process_cpu_seconds(pid) - store};
  }
  return best;
}
CpuSplit upload_split, curl_split;

void BM_MultipartUpload(benchmark::State& state) {
  auto& f = fixture();
  int round = 0;
  for (auto _ : state) {
    if (!f.upload(++round)) state.SkipWithError("upload failed");
  }
  upload_split = best_split([&] { return f.upload(++round); }, f.store->pid(), 1);
  upload_seconds = upload_split.wall;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.size));
}

void BM_CurlSinglePut(benchmark::State& state) {
  auto& f = fixture();
  int round = 0;
  const auto put = [&] {
    return f.run("curl -s -o /dev/null -f -T '" + f.archive.string() + "' " + f.store->origin() +
                 "/ridod-saves/one-put-" + std::to_string(++round) + ".zip");
  };
  for (auto _ : state) {
    if (!put()) state.SkipWithError("curl failed");
  }
  curl_split = best_split(put, f.store->pid(), 1);
  curl_seconds = curl_split.wall;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.size));
}

void BM_VerifyOnePass(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    if (!f.verify()) state.SkipWithError("verify failed");
  }
  verify_seconds = bench::best_seconds([&] { return f.verify(); });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.size));
}

void BM_Sha256sum(benchmark::State& state) {
  auto& f = fixture();
  const std::string command = "sha256sum '" + f.archive.string() + "' > /dev/null";
  for (auto _ : state) {
    if (!f.run(command)) state.SkipWithError("sha256sum failed");
  }
  sha256sum_seconds = bench::best_seconds([&] { return f.run(command); });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.size));
}

BENCHMARK(BM_MultipartUpload)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlSinglePut)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VerifyOnePass)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha256sum)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  bench_dir = bench::take_bench_dir(argc, argv);
  archive_mib = bench::take_bench_count(argc, argv, "archive_mib", 512);
  bench::run_benchmarks(argc, argv);
  if (upload_seconds <= 0 || curl_seconds <= 0) {
    std::printf("multipart upload / curl -T: a run failed (%.3f s, %.3f s)\n", upload_seconds, curl_seconds);
  } else {
    std::printf("multipart upload / curl -T time ratio: %.3f (goal: at most 1.30)\n", upload_seconds / curl_seconds);
    std::printf("processor time: the store %.3f s for the parts, %.3f s for the one PUT; this process (the "
                "program's upload and the stand-in's bucket front) %.3f s, ratio of it to curl -T %.3f\n",
                upload_split.store, curl_split.store, upload_split.self, upload_split.self / curl_seconds);
  }
  if (verify_seconds > 0 && sha256sum_seconds > 0) {
    std::printf("SHA-256 + CRC-64 / sha256sum time ratio: %.3f (goal: at most 1.20)\n",
                verify_seconds / sha256sum_seconds);
  }
  return 0;
}
