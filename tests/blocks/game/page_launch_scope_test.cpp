// The save scope of a managed GTA6 page launch: the page's scope and
// revision must be the ones worked out now, an unfinished restore is
// finished first or stops the launch, a save job holding the save folder
// stops it, a scope that changes before the start stops it, and a started
// game holds the save folder's lock until its operation settles.
#include <gtest/gtest.h>

#include <filesystem>

#include "blocks/game/builtin_description.hpp"
#include "core/crypto/sha256.hpp"
#include "commands/launch/launch_fixture.hpp"
#include "content_rules/game_description/description_validation.hpp"
#include "core/json/json.hpp"
#include "game_world.hpp"
#include "saves/store/save_locks.hpp"

namespace ridod::blocks::game {
namespace {

using testing_game::GameWorld;
using testing_game::request_of;
using testing_game::settings_with;

// A world whose GTA6 installation has a slot with its runtime, and whose
// save scope comes from `scopes` (one answer per ask; the last repeats).
struct ScopedLaunch {
  // Members are initialized in declaration order and those below read the ones above: the folder
  // comes from this world, the installation id and settings from the folder, the runtime from the
  // slot. Moving a line up would make it read a member not yet built.
  GameWorld w;
  std::string folder = w.stand_in_folder("A", "a").string();
  // Built from the same folder and version that go into the settings, and sent again as installId
  // by launch(), so the request and the settings name one installation.
  std::string install_id = installation_identifier("gta6", "fixture-a", folder);
  json::Value settings = settings_with(folder, std::string("fixture-a"));
  std::filesystem::path slot = w.dir.path() / "slots" / "A-RIDOD";
  std::filesystem::path runtime = launch::fixture::install_stub(slot / "Vantle" / "bin", "vantle.exe");
  // Entry 0 is what the first ask gets. Tests append entries to make a later ask within the same
  // launch see something else.
  std::vector<launch::PageLaunchSaveScope> scopes;
  std::size_t asked = 0;
  // One entry per ask, in order, holding the arguments exactly as they arrived, so a test can tell
  // how often and for whom the scope was worked out.
  std::vector<std::pair<std::uint64_t, std::optional<launch::LaunchLogin>>> asked_with;
  bool restore_left = false;  // the finishing leaves the record
  // Kept in the fixture so the lock outlives the function that takes it and is still held during
  // the launch. Declared after the world, so it is destroyed before it.
  std::optional<async::NamedExclusiveGuard> held_files;  // a save job's

  // The callbacks set here capture this object's address, so a ScopedLaunch must stay where it was
  // built and must not be copied or moved.
  ScopedLaunch() {
    ridod::testing::write_bytes(slot / "Vantle" / "bin" / "D3D12" / "D3D12Core.dll", "core");
    ridod::testing::write_bytes(slot / "Vantle" / "bin" / "DLSS" / "nvngx_dlss.dll", "dlss");
    ridod::testing::write_bytes(slot / "Vantle" / "bin" / "DLSS" / "nvngx_dlssg.dll", "dlssg");
    // Both arguments are ignored: whatever game and folder are asked about, the answer is this one
    // slot.
    w.services->managed_slot = [this](std::string_view, const std::filesystem::path&) {
      return std::optional<std::filesystem::path>(slot);
    };
    // Revision "7" is the current one throughout, so a page that sends "7" matches and one that
    // sends "6" is out of date. The list must never be empty, as the index below is computed from
    // size() - 1.
    scopes.push_back(scope_at("7"));
    w.services->page_launch_save_scope =
        [this](const std::string& id, std::uint64_t login, const std::optional<launch::LaunchLogin>& launch_login)
        -> Result<std::optional<launch::PageLaunchSaveScope>, GameBlockError> {
      EXPECT_EQ(id, install_id);
      asked_with.emplace_back(login, launch_login);
      // The identity names the sign-in it was asked for, as the program's does.
      auto answer = scopes[std::min(asked, scopes.size() - 1)];
      // Only the copy is changed, so the entries in the list stay free of any sign-in.
      answer.identity.launch_login = launch_login;
      if (login != 0) answer.identity.account_generation = login;
      // With two entries queued, asks 0 and 1 get entries 0 and 1, and ask 2 gets min(2, 1) =
      // entry 1 again.
      ++asked;
      return std::optional<launch::PageLaunchSaveScope>(std::move(answer));
    };
    // Returns true when the restore is still unfinished. Otherwise the record is removed, which is
    // no error when there was none.
    w.services->finish_pending_profile_restore = [this](const launch::PageLaunchSaveScope& scope) {
      if (!restore_left) std::filesystem::remove(scope.restore_record);
      return restore_left;
    };
  }
  // Two scopes built here differ in the revision alone. The paths are only named, not created, so
  // a case that needs a folder or record on disk makes it itself.
  launch::PageLaunchSaveScope scope_at(std::string revision) const {
    launch::PageLaunchSaveScope scope;
    scope.install_id = install_id;
    scope.scope = std::string(32, 'b');
    scope.revision = std::move(revision);
    scope.store_key = std::string(64, 'c');
    scope.required = true;
    scope.data_root = w.dir.path() / "profile";
    scope.save_folder = scope.data_root / "data" / "7952987A";
    scope.restore_record = scope.data_root / "restore.json";
    return scope;
  }
  // An absent text leaves its key out of the request altogether, instead of sending an empty or
  // null value.
  Result<json::Value, GameBlockError> launch(std::optional<std::string> scope, std::optional<std::string> revision) {
    json::Object args{{"versionId", "fixture-a"}, {"installId", install_id}};
    if (scope) args.insert_or_assign("scope", *scope);
    if (revision) args.insert_or_assign("revision", *revision);
    return w.call(request_of("game.launch", std::move(args)), settings);
  }
  // The suffix is added to the whole file name, giving vantle.exe.started beside the program.
  bool started() const { return std::filesystem::exists(runtime.string() + ".started"); }
};

TEST(PageLaunchSaveScope, ALaunchOnOtherSavesThanTheCheckedOnesStartsNothing) {
  const std::string profile(32, 'b');
  struct Case {
    const char* what;
    std::optional<std::string> scope;
    std::optional<std::string> revision;
    // A plain function pointer, so the preparing lambdas can capture nothing and reach everything
    // through the fixture they are given. Null means the case needs no preparation.
    void (*before)(ScopedLaunch&);
    ErrorCode code;
    std::string message;
  } cases[] = {
      {"no scope while one is required", std::nullopt, std::nullopt, nullptr, ErrorCode::unavailable,
       "the compatibility plan is no longer current"},
      {"a scope without its revision", profile, std::nullopt, nullptr, ErrorCode::unavailable,
       "the compatibility plan is no longer current"},
      {"an older revision", profile, "6", nullptr, ErrorCode::unavailable,
       "the compatibility plan is no longer current"},
      {"another profile", std::string(32, 'd'), "7", nullptr, ErrorCode::unavailable,
       "the compatibility plan is no longer current"},
      {"a save job writes the saves", profile, "7",
       [](ScopedLaunch& l) {
         // Taken through the coordinator of the launch's own services and for the folder the scope
         // names, so the launch meets this very lock.
         auto files = saves::try_lock_gta6_save_files(l.w.services->coordinator.get(), l.scopes[0].save_folder);
         // A failed assertion in here leaves only this lambda; the loop would still go on to the
         // launch.
         ASSERT_TRUE(files);
         l.held_files.emplace(std::move(*files));
       },
       ErrorCode::busy, "本机存档正在写入"},
      {"a restore that cannot be finished", profile, "7",
       [](ScopedLaunch& l) {
         // The record's presence is what matters to the stubbed finishing, which does not read the
         // contents.
         ridod::testing::write_bytes(l.scopes[0].restore_record, "{}");
         l.restore_left = true;
       },
       ErrorCode::unavailable, "当前档案的存档还原尚未完成"},
      {"the profile changed before the start", profile, "7",
       [](ScopedLaunch& l) { l.scopes.push_back(l.scope_at("8")); }, ErrorCode::unavailable,
       "the managed launch approval expired or its scope changed"},
      {"the same profile's saves moved before the start", profile, "7",
       [](ScopedLaunch& l) {
         // Scope and revision stay equal to the page's texts, so comparing those alone would let
         // this through. Only the record's path differs between the two asks.
         auto moved = l.scope_at("7");
         moved.restore_record = l.w.dir.path() / "elsewhere" / "restore.json";
         l.scopes.push_back(moved);
       },
       ErrorCode::unavailable, "the managed launch approval expired or its scope changed"},
      {"a link on the way to the saves", profile, "7",
       [](ScopedLaunch& l) {
         std::filesystem::create_directories(l.w.dir.path() / "elsewhere");
         // The link's parent must exist before the link can be made, while "data" itself must not
         // exist yet.
         std::filesystem::create_directories(l.scopes[0].data_root);
         // The save folder is data_root/data/7952987A, so it now leads through the link into
         // "elsewhere" although its path text is unchanged.
         std::filesystem::create_directory_symlink(l.w.dir.path() / "elsewhere", l.scopes[0].data_root / "data");
       },
       ErrorCode::unavailable, "the compatibility plan is no longer current"},
  };
  for (const auto& c : cases) {
    // A new world for each case, so a held lock, a left record or an extra scope cannot reach the
    // next one.
    ScopedLaunch l;
    if (c.before) c.before(l);
    auto launched = l.launch(c.scope, c.revision);
    ASSERT_FALSE(launched.has_value()) << c.what;
    EXPECT_EQ(launched.error().code, c.code) << c.what;
    EXPECT_EQ(launched.error().message, c.message) << c.what;
    // An error alone is not enough: the launch must also have refused before the runtime ran.
    EXPECT_FALSE(l.started()) << c.what;
  }
}

TEST(PageLaunchSaveScope, TheCheckedLaunchStartsAndHoldsTheSaveFolderUntilItsOperationSettles) {
  // Both passes must end alike: the first has no record at all, the second has one that the launch
  // must clear.
  for (const bool restore_pending : {false, true}) {
    ScopedLaunch l;
    // A restore left by a stopped program is finished before the start.
    if (restore_pending) ridod::testing::write_bytes(l.scopes[0].restore_record, "{}");
    auto launched = l.launch(std::string(32, 'b'), "7");
    ASSERT_TRUE(launched.has_value()) << launched.error().message;
    EXPECT_FALSE(std::filesystem::exists(l.scopes[0].restore_record));
    (void)launch::fixture::wait_for_start_record(l.runtime);
    // While the launch's operation runs, no save job can take the saves.
    auto* coordinator = l.w.services->coordinator.get();
    // Begins as an error only to have a value; each poll below replaces it.
    Result<json::Value, GameBlockError> state = fail(block_error(ErrorCode::failed, "no state"));
    bool held_while_pending = false;
    ASSERT_TRUE(launch::fixture::wait_until([&] {
      state = l.w.call(request_of("game.state"), l.settings);
      // The order of these checks matters: the state must have succeeded before it is read, and
      // lastOperation must be an object before its own state is looked up.
      const bool pending = state && state->as_object().find("lastOperation")->is_object() &&
                           state->as_object().find("lastOperation")->as_object().find("state")->as_string() ==
                               "pending";
      if (pending) {
        // Once one attempt has been refused the flag stays set and the lock is not tried again.
        held_while_pending = held_while_pending ||
                             !saves::try_lock_gta6_save_files(coordinator,
                                                              l.scopes[0].save_folder);
      }
      // A failed state request does not count as settled, so polling goes on until the wait gives
      // up.
      return state && !pending;
    }));
    EXPECT_TRUE(held_while_pending) << "the lock was not seen held while the operation ran";
    // Settled: the saves are free again.
    EXPECT_TRUE(saves::try_lock_gta6_save_files(coordinator,
                                                l.scopes[0].save_folder));
    // The lock was already found free above, so its release does not depend on this call.
    l.w.end_games();
  }
}

// The save identity of a launch names who launches it: the running host
// instance with the sign-in's login; a signed-out page names no login.
// Called as the block host calls an accepted page, with the call's texts.
TEST(PageLaunchSaveScope, TheScopeIsAskedWithTheLaunchLoginOfTheSignIn) {
  for (const bool signed_in : {true, false}) {
    SCOPED_TRACE(signed_in ? "signed in" : "signed out");
    ScopedLaunch l;
    auto description = content_rules::parse_and_validate_game_description(builtin_gta6_game_description());
    ASSERT_TRUE(description);
    auto host = new_game_host(std::make_shared<const GameDescription>(std::move(*description)), l.w.services,
                              crypto::sha256_hex(builtin_gta6_game_description()));
    block_manifest::Release permit;
    permit.permission_groups = {"game"};
    GameCallContext context;
    context.permit = permit;
    context.game_key = "gta6";
    // Gives "host-run-1:7:42:release" when signed in and "host-run-1:7::release" when signed out,
    // where the login's place is left empty.
    context.scope = std::string("host-run-1:7:") + (signed_in ? "42" : "") + ":release";
    // This is the number the scope is asked with: "9" arrives as login 9 and, with the host
    // instance, forms the launch login, while "0" yields none. The 42 above appears in neither.
    context.epoch = signed_in ? "9" : "0";
    context.host_instance = "host-run-1";
    // Holds its own copy of the permit, so each rereading finds the same permission still granted.
    context.reread_permit = [permit] { return std::vector<block_manifest::Release>{permit}; };
    auto request = read_game_request_value(request_of(
        "game.launch", json::Object{{"versionId", "fixture-a"}, {"installId", l.install_id},
                                    {"scope", std::string(32, 'b')}, {"revision", "7"}}));
    ASSERT_TRUE(request);
    auto folder = read_game_folder_settings(l.settings);
    ASSERT_TRUE(folder);
    auto launched = handle_game_request(*host, *folder, *request, context);
    ASSERT_TRUE(launched.has_value()) << launched.error().message;
    (void)launch::fixture::wait_for_start_record(l.runtime);
    // Asked when the page's texts are checked and again under the launch's locks.
    EXPECT_EQ(l.asked_with.size(), 2u);
    for (const auto& [login, launch_login] : l.asked_with) {
      if (signed_in) {
        EXPECT_EQ(login, 9u);
        EXPECT_EQ(launch_login, std::optional<launch::LaunchLogin>(launch::LaunchLogin{"host-run-1", 9}));
      } else {
        EXPECT_EQ(login, 0u);
        EXPECT_FALSE(launch_login.has_value());
      }
    }
    // These sessions belong to the host made in this test, so they are ended through its own
    // working state. The result is dropped, so a runtime that has already exited fails nothing.
    host->with_working([](GameWorking& working) {
      for (auto& [key, session] : working.game.sessions.managed) (void)session.process.terminate();
      return 0;
    });
  }
}

// Calls the check directly, with no world or launch, so each row depends on its three inputs
// alone.
TEST(PageLaunchSaveScope, APageTextIsComparedByteForByte) {
  launch::PageLaunchSaveScope computed;
  computed.scope = "abc";
  computed.revision = "3";
  // The same texts as the required scope; only the required flag sets the two apart, which decides
  // whether naming nothing is accepted.
  launch::PageLaunchSaveScope optional_scope = computed;
  optional_scope.required = false;
  computed.required = true;
  using Texts = std::optional<std::string>;
  struct Case {
    const char* what;
    // Empty stands for an installation without kept saves. Then only a page that names nothing is
    // accepted.
    std::optional<launch::PageLaunchSaveScope> computed;
    Texts scope;
    Texts revision;
    bool taken;
  } cases[] = {
      {"the same texts", computed, "abc", "3", true},
      {"none named while none is required", optional_scope, std::nullopt, std::nullopt, true},
      {"none named while one is required", computed, std::nullopt, std::nullopt, false},
      {"a revision alone", optional_scope, std::nullopt, "3", false},
      {"another case", computed, "ABC", "3", false},
      {"a revision with a leading zero", computed, "abc", "03", false},
      {"no saves kept here, none named", std::nullopt, std::nullopt, std::nullopt, true},
      {"no saves kept here, one named", std::nullopt, "abc", "3", false},
  };
  for (const auto& c : cases) {
    auto checked = launch::check_page_launch_scope(c.computed, c.scope, c.revision);
    EXPECT_EQ(checked.has_value(), c.taken) << c.what;
    if (!checked) {
      EXPECT_EQ(checked.error().message, "the compatibility plan is no longer current") << c.what;
    }
  }
}

}  // namespace
}  // namespace ridod::blocks::game
