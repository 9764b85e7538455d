// The Path of Exile bundle library against the everyday tools, in one run:
// - loading an index of 4,194,304 and 8,388,608 file records beside
//   `sha256sum` of the same file (goal: at most 4 times its time) and
//   `openssl dgst -sha256` of it (the floor of one pass over the file), with
//   the process's peak resident memory;
// - packing 128 MiB into a bundle and reading it back beside `zstd -1` and
//   `zstd -d` of the same bytes (goal: not slower);
// - the chunk decoder's MB/s per decoder beside the npm package ooz-wasm
//   run by node on the same streams, node timed after three seconds of
//   calls and at its fastest of five windows (skipped without node;
//   goal: faster on every stream). Ours is timed as the bundle reader
//   calls it, into one output buffer kept from chunk to chunk; node's
//   `decompress` returns a new array each call, part of its own cost. Stored
//   streams of 16 MiB from our encoder, 16 MiB of entropy-coded runs, and
//   LZ sub-chunks of 64 KiB made of matches.
// Inputs are made once under the bench folder (--bench_dir, else $TMPDIR).
#include <benchmark/benchmark.h>

#include "bench_support/bench_main.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "games/poe_bundle/bundle_index.hpp"
#include "games/poe_bundle/codec_streams.hpp"
#include "games/poe_bundle/ooz_kit.hpp"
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

template <ridod::bench::Sha256Tool tool>
void digest_index(benchmark::State& state) {
  fs::path client = make_index_client(static_cast<std::uint64_t>(state.range(0)));
  std::string command = std::string(ridod::bench::sha256_tool_command(tool)) + " '" +
                        (client / "Bundles2/_.index.bin").string() + "' >/dev/null";
  for (auto _ : state) shell(command);
}

BENCHMARK(load_index)->Arg(4'194'304)->Arg(8'388'608)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_TEMPLATE(digest_index, ridod::bench::Sha256Tool::coreutils)->Name("sha256sum_index")->Arg(4'194'304)->Arg(8'388'608)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_TEMPLATE(digest_index, ridod::bench::Sha256Tool::openssl)->Name("openssl_index")->Arg(4'194'304)->Arg(8'388'608)->Unit(benchmark::kMillisecond)->Iterations(2);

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

// The decoder's streams: one per decoder and form, with what it decodes to.
struct DecodeCase {
  std::string name;
  Bytes stream;
  Bytes decoded;
};

std::vector<DecodeCase> make_decode_cases() {
  std::vector<DecodeCase> cases;
  Bytes data(16u << 20);
  std::mt19937_64 rng(9);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  const std::tuple<const char*, int, std::uint8_t> decoders[] = {
      {"kraken", 8, 6}, {"mermaid", 9, 10}, {"selkie", 11, 10}, {"leviathan", 13, 12}};
  for (const auto& [name, compressor, decoder] : decoders) {
    cases.push_back({std::string(name) + "/stored_16MiB", *encode_chunk(OodleCodec(compressor, 5), data, 32u << 20), data});
    Bytes runs;
    Bytes runs_decoded;
    for (int block = 0; block < 64; ++block) {
      auto value = static_cast<std::uint8_t>(block);
      Bytes quantum = test::entropy_run(131'072, value);
      Bytes second = test::entropy_run(131'072, static_cast<std::uint8_t>(~value));
      quantum.insert(quantum.end(), second.begin(), second.end());
      Bytes b = test::compressed_block(decoder, quantum);
      runs.insert(runs.end(), b.begin(), b.end());
      runs_decoded.insert(runs_decoded.end(), 131'072, value);
      runs_decoded.insert(runs_decoded.end(), 131'072, static_cast<std::uint8_t>(~value));
    }
    cases.push_back({std::string(name) + "/runs_16MiB", runs, runs_decoded});
    // Matches of the longest short length each decoder has, then literals
    // up to 65,536 bytes.
    int match = decoder == 6 ? 16 : decoder == 10 ? 15 : 8;
    const Bytes head{1, 2, 3, 4, 5, 6, 7, 8};
    std::size_t count = (65'536 - 8) / static_cast<std::size_t>(match);
    std::vector<test::LzCommand> commands(count, test::LzCommand{0, match});
    Bytes literals(65'536 - 8 - count * static_cast<std::size_t>(match), 0x33);
    Bytes quantum = test::lz_subchunk(1, test::lz_body(decoder, head, commands, literals));
    cases.push_back({std::string(name) + "/lz_64KiB", test::compressed_block(decoder, quantum),
                     test::lz_meaning(head, commands, literals, 1)});
  }
  return cases;
}

std::vector<DecodeCase>& decode_cases() {
  static std::vector<DecodeCase> cases = make_decode_cases();
  return cases;
}

// Two-digit arguments, so that no benchmark's name is the start of another's.
constexpr int decode_first_arg = 10;

// A decode row that failed: the bench then exits with 1.
bool decode_row_failed = false;

// One decode of the stream into `out`, as the bundle reader makes it: into
// a buffer kept from chunk to chunk, of the decoded size.
bool decode_into(const DecodeCase& c, Bytes& out) {
  return ooz_kit::decode(c.stream.data(), c.stream.size(), out.data(), out.size()) ==
         static_cast<std::int64_t>(out.size());
}

// Timed as the bundle reader decodes a chunk: into one buffer kept from
// chunk to chunk. The decoded bytes are checked once, outside the timing.
void decode_stream(benchmark::State& state) {
  const DecodeCase& c = decode_cases()[static_cast<std::size_t>(state.range(0) - decode_first_arg)];
  state.SetLabel(c.name);
  auto checked = decode_chunk(c.stream, c.decoded.size(), 32u << 20);
  if (!checked || *checked != c.decoded) {
    state.SkipWithError("the stream did not decode to its bytes");
    decode_row_failed = true;
    return;
  }
  Bytes out(c.decoded.size());
  for (auto _ : state) {
    if (!decode_into(c, out)) {
      state.SkipWithError("the stream did not decode");
      decode_row_failed = true;
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.decoded.size()));
}

BENCHMARK(decode_stream)->DenseRange(decode_first_arg, decode_first_arg + 11)->Unit(benchmark::kMillisecond);

// Our decoder timed as node is below: calls for a second first, then five
// windows of at least half a second each, of which the fastest call rate
// counts. The rows above time the same calls and give their mean.
double fastest_window_seconds(const DecodeCase& c) {
  Bytes out(c.decoded.size());
  auto call = [&] { return decode_into(c, out); };
  using clock = std::chrono::steady_clock;
  const auto warm = clock::now();
  while (clock::now() - warm < std::chrono::seconds(1)) {
    if (!call()) return 0;
  }
  double best = 1e30;
  for (int w = 0; w < 5; ++w) {
    const auto t = clock::now();
    long n = 0;
    do {
      if (!call()) return 0;
      ++n;
    } while (clock::now() - t < std::chrono::milliseconds(500));
    best = std::min(best, std::chrono::duration<double>(clock::now() - t).count() / static_cast<double>(n));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  bench_dir = ridod::bench::take_bench_dir(argc, argv);
  double load4 = 0, load8 = 0, sum4 = 0, sum8 = 0, ssl4 = 0, ssl8 = 0;
  std::vector<double> decode_ms(decode_cases().size());
  std::vector<std::string> decode_names;
  for (std::size_t i = 0; i < decode_ms.size(); ++i) decode_names.push_back("decode_stream/" + std::to_string(i + decode_first_arg));
  std::vector<std::pair<std::string_view, double*>> slots{{"load_index/4194304", &load4},
                                                          {"load_index/8388608", &load8},
                                                          {"sha256sum_index/4194304", &sum4},
                                                          {"sha256sum_index/8388608", &sum8},
                                                          {"openssl_index/4194304", &ssl4},
                                                          {"openssl_index/8388608", &ssl8}};
  for (std::size_t i = 0; i < decode_ms.size(); ++i) slots.emplace_back(decode_names[i], &decode_ms[i]);
  ridod::bench::MeanTimes reporter(std::move(slots));
  ridod::bench::run_benchmarks(argc, argv, &reporter);
  if (sum4 > 0) std::printf("index load 4,194,304 records: ratio to sha256sum %.2f (goal at most 4)\n", load4 / sum4);
  if (sum8 > 0) std::printf("index load 8,388,608 records: ratio to sha256sum %.2f (goal at most 4)\n", load8 / sum8);
  if (ssl4 > 0) std::printf("index load 4,194,304 records: ratio to openssl dgst -sha256 (the floor) %.2f\n", load4 / ssl4);
  if (ssl8 > 0) std::printf("index load 8,388,608 records: ratio to openssl dgst -sha256 (the floor) %.2f\n", load8 / ssl8);
  std::printf("peak resident memory: %.0f MiB\n", static_cast<double>(peak_rss_kib()) / 1024.0);

  // On a shared machine one round says little: five rounds, each tool's
  // fastest and its median beside ours.
  std::vector<PackTimes> rounds;
  for (int i = 0; i < 5; ++i) rounds.push_back(time_pack_and_read());
  auto pick = [&](double PackTimes::*field, bool median) {
    std::vector<double> v;
    for (const auto& r : rounds) v.push_back(r.*field);
    std::sort(v.begin(), v.end());
    return median ? v[v.size() / 2] : v.front();
  };
  for (bool median : {false, true}) {
    const char* what = median ? "median" : "fastest";
    double op = pick(&PackTimes::ours_pack, median), zp = pick(&PackTimes::zstd_pack, median);
    double orr = pick(&PackTimes::ours_read, median), zr = pick(&PackTimes::zstd_read, median);
    std::printf("pack 128 MiB (%s of 5): ours %.3fs, zstd -1 %.3fs, ratio %.2f (below 1 is faster)\n", what, op, zp,
                op / zp);
    std::printf("read 128 MiB (%s of 5): ours %.3fs, zstd -d %.3fs, ratio %.2f (below 1 is faster)\n", what, orr, zr,
                orr / zr);
  }

  // The decoder per stream beside ooz-wasm run by node on the same bytes.
  const fs::path ooz = RIDOD_OOZ_PACKAGE_DIR;
  bool have_node = fs::exists(ooz / "node_modules/ooz-wasm") && shell("node --version >/dev/null 2>&1") == 0;
  const auto& cases = decode_cases();
  std::size_t faster_streams = 0;  // of those node timed too
  std::size_t timed_streams = 0;
  bool decode_failed = false;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const DecodeCase& c = cases[i];
    if (decode_ms[i] <= 0) continue;  // its row was not selected, or failed
    double ours = fastest_window_seconds(c);
    double mb = static_cast<double>(c.decoded.size()) / 1e6;
    if (ours <= 0) {
      std::printf("decode %s: ours FAILED (the stream did not decode)\n", c.name.c_str());
      decode_failed = true;
      continue;
    }
    if (!have_node) {
      std::printf("decode %s: ours %.0f MB/s (node or ooz-wasm missing)\n", c.name.c_str(), mb / ours);
      continue;
    }
    fs::path stream_file = bench_dir / ("poe_stream_" + std::to_string(i));
    write_file(stream_file, c.stream);
    fs::path timing = bench_dir / "poe_oracle_time.txt";
    // Node is timed as it runs long: calls for three seconds first, so the
    // module's code has been tiered up, then five windows of at least half
    // a second each, of which the fastest call rate counts.
    const std::string size = std::to_string(c.decoded.size());
    std::string script =
        "import {readFileSync} from 'node:fs'; import {decompress} from 'ooz-wasm'; const s = readFileSync('" +
        stream_file.string() + "'); const warm = performance.now(); let calls = 0; "
        "while (performance.now() - warm < 3000 || calls < 20) { decompress(s, " + size + "); calls++; } "
        "let best = Infinity; for (let w = 0; w < 5; w++) { const t = performance.now(); let n = 0; "
        "do { decompress(s, " + size + "); n++; } while (performance.now() - t < 500); "
        "best = Math.min(best, (performance.now() - t) / 1000 / n); } console.log(best);";
    shell("cd '" + ooz.string() + "' && node --input-type=module -e \"" + script + "\" > '" + timing.string() + "'");
    double theirs = 0;
    std::ifstream(timing) >> theirs;
    if (theirs <= 0) {
      std::printf("decode %s: ours %.0f MB/s (node run failed)\n", c.name.c_str(), mb / ours);
      continue;
    }
    const double ratio = theirs / ours;
    ++timed_streams;
    if (ratio > 1) ++faster_streams;
    std::printf("decode %s: ours %.0f MB/s (the row's mean %.0f), ooz-wasm under node %.0f MB/s, ratio %.2f (above 1 "
                "is faster; goal: above 1, %s)\n",
                c.name.c_str(), mb / ours, mb / (decode_ms[i] / 1000.0), mb / theirs, ratio,
                ratio > 1 ? "met" : "missed");
  }
  if (timed_streams > 0) {
    std::printf("decoder: faster than node on %zu of %zu streams timed, of %zu (goal: every stream)\n",
                faster_streams, timed_streams, cases.size());
  }
  return decode_failed || decode_row_failed ? 1 : 0;
}
