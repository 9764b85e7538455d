// A Path of Exile language package (256 MiB by default, --package_mib=N)
// downloaded from the stand-in's HTTPS download host and prepared (checked
// and stored under its digest with its pointer) by the program's download
// command, beside `curl -o` of the same address followed by `sha256sum`
// and `unzip -t` of the file, and the same with `openssl dgst -sha256` (the
// floor: OpenSSL's SHA-NI digest, which the program hashes with), in the
// same run. Prints the time ratios beside the goal (at most 1.5). Inputs are made under --bench_dir (else
// $TMPDIR) and removed afterwards.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench_support/bench_main.hpp"
#include "commands/poe_language/language_commands.hpp"
#include "commands/poe_language/language_services.hpp"
#include "commands/poe_localization/plan_registry.hpp"
#include "commands/sessions/sessions.hpp"
#include "core/async/runtime.hpp"
#include "core/crypto/sha256.hpp"
#include "core/http/network_settings.hpp"
#include "core/json/json.hpp"
#include "core/zip/writer.hpp"
#include "platform/system.hpp"
#include "program/localization/poe_language_commands.hpp"
#include "shell/core/dispatcher.hpp"
#include "support/maker_services/maker_services.hpp"
#include "support/poe_client_fixture.hpp"

namespace {

using namespace ridod;
namespace stdfs = std::filesystem;
namespace client_fixture = testing::poe;

// Both settings are overwritten by main before the benchmarks run, and the fixture reads them when
// the first benchmark asks for it. A change after that moment no longer affects the package or the
// folder.
std::uint64_t package_mib = 256;
stdfs::path bench_dir;
// Used to publish the package, in the command's arguments and in curl's address, so the program
// and the tools fetch the same package.
constexpr std::uint32_t bench_region = 5;
// Goes into the manifest and into the publish call, so both name one version.
constexpr std::string_view bench_version = "1.2.0";

// Reads the whole file into memory. A file that cannot be opened gives an empty string, not an
// error.
std::string file_bytes(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A first-game package of about `package_mib` MiB: its description and
// payload files of incompressible bytes, stored, each under the package
// check's per-file cap and all together under its total cap.
std::string make_package(const std::string& index_sha256) {
  // With the default of 256 MiB, left starts at 268427264 bytes, exactly two files of 134213632.
  // With 300 MiB a third file takes the remaining 46137344. The loop ends after four names, so
  // larger settings add nothing past four full files.
  constexpr std::uint64_t file_cap = (std::uint64_t{128} << 20) - 4096;
  std::uint64_t left = (package_mib << 20) - 8192;
  // The fixed seed gives the same payload bytes, and so the same digests, on every run with the
  // same size.
  std::mt19937_64 gen(23);
  std::vector<std::pair<std::string, std::string>> files;
  std::string listed;
  const char* const names[] = {"Data/Words.dat", "Data/Quests.dat", "Data/Items.dat", "Data/Skills.dat"};
  for (std::size_t i = 0; left > 0 && i < std::size(names); ++i) {
    // The fill below copies whole 8-byte words, so the size must be a multiple of 8 or the last
    // copy would run past the end of the string.
    std::string content(std::min(left, file_cap) & ~std::uint64_t{7}, '\0');
    left -= std::min(left, file_cap);
    for (std::size_t at = 0; at < content.size(); at += 8) {
      const auto v = gen();
      std::memcpy(content.data() + at, &v, 8);
    }
    if (!listed.empty()) listed += ",";
    // Size and digest are taken here because the content is moved away just below.
    listed += R"({"path":")" + std::string(names[i]) + R"(","size":)" + std::to_string(content.size()) +
              R"(,"sha256":")" + crypto::sha256_hex(content) + R"("})";
    files.emplace_back(std::string("payload/") + names[i], std::move(content));
  }
  // The manifest names the digest of the client's own index, which ties the package to the client
  // that the fixture has already written.
  const std::string manifest =
      R"({"schemaVersion":1,"game":"poe1","client":"bundles2","language":"zh-CN","packageVersion":")" +
      std::string(bench_version) + R"(","buildid":"1","sourceIndexSha256":")" + index_sha256 + R"(","files":[)" +
      listed + "]}";
  auto writer = zip::ZipWriter::in_memory();
  zip::ZipEntryOptions stored;
  // Method 0 stores an entry uncompressed. Deflate would gain nothing on random bytes, and unzip
  // -t then has only checksums to compute.
  stored.method = 0;
  const auto add = [&](std::string_view name, const std::string& content) {
    if (!writer.add(name, std::as_bytes(std::span(content.data(), content.size())), stored)) std::exit(1);
  };
  add("manifest.json", manifest);
  for (auto& [name, content] : files) {
    add(name, content);
    content = {};
  }
  if (!writer.finish({})) std::exit(1);
  const auto& bytes = writer.bytes();
  std::string out(bytes.size(), '\0');
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

// The one set-up that all the benchmarks share: the local download service with the published
// package, a small client on disk, and the program's commands behind a dispatcher. The service
// callbacks capture this object, so it must stay in place while commands can run.
struct Fixture {
  Fixture() {
    dir = bench_dir / "ridod-poe-package-download-bench";
    // Clears what an interrupted run may have left under the same name.
    stdfs::remove_all(dir);
    stdfs::create_directories(dir / "local");
    stdfs::create_directories(dir / "roaming");
    const auto languages = client_fixture::serialize_languages(client_fixture::standard_languages(), false);
    client_fixture::FixtureBundle base{"Data/Base",
                                       {{"Data/Languages.dat", std::string(languages.begin(), languages.end())},
                                        {"Data/Words.dat", "words of the game"}},
                                       4096};
    client_fixture::write_client(client(), client_fixture::ClientDescription{{base}, client_fixture::ChunkForm::stored,
                                                                             4096, 4096});
    // The client must be on disk by now, since the package carries the digest of its index file.
    const auto package = make_package(crypto::sha256_hex(file_bytes(client() / "Bundles2" / "_.index.bin")));
    size = package.size();
    maker.language_packs().publish("poe1", bench_region, std::string(bench_version), package);
    {
      // The inner scope closes the stream, so the whole certificate is on disk before curl reads
      // it.
      std::ofstream ca(dir / "ca.pem", std::ios::binary);
      ca << maker.ca_pem();
    }
    (void)sessions->set_session(sessions::Session{1001, "local-services-account"},
                                sessions::SessionStamp{"login-1", 1});

    auto s = std::make_shared<poe_language::LanguageServices>();
    s->local_folder = [this]() -> Result<stdfs::path, std::string> { return dir / "local"; };
    s->ledger_path = [this]() -> Result<stdfs::path, std::string> { return dir / "roaming" / "install_ledger.json"; };
    // The check for a running game passes at once, and the lookups below find no other installs,
    // so what is installed on the machine does not change the result.
    s->running_check = [](poe_language::Game, const stdfs::path&) -> poe_language::LocResult<void> { return ok; };
    s->emit = [](std::string_view, json::Value) {};
    s->poe2_lookups.steam_app_manifest = [](const stdfs::path&) -> std::optional<std::string> { return std::nullopt; };
    s->poe2_lookups.install_candidates = [] { return std::vector<poe_localization::Poe2InstallCandidate>{}; };
    // A fixed answer of 8 GiB (8589934592 bytes), whatever the machine has free.
    s->available_memory = []() -> Result<std::uint64_t, std::string> { return std::uint64_t{8} << 30; };
    s->now_seconds = [] {
      return static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(platform::wall_now().time_since_epoch()).count());
    };
    s->random = platform::fill_random;
    s->registry = &registry;
    s->sessions = sessions;
    s->api_origin = "https://" + testing::maker::built_service_hosts().api;
    // Lies under the cache folder that each download round deletes; moved elsewhere, a cached
    // package could outlive its round.
    s->pack_cache_folder = dir / "cache" / "packs";
    if (!program::register_poe_language_commands(dispatcher, runtime, s)) std::exit(1);
  }
  ~Fixture() {
    // The runtime stops first, because its work may still use members of this object and files
    // under the folder removed next.
    runtime.shutdown();
    stdfs::remove_all(dir);
  }

  stdfs::path client() const { return dir / "client"; }

  // One download and preparation from nothing stored: no package, no
  // pointer and no cached copy left by the round before.
  bool download(int round) {
    // These deletions run inside the timed step, so their cost counts towards the program's time.
    stdfs::remove_all(dir / "local" / "poe-localization");
    stdfs::remove_all(dir / "cache");
    json::Object args;
    args.insert_or_assign("installPath", json::Value(client().string()));
    args.insert_or_assign("serverRegionId", json::Value(std::uint64_t{bench_region}));
    // Every round gets its own id, such as bench-1 and then bench-2.
    args.insert_or_assign("operationId", json::Value("bench-" + std::to_string(round)));
    // Shared with the resolver, so the promise lives for as long as the command may still answer.
    auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto answer = promise->get_future();
    shell::Resolver resolver([promise](bool ok, json::Value v) {
      promise->set_value({ok, v.is_string() ? v.as_string() : json::to_text(v)});
    });
    // A command that is not accepted returns here, without waiting for an answer on the future.
    if (!dispatcher.dispatch_command(shell::CommandCall{"poe_download_language_package", json::Value(std::move(args)),
                                                        shell::CallerInfo{"main", "ridod://localhost"}, resolver})) {
      return false;
    }
    // Blocks until the resolver is called, so the measured time covers the whole command and not
    // just its dispatch.
    const auto [ok, text] = answer.get();
    if (!ok) std::fprintf(stderr, "download failed: %s\n", text.c_str());
    return ok;
  }

  // The same address fetched by curl into a file, then its digest and the
  // archive's test, as a user would check a download by hand.
  bool tools(bench::Sha256Tool digest) {
    const auto host = testing::maker::built_service_hosts().download;
    const auto file = dir / "curl.zip";
    stdfs::remove(file);
    const std::string url = "https://" + host + "/poe/language-packs/poe1/" + std::to_string(bench_region) + ".zip";
    // With -f an HTTP error makes curl fail, and && stops at the first failing step, so a zero
    // status means that all three succeeded. --connect-to sends the connection to the local port
    // while the certificate is still checked against the real host name.
    const std::string command = "curl -s -f -o '" + file.string() + "' --cacert '" + (dir / "ca.pem").string() +
                                "' --connect-to " + host + ":443:127.0.0.1:" + std::to_string(maker.port()) + " '" +
                                url + "' && " + std::string(bench::sha256_tool_command(digest)) + " '" + file.string() + "' > /dev/null && unzip -tqq '" +
                                file.string() + "' > /dev/null";
    const bool ok = std::system(command.c_str()) == 0;
    stdfs::remove(file);
    return ok;
  }

  // Members are built in this order and destroyed in reverse: the overrides are made from the
  // service, so it must come before them and outlive them.
  testing::maker::MakerServices maker;
  http::ScopedNetworkOverrides overrides{maker.overrides()};
  std::shared_ptr<sessions::Sessions> sessions = std::make_shared<sessions::Sessions>();
  poe_localization::LocalizationRegistry registry;
  async::Runtime runtime{async::Runtime::Options{2, 2}};
  // Runs dispatched work directly on the calling thread.
  shell::Dispatcher dispatcher{[](std::function<void()> work) { work(); }};
  stdfs::path dir;
  std::uint64_t size = 0;
};

// Built on the first call, so the set-up happens before that benchmark's timed loop, and destroyed
// at program exit, after main has printed its results.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// A value stays at -1 when its benchmark is filtered out; main takes anything not above zero as a
// missing result.
double download_seconds = -1, tools_seconds = -1, floor_seconds = -1;

void BM_DownloadAndPrepare(benchmark::State& state) {
  auto& f = fixture();
  int round = 0;
  for (auto _ : state) {
    if (!f.download(++round)) state.SkipWithError("download failed");
  }
  // The printed ratios use this time, not the one from the loop above. The counter runs on from
  // the loop, so operation ids do not repeat.
  download_seconds = bench::best_seconds([&] { return f.download(++round); });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.size));
}

// The digest tool is fixed at compile time and also picks the result: openssl fills floor_seconds,
// the other tool tools_seconds.
template <bench::Sha256Tool digest>
void BM_CurlDigestUnzipTest(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    if (!f.tools(digest)) state.SkipWithError("curl, the SHA-256 tool or unzip failed");
  }
  (digest == bench::Sha256Tool::openssl ? floor_seconds : tools_seconds) =
      bench::best_seconds([&] { return f.tools(digest); });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.size));
}

// Wall time is what counts here, as much of the work runs on other threads or in child processes,
// which the benchmark thread's CPU time would leave out.
BENCHMARK(BM_DownloadAndPrepare)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_CurlDigestUnzipTest, bench::Sha256Tool::coreutils)->Name("BM_CurlSha256sumUnzipTest")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_CurlDigestUnzipTest, bench::Sha256Tool::openssl)->Name("BM_CurlOpensslUnzipTest")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  bench_dir = bench::take_bench_dir(argc, argv);
  package_mib = bench::take_bench_count(argc, argv, "package_mib", 256);
  bench::run_benchmarks(argc, argv);
  // Only the two sides of the main ratio are required. Without the openssl time the run still
  // succeeds and just leaves out the last line.
  if (download_seconds <= 0 || tools_seconds <= 0) {
    std::printf("download and preparation / curl -o + sha256sum + unzip -t: a run failed (%.3f s, %.3f s)\n",
                download_seconds, tools_seconds);
    return 1;
  }
  std::printf("download and preparation %.3f s; curl -o + sha256sum + unzip -t %.3f s\n", download_seconds,
              tools_seconds);
  // For example, 3.0 s against 2.0 s prints 1.500. The goal is only printed; missing it does not
  // change the exit status.
  std::printf("download and preparation / curl -o + sha256sum + unzip -t time ratio: %.3f (goal: at most 1.50)\n",
              download_seconds / tools_seconds);
  if (floor_seconds > 0) {
    std::printf("download and preparation / curl -o + openssl dgst -sha256 + unzip -t (the floor) %.3f s, time ratio: "
                "%.3f\n",
                floor_seconds, download_seconds / floor_seconds);
  }
  return 0;
}
