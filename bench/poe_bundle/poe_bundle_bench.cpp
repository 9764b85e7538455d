// The Path of Exile bundle library against the everyday tools, in one run:
// - loading an index of 4,194,304 and 8,388,608 file records beside
//   `sha256sum` of the same file (goal: at most 4 times its time), with the
//   process's peak resident memory;
// - packing 128 MiB into a bundle and reading it back beside `zstd -1` and
//   `zstd -d` of the same bytes (goal: not slower);
// - the chunk decoder's MB/s per decoder beside the npm package ooz-wasm
//   run by node on the same streams (skipped without node and the tests'
//   installed oracle).
// Inputs are made once under the bench folder (--bench_dir, else $TMPDIR).
#include <benchmark/benchmark.h>

#include "bench_support/bench_main.hpp"

#include <chrono>
#include <cstring>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "games/poe_bundle/bundle_index.hpp"
#include "games/poe_bundle/packed_bundle.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ridod::poe_bundle;

fs::path bench_dir;

double seconds_of(const std::function<void()>& work) {
  auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int shell(const std::string& command) { return std::system(command.c_str()); }

std::uint64_t peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

void write_file(const fs::path& path, ByteView bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                               static_cast<std::streamsize>(bytes.size()));
}

// A client folder whose index lists `records` files of one bundle.
fs::path make_index_client(std::uint64_t records) {
  fs::path client = bench_dir / ("poe_index_" + std::to_string(records));
  if (fs::exists(client / "done")) return client;
  Bytes payload;
  payload.reserve(32 + 20 * records + 256);
  put_u32(payload, 1);
  put_u32(payload, 1);
  payload.push_back('B');
  put_u32(payload, 0xFFFFFFFF);
  put_u32(payload, static_cast<std::uint32_t>(records));
  std::mt19937_64 rng(records);
  for (std::uint64_t i = 0; i < records; ++i) {
    put_u64(payload, rng() | 1);  // distinct with overwhelming likelihood; checked by the load
    put_u32(payload, 0);
    put_u32(payload, static_cast<std::uint32_t>(i * 16));
    put_u32(payload, 16);
  }
  Bytes program;
  put_u32(program, 0);
  put_u32(program, 0);
  put_u32(payload, 1);
  put_u64(payload, empty_path_hash);
  put_u32(payload, 0);
  put_u32(payload, 8);
  put_u32(payload, 8);
  OodleCodec codec = mermaid_level5_codec();
  auto path_bundle = write_packed_bundle(program, codec, 262'144, poe2_read_limits, std::nullopt, {});
  payload.insert(payload.end(), path_bundle->begin(), path_bundle->end());
  auto index = write_packed_bundle(payload, codec, 262'144, poe2_read_limits, std::nullopt, {});
  if (!index) std::abort();
  write_file(client / "Bundles2/_.index.bin", *index);
  std::ofstream(client / "done") << records;
  return client;
}

void load_index(benchmark::State& state) {
  fs::path client = make_index_client(static_cast<std::uint64_t>(state.range(0)));
  auto root = ClientRoot::open(client, poe2_read_limits);
  for (auto _ : state) {
    auto index = load_bundle_index(*root);
    if (!index) state.SkipWithError(index.error().message().c_str());
    benchmark::DoNotOptimize(index);
  }
  state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss_kib()) / 1024.0;
}

void sha256sum_index(benchmark::State& state) {
  fs::path client = make_index_client(static_cast<std::uint64_t>(state.range(0)));
  std::string command = "sha256sum '" + (client / "Bundles2/_.index.bin").string() + "' >/dev/null";
  for (auto _ : state) shell(command);
}

BENCHMARK(load_index)->Arg(4'194'304)->Arg(8'388'608)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(sha256sum_index)->Arg(4'194'304)->Arg(8'388'608)->Unit(benchmark::kMillisecond)->Iterations(2);

Bytes pack_payload() {
  OodleCodec codec = mermaid_level5_codec();
  std::uint64_t size = effective_output_bundle_limit(std::uint64_t{128} << 20, codec, 262'144, poe1_read_limits);
  Bytes payload(size);
  std::mt19937_64 rng(7);
  for (std::size_t i = 0; i < payload.size(); i += 8) {
    std::uint64_t v = rng();
    std::memcpy(payload.data() + i, &v, std::min<std::size_t>(8, payload.size() - i));
  }
  return payload;
}

struct PackTimes {
  double ours_pack = 0, ours_read = 0, zstd_pack = 0, zstd_read = 0;
};

PackTimes time_pack_and_read() {
  Bytes payload = pack_payload();
  fs::path raw = bench_dir / "poe_pack.bin";
  write_file(raw, payload);
  OodleCodec codec = mermaid_level5_codec();
  PackTimes t;
  Bytes packed;
  t.ours_pack = seconds_of([&] {
    packed = *write_packed_bundle(payload, codec, 262'144, poe1_read_limits, std::nullopt, {});
  });
  t.ours_read = seconds_of([&] {
    MemorySource source(packed);
    auto back = read_bundle_range(source, std::nullopt, poe1_read_limits);
    if (!back || *back != payload) std::abort();
  });
  t.zstd_pack = seconds_of([&] { shell("zstd -q -1 -f -o '" + raw.string() + ".zst' '" + raw.string() + "'"); });
  t.zstd_read = seconds_of([&] { shell("zstd -q -d -f -o '" + raw.string() + ".out' '" + raw.string() + ".zst'"); });
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  bench_dir = ridod::bench::take_bench_dir(argc, argv);
  double load4 = 0, load8 = 0, sum4 = 0, sum8 = 0;
  ridod::bench::MeanTimes reporter({{"load_index/4194304", &load4},
                                    {"load_index/8388608", &load8},
                                    {"sha256sum_index/4194304", &sum4},
                                    {"sha256sum_index/8388608", &sum8}});
  ridod::bench::run_benchmarks(argc, argv, &reporter);
  if (sum4 > 0) std::printf("index load 4,194,304 records: ratio to sha256sum %.2f (goal at most 4)\n", load4 / sum4);
  if (sum8 > 0) std::printf("index load 8,388,608 records: ratio to sha256sum %.2f (goal at most 4)\n", load8 / sum8);
  std::printf("peak resident memory: %.0f MiB\n", static_cast<double>(peak_rss_kib()) / 1024.0);

  PackTimes t = time_pack_and_read();
  std::printf("pack 128 MiB: ours %.3fs, zstd -1 %.3fs, ratio %.2f (below 1 is faster)\n", t.ours_pack, t.zstd_pack,
              t.ours_pack / t.zstd_pack);
  std::printf("read 128 MiB: ours %.3fs, zstd -d %.3fs, ratio %.2f (below 1 is faster)\n", t.ours_read, t.zstd_read,
              t.ours_read / t.zstd_read);

  // Decoder speed per decoder on one 16 MiB stored stream each.
  // The tests' oracle folder of this build, or another build's named by
  // RIDOD_POE_ORACLE_DIR (a release build has no tests).
  const char* oracle_env = std::getenv("RIDOD_POE_ORACLE_DIR");
  const fs::path oracle = oracle_env != nullptr ? fs::path(oracle_env) : fs::path(RIDOD_POE_ORACLE_DIR);
  bool have_oracle = fs::exists(oracle / "node_modules/ooz-wasm") && shell("node --version >/dev/null 2>&1") == 0;
  Bytes data(16u << 20);
  std::mt19937_64 rng(9);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  for (auto [name, compressor] : {std::pair{"kraken", 8}, {"mermaid", 9}, {"selkie", 11}, {"leviathan", 13}}) {
    Bytes stream = *encode_chunk(OodleCodec(compressor, 5), data, 32u << 20);
    double ours = seconds_of([&] {
      for (int i = 0; i < 10; ++i) {
        auto decoded = decode_chunk(stream, data.size(), 32u << 20);
        if (!decoded) std::abort();
      }
    });
    double ours_mbs = 10.0 * 16 / ours;
    if (!have_oracle) {
      std::printf("decode %s: ours %.0f MB/s (ooz-wasm not installed: run the poe-bundle-oracle tests first)\n", name,
                  ours_mbs);
      continue;
    }
    fs::path stream_file = bench_dir / (std::string("poe_stream_") + name);
    write_file(stream_file, stream);
    fs::path timing = bench_dir / "poe_oracle_time.txt";
    std::string script =
        "import {readFileSync} from 'node:fs'; import {decompress} from 'ooz-wasm'; const s = readFileSync('" +
        stream_file.string() + "'); const t = performance.now(); for (let i = 0; i < 10; i++) decompress(s, " +
        std::to_string(data.size()) + "); console.log((performance.now() - t) / 1000);";
    shell("cd '" + oracle.string() + "' && node --input-type=module -e \"" + script + "\" > '" + timing.string() + "'");
    double theirs = 0;
    std::ifstream(timing) >> theirs;
    std::printf("decode %s: ours %.0f MB/s, ooz-wasm %.0f MB/s, ratio %.2f (above 1 is faster)\n", name, ours_mbs,
                10.0 * 16 / theirs, theirs / ours);
  }
  return 0;
}
