// Page admission over real parts: a signed release fetched from the local
// HTTPS server and verified, mounted under generations that only grow,
// re-checked against the block list in force, released, and refused in
// every way the command refuses (always as a reply, never an error), each
// failed preparation or admission written to the log.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <thread>

#include "blocks/permit/page_artifacts.hpp"
#include "core/async/spawn.hpp"
#include "core/json/json.hpp"
#include "page_world.hpp"
#include "support/log_capture.hpp"

namespace ridod::blocks {
namespace {

using namespace std::chrono_literals;
using testing_pages::PagesWorld;
using testing_pages::PageWorldOptions;
using testing_pages::main_page_caller;

std::string member_text(const json::Value& reply, std::string_view key) {
  const json::Value* v = reply.is_object() ? reply.as_object().find(key) : nullptr;
  return v && v->is_string() ? v->as_string() : std::string();
}

TEST(PageAdmission, MountAnswersAllowedAndGenerationsOnlyGrow) {
  PagesWorld w;
  const auto allowed = w.permit("gta6", 7, "mount");
  ASSERT_EQ(member_text(allowed, "kind"), "allowed") << json::to_text(allowed);
  EXPECT_EQ(member_text(allowed, "game"), "gta6");
  EXPECT_EQ(member_text(allowed, "pageSha256"), w.files.release.page.sha256);
  EXPECT_EQ(member_text(allowed, "entry"), "index.html");
  EXPECT_EQ(member_text(allowed, "interfaceVersion"), "1.2.0");
  ASSERT_TRUE(w.mounted());
  EXPECT_EQ(w.mounted()->generation, 7u);
  ASSERT_TRUE(w.mounted()->downloads);
  EXPECT_TRUE(w.app->preview->mounted_packages.lock_ignoring_poison()->contains("gta6"));
  EXPECT_EQ(w.permit_kind("gta6", 7, "current"), "allowed");

  // A late request with an older generation changes nothing.
  EXPECT_EQ(w.permit_kind("gta6", 5, "mount"), "unavailable");
  EXPECT_EQ(w.mounted()->generation, 7u);
  EXPECT_EQ(w.permit_kind("gta6", 7, "mount"), "unavailable");

  // A newer mount drops the page at once, even when it then fails: the
  // game "pbz" is not offered at all.
  EXPECT_EQ(w.permit_kind("pbz", 8, "mount"), "notOffered");
  EXPECT_FALSE(w.mounted());
  EXPECT_EQ(w.permit_kind("gta6", 7, "current"), "unavailable");
}

TEST(PageAdmission, RefusalsAreReplies) {
  PagesWorld w;
  struct Case {
    const char* name;
    std::string game;
    std::uint32_t generation;
    std::string mode;
    CallerView caller;
  };
  const Case cases[] = {
      {"another view", "gta6", 3, "mount", CallerView{"notice", std::string(app_origin)}},
      {"another origin", "gta6", 3, "mount", CallerView{"main", std::string("ridod-block://localhost")}},
      {"no origin", "gta6", 3, "mount", CallerView{"main", std::nullopt}},
      {"capital letter", "gta6", 3, "Mount", main_page_caller},
      {"unknown mode", "gta6", 3, "unmount", main_page_caller},
      {"generation 0", "gta6", 0, "mount", main_page_caller},
      {"current of nothing", "gta6", 3, "current", main_page_caller},
      {"prefetch with a generation", "gta6", 3, "prefetch-page", main_page_caller},
      {"prefetch of another game", "lostark", 0, "prefetch-page", main_page_caller},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(w.permit_kind(c.game, c.generation, c.mode, c.caller), "unavailable");
    EXPECT_FALSE(w.mounted());
  }
  // The refused mounts recorded no generation: 3 still mounts.
  EXPECT_EQ(w.permit_kind("gta6", 3, "mount"), "allowed");
}

TEST(PageAdmission, BeforeTheWindowIsReadyNothingMountsAndPeekIsNeverEligible) {
  PagesWorld w;
  w.app->preview->sdk_ready.store(false);
  EXPECT_EQ(w.permit_kind("gta6", 2, "mount"), "notOffered");
  EXPECT_EQ(w.permit_kind("gta6", 2, "current"), "unavailable");
  auto peek = w.permit("gta6", 0, "peek");
  EXPECT_EQ(json::to_text(peek).find(R"("eligible":false)") != std::string::npos, true) << json::to_text(peek);
  EXPECT_FALSE(w.mounted());

  w.app->preview->sdk_ready.store(true);
  peek = w.permit("gta6", 0, "peek");
  EXPECT_EQ(member_text(peek, "kind"), "available");
  EXPECT_NE(json::to_text(peek).find(R"("eligible":true)"), std::string::npos);
  EXPECT_NE(json::to_text(peek).find(R"("seq":1)"), std::string::npos);
  EXPECT_EQ(w.permit_kind("pbz", 0, "peek"), "unavailable");
  // A list that disables the game is reported as such, to peek and mount.
  w.use_list(w.list_text(2, w.files.release, false));
  EXPECT_EQ(w.permit_kind("gta6", 0, "peek"), "disabled");
  EXPECT_EQ(w.permit_kind("gta6", 9, "mount"), "disabled");
}

TEST(PageAdmission, CurrentFollowsTheListInForce) {
  PagesWorld w;
  ASSERT_EQ(w.permit_kind("gta6", 4, "mount"), "allowed");
  // Another release now assigned: "changed", and the page is gone.
  ridod::testing::ReleaseOptions other;
  other.page_number = 9;
  other.version = "1.1.0";
  const auto next = ridod::testing::make_release(w.release_key, other);
  w.use_list(w.list_text(2, next.release));
  EXPECT_EQ(w.permit_kind("gta6", 4, "current"), "changed");
  EXPECT_FALSE(w.mounted());

  // Back to the mounted release, then the game disabled: "disabled" with
  // the list's sequence, the page unmounted and its package dropped.
  w.use_list(w.list_text(3, w.files.release));
  ASSERT_EQ(w.permit_kind("gta6", 5, "mount"), "allowed");
  w.use_list(w.list_text(4, w.files.release, false));
  const auto disabled = w.permit("gta6", 5, "current");
  EXPECT_EQ(json::to_text(disabled), R"({"kind":"disabled","seq":4})");
  EXPECT_FALSE(w.mounted());
  EXPECT_FALSE(w.app->preview->mounted_packages.lock_ignoring_poison()->contains("gta6"));
}

// Two releases are the same only when their page archives are: a list
// that names the mounted release with another page archive (another
// digest, or another version) ends the mounted page's permit, and the page
// is told its game is offered again ("changed").
TEST(PageAdmission, ANewPageArchiveForTheMountedReleaseEndsItsPermit) {
  struct Row {
    const char* what;
    void (*change)(block_manifest::ArtifactRef& page);
  };
  const Row rows[] = {
      {"another digest", [](block_manifest::ArtifactRef& page) { page.sha256 = std::string(64, 'e'); }},
      {"another version", [](block_manifest::ArtifactRef& page) { page.version += "-2"; }},
  };
  for (const Row& row : rows) {
    PagesWorld w;
    ASSERT_EQ(w.permit_kind("gta6", 4, "mount"), "allowed") << row.what;
    block_manifest::Release named = w.files.release;
    row.change(named.page);
    w.use_list(w.list_text(2, named));
    EXPECT_EQ(w.permit_kind("gta6", 4, "current"), "changed") << row.what;
    EXPECT_FALSE(w.mounted()) << row.what;
  }
}

TEST(PageAdmission, ReleaseUnmountsOnlyItsOwnPage) {
  PagesWorld w;
  ASSERT_EQ(w.permit_kind("gta6", 6, "mount"), "allowed");
  EXPECT_EQ(w.permit_kind("gta6", 5, "release"), "unavailable");
  EXPECT_EQ(w.permit_kind("pbz", 6, "release"), "unavailable");
  EXPECT_TRUE(w.mounted());
  EXPECT_EQ(w.permit_kind("gta6", 6, "release"), "unavailable");
  EXPECT_FALSE(w.mounted());
  // The package stays for the other services until a newer mount.
  EXPECT_TRUE(w.app->preview->mounted_packages.lock_ignoring_poison()->contains("gta6"));
}

// Starts a mount and waits until it is preparing.
std::future<std::string> start_mount(PagesWorld& w, std::uint32_t generation) {
  auto future = std::async(std::launch::async, [&w, generation] { return w.permit_kind("gta6", generation, "mount"); });
  EXPECT_TRUE(ridod::testing::eventually(
      [&] { return w.app->preview->progress.lock_ignoring_poison()->pending_mount == PendingMount{"gta6", generation}; }));
  return future;
}

TEST(PageAdmission, AReleaseOrANewerMountWhilePreparingWins) {
  {
    PagesWorld w(PageWorldOptions{.serve_release = false});
    w.serve_release(w.files, 600ms);
    auto mount = start_mount(w, 9);
    EXPECT_EQ(w.permit_kind("gta6", 9, "release"), "unavailable");
    EXPECT_EQ(mount.get(), "unavailable");
    EXPECT_FALSE(w.mounted());
  }
  {
    PagesWorld w(PageWorldOptions{.serve_release = false});
    w.serve_release(w.files, 600ms);
    auto nine = start_mount(w, 9);
    auto ten = start_mount(w, 10);
    EXPECT_EQ(nine.get(), "unavailable");
    EXPECT_EQ(ten.get(), "allowed");
    ASSERT_TRUE(w.mounted());
    EXPECT_EQ(w.mounted()->generation, 10u);
  }
  {
    // A release names the pending mount by game and generation: another
    // game's release of the same number leaves the preparation alone.
    PagesWorld w(PageWorldOptions{.serve_release = false});
    w.serve_release(w.files, 600ms);
    auto mount = start_mount(w, 9);
    EXPECT_EQ(w.permit_kind("pbz", 9, "release"), "unavailable");
    EXPECT_EQ(mount.get(), "allowed");
    ASSERT_TRUE(w.mounted());
    EXPECT_EQ(w.mounted()->game_key, "gta6");
  }
}

// The game's account grant is read again once the page is prepared: one
// that went or changed meanwhile fails the preparation as an account
// change, one that stayed, or appeared only meanwhile, mounts.
TEST(PageAdmission, AGrantThatChangesWhilePreparingFailsTheMount) {
  enum class Grant : std::uint8_t { kept, changed, removed, appeared };
  const std::pair<Grant, const char*> rows[] = {
      {Grant::kept, "allowed"}, {Grant::changed, "unavailable"}, {Grant::removed, "unavailable"},
      {Grant::appeared, "allowed"}};
  for (const auto& [grant, kind] : rows) {
    SCOPED_TRACE(static_cast<int>(grant));
    auto& log = ridod::testing::fresh_log();
    PagesWorld w(PageWorldOptions{.serve_release = false});
    w.serve_release(w.files, 600ms);
    ASSERT_TRUE(w.app->preview->host_accounts);
    const auto set_grant = [&](std::optional<std::string> player) {
      auto accounts = w.app->preview->host_accounts->accounts.lock_ignoring_poison();
      if (!player) {
        accounts->erase("gta6");
        return;
      }
      HostAccount account;
      account.player_key = *player;
      accounts->insert_or_assign("gta6", std::move(account));
    };
    if (grant != Grant::appeared) set_grant("player-a");
    auto mount = start_mount(w, 9);
    if (grant == Grant::changed) set_grant("player-b");
    if (grant == Grant::removed) set_grant(std::nullopt);
    if (grant == Grant::appeared) set_grant("player-a");
    EXPECT_EQ(mount.get(), kind);
    EXPECT_EQ(static_cast<bool>(w.mounted()), std::string_view(kind) == "allowed");
    EXPECT_EQ(log.tail().find("reason=AccountChanged") != std::string::npos, std::string_view(kind) != "allowed")
        << log.tail();
  }
}

TEST(PageAdmission, PreparationFailuresAsTheLogWritesThem) {
  namespace bm = block_manifest;
  using K = bm::BlockPageFailureKind;
  const std::pair<bm::BlockPageFailure, const char*> rows[] = {
      {bm::page_failure(K::revoked), "Revoked"},
      {bm::page_failure(K::unavailable), "Unavailable"},
      {bm::page_failure(K::account_changed), "AccountChanged"},
      {bm::page_failure(K::network_asset_timeout, "manifest"), R"(AssetTimeout("manifest"))"},
      {bm::page_failure(K::network_asset, "page.zip"), R"(AssetNetwork("page.zip"))"},
      {bm::page_failure(K::integrity, "a\"b"), R"(Integrity("a\"b"))"},
      {bm::page_failure(K::cache), "Cache"},
  };
  for (const auto& [failure, text] : rows) EXPECT_EQ(page_preparation_failure_text(failure), text);
}

TEST(PageAdmission, AFailedPreparationOfAnOfferedPageIsLogged) {
  auto& log = ridod::testing::fresh_log();
  PagesWorld w(PageWorldOptions{.serve_release = false});
  EXPECT_EQ(w.permit_kind("gta6", 3, "mount"), "unavailable");
  EXPECT_FALSE(w.mounted());
  const auto tail = log.tail();
  EXPECT_NE(tail.find("[blocks] page preparation failed game=gta6 seq=1 generation=3 fallback=false reason="),
            std::string::npos)
      << tail;
}

}  // namespace
}  // namespace ridod::blocks
