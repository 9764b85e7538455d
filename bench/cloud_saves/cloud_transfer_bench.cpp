// A cloud-save archive (512 MiB by default, --archive_mib=N) uploaded in
// 32 MiB verified parts through the stand-in's bucket front to moto's S3
// server, next to `curl -T` putting the same file in one request; and the
// archive's one-pass SHA-256 + CRC-64 verification next to `sha256sum` and
// `openssl dgst -sha256` (the floor: OpenSSL's SHA-NI digest, which the
// verification's SHA-256 uses) of it. Prints the time ratios beside their
// goals.
//
// Like with like: the program can only reach the store through the front
// (HTTPS to the bucket host, signed part addresses, the front's Content-MD5
// check and CRC-64 answer, then the store), so `curl -T` runs both roads:
// through the same front as one PUT (the like-with-like ratio) and straight
// to moto over plain HTTP (the yardstick as first named, which skips TLS
// and the front). The upload is also split into its parts and its
// completion (moto joins the parts; the front reads the joined object back
// to check its length, SHA-256 and CRC-64, as the real store promises).
// The parts go one after the other: each part is sent only after the gate
// is asked again, and a batch holds at most 32 MiB, so with 32 MiB parts
// one part is in flight and in memory at a time. A third yardstick puts the same parts with `curl -T`
// straight to moto as one multipart upload: moto's own time for the road,
// the least any client of it can reach. The fourth puts the same parts with
// `curl -T` through the front as one multipart upload and completes it
// there (their Content-MD5 taken before the clock starts): the floor of
// the program's own road, the same TLS, front and store, so the ratio to it
// is what the program itself adds.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>
#include <cctype>

#include <sys/resource.h>
#include <unistd.h>

#include "bench_support/bench_main.hpp"
#include "cloud_store_stand.hpp"
#include "blocks/cloud_saves/control/token_source.hpp"
#include "blocks/cloud_saves/transfer/multipart_upload.hpp"
#include "blocks/cloud_saves/transfer/object_store.hpp"
#include "commands/sessions/sessions.hpp"
#include "core/crypto/digests.hpp"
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
    out.close();
    std::ifstream in(archive, std::ios::binary);
    const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    content_md5 = crypto::content_md5(whole);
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
    const auto start = std::chrono::steady_clock::now();
    saving_at = -1;
    context.progress = [this, start](std::string_view stage, std::uint64_t, std::uint64_t)
        -> Result<void, cloud_transfer::TransferError> {
      if (stage == "saving" && saving_at < 0)
        saving_at = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      return ok;
    };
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

  // The same archive's parts straight to moto as one multipart upload.
  double curl_multipart(int round, double& read_back_seconds) {
    return curl_multipart_to_store(archive, size, dir / "curl-parts", "curl-multipart-" + std::to_string(round) + ".zip",
                                   read_back_seconds);
  }

  // The same parts through the front as one multipart upload.
  double curl_multipart_front(int round, double& completion_seconds) {
    return curl_multipart_through_front(archive, size, dir / "front-parts",
                                        "front-multipart-" + std::to_string(round) + ".zip", dir / "front-ca.pem",
                                        completion_seconds);
  }

  stdfs::path dir;
  stdfs::path archive;
  std::string sha256;
  std::string content_md5;
  std::uint64_t size = 0;
  // Seconds from the upload's start to its "saving" report (the parts
  // are all sent; the completion follows).
  double saving_at = -1;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double upload_seconds = -1, upload_parts_seconds = -1, curl_seconds = -1, front_curl_seconds = -1,
       verify_seconds = -1, sha256sum_seconds = -1, openssl_seconds = -1;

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
CpuSplit upload_split, curl_split, front_curl_split;

void BM_MultipartUpload(benchmark::State& state) {
  auto& f = fixture();
  int round = 0;
  for (auto _ : state) {
    if (!f.upload(++round)) state.SkipWithError("upload failed");
  }
  upload_split = best_split([&] { return f.upload(++round); }, f.store->pid(), 1);
  upload_seconds = upload_split.wall;
  upload_parts_seconds = f.saving_at;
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

double curl_multipart_seconds = -1, curl_multipart_read_back_seconds = -1;
CpuSplit curl_multipart_split;

void BM_CurlMultipartToMoto(benchmark::State& state) {
  auto& f = fixture();
  int round = 0;
  double read_back = -1;
  double upload = -1;
  for (auto _ : state) {
    if (f.curl_multipart(++round, read_back) < 0) state.SkipWithError("curl multipart upload failed");
  }
  curl_multipart_split = best_split(
      [&] {
        upload = f.curl_multipart(++round, read_back);
        return upload >= 0;
      },
      f.store->pid(), 1);
  curl_multipart_seconds = upload;
  curl_multipart_read_back_seconds = read_back;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.size));
}

void BM_CurlSinglePutThroughFront(benchmark::State& state) {
  auto& f = fixture();
  int round = 0;
  const auto put = [&] {
    return f.curl_put_through_front(f.archive, "front-put-" + std::to_string(++round) + ".zip", f.content_md5,
                                    f.dir / "front-ca.pem");
  };
  for (auto _ : state) {
    if (!put()) state.SkipWithError("curl through the front failed");
  }
  front_curl_split = best_split(put, f.store->pid(), 1);
  front_curl_seconds = front_curl_split.wall;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.size));
}

double front_multipart_seconds = -1, front_multipart_completion_seconds = -1;
CpuSplit front_multipart_split;

void BM_CurlMultipartThroughFront(benchmark::State& state) {
  auto& f = fixture();
  int round = 0;
  double completion = -1;
  double upload = -1;
  for (auto _ : state) {
    if (f.curl_multipart_front(++round, completion) < 0) state.SkipWithError("curl multipart through the front failed");
  }
  front_multipart_split = best_split(
      [&] {
        upload = f.curl_multipart_front(++round, completion);
        return upload >= 0;
      },
      f.store->pid(), 1);
  front_multipart_seconds = upload;
  front_multipart_completion_seconds = completion;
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

void BM_OpensslDgst(benchmark::State& state) {
  auto& f = fixture();
  const std::string command = "openssl dgst -sha256 '" + f.archive.string() + "' > /dev/null";
  for (auto _ : state) {
    if (!f.run(command)) state.SkipWithError("openssl dgst failed");
  }
  openssl_seconds = bench::best_seconds([&] { return f.run(command); });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.size));
}

BENCHMARK(BM_MultipartUpload)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlSinglePut)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlMultipartToMoto)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlSinglePutThroughFront)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlMultipartThroughFront)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VerifyOnePass)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha256sum)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpensslDgst)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  bench_dir = bench::take_bench_dir(argc, argv);
  archive_mib = bench::take_bench_count(argc, argv, "archive_mib", 512);
  bench::run_benchmarks(argc, argv);
  if (upload_seconds <= 0 || curl_seconds <= 0) {
    std::printf("multipart upload / curl -T: a run failed (%.3f s, %.3f s)\n", upload_seconds, curl_seconds);
  } else {
    std::printf("multipart upload %.3f s (parts %.3f s, completion %.3f s); curl -T straight to moto %.3f s, "
                "through the front %.3f s\n",
                upload_seconds, upload_parts_seconds, upload_seconds - upload_parts_seconds, curl_seconds,
                front_curl_seconds);
    std::printf("multipart upload / curl -T time ratio: %.3f (goal: at most 1.30)\n", upload_seconds / curl_seconds);
    if (front_curl_seconds > 0) {
      std::printf("like with like, both through the front: multipart upload / curl -T %.3f, its parts alone %.3f; "
                  "the store's processor time %.3f s for the one PUT through the front\n",
                  upload_seconds / front_curl_seconds, upload_parts_seconds / front_curl_seconds,
                  front_curl_split.store);
    }
    if (curl_multipart_seconds > 0) {
      const double floor = curl_multipart_seconds + curl_multipart_read_back_seconds;
      std::printf("moto's own floor, the same 32 MiB parts put by curl -T straight to moto as one multipart upload: "
                  "%.3f s (+ %.3f s reading the joined object back, as the front does) = %.3f s, ratio of it to "
                  "curl -T as one PUT %.3f (the least any client of moto reaches); multipart upload / this floor "
                  "%.3f\n",
                  curl_multipart_seconds, curl_multipart_read_back_seconds, floor, floor / curl_seconds,
                  upload_seconds / floor);
    }
    if (front_multipart_seconds > 0) {
      const double parts = front_multipart_seconds - front_multipart_completion_seconds;
      std::printf("the floor of the program's road, the same 32 MiB parts put by curl -T through the front as one "
                  "multipart upload and completed there: %.3f s (parts %.3f s, completion %.3f s); multipart upload "
                  "/ this floor %.3f (goal: at most 1.20), its parts / the floor's parts %.3f, its completion / the "
                  "floor's completion %.3f\n",
                  front_multipart_seconds, parts, front_multipart_completion_seconds,
                  upload_seconds / front_multipart_seconds, upload_parts_seconds / parts,
                  (upload_seconds - upload_parts_seconds) / front_multipart_completion_seconds);
    }
    std::printf("processor time: the store %.3f s for the parts, %.3f s for the one PUT; this process (the "
                "program's upload and the stand-in's bucket front) %.3f s, ratio of it to curl -T %.3f\n",
                upload_split.store, curl_split.store, upload_split.self, upload_split.self / curl_seconds);
  }
  if (verify_seconds > 0 && sha256sum_seconds > 0) {
    std::printf("SHA-256 + CRC-64 / sha256sum time ratio: %.3f (goal: at most 1.20)\n",
                verify_seconds / sha256sum_seconds);
  }
  if (verify_seconds > 0 && openssl_seconds > 0) {
    std::printf("SHA-256 + CRC-64 / openssl dgst -sha256 (the floor) time ratio: %.3f\n",
                verify_seconds / openssl_seconds);
  }
  return 0;
}
