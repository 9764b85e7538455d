/*
 * Exercises four parts of launch planning: the store of short-lived plans, the JSON text of a save
 * scope, equality of two save contexts, and the check of a game's save data folder. The store
 * tests share a fixture whose clock moves when a test advances it, so expiry is exact and needs no
 * sleeping. A plan goes in under a key, is known by the id that put returns, and leaves through
 * take when both id and key match. The other tests work on plain values or a temporary folder.
 */
#include "commands/launch/launch_plans.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/system.hpp"
#include "support/temp_dir.hpp"

namespace ridod::launch {
namespace {

using namespace std::chrono_literals;

// Each argument changes one part of the key, so a refused take can be traced to that part alone.
// Calls with the same arguments give equal keys.
LaunchPlanKey plan_key(bool without_mods = false, std::string revision = "r1") {
  return {{"page", "gta6", "install-1", "7"}, {"v1", "install-1", "/g/GTA6"}, {"local", revision, "store"},
          without_mods};
}

// Members are built in declared order and destroyed in reverse: scoped_ is constructed from
// clock_, and the store comes last. GoogleTest makes a new fixture for each test, so each one
// starts at the same time with an empty store.
class LaunchPlans : public ::testing::Test {
protected:
  // Starting on a whole hour makes the lifetime easy to read: 10:00:00 plus 300 s gives the
  // 10:05:00 expected in expires_at.
  platform::ManualClock clock_{std::chrono::sys_days{std::chrono::year{2026} / 12 / 17} + 10h};
  platform::ScopedClock scoped_{clock_};
  LaunchPlanStore store_;
};

TEST_F(LaunchPlans, APlanIsTakenOnceAndOnlyByTheSameLaunch) {
  auto stored = store_.put(plan_key(), json::Value("launch"));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->id.size(), 32U);
  EXPECT_EQ(stored->expires_at, "2026-12-17T10:05:00Z");
  // One error covers a wrong key, an unknown id and a plan already taken, so the caller cannot
  // tell these apart.
  const auto stale = game_error(ErrorCode::unavailable, "the compatibility plan is no longer current");
  // A take with the wrong key must leave the plan in place: the same id is refused here and on the
  // next line, yet still succeeds below with the right key.
  EXPECT_EQ(store_.take(stored->id, plan_key(true)).error(), stale);        // mods switch differs
  EXPECT_EQ(store_.take(stored->id, plan_key(false, "r2")).error(), stale);  // another save revision
  EXPECT_EQ(store_.take("unknown", plan_key()).error(), stale);
  auto taken = store_.take(stored->id, plan_key());
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->launch, json::Value("launch"));
  // The successful take removed the plan, so repeating it with the right id and key is refused.
  EXPECT_EQ(store_.take(stored->id, plan_key()).error(), stale);
}

TEST_F(LaunchPlans, APlanExpiresAfterThreeHundredSeconds) {
  // Two plans are stored at the same instant because a successful take uses one up, and both sides
  // of the limit need a plan.
  auto first = store_.put(plan_key(), json::Value(1));
  auto second = store_.put(plan_key(), json::Value(2));
  clock_.advance(299s);
  EXPECT_TRUE(store_.take(first->id, plan_key()).has_value());
  // The second plan is now exactly 299 + 1 = 300 s old and refused, so the lifetime excludes its
  // last instant.
  clock_.advance(1s);
  EXPECT_FALSE(store_.take(second->id, plan_key()).has_value());
}

TEST_F(LaunchPlans, KeepsAtMostSixtyFourPlansDroppingTheSoonestToExpire) {
  std::vector<std::string> ids;
  // Storing one second apart gives each plan its own expiry: plan 0 ends at 300 s and plan 63 at
  // 363 s. The clock stands at 64 s afterwards, so none has expired.
  for (int i = 0; i < 64; ++i) {
    // All plans share one key, and a later put does not replace an earlier one.
    ids.push_back(store_.put(plan_key(), json::Value(i))->id);
    clock_.advance(1s);
  }
  EXPECT_EQ(store_.size(), 64U);
  auto newest = store_.put(plan_key(), json::Value(64));
  ASSERT_TRUE(newest.has_value());
  EXPECT_EQ(store_.size(), 64U);
  EXPECT_FALSE(store_.take(ids.front(), plan_key()).has_value());  // the oldest was pushed out
  EXPECT_TRUE(store_.take(ids[1], plan_key()).has_value());
  // Expired plans go first: after 300 s every earlier plan is gone.
  clock_.advance(300s);
  // The clock is at 364 s, the very second the newest plan (stored at 64 s) ends. Only 63 plans
  // were held, so the drop to one comes from expiry and not from the limit.
  ASSERT_TRUE(store_.put(plan_key(), json::Value(65)).has_value());
  EXPECT_EQ(store_.size(), 1U);
}

// Comparing whole strings fixes the member order as well as the values.
TEST(PageLaunchSaveScope, WritesItsMembersInDeclaredOrder) {
  struct Case {
    SaveProfileIdentity identity;
    const char* text;
  };
  // An empty optional leaves its member out, while a present zero is written: the last case has
  // account_generation 0 and keeps it.
  const std::vector<Case> cases = {
      {{SaveScopeKind::default_scope, "store-1", 4, std::nullopt, std::nullopt},
       R"({"scope":"default","store_key":"store-1","durable_revision":4})"},
      {{SaveScopeKind::library, "k", 0, LaunchLogin{"host-a", 7}, 2},
       R"({"scope":"library","store_key":"k","durable_revision":0,"launch_login":{"host_instance":"host-a","login_revision":7},"account_generation":2})"},
      {{SaveScopeKind::local, "k", 1, std::nullopt, 0},
       R"({"scope":"local","store_key":"k","durable_revision":1,"account_generation":0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_page_launch_save_scope(c.identity), c.text);
  json::Writer w;
  write_page_launch_scope_digest(w, ScopeDigest{"library", "12", "store-1"});
  EXPECT_EQ(w.text(), R"({"scope":"library","revision":"12","store_key":"store-1"})");
}

TEST(PageLaunchSaveScope, AContextReadAgainIsTheHeldOneOnlyWhenEveryFieldIsEqual) {
  PageLaunchSaveScope held;
  held.install_id = "install";
  held.scope = std::string(32, 'b');
  held.revision = "7";
  held.store_key = std::string(64, 'c');
  held.required = true;
  held.identity = SaveProfileIdentity{SaveScopeKind::local, std::string(64, 'c'), 7, std::nullopt, std::nullopt};
  held.data_root = "/home/p/sp/profile";
  held.save_folder = "/home/p/sp/profile/data/7952987A";
  held.restore_record = "/home/p/sp/profile/restore.json";
  EXPECT_TRUE(gta6_save_context_equal(held, held));
  // Passing a copy shows that values are compared, not addresses.
  EXPECT_TRUE(gta6_save_context_equal(held, PageLaunchSaveScope(held)));

  // Each row changes one field of a fresh copy, so a field left out of the comparison fails under
  // its own name. A field added to the scope needs a row here to be covered.
  const struct {
    const char* what;
    void (*change)(PageLaunchSaveScope&);
  } changes[] = {
      {"installation", [](PageLaunchSaveScope& s) { s.install_id = "Install"; }},
      {"scope", [](PageLaunchSaveScope& s) { s.scope = std::string(32, 'd'); }},
      {"revision", [](PageLaunchSaveScope& s) { s.revision = "8"; }},
      {"store key", [](PageLaunchSaveScope& s) { s.store_key += "0"; }},
      {"required", [](PageLaunchSaveScope& s) { s.required = false; }},
      {"identity's scope kind", [](PageLaunchSaveScope& s) { s.identity.scope = SaveScopeKind::library; }},
      {"identity's store key", [](PageLaunchSaveScope& s) { s.identity.store_key = "x"; }},
      {"identity's revision", [](PageLaunchSaveScope& s) { s.identity.durable_revision = 8; }},
      {"a launch login where none was", [](PageLaunchSaveScope& s) { s.identity.launch_login = LaunchLogin{"h", 1}; }},
      {"an account generation where none was", [](PageLaunchSaveScope& s) { s.identity.account_generation = 3; }},
      {"data root", [](PageLaunchSaveScope& s) { s.data_root = "/home/p/sp/other"; }},
      {"save folder", [](PageLaunchSaveScope& s) { s.save_folder = "/home/p/sp/profile/data/7952987B"; }},
      {"restore record", [](PageLaunchSaveScope& s) { s.restore_record = "/home/p/restore.json"; }},
  };
  for (const auto& c : changes) {
    PageLaunchSaveScope again = held;
    c.change(again);
    EXPECT_FALSE(gta6_save_context_equal(held, again)) << c.what;
    // Both directions are tried because a check that looks at an optional on one side only could
    // miss a value present on the other.
    EXPECT_FALSE(gta6_save_context_equal(again, held)) << c.what;
  }

  // Present optional values compare by their contents.
  PageLaunchSaveScope signed_in = held;
  signed_in.identity.launch_login = LaunchLogin{"host", 4};
  signed_in.identity.account_generation = 9;
  PageLaunchSaveScope same = signed_in;
  EXPECT_TRUE(gta6_save_context_equal(signed_in, same));
  same.identity.launch_login->login_revision = 5;
  EXPECT_FALSE(gta6_save_context_equal(signed_in, same));
  // Resetting the copy undoes the login change, leaving the generation (9 against 10) as the sole
  // difference.
  same = signed_in;
  same.identity.account_generation = 10;
  EXPECT_FALSE(gta6_save_context_equal(signed_in, same));
}

TEST(PageLaunchSaveScope, SaveDataFolderMustBePlainFoldersAllTheWay) {
  ridod::testing::TempDir home;
  std::filesystem::create_directories(home / "Saves" / "data");
  std::filesystem::create_directories(home / "NoData");
  std::filesystem::create_directories(home / "Real" / "data");
  // The link leads to a folder that does have a data folder, so its refusal is due to the link
  // itself.
  std::filesystem::create_directory_symlink(home / "Real", home / "Linked");
  std::filesystem::create_directories(home / "FileData");
  { std::ofstream(home / "FileData" / "data") << "x"; }
  const auto refused = game_error(ErrorCode::unavailable, "the game save folder could not be verified");
  // The result holds an optional: no declared folder is a success with an empty value, not an
  // error.
  EXPECT_EQ(*resolve_game_save_data_dir(std::nullopt), std::nullopt) << "no declaration: no folder";
  // The answer is the declared folder, not the data folder inside it.
  EXPECT_EQ(*resolve_game_save_data_dir(home / "Saves"), std::optional(home / "Saves"));
  // In order: no data folder, a link in place of the folder, a plain file named data, and no
  // folder at all. All give the same error.
  for (const char* bad : {"NoData", "Linked", "FileData", "Missing"}) {
    auto answer = resolve_game_save_data_dir(home / bad);
    ASSERT_FALSE(answer.has_value()) << bad;
    EXPECT_EQ(answer.error(), refused);
  }
}

}  // namespace
}  // namespace ridod::launch
