// Preparing a block page's release over HTTPS: a full preparation refreshes
// the list, installs the primary once and afterwards opens it without the
// network; the page is refused as unavailable whenever something it needs
// is missing; a sign-in that begins after the preparation started ends it;
// concurrent preparations install once; a late list lets an installed
// fallback open the page while the refresh finishes on its own.
#include <gtest/gtest.h>

#include <thread>

#include "commands/block_manifest/block_list_source.hpp"
#include "commands/block_manifest/release_install.hpp"
#include "core/async/runtime.hpp"
#include "core/async/rw_lock.hpp"
#include "core/async/spawn.hpp"
#include "platform/system.hpp"
#include "support/temp_dir.hpp"
#include "support_blocks/block_fixture.hpp"
#include "support_https/https_server.hpp"

namespace ridod::block_manifest {
namespace {

using namespace std::chrono_literals;
using testing::list_path;
using testing::path_of;
using testing::eventually;
using testing::TestSigningKey;
using Clock = std::chrono::system_clock;
using Steady = std::chrono::steady_clock;
using K = BlockPageFailureKind;
namespace stdfs = std::filesystem;
using Prepared = PageResult<std::unique_ptr<LoadedBlockRelease>>;

struct PageWorld {
  testing::TempDir dir;
  TestSigningKey list_key = TestSigningKey::generate();
  TestSigningKey release_key = TestSigningKey::generate();
  testing::ReleaseFiles primary = testing::make_release(release_key);
  testing::ReleaseFiles fallback = [this] {
    testing::ReleaseOptions o;
    o.page_number = 1;
    o.game_number = 2;
    o.version = "0.9.0";
    return testing::make_release(release_key, o);
  }();
  std::shared_ptr<BlockListState> state = testing::make_state(list_key, dir.path());
  std::shared_ptr<SignInState> sessions = std::make_shared<SignInState>();
  async::Runtime runtime{async::Runtime::Options{2, 4}};
  testing::TestHttpsServer server;
  http::ScopedNetworkOverrides overrides{server.overrides()};
  stdfs::path game_folder =
      block_release_dir_for(block_releases_dir(dir.path()), ReleaseChannel::production, "gta6");

  // A preparation's refresh goes on after the preparation returned; the
  // world ends only after it, so no request is left in flight when the
  // runtime stops.
  ~PageWorld() { EXPECT_TRUE(eventually([&] { return !state->refresh_permit()->is_held(); })); }

  static testing::BlockEntry gta6_block(const Release& primary, const std::optional<Release>& fallback = {}) {
    testing::BlockEntry b;
    b.primary = primary;
    b.fallback = fallback;
    return b;
  }

  std::string list_text(std::uint64_t seq, std::vector<testing::BlockEntry> blocks,
                        Clock::time_point expires = Clock::now() + 24h) const {
    testing::ListOptions o;
    o.seq = seq;
    o.issued_at = Clock::now() - 1h;
    o.expires_at = expires;
    o.keys = {testing::KeyEntry{&release_key}};
    o.blocks = std::move(blocks);
    return testing::make_list_text(o);
  }

  // Puts a list in force (confirmed) and serves the same list for refreshes.
  void use_list(const std::string& text, std::chrono::milliseconds stall = 0ms) {
    const auto signature = testing::sign_list(list_key, text);
    state->ensure_loaded();
    ASSERT_TRUE(state->apply_refresh(BlockListState::FetchSuccess{text, signature, {}},
                                     testing::to_instant(Clock::now())));
    serve(std::string(list_path), text, stall);
    serve(std::string(list_path) + ".minisig", signature);
  }

  void serve(const std::string& path, const std::string& body, std::chrono::milliseconds stall = 0ms) {
    auto content = std::make_shared<const std::string>(body);
    server.handle(path, [content, stall](const testing::ServedRequest& request) {
      testing::ServedFile file{content};
      auto reply = file.serve(request);
      reply.stall_head = stall;
      return reply;
    });
  }
  void serve_release(const testing::ReleaseFiles& files) {
    serve(path_of(files.release.page.url), files.page_zip);
    serve(path_of(files.release.page.url) + ".minisig", files.page_sig);
    serve(path_of(files.release.game.url), files.game_json);
    serve(path_of(files.release.game.url) + ".minisig", files.game_sig);
  }
  void install_by_hand(const testing::ReleaseFiles& files) {
    testing::write_release_files(game_folder / block_release_digest(files.release), files);
  }

  std::size_t requests_for(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : server.requests())
      if (r.path == path) ++n;
    return n;
  }
  std::size_t artifact_requests() const {
    std::size_t n = 0;
    for (const auto& r : server.requests())
      if (r.path.rfind("/blocks/v1/games/", 0) == 0) ++n;
    return n;
  }
  std::set<std::string> game_folder_entries() const {
    std::set<std::string> names;
    if (stdfs::exists(game_folder))
      for (const auto& e : stdfs::directory_iterator(game_folder)) names.insert(e.path().filename().string());
    return names;
  }

  BlockReleaseApp app() {
    BlockReleaseApp a{runtime, state, sessions, dir.path()};
    a.install_lock = async::AsyncRwLock::make();
    return a;
  }

  Prepared prepare(BlockReleaseApp a, std::uint8_t mode = 0, std::string game = "gta6") {
    auto done = async::block_on(runtime, ensure_block_release(std::move(a), std::move(game), std::nullopt, mode));
    EXPECT_TRUE(done.has_value());
    if (!done) return fail(page_failure(K::cache, "task failed"));
    return std::move(*done);
  }
};

TEST(EnsureBlockRelease, InstallsOnceThenOpensTheInstalledPrimary) {
  PageWorld w;
  w.use_list(w.list_text(1, {PageWorld::gta6_block(w.primary.release)}));
  w.serve_release(w.primary);

  auto first = w.prepare(w.app());
  ASSERT_TRUE(first.has_value()) << first.error().word();
  EXPECT_EQ((*first)->release, w.primary.release);
  EXPECT_EQ(w.requests_for(path_of(w.primary.release.page.url) + ".minisig"), 1u);
  EXPECT_EQ(w.requests_for(path_of(w.primary.release.game.url) + ".minisig"), 1u);
  EXPECT_GE(w.requests_for(std::string(list_path)), 1u);
  EXPECT_EQ(w.game_folder_entries(), std::set<std::string>{block_release_digest(w.primary.release)});
  first->reset();

  // Installed now: every mode that may open the primary opens it without
  // asking for an artifact again.
  const auto artifacts = w.artifact_requests();
  for (std::uint8_t mode : {0, 1, 2}) {
    auto again = w.prepare(w.app(), mode);
    ASSERT_TRUE(again.has_value()) << int(mode) << " " << again.error().word();
    EXPECT_EQ((*again)->release, w.primary.release);
  }
  EXPECT_EQ(w.artifact_requests(), artifacts);
  // Mode 3 looks only for the fallback, which this list does not have.
  auto fallback_only = w.prepare(w.app(), 3);
  ASSERT_FALSE(fallback_only.has_value());
  EXPECT_EQ(fallback_only.error().kind, K::unavailable);
}

TEST(EnsureBlockRelease, UnavailableWheneverSomethingIsMissing) {
  struct Case {
    const char* name;
    std::function<void(PageWorld&, BlockReleaseApp&)> arrange;
    std::uint8_t mode;
    BlockPageFailure expected;
    std::string game = "gta6";
  };
  const auto standard = [](PageWorld& w) {
    w.use_list(w.list_text(1, {PageWorld::gta6_block(w.primary.release)}));
    w.serve_release(w.primary);
  };
  const Case cases[] = {
      {"no block list state", [&](PageWorld& w, BlockReleaseApp& a) {
         standard(w);
         a.block_list = nullptr;
       }, 0,
       page_failure(K::unavailable)},
      {"no sign-in sessions state", [&](PageWorld& w, BlockReleaseApp& a) {
         standard(w);
         a.sessions = nullptr;
       }, 0,
       page_failure(K::unavailable)},
      {"no data folder", [&](PageWorld& w, BlockReleaseApp& a) {
         standard(w);
         a.local_data_dir.reset();
       }, 0,
       page_failure(K::cache)},
      {"unknown mode", [&](PageWorld& w, BlockReleaseApp&) { standard(w); }, 4, page_failure(K::unavailable)},
      {"no list ever accepted",
       [&](PageWorld& w, BlockReleaseApp&) {
         w.serve(std::string(list_path), "missing");  // not signed: the refresh fails
         w.serve_release(w.primary);
       },
       0, page_failure(K::unavailable)},
      {"game disabled although installed",
       [&](PageWorld& w, BlockReleaseApp&) {
         auto off = PageWorld::gta6_block(w.primary.release);
         off.enabled = false;
         off.primary.reset();
         w.use_list(w.list_text(1, {off}));
         w.install_by_hand(w.primary);
         w.serve_release(w.primary);
       },
       0, page_failure(K::unavailable)},
      {"no block for the game",
       [&](PageWorld& w, BlockReleaseApp&) { standard(w); }, 0, page_failure(K::unavailable), "poe2"},
      {"only a rollout the account is not in",
       [&](PageWorld& w, BlockReleaseApp&) {
         testing::BlockEntry b;
         b.rollout_cohort = "c-7";
         b.rollout_primary = w.primary.release;
         w.use_list(w.list_text(1, {b}));
         w.serve_release(w.primary);
       },
       0, page_failure(K::unavailable)},
      {"list not confirmed, nothing installed",
       [&](PageWorld& w, BlockReleaseApp&) {
         standard(w);
         w.server.handle(std::string(list_path), [](const testing::ServedRequest&) {
           testing::Reply r;
           r.status = 503;
           return r;
         });
       },
       0, page_failure(K::unavailable)},
      {"installed fallback only, read-only mode 1",
       [&](PageWorld& w, BlockReleaseApp&) {
         w.use_list(w.list_text(1, {PageWorld::gta6_block(w.primary.release, w.fallback.release)}));
         w.install_by_hand(w.fallback);
       },
       1, page_failure(K::unavailable)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PageWorld w;
    auto a = w.app();
    c.arrange(w, a);
    auto result = w.prepare(a, c.mode, c.game);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.expected) << result.error().word();
    // Nothing was downloaded for a page that cannot open.
    EXPECT_EQ(w.artifact_requests(), 0u);
    for (const auto& name : w.game_folder_entries()) EXPECT_EQ(name.rfind("incoming-", 0), std::string::npos);
  }
}

TEST(EnsureBlockRelease, AnExpiredListOpensNothing) {
  PageWorld w;
  const auto expires = Clock::now() + 2h;
  w.use_list(w.list_text(1, {PageWorld::gta6_block(w.primary.release)}, expires));
  w.install_by_hand(w.primary);
  // One second before the expiry the installed release still opens.
  {
    platform::ManualClock clock(expires - 1s);
    platform::ScopedClock scoped(clock);
    auto before = w.prepare(w.app(), 1);
    ASSERT_TRUE(before.has_value()) << before.error().word();
  }
  platform::ManualClock clock(expires + 1s);
  platform::ScopedClock scoped(clock);
  for (std::uint8_t mode : {0, 1, 2}) {
    auto after = w.prepare(w.app(), mode);
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().kind, K::unavailable) << int(mode);
  }
  EXPECT_EQ(w.artifact_requests(), 0u);
}

TEST(EnsureBlockRelease, ASignInAfterThePreparationBeganEndsIt) {
  // The identity changes while the preparation waits for the fresh list:
  // the installation that follows refuses to start.
  {
    PageWorld w;
    const auto text = w.list_text(1, {PageWorld::gta6_block(w.primary.release)});
    w.use_list(text);
    w.serve_release(w.primary);
    w.server.handle(std::string(list_path), [sessions = w.sessions, text](const testing::ServedRequest&) {
      sessions->set({true, 42, 1});
      testing::Reply r;
      r.body = text;
      return r;
    });
    auto result = w.prepare(w.app());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), page_failure(K::unavailable));
    EXPECT_EQ(w.artifact_requests(), 0u);
  }
  // The identity changes while the first artifact downloads: the re-check
  // before the next one ends the installation and the staging folder goes.
  {
    PageWorld w;
    w.use_list(w.list_text(1, {PageWorld::gta6_block(w.primary.release)}));
    w.serve_release(w.primary);
    auto page = std::make_shared<const std::string>(w.primary.page_zip);
    w.server.handle(path_of(w.primary.release.page.url),
                    [sessions = w.sessions, page](const testing::ServedRequest& request) {
                      sessions->set({false, 0, 9});
                      return testing::ServedFile{page}.serve(request);
                    });
    auto result = w.prepare(w.app());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), page_failure(K::revoked));
    EXPECT_EQ(w.requests_for(path_of(w.primary.release.game.url)), 0u);
    EXPECT_TRUE(w.game_folder_entries().empty());
  }
}

TEST(EnsureBlockRelease, ConcurrentFullPreparationsInstallOnce) {
  PageWorld w;
  // The list answer is held back so that both preparations wait for it.
  w.use_list(w.list_text(1, {PageWorld::gta6_block(w.primary.release)}), 500ms);
  w.serve_release(w.primary);
  const auto lock = async::AsyncRwLock::make();
  auto app = w.app();
  app.install_lock = lock;
  auto one = async::spawn(w.runtime, ensure_block_release(app, "gta6", std::nullopt, 0));
  auto two = async::spawn(w.runtime, ensure_block_release(app, "gta6", std::nullopt, 0));
  auto a = one.join_blocking();
  auto b = two.join_blocking();
  ASSERT_TRUE(a.has_value() && b.has_value());
  ASSERT_TRUE(a->has_value()) << a->error().word();
  ASSERT_TRUE(b->has_value()) << b->error().word();
  EXPECT_EQ((**a)->release, w.primary.release);
  EXPECT_EQ((**b)->release, w.primary.release);
  EXPECT_EQ(w.requests_for(path_of(w.primary.release.page.url) + ".minisig"), 1u);
  EXPECT_EQ(w.requests_for(path_of(w.primary.release.game.url) + ".minisig"), 1u);
  // Both refresh triggers met one fetch.
  EXPECT_EQ(w.requests_for(std::string(list_path)), 1u);
  EXPECT_EQ(w.game_folder_entries(), std::set<std::string>{block_release_digest(w.primary.release)});
  EXPECT_FALSE(lock->is_held());
}

TEST(EnsureBlockRelease, ALateListLetsTheInstalledFallbackOpenAndTheRefreshGoesOn) {
  PageWorld w;
  w.use_list(w.list_text(1, {PageWorld::gta6_block(w.primary.release, w.fallback.release)}), 800ms);
  w.install_by_hand(w.fallback);
  auto app = w.app();
  app.fresh_list_wait = 100ms;
  const auto started = Steady::now();
  auto result = w.prepare(app);
  ASSERT_TRUE(result.has_value()) << result.error().word();
  EXPECT_EQ((*result)->release, w.fallback.release);
  EXPECT_EQ((*result)->primary, w.primary.release);
  EXPECT_LT(Steady::now() - started, 700ms);
  // The refresh was not cancelled with the preparation: it fetches the
  // signature once the held-back document has come.
  EXPECT_TRUE(eventually([&] { return w.requests_for(std::string(list_path) + ".minisig") == 1; }));
  EXPECT_EQ(w.artifact_requests(), 0u);

  ASSERT_TRUE(eventually([&] { return !w.state->refresh_permit()->is_held(); }));

  // Without an installed fallback the preparation waits for the list as
  // long as it takes and then installs the primary.
  result->reset();
  w.serve_release(w.primary);
  stdfs::remove_all(w.game_folder / block_release_digest(w.fallback.release));
  const auto again = Steady::now();
  auto full = w.prepare(app);
  ASSERT_TRUE(full.has_value()) << full.error().word();
  EXPECT_GE(Steady::now() - again, 800ms);
  EXPECT_EQ((*full)->release, w.primary.release);
  EXPECT_EQ(w.requests_for(std::string(list_path) + ".minisig"), 2u);
}

}  // namespace
}  // namespace ridod::block_manifest
