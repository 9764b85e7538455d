// `mods_catalog_load` of a signed 1000-item catalogue of just under 4 MiB
// held on disk as the accepted copy:
//   first_load  a new process state each iteration: the copy read, its
//               minisign signature checked, the document parsed and every
//               item checked, the view written
//   warm        the same state again: the view written from memory
// and, on the same files, `minisign -V` followed by `jq empty` (the
// yardstick: checking the signature and reading the JSON with the usual
// tools). The signing key is made and the document signed by minisign
// itself. After the run the best times and their ratio are printed (goal:
// first_load no slower than the tools).
//
// The mods page shows the catalogue whole, so its first answer grows with
// the catalogue: a first load is also timed at 125, 250, 500 and 1000
// items, each catalogue signed and accepted in a data folder of its own,
// and its cost per item printed beside the tools' (goal: a flat cost per
// item).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "bench_support/bench_main.hpp"
#include "commands/mods_catalog/catalog_load.hpp"
#include "content_rules/address_rules.hpp"
#include "core/async/runtime.hpp"
#include "core/async/spawn.hpp"
#include "core/crypto/sha256.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace mc = ridod::mods_catalog;
namespace ss = ridod::signed_sources;

stdfs::path g_folder;
std::string g_public_key;
ridod::async::Runtime* g_runtime = nullptr;

std::string item(int n, const std::string& host) {
  const std::string id = "mod-" + std::to_string(n);
  const std::string version = "1.0." + std::to_string(n);
  const std::string sha = ridod::crypto::sha256_hex(id);
  std::string files;
  for (int f = 0; f < 24; ++f) {
    if (f) files += ",";
    files += R"({"path":"Scripts/part)" + std::to_string(f) + R"(.lua","sha256":")" +
             ridod::crypto::sha256_hex(id + std::to_string(f)) + R"(","size":)" + std::to_string(100 + f) + "}";
  }
  return R"({"id":")" + id + R"(","game":"pbz","name":"Mod )" + std::to_string(n) +
         R"(","summary":"灯火更亮","description":")" + std::string(200, 'd') +
         R"(","category":"mod","version":")" + version +
         R"(","upstream":{"provider":"Harborlog","pageUrl":"https://mods.example.org/)" + id +
         R"(","version":"1","authors":["Tess"],"permissionEvidenceRef":"ev","updatedAt":"2026-01-04"},)"
         R"("distribution":{"mode":"mirror","originalUrl":"https://mods.example.org/o"},)"
         R"("upstreamArtifact":{"fileName":"a.zip","sha256":")" + sha + R"(","size":4096},)"
         R"("deliveryArtifact":{"url":"https://)" + host + "/mods/files/" + id + "/" + version + "/" + id + "-" +
         version + R"(.zip","sha256":")" + sha + R"(","size":4096},"carrier":"ue4ss_lua",)"
         R"("install":{"adapterId":"ue4ss-mods","source":"","modFolder":"Mod)" + std::to_string(n) +
         R"(","files":[)" + files + R"(]},"runtimeRequirements":[{"id":"ue4ss","version":"3.0.1"}],)"
         R"("builds":["19000001"],"images":[{"url":"https://)" + host + "/mods/images/" + id + "/" + sha +
         R"(.webp","sha256":")" + sha + R"(","size":1000,"width":640,"height":360}]})";
}

std::string make_catalogue(int items) {
  const std::string host(ridod::content_rules::download_host());
  std::string mods;
  for (int n = 0; n < items; ++n) mods += (n ? "," : "") + item(n, host);
  return R"({"kind":"ridod.mods-catalog","schema":1,"game":"pbz","seq":7,"issuedAt":"2026-01-05T08:00:00Z","mods":[)" +
         mods + "]}";
}

std::string read_text(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

bool run_tools_on(const stdfs::path& document) {
  const auto doc = document.string();
  return run("minisign -Vm '" + doc + "' -p '" + (g_folder / "key.pub").string() + "'") && run("jq empty '" + doc + "'");
}

bool run_tools() { return run_tools_on(g_folder / "catalog.json"); }

mc::CatalogLoadServices services_of(const stdfs::path& data_folder) {
  mc::CatalogLoadServices s;
  s.sources.data_folder = [data_folder]() -> ridod::Result<stdfs::path, std::string> { return data_folder; };
  s.sources.tool_entries = [] { return std::vector<ridod::content_rules::ToolEntry>{}; };
  return s;
}

mc::CatalogLoadServices services() { return services_of(g_folder / "data"); }

bool load_once(mc::CatalogStates& states, const mc::CatalogLoadServices& s) {
  auto view = ridod::async::block_on(*g_runtime, mc::load_mods_catalog_view(states, s, "pbz", mc::Trigger::cache));
  return view && *view && (**view).find(R"("source":"cache")") != std::string::npos;
}

void first_load(benchmark::State& state) {
  const auto s = services();
  for (auto _ : state) {
    mc::CatalogStates states;
    if (!load_once(states, s)) return state.SkipWithError("the catalogue did not load");
  }
}
BENCHMARK(first_load)->Unit(benchmark::kMillisecond)->UseRealTime();

void warm(benchmark::State& state) {
  const auto s = services();
  mc::CatalogStates states;
  if (!load_once(states, s)) return state.SkipWithError("the catalogue did not load");
  for (auto _ : state) {
    if (!load_once(states, s)) return state.SkipWithError("the catalogue did not load");
  }
}
BENCHMARK(warm)->Unit(benchmark::kMillisecond)->UseRealTime();

void minisign_and_jq(benchmark::State& state) {
  for (auto _ : state) {
    if (!run_tools()) return state.SkipWithError("minisign or jq could not check the files");
  }
}
BENCHMARK(minisign_and_jq)->Unit(benchmark::kMillisecond)->UseRealTime();

// The catalogue of `items` items written to `folder`, signed with the
// run's key and accepted into `folder`/data as the program accepts one.
bool place_catalogue(const stdfs::path& folder, int items) {
  std::error_code ec;
  stdfs::create_directories(folder, ec);
  const std::string document = make_catalogue(items);
  if (document.size() > ss::catalog_document_cap) {
    std::fprintf(stderr, "the catalogue of %d items is over its cap\n", items);
    return false;
  }
  std::ofstream(folder / "catalog.json", std::ios::binary) << document;
  if (!run("minisign -S -s '" + (g_folder / "key.sec").string() + "' -m '" + (folder / "catalog.json").string() +
           "' -t bench")) {
    std::fprintf(stderr, "minisign could not sign the catalogue of %d items\n", items);
    return false;
  }
  const auto source = mc::mods_catalog_signed_source(folder / "data", "pbz", ss::ReleaseChannel::production);
  const ss::Signed pair{document, read_text(folder / "catalog.json.minisig")};
  if (!ss::accept_signed_document(source, ss::CacheLayout::v2, pair, ss::mods_catalog_verifier("pbz", {}))) {
    std::fprintf(stderr, "the catalogue of %d items was not accepted\n", items);
    return false;
  }
  return true;
}

using ridod::bench::best_seconds;

}  // namespace

int main(int argc, char** argv) {
  const stdfs::path base = ridod::bench::take_bench_dir(argc, argv);
  std::string pattern = (base / "ridod-mods-catalog-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  g_folder = pattern;
  const std::string pub = (g_folder / "key.pub").string();
  const std::string sec = (g_folder / "key.sec").string();
  if (!run("minisign -G -W -p '" + pub + "' -s '" + sec + "'")) {
    std::fprintf(stderr, "minisign could not make a key\n");
    return 1;
  }
  std::istringstream pub_lines(read_text(pub));
  std::string line;
  std::getline(pub_lines, line);
  std::getline(pub_lines, g_public_key);
  ss::ScopedSignedSourceKeys keys(ss::SignedSourceKeyTexts{g_public_key, g_public_key});

  ridod::async::Runtime runtime(ridod::async::Runtime::Options{2, 4});
  g_runtime = &runtime;
  if (!place_catalogue(g_folder, 1000)) return 1;
  std::printf("catalogue: 1000 items, %ju bytes\n", static_cast<std::uintmax_t>(stdfs::file_size(g_folder / "catalog.json")));

  ridod::bench::run_benchmarks(argc, argv);

  const auto s = services();
  const double ours = best_seconds(
      [&] {
        mc::CatalogStates states;
        return load_once(states, s);
      },
      5);
  const double theirs = best_seconds(run_tools, 5);
  if (ours > 0 && theirs > 0) {
    std::printf("first load %.1f ms, minisign -V + jq empty %.1f ms, ratio %.3f (goal: at most 1)\n", ours * 1e3,
                theirs * 1e3, ours / theirs);
  }

  // The cost per item of a first load as the catalogue grows.
  bool swept = true;
  std::printf("first load by catalogue size (best of 5)      ours        per item   tools per item\n");
  for (const int items : {125, 250, 500, 1000}) {
    const stdfs::path folder = g_folder / ("items-" + std::to_string(items));
    if (!place_catalogue(folder, items)) {
      swept = false;
      break;
    }
    const auto sized = services_of(folder / "data");
    const double load = best_seconds(
        [&] {
          mc::CatalogStates states;
          return load_once(states, sized);
        },
        5);
    const double tools = best_seconds([&] { return run_tools_on(folder / "catalog.json"); }, 5);
    if (load <= 0 || tools <= 0) {
      std::fprintf(stderr, "the catalogue of %d items did not load or check\n", items);
      swept = false;
      break;
    }
    std::printf("  %4d items                                %8.2f ms  %7.4f ms     %7.4f ms\n", items, load * 1e3,
                load * 1e3 / items, tools * 1e3 / items);
  }
  std::error_code ec;
  stdfs::remove_all(g_folder, ec);
  return swept ? 0 : 1;
}
