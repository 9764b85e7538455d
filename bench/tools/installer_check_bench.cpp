// The check a downloaded tool installer passes before it runs
// (`verify_installer_file`: length, SHA-256 against the catalogue, then the
// Authenticode signer) on a 256 MiB signed Windows installer, next to what
// the system's tools take for the same two checks of the same file in the
// same run: `sha256sum`, then `osslsigncode verify`. The ratio of the best
// wall times is printed at the end; the goal is at most 1 (no slower).
//
//   installer_check_bench [--bench_dir=<folder>] [--size_mib=<n>] [google benchmark flags]
// The installer is made in a fresh folder inside <folder> (default: the
// system's temporary folder) from a mingw-w64 program with n MiB of random
// data after it (default 256), signed by osslsigncode with a certificate
// made for the run by openssl, and the folder is removed afterwards.
#include <benchmark/benchmark.h>

#include "bench_support/bench_main.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "commands/ext_tools/authenticode.hpp"
#include "commands/ext_tools/installer_check.hpp"
#include "core/fs/file_read.hpp"
#include "platform/fs.hpp"

extern char** environ;

namespace {

namespace stdfs = std::filesystem;
namespace et = ridod::ext_tools;

stdfs::path g_folder;
stdfs::path g_installer;
stdfs::path g_cert;
ridod::content_rules::PackageInfo g_package;
std::string g_thumbprint;

// Runs a program with its output thrown away; true when it exits 0.
bool run_quietly(std::vector<std::string> args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool sha256sum() { return run_quietly({"sha256sum", g_installer.string()}); }
bool osslsigncode_verify() {
  return run_quietly({"osslsigncode", "verify", "-CAfile", g_cert.string(), "-in", g_installer.string()});
}
bool ours() {
  const ridod::transfer::DownloadControl stop;
  const et::InstallerSigner signer{g_thumbprint, [](ridod::platform::File& file) {
                                     return et::read_authenticode_signer(file);
                                   }};
  return static_cast<bool>(et::verify_installer_file(g_installer, g_package, "trellan-map", stop, signer));
}

// The program with `size` random bytes after it, signed.
bool make_installer(std::uint64_t size) {
  const auto unsigned_file = g_folder / "unsigned.exe";
  std::error_code ec;
  stdfs::copy_file(RIDOD_BENCH_STUB_PE, unsigned_file, ec);
  if (ec) return false;
  {
    std::ofstream out(unsigned_file, std::ios::binary | std::ios::app);
    std::mt19937_64 random(7);
    std::vector<std::uint64_t> block((4u << 20) / sizeof(std::uint64_t));
    for (std::uint64_t written = 0; written < size; written += block.size() * sizeof(std::uint64_t)) {
      for (auto& word : block) word = random();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
    if (!out) return false;
  }
  const auto key = g_folder / "signer.key";
  g_cert = g_folder / "signer.pem";
  if (!run_quietly({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                    "/CN=ridod-bench", "-keyout", key.string(), "-out", g_cert.string()}))
    return false;
  if (!run_quietly({"osslsigncode", "sign", "-h", "sha256", "-certs", g_cert.string(), "-key", key.string(), "-in",
                    unsigned_file.string(), "-out", g_installer.string()}))
    return false;
  stdfs::remove(unsigned_file, ec);
  // The signer's thumbprint as the check reads it, and the catalogue's facts.
  auto file = ridod::platform::File::open(g_installer, {.mode = ridod::platform::OpenMode::read});
  if (!file) return false;
  auto signer = et::read_authenticode_signer(*file);
  if (!signer) return false;
  g_thumbprint = *signer;
  auto digest = ridod::fs::sha256_file_hex(g_folder, g_installer);
  if (!digest) return false;
  g_package.version = "1.0.0";
  g_package.sha256 = *digest;
  g_package.size = stdfs::file_size(g_installer);
  return true;
}

void BM_VerifyInstallerFile(benchmark::State& state) {
  for (auto _ : state) {
    if (!ours()) {
      state.SkipWithError("the installer check refused the file");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_package.size));
}

void BM_Sha256sumThenOsslsigncode(benchmark::State& state) {
  for (auto _ : state) {
    if (!sha256sum() || !osslsigncode_verify()) {
      state.SkipWithError("sha256sum or osslsigncode failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_package.size));
}

BENCHMARK(BM_VerifyInstallerFile)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Sha256sumThenOsslsigncode)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

using ridod::bench::best_seconds;

}  // namespace

int main(int argc, char** argv) {
  const stdfs::path base = ridod::bench::take_bench_dir(argc, argv);
  const std::uint64_t size_mib = ridod::bench::take_bench_count(argc, argv, "size_mib", 256);
  std::string pattern = (base / "ridod-installer-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  g_folder = pattern;
  g_installer = g_folder / "setup.exe";
  std::printf("making a signed %llu MiB installer in %s\n", static_cast<unsigned long long>(size_mib),
              g_folder.c_str());
  const bool made = make_installer(size_mib << 20);
  if (!made || !ours() || !osslsigncode_verify()) {
    std::fprintf(stderr, "could not make a signed installer that both checks accept (openssl, osslsigncode?)\n");
    std::error_code ec;
    stdfs::remove_all(g_folder, ec);
    return 1;
  }

  ridod::bench::run_benchmarks(argc, argv);

  const double our_time = best_seconds(ours);
  const double digest_time = best_seconds(sha256sum);
  const double signer_time = best_seconds(osslsigncode_verify);
  if (our_time > 0 && digest_time > 0 && signer_time > 0) {
    std::printf("verify_installer_file %.3f s, sha256sum %.3f s + osslsigncode verify %.3f s = %.3f s, "
                "ratio %.3f (goal: at most 1)\n",
                our_time, digest_time, signer_time, digest_time + signer_time, our_time / (digest_time + signer_time));
  }
  std::error_code ec;
  stdfs::remove_all(g_folder, ec);
  return 0;
}
