// The voice pack install against the plain tools on the same data, in the
// same run: the whole install (checks, extraction on its threads, the
// flushes, the move into the game folder and the ledger) beside
// `unzip -q` followed by `sync`, and the stock pak's digest beside
// `sha256sum` and `openssl dgst -sha256` (the floor). Prints the time ratios
// (goals: the install no slower, the digest at most 1.1 times the floor). The data (a game folder, the pack, the 2 GiB
// file) is made once under --bench_dir; --files=, --bytes= and
// --digest_bytes= make smaller sets for a quick look.
#include <benchmark/benchmark.h>

#include "bench_support/bench_main.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <random>
#include <span>
#include <string>

#include "commands/aion2_voice/voice_files.hpp"
#include "commands/aion2_voice/voice_install.hpp"
#include "core/zip/writer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ridod;

// Every path below is derived from this, so main sets it before any benchmark runs.
fs::path bench_dir;
std::uint64_t file_count = 100000;
std::uint64_t payload_bytes = std::uint64_t{1} << 30;
std::uint64_t digest_bytes = std::uint64_t{2} << 30;

fs::path work() { return bench_dir / "ridod_voice_bench"; }
fs::path home() { return work() / "home"; }
// Lies under home()/config, the folder that BM_VoiceInstall sets as XDG_CONFIG_HOME; the two have
// to stay in step.
fs::path roaming() { return home() / "config" / "com.ridod.tidewell"; }
fs::path cache() { return roaming() / "cache" / "voice"; }
fs::path game() { return work() / "game"; }
fs::path master_zip() { return work() / "pack.zip"; }
fs::path big_file() { return work() / "digest.bin"; }
// Must equal the manifest's voicePakTemplate filled in with locale en-US and chunk 502010, or the
// manifest would point at a pak that make_inputs never wrote.
constexpr std::string_view pak_relative = "Aion2/Content/Paks/L10N/Voice/en-US/pakchunk502010-Windows_0_P.pak";

int shell(const std::string& command) { return std::system(command.c_str()); }

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Fills whole 8-byte words only; a remainder stays zero. With the default sizes a body has 10737
// bytes: 1342 words cover 10736 of them and the last byte is 0.
std::string noise(std::size_t size, std::mt19937_64& rng) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

// The game folder and the pack, made once for the sizes asked.
bool make_inputs() {
  // The sizes are part of the marker's name, so asking for other sizes finds no marker and builds
  // anew. It is written last, so a build that stopped halfway is not taken for a finished one.
  const fs::path done = work() / ("inputs-" + std::to_string(file_count) + "-" + std::to_string(payload_bytes) + ".done");
  if (fs::exists(done)) return true;
  // This also removes the digest file and its marker, which share the folder; make_digest_input
  // then makes them again when a digest row runs.
  fs::remove_all(work());
  // A fixed seed gives the same bytes each time the inputs are made.
  std::mt19937_64 rng(7);
  write_file(game() / "Aion2" / "Binaries" / "Win64" / "AION2.exe", "MZ bench");
  write_file(game() / pak_relative, noise(1 << 20, rng));
  // Whole division drops the remainder: 1073741824 bytes over 100000 files gives 10737 each,
  // 1073700000 in all. The manifest therefore states each * file_count, the sum really packed, and
  // not payload_bytes. The count is never 0, since take_bench_count refuses that value.
  const std::uint64_t each = payload_bytes / file_count;
  const std::string manifest =
      R"({"schema":1,"mechanism":"neutralise-voice-pak","game":{"exe":"Aion2/Binaries/Win64/AION2.exe",)"
      R"("voicePakTemplate":"Aion2/Content/Paks/L10N/Voice/{locale}/pakchunk{chunk}-Windows_0_P.pak",)"
      R"("payloadRoot":"payload","looseAudioRoot":"Aion2/Content/WwiseAudio"},"neutralise":{"hex":"00112233",)"
      R"("size":4,"removeExtensions":["sig","ucas","utoc"]},"locales":[{"id":"en-US","chunk":"502010","files":)" +
      std::to_string(file_count) + R"(,"bytes":)" + std::to_string(each * file_count) + "}]}";
  auto writer = zip::ZipWriter::create_file(master_zip());
  if (!writer) return false;
  zip::ZipEntryOptions options;
  options.method = static_cast<std::uint16_t>(zip::Method::stored);
  if (!writer->add("pack/manifest.json", std::as_bytes(std::span(manifest.data(), manifest.size())), options))
    return false;
  // Audio is already compressed: the payload is noise, stored as it is.
  const std::string body = noise(each, rng);
  // Every entry stores the same body, so only one is held in memory. The names spread over 100
  // folders: number 12345 becomes pack/payload/Media/45/12345.wem.
  for (std::uint64_t i = 0; i < file_count; ++i) {
    const std::string name = "pack/payload/Media/" + std::to_string(i % 100) + "/" + std::to_string(i) + ".wem";
    if (!writer->add(name, std::as_bytes(std::span(body.data(), body.size())), options)) return false;
  }
  if (!writer->finish()) return false;
  // BM_VoiceInstall puts its hard link here, and making a link does not create missing folders.
  fs::create_directories(cache());
  write_file(done, "");
  return true;
}

bool make_digest_input() {
  const fs::path done = work() / ("digest-" + std::to_string(digest_bytes) + ".done");
  if (fs::exists(done)) return true;
  // The digest rows may run without the install's, which makes the folder.
  std::error_code made;
  fs::create_directories(work(), made);
  std::mt19937_64 rng(11);
  std::ofstream out(big_file(), std::ios::binary | std::ios::trunc);
  const std::string block = noise(8 << 20, rng);
  // The last block is cut to fit: for 10000000 bytes the first write takes 8388608 and the second
  // the remaining 1611392.
  for (std::uint64_t written = 0; written < digest_bytes; written += block.size()) {
    out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), digest_bytes - written)));
  }
  // A stream keeps its failed state, so this one check after the flush also covers the writes in
  // the loop.
  if (!out.flush()) return false;
  out.close();
  write_file(done, "");
  return true;
}

// Install and restore both get their folders from here, so the restore looks at the same ledger
// path the install was given.
aion2_voice::VoiceFolders folders() { return {roaming(), roaming() / "install_ledger.json"}; }

// Times only the install. The restore after each pass runs with the clock paused and puts the game
// folder back, so that the next pass has a stock pak to install over.
void BM_VoiceInstall(benchmark::State& state) {
  if (!make_inputs()) return state.SkipWithError("the inputs could not be made");
  ::setenv("XDG_CONFIG_HOME", (home() / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home() / "data").c_str(), 1);
  for (auto _ : state) {
    state.PauseTiming();
    // A successful install deletes its pack: each pass gets a link of its own.
    const fs::path zip = cache() / "aion2-voice-1.0.zip";
    // A link left by a pass that failed would make create_hard_link throw.
    fs::remove(zip);
    // A hard link costs no copy, and deleting it removes only that name, so the master pack
    // survives for the next pass. Both names lie under work(), as a hard link cannot cross file
    // systems.
    fs::create_hard_link(master_zip(), zip);
    state.ResumeTiming();
    auto done = aion2_voice::install_voice_command(
        folders(), aion2_voice::VoiceInstallRequest{game().string(), zip.string(), "1.0", std::nullopt},
        [](const aion2_voice::VoiceStageProgress&) {});
    state.PauseTiming();
    if (!done) {
      state.SkipWithError(done.error().c_str());
      // SkipWithError does not end a range-based loop over the state, so the break is needed.
      break;
    }
    if (auto restored = aion2_voice::voice_restore_command(folders(), game().string()); !restored) {
      state.SkipWithError(restored.error().c_str());
      break;
    }
    state.ResumeTiming();
  }
}

// The output folder is removed before each pass, untimed; with files already there unzip would
// stop to ask about overwriting them. The sync is inside the timed command so that writing to the
// disk counts.
void BM_UnzipAndSync(benchmark::State& state) {
  if (!make_inputs()) return state.SkipWithError("the inputs could not be made");
  const fs::path out = work() / "x-unzip";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
    if (shell("unzip -q '" + master_zip().native() + "' -d '" + out.native() + "' && sync") != 0) {
      state.SkipWithError("unzip failed (install the unzip package)");
      break;
    }
  }
}

// Reads the same file as the two tool rows. Each row calls make_digest_input itself, since a
// filter may select any one of them alone; once the marker exists the call returns at once.
void BM_VoiceDigest(benchmark::State& state) {
  if (!make_digest_input()) return state.SkipWithError("the file could not be made");
  for (auto _ : state) {
    auto digest = aion2_voice::voice_file_sha256_hex(big_file());
    if (!digest) {
      state.SkipWithError(digest.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(*digest);
  }
}

void BM_Sha256sum(benchmark::State& state) {
  if (!make_digest_input()) return state.SkipWithError("the file could not be made");
  for (auto _ : state) {
    if (shell("sha256sum '" + big_file().native() + "' >/dev/null") != 0) {
      state.SkipWithError("sha256sum failed");
      break;
    }
  }
}

// The iteration count is fixed because Google Benchmark would otherwise choose it from this
// process's CPU time, which says little about rows whose work is done in a child process.
BENCHMARK(BM_VoiceInstall)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_UnzipAndSync)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_VoiceDigest)->Unit(benchmark::kMillisecond)->Iterations(3);
void BM_OpensslDgst(benchmark::State& state) {
  if (!make_digest_input()) return state.SkipWithError("the file could not be made");
  for (auto _ : state) {
    // Starts openssl directly, without the shell that BM_Sha256sum goes through.
    if (!ridod::bench::run_sha256_tool(ridod::bench::Sha256Tool::openssl, big_file())) {
      state.SkipWithError("openssl dgst failed");
      break;
    }
  }
}

BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OpensslDgst)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  bench_dir = ridod::bench::take_bench_dir(argc, argv);
  file_count = ridod::bench::take_bench_count(argc, argv, "files", file_count);
  payload_bytes = ridod::bench::take_bench_count(argc, argv, "bytes", payload_bytes);
  digest_bytes = ridod::bench::take_bench_count(argc, argv, "digest_bytes", digest_bytes);
  double install = 0, unzip = 0, digest = 0, sha256sum = 0, openssl = 0;
  // Names are matched as pieces of the reported name, so a renamed benchmark must be renamed here
  // too. The slots point at the locals above, which outlive the run.
  ridod::bench::MeanTimes reporter({{"BM_VoiceInstall", &install},
                                    {"BM_UnzipAndSync", &unzip},
                                    {"BM_VoiceDigest", &digest},
                                    {"BM_Sha256sum", &sha256sum},
                                    {"BM_OpensslDgst", &openssl}});
  ridod::bench::run_benchmarks(argc, argv, &reporter);
  // A time stays 0 when its row was filtered out, and the ratio is then not printed. A ratio below
  // 1 means ours was faster: 900 ms against 1000 ms gives 0.90.
  if (install > 0 && unzip > 0) {
    std::printf("install: ours %.0f ms, unzip -q + sync %.0f ms, ratio %.2f (goal: at most 1.00)\n", install, unzip,
                install / unzip);
  }
  if (digest > 0 && sha256sum > 0) {
    std::printf("digest: ours %.0f ms, sha256sum %.0f ms, ratio %.2f\n", digest, sha256sum, digest / sha256sum);
  }
  if (digest > 0 && openssl > 0) {
    std::printf("digest: ours %.0f ms, openssl dgst -sha256 (the floor) %.0f ms, ratio %.2f (goal: at most 1.10)\n",
                digest, openssl, digest / openssl);
  }
  return 0;
}
