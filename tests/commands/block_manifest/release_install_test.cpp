// Installation of a block release over HTTPS: the primary is downloaded
// into a staging folder, verified, promoted and the game folder pruned; the
// installed release then opens without the network; a server that holds a
// signature past the fetch limit gives the timeout with the file's name.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <future>

#include "commands/block_manifest/release_install.hpp"
#include "core/async/runtime.hpp"
#include "core/async/rw_lock.hpp"
#include "support/temp_dir.hpp"
#include "support_blocks/block_fixture.hpp"
#include "support_blocks/run_on_runtime.hpp"
#include "support_https/https_server.hpp"

namespace ridod::block_manifest {
namespace {

using namespace std::chrono_literals;
using testing::path_of;
using testing::run;
using testing::TestSigningKey;
using Clock = std::chrono::system_clock;
namespace stdfs = std::filesystem;

// Sets up what an installation needs: a temporary folder, a signed release, a list in force that
// names it, and a local HTTPS server that network calls are redirected to. Tests choose which
// files to serve and then run the install coroutine to its end on the runtime. Members are built
// in the order they are declared, and later ones use earlier ones: the state needs the list key
// and folder, the overrides need the server, and the game folder needs the root. Reordering them
// would read members not yet built.
struct InstallWorld {
  testing::TempDir dir;
  TestSigningKey list_key = TestSigningKey::generate();
  TestSigningKey release_key = TestSigningKey::generate();
  std::shared_ptr<BlockListState> state = testing::make_state(list_key, dir.path());
  SignInState sessions;
  async::Runtime runtime{async::Runtime::Options{2, 4}};
  testing::TestHttpsServer server;
  http::ScopedNetworkOverrides overrides{server.overrides()};
  testing::ReleaseFiles files = testing::make_release(release_key);
  stdfs::path root = block_releases_dir(dir.path());
  stdfs::path game_folder = block_release_dir_for(root, ReleaseChannel::production, "gta6");

  InstallWorld() {
    testing::ListOptions o;
    o.seq = 1;
    o.issued_at = Clock::now() - 1h;
    o.expires_at = Clock::now() + 24h;
    // Two keys are at work: the list is signed with list_key, while the release's files are signed
    // with release_key, which the list has to name here for their signatures to be checked.
    o.keys = {testing::KeyEntry{&release_key}};
    testing::BlockEntry b;
    b.primary = files.release;
    o.blocks = {b};
    const auto text = testing::make_list_text(o);
    state->ensure_loaded();
    // The signature is made over the very text that is handed in, so the text must not be changed
    // or built again between signing and applying.
    EXPECT_TRUE(state->apply_refresh(BlockListState::FetchSuccess{text, testing::sign_list(list_key, text), {}},
                                     testing::to_instant(Clock::now())));
  }

  void serve(const std::string& url, const std::string& body, std::chrono::milliseconds stall = 0ms) {
    // The handler outlives this call and may run for several requests, so it shares ownership of a
    // copy of the body instead of referring to the argument.
    auto content = std::make_shared<const std::string>(body);
    server.handle(path_of(url), [content, stall](const testing::ServedRequest& request) {
      testing::ServedFile file{content};
      auto reply = file.serve(request);
      // Holds back the head of the reply for this long; with the default of 0 ms the file is
      // served at once.
      reply.stall_head = stall;
      return reply;
    });
  }
  void serve_release() {
    serve(files.release.page.url, files.page_zip);
    serve(files.release.page.url + ".minisig", files.page_sig);
    serve(files.release.game.url, files.game_json);
    serve(files.release.game.url + ".minisig", files.game_sig);
  }

  PageResult<std::unique_ptr<LoadedBlockRelease>> install(InstallMode mode) {
    InstallContext context{runtime, *state, sessions, block_release_install_lock(), root};
    // The sign-in state is read at the moment of the call, so an installation started here begins
    // with the current one.
    return run(runtime, install_block_release(context, "gta6", mode, sessions.read(), std::nullopt));
  }
};

TEST(BlockReleaseInstall, DownloadsVerifiesPromotesAndPrunes) {
  InstallWorld w;
  w.serve_release();
  // A folder name of 64 characters has the shape of a release digest but is not this release's.
  // Together with the incoming- folder below it stands for leftovers that pruning must remove.
  const auto stale = w.game_folder / std::string(64, 'd');
  stdfs::create_directories(stale);
  stdfs::create_directories(w.game_folder / ("incoming-" + std::string(32, '1')));

  // Nothing installed yet: the installed-only modes find nothing.
  auto none = w.install(InstallMode::installed_primary);
  // The leftover folders do not count as an installed release, and this mode does not fall back to
  // downloading, although the server has the files ready.
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, BlockPageFailureKind::unavailable);

  auto loaded = w.install(InstallMode::full);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().word();
  const auto folder = w.game_folder / block_release_digest(w.files.release);
  EXPECT_EQ(testing::read_bytes(folder / "page.zip"), w.files.page_zip);
  EXPECT_EQ(testing::read_bytes(folder / "game.json.minisig"), w.files.game_sig);
  EXPECT_FALSE(stdfs::exists(stale));
  std::set<std::string> left;
  for (const auto& e : stdfs::directory_iterator(w.game_folder)) left.insert(e.path().filename().string());
  // Comparing the whole set proves more than the check on the stale folder: the incoming- leftover
  // and the staging folder of this installation must be gone too.
  EXPECT_EQ(left, std::set<std::string>{block_release_digest(w.files.release)});
  // Lets go of the loaded release, so the next opening starts from the files on disk with nothing
  // held by the first.
  loaded->reset();

  // Installed now: the primary opens without another request.
  const auto requests = w.server.request_count();
  auto again = w.install(InstallMode::installed_primary);
  ASSERT_TRUE(again.has_value()) << again.error().word();
  // An unchanged request count shows that the release came from disk; success alone would not,
  // since the server still offers the files.
  EXPECT_EQ(w.server.request_count(), requests);
}

TEST(BlockReleaseInstall, ASignInDuringTheInstallationEndsIt) {
  InstallWorld w;
  w.serve_release();
  InstallContext context{w.runtime, *w.state, w.sessions, block_release_install_lock(), w.root};
  // The order makes the case: the state is read, then replaced, and the installation gets the old
  // reading. It finds that the sessions no longer match and ends as unavailable, even though the
  // complete release is being served.
  const auto before = w.sessions.read();
  w.sessions.set({true, 1, 2});
  auto result = run(w.runtime, install_block_release(context, "gta6", InstallMode::full, before, std::nullopt));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, BlockPageFailureKind::unavailable);
}

TEST(BlockReleaseInstall, ASignatureHeldPastTheLimitTimesOut) {
  InstallWorld w;
  w.serve(w.files.release.page.url, w.files.page_zip);
  // Only the signature is held, for 1500 ms against the limit of 300 ms passed below. The package
  // itself is served at once, so the timeout can only come from waiting for the signature.
  w.serve(w.files.release.page.url + ".minisig", w.files.page_sig, 1500ms);
  const auto staging = w.dir / "staging";
  stdfs::create_directories(staging);
  auto plan = plan_block_release_artifacts(ReleaseChannel::production, "gta6", w.files.release,
                                           testing::test_download_host);
  ASSERT_TRUE(plan.has_value());
  // Calls the fetch step directly with its own short limit, which spares the test the wait that a
  // full installation's limit would bring. The staging folder is created by hand for the same
  // reason: no installation runs here.
  auto result = run(w.runtime, fetch_block_release_artifact_timed(w.runtime, staging, plan->front(), 300ms));
  ASSERT_FALSE(result.has_value());
  // The failure names the artifact, page.zip, and not the .minisig file that was late.
  EXPECT_EQ(result.error(), page_failure(BlockPageFailureKind::network_asset_timeout, "page.zip"));

  // A missing file is a network failure of that asset.
  auto game = (*plan)[1];
  auto missing = run(w.runtime, fetch_block_release_artifact_timed(w.runtime, staging, game, 5s));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), page_failure(BlockPageFailureKind::network_asset, "game.json"));
}

}  // namespace
}  // namespace ridod::block_manifest
