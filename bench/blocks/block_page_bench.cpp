// Time from page admission to the page's first host call answered.
//
//   on_disk     the release is installed: each iteration mounts a new
//               generation and calls the hardware host for it (goal:
//               under 300 ms);
//   downloaded  each iteration starts from an empty data folder, so the
//               mount fetches and verifies the release over HTTPS first.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <stdexcept>

#include "blocks/pages/hardware_facts.hpp"
#include "blocks/pages/page_admission.hpp"
#include "core/async/rw_lock.hpp"
#include "core/async/spawn.hpp"
#include "core/http/network_settings.hpp"
#include "platform/system.hpp"
#include "support/temp_dir.hpp"
#include "support_blocks/block_fixture.hpp"
#include "support_https/https_server.hpp"

namespace {

using namespace ridod;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
namespace bm = block_manifest;

// The stage both benchmarks run on: the constructor signs a list and a release with fresh keys and
// puts them on a local HTTPS server, make_app builds an app that accepts that list, and
// mount_and_call is the measured step. Members are built in declaration order and destroyed in
// reverse, so their order here matters.
struct BenchWorld {
  testing::TempDir dir;
  testing::TestSigningKey list_key = testing::TestSigningKey::generate();
  testing::TestSigningKey release_key = testing::TestSigningKey::generate();
  testing::ReleaseFiles files;
  async::Runtime runtime{async::Runtime::Options{2, 4}};
  testing::TestHttpsServer server;
  // Takes its value from `server`, so it must stay declared after it; it is also destroyed first,
  // while the server still exists.
  http::ScopedNetworkOverrides overrides{server.overrides()};
  std::string list_text;
  std::string list_signature;
  // The number of the latest mount, kept by the world and not by an app, so it keeps rising when
  // `downloaded` makes a new app each round.
  std::uint32_t generation = 0;

  BenchWorld() {
    testing::ReleaseOptions o;
    o.page_groups = {"ui", "hardware"};
    o.release_groups = {"ui", "hardware"};
    files = testing::make_release(release_key, o);
    testing::ListOptions l;
    l.seq = 1;
    // Issued an hour back and expiring a day ahead, so the current time that make_app passes in
    // lies well inside the window.
    l.issued_at = Clock::now() - 1h;
    l.expires_at = Clock::now() + 24h;
    l.keys = {testing::KeyEntry{&release_key}};
    testing::BlockEntry block;
    block.primary = files.release;
    l.blocks = {block};
    list_text = testing::make_list_text(l);
    // Signs exactly the text served below; any later change to `list_text` needs a new signature.
    list_signature = testing::sign_list(list_key, list_text);
    serve(std::string(testing::list_path), list_text);
    serve(std::string(testing::list_path) + ".minisig", list_signature);
    serve(testing::path_of(files.release.page.url), files.page_zip);
    serve(testing::path_of(files.release.page.url) + ".minisig", files.page_sig);
    serve(testing::path_of(files.release.game.url), files.game_json);
    serve(testing::path_of(files.release.game.url) + ".minisig", files.game_sig);
  }

  // Copies the body once into a shared string that the handler keeps, so replies don't depend on
  // the caller's string, which may be a temporary.
  void serve(const std::string& path, const std::string& body) {
    auto content = std::make_shared<const std::string>(body);
    server.handle(path, [content](const testing::ServedRequest& request) { return testing::ServedFile{content}.serve(request); });
  }

  // A block app over a data folder, with the list in force.
  std::shared_ptr<blocks::BlockApp> make_app(const std::filesystem::path& data) {
    auto app = std::make_shared<blocks::BlockApp>();
    app->preview = blocks::make_preview("com.ridod.tidewell", data, testing::to_instant(Clock::now()), true);
    // Gets the same key that signed the list in the constructor.
    app->block_list = testing::make_state(list_key, data);
    app->sessions = std::make_shared<bm::SignInState>();
    app->preview->sdk_ready.store(true);
    app->block_list->ensure_loaded();
    // The list is handed over from memory, not fetched, so it is in force before a mount is timed.
    if (!app->block_list->apply_refresh(bm::BlockListState::FetchSuccess{list_text, list_signature, {}},
                                        testing::to_instant(Clock::now())))
      throw std::runtime_error("the list was not accepted");
    return app;
  }

  // Mount a new generation, then the page's first hardware call.
  void mount_and_call(const std::shared_ptr<blocks::BlockApp>& app, const std::filesystem::path& data) {
    // Raised before use: the first mount is generation 1, and the hardware call below must name
    // the same number.
    ++generation;
    bm::BlockReleaseApp release{runtime, app->block_list, app->sessions, data};
    release.install_lock = async::AsyncRwLock::make();
    // Blocks the calling thread until the mount has answered, so the whole wait falls within the
    // measured time.
    auto reply = async::block_on(runtime, blocks::run_block_preview_permit(
                                              blocks::PageAdmissionContext{app, release},
                                              blocks::CallerView{"main", std::string(blocks::app_origin)}, "gta6",
                                              generation, "mount"));
    // A reply can arrive and still not admit the page, so its kind is checked too. The match is on
    // exact text: a space after the colon would make it fail.
    if (!reply || reply->find(R"("kind":"allowed")") == std::string::npos) throw std::runtime_error("not mounted");
    const blocks::RandomSource random = [](std::span<std::uint8_t> bytes) -> Result<void, std::string> {
      if (!platform::fill_random(bytes)) return fail(std::string("no random bytes"));
      return ok;
    };
    auto report = blocks::run_block_preview_hardware(*app, blocks::CallerView{"main", std::string(blocks::app_origin)},
                                                     generation, files.release.page.sha256,
                                                     json::Value(json::Object{}), blocks::HardwareSources{}, random);
    if (!report) throw std::runtime_error("the host call was refused");
    benchmark::DoNotOptimize(report);
  }

  // Polls each millisecond with no time limit, so a permit that is never released hangs the
  // benchmark.
  void wait_for_refresh(const blocks::BlockApp& app) {
    while (app.block_list->refresh_permit()->is_held()) std::this_thread::sleep_for(1ms);
  }
};

void on_disk(benchmark::State& state) {
  BenchWorld world;
  auto app = world.make_app(world.dir.path());
  // Pays for the download before the loop, so the iterations find the release in the data folder.
  world.mount_and_call(app, world.dir.path());  // installs the release once
  world.wait_for_refresh(*app);
  for (auto _ : state) {
    world.mount_and_call(app, world.dir.path());
    // The wait for the refresh permit stays off the clock but still ends before the next mount
    // begins.
    state.PauseTiming();
    world.wait_for_refresh(*app);
    state.ResumeTiming();
  }
}
// Wall time, because the benchmark thread mostly waits for work on other threads, which its own
// processor time would leave out.
BENCHMARK(on_disk)->Unit(benchmark::kMillisecond)->UseRealTime();

void downloaded(benchmark::State& state) {
  BenchWorld world;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A folder name not used before in this world (round-1, round-2 and so on), so no release from
    // an earlier round is found there.
    const auto data = world.dir / ("round-" + std::to_string(++round));
    std::filesystem::create_directories(data);
    auto app = world.make_app(data);
    state.ResumeTiming();
    world.mount_and_call(app, data);
    state.PauseTiming();
    world.wait_for_refresh(*app);
    state.ResumeTiming();
  }
}
// The count is fixed at 10, so the library doesn't raise it to fill its minimum time; each round
// downloads anew and leaves its folder until the world goes.
BENCHMARK(downloaded)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
