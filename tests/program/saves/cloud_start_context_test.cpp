// The cloud-start context of a GTA6 install on real folders: the order of
// the build's refusals, what the re-check sees change, the block's grant
// of the save backup fact by fact, and the program's own sources (the
// local saves service's save root, a real runtime process started from the
// install's "bin" folder, and the stand-in's signed GTA6 release mounted
// in a real block app over a Steam library and managed records on disk).
#include "program/saves/cloud_start_context.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "blocks/cloud_saves/host/cloud_host.hpp"
#include "blocks/permit/permit.hpp"
#include "commands/consent/consent.hpp"
#include "commands/consent/consent_store.hpp"
#include "core/http/network_settings.hpp"
#include "saves/store/save_journal.hpp"
#include "saves/store/save_locks.hpp"
#include "program/saves/cloud_host_commands.hpp"
#include "program/saves/cloud_launch_check.hpp"
#include "commands/block_manifest/release_store.hpp"
#include "core/async/named_locks.hpp"
#include "core/crypto/sha256.hpp"
#include "games/slots/gta6_slots.hpp"
#include "support/maker_services/maker_services.hpp"
#include "support/managed_install_records.hpp"
#include "support_blocks/block_fixture.hpp"
#include "platform/process.hpp"
#include "blocks/saves/local/gta6_profiles.hpp"
#include "commands/sessions/sessions.hpp"
#include "saves/snapshot/save_profiles.hpp"
#include "program/saves/cloud_profile_identity.hpp"
#include "program/saves/local_save_commands.hpp"
#include "program/signed_content/signed_commands.hpp"
#include "support/temp_dir.hpp"

namespace ridod::program {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
namespace local = blocks::saves_local;
using payload::TaskError;

// Both the request and the expected save roots of the first fixture use this id, so the two agree
// unless a row swaps one of them. The mounted-page fixture does not use it: there the id is
// derived from the game folder on disk.
constexpr const char* context_install_id = "0a1b2c3d4e5f";

// Public: the table rows arrange the fixture through a reference to it.
class CloudStartContextTest : public ::testing::Test {
public:
  // The sources are lambdas that read the fixture's fields when they are called, not when they are
  // wired. A test therefore changes an answer by assigning a field, even after a context was
  // captured, and a copy of the sources still reads this same fixture.
  CloudStartContextTest() {
    testing::write_bytes(runtime() / "data" / "7952987A" / "saves" / "slot.sav", "slot");
    testing::write_bytes(runtime() / "data" / "7952987A" / "storage" / "profile.bin", "profile");
    sources_.grants_save_backup = [this](const CloudStartRequest&) { return grants_; };
    sources_.save_identity = [this](const payload::Scope&) -> Result<blocks::ProfileToken, TaskError> {
      // A set error wins over the stored profile, so a row makes the source fail by setting the
      // optional and the loop makes it answer again by resetting it.
      if (identity_error_) return fail(*identity_error_);
      return profile_;
    };
    sources_.save_root = [this](const payload::Scope& scope) -> Result<local::SaveRoot, TaskError> {
      if (root_error_) return fail(*root_error_);
      // The root is worked out from root_install_ and runtime_root_, not from the scope asked
      // about. That is what lets a row hand back the root of another install, or of a moved
      // runtime, for an unchanged request.
      auto root = local::gta6_save_root(dir_ / "local", root_install_, runtime_root_);
      (void)scope;
      return root;
    };
    // Both paths are ignored. The answer has three forms, a failure, running and not running,
    // because the re-check has to decide what a failed process test means.
    sources_.game_running = [this](const stdfs::path&, const stdfs::path&) -> Result<bool, std::string> {
      if (process_test_fails_) return fail(std::string("no process list"));
      return game_running_;
    };
    // A failure code comes before absence, and absence is a success holding an empty optional. The
    // two must stay apart: the refusal table expects a code to be translated, but an absent
    // installation to give not_installed.
    sources_.install.managed_install = [this](const payload::Scope&) -> blocks::config::ManagedInstallAnswer {
      if (managed_code_) return fail(*managed_code_);
      if (!managed_) return std::optional<blocks::config::ManagedInstallFacts>();
      blocks::config::ManagedInstallFacts facts;
      facts.game_folder = dir_ / "game";
      facts.runtime_root = managed_runtime_;
      return std::optional(facts);
    };
    // Same three forms as the managed lookup: a failure, no entry, or an entry. The entry sets its
    // folder, version and declared members and leaves the launch options at their default, so
    // option changes are tested in the mounted-page fixture instead.
    sources_.install.install_entry =
        [this](const payload::Scope&) -> Result<std::optional<CloudInstallEntry>, TaskError> {
      if (entry_error_) return fail(*entry_error_);
      if (!entry_) return std::optional<CloudInstallEntry>();
      return std::optional(CloudInstallEntry{dir_ / "game", version_, declared_});
    };
  }

  // Every source answering as the fixture starts.
  void reset_install() {
    // This covers just the fields behind sources_.install. The identity, save root, grant and
    // process fields are put back by the table loops themselves, so a row that starts to change
    // another field needs a matching reset in its loop.
    managed_code_.reset();
    managed_ = true;
    managed_runtime_ = runtime();
    entry_error_.reset();
    entry_ = true;
    version_ = "pc";
    declared_ = {"saves", "storage"};
  }

  stdfs::path runtime() const { return dir_ / "runtime"; }
  // Returned by value, so a row can edit its own copy, such as clearing install_id, without
  // touching the next row's request. Account 7 is also the account the sign-in states below are
  // set to.
  CloudStartRequest request() const {
    return CloudStartRequest{"gta6", 7, 1, std::string(context_install_id), runtime()};
  }

  // Declared first because the initialisers of runtime_root_ and managed_runtime_ build paths from
  // it. Members are initialised in declaration order, so moving it below them would read an
  // unconstructed folder.
  testing::TempDir dir_;
  CloudStartSources sources_;
  // The third value is the store key, the part the "another profile" row changes to make an
  // otherwise equal identity differ.
  blocks::ProfileToken profile_{"default", "default", "key-a"};
  std::optional<TaskError> identity_error_;
  std::optional<TaskError> root_error_;
  std::string root_install_ = context_install_id;
  // Feeds the save root, while managed_runtime_ feeds the managed installation's facts. They start
  // equal and are separate fields so that a re-check row can move one and leave the other in
  // place.
  stdfs::path runtime_root_ = dir_ / "runtime";
  bool game_running_ = false;
  bool process_test_fails_ = false;
  bool grants_ = true;
  // The code type also carries values that are no TaskError: one row stores a cast TaskError in it
  // and another a plain 12, and the build is expected to treat the two differently.
  std::optional<blocks::config::ManagedInstallCode> managed_code_;
  bool managed_ = true;
  stdfs::path managed_runtime_ = dir_ / "runtime";
  std::optional<TaskError> entry_error_;
  bool entry_ = true;
  std::string version_ = "pc";
  std::vector<std::string> declared_{"saves", "storage"};
};

TEST_F(CloudStartContextTest, TheContextHoldsTheInstallsSaveFacts) {
  // Nothing is arranged here, so the fixture's starting answers are the accepted case that the
  // refusal rows each depart from.
  auto context = build_cloud_start_context(sources_, request());
  ASSERT_TRUE(context) << payload::task_error_word(context.error());
  // The expected root comes from the same function the save root source calls, with the same
  // arguments, so each path can be compared exactly instead of spelling the folder layout out
  // again.
  const auto root = local::gta6_save_root(dir_ / "local", context_install_id, runtime());
  EXPECT_EQ(context->identity, profile_);
  EXPECT_EQ(context->install_id, context_install_id);
  EXPECT_EQ(context->save_folder, root.data_folder);
  EXPECT_EQ(context->snapshots_folder, root.snapshots_folder);
  EXPECT_EQ(context->journal_path, root.journal_path);
  ASSERT_EQ(context->members.size(), root.set.targets.size());
  // Members are matched index by index, with the target's key as the name. Their order is part of
  // the context: the re-check table expects a reordered declaration to count as a change.
  for (std::size_t i = 0; i < root.set.targets.size(); ++i) {
    EXPECT_EQ(context->members[i].name, root.set.targets[i].key);
    EXPECT_EQ(context->members[i].folder, root.set.targets[i].folder);
  }
  // The fixture never creates the snapshot folder here. A missing folder reads as an empty list
  // and not as an error, unlike a plain file standing at that path, which the refusal table
  // expects to be unavailable.
  EXPECT_TRUE(context->snapshots.empty()) << "no snapshot folder yet: none";
  EXPECT_EQ(context->entry_folder, dir_ / "game");
  EXPECT_EQ(context->entry_version, "pc");
  EXPECT_EQ(context->managed_game_folder, dir_ / "game");
  EXPECT_EQ(context->managed_runtime_root, runtime());
  // The re-check gets the captured context, the sources and the request, and asks the sources
  // again. With no field touched in between, the second answers match the first.
  EXPECT_EQ(cloud_start_precheck(*context, sources_, request()), CloudStartRecheck::ok);
  // The same facts written another way are the same context.
  auto spelled = *context;
  // Appending "saves" and then ".." leads back to the same folder under a different text. Equality
  // must compare what the path means, or a harmless change of spelling would be reported as a
  // changed context.
  spelled.save_folder = context->save_folder / "saves" / "..";
  EXPECT_TRUE(spelled == *context);
}

TEST_F(CloudStartContextTest, EachRefusalOfTheBuildGivesItsCodeInOrder) {
  // A row can break the fixture's answers, the request, or both. The expected code then shows
  // which check was reached first.
  struct Row {
    const char* case_name;
    std::function<void(CloudStartContextTest&, CloudStartRequest&)> arrange;
    TaskError expected;
  };
  // The rows follow the order of the build's checks. Where a row also breaks a later fact, the
  // later fact's code must not come out, and that is what pins the order down.
  const Row rows[] = {
      {"another game", [](CloudStartContextTest& t, CloudStartRequest& r) {
         // Two things are wrong: the game and the identity. The answer must be unavailable and not
         // not_logged_in, so the game is judged before the identity is read.
         r.game_key = "pbz";
         t.identity_error_ = TaskError::not_logged_in;
       }, TaskError::unavailable},
      {"the block grants no save backup", [](CloudStartContextTest& t, CloudStartRequest& r) {
         // Three things are wrong. Were the identity or the install looked at first, the code
         // would be not_logged_in or not_installed; unavailable shows that the grant is asked
         // before both.
         t.grants_ = false;
         t.identity_error_ = TaskError::not_logged_in;
         r.install_id.reset();
       }, TaskError::unavailable},
      {"the save identity unreadable", [](CloudStartContextTest& t, CloudStartRequest& r) {
         // The request has no install either, yet the identity's own error comes out, so the
         // identity is read before the install is required.
         t.identity_error_ = TaskError::not_logged_in;
         r.install_id.reset();
       }, TaskError::not_logged_in},
      {"no install", [](CloudStartContextTest& t, CloudStartRequest& r) {
         // The save root would fail with busy, but a request without an install must be refused
         // before the root is asked for.
         r.install_id.reset();
         t.root_error_ = TaskError::busy;
       }, TaskError::not_installed},
      {"the local save status unreadable", [](CloudStartContextTest& t, CloudStartRequest&) {
         t.root_error_ = TaskError::busy;
       }, TaskError::busy},
      {"a status of another install", [](CloudStartContextTest& t, CloudStartRequest&) {
         // The source succeeds here, with a root built for a different install than the request
         // names. Accepting it would pair this install's request with another install's folders,
         // so a mismatch is a refusal of its own.
         t.root_install_ = "ffffffffffff";
       }, TaskError::unavailable},
      {"the managed lookup fails with a task code", [](CloudStartContextTest& t, CloudStartRequest&) {
         // A managed code that equals a TaskError value comes out as that error. The entry source
         // is set to fail as well, and its not_permitted must stay hidden because the managed
         // lookup is asked first.
         t.managed_code_ = static_cast<blocks::config::ManagedInstallCode>(TaskError::offline);
         t.entry_error_ = TaskError::not_permitted;
       }, TaskError::offline},
      {"the managed lookup fails with an engine code", [](CloudStartContextTest& t, CloudStartRequest&) {
         // This value is not a cast TaskError, so it must not be passed on as if it were one; the
         // build answers busy for it.
         t.managed_code_ = 12;
       }, TaskError::busy},
      {"no managed installation", [](CloudStartContextTest& t, CloudStartRequest&) {
         // The lookup succeeds and finds nothing. That gives not_installed, and it is settled
         // before the block's entry is asked, whose not_permitted would otherwise show.
         t.managed_ = false;
         t.entry_error_ = TaskError::not_permitted;
       }, TaskError::not_installed},
      {"the block not loaded", [](CloudStartContextTest& t, CloudStartRequest&) {
         t.entry_error_ = TaskError::unavailable;
       }, TaskError::unavailable},
      {"another lookup failure of the block", [](CloudStartContextTest& t, CloudStartRequest&) {
         // The block's own error is passed on unchanged, so a caller can tell a refused lookup
         // from a block that is not loaded.
         t.entry_error_ = TaskError::not_permitted;
       }, TaskError::not_permitted},
      {"the block lists no such install", [](CloudStartContextTest& t, CloudStartRequest&) { t.entry_ = false; },
       TaskError::unavailable},
      {"a declared member without a save folder", [](CloudStartContextTest& t, CloudStartRequest&) {
         // The save root has a folder for "saves" but none for "photos". One unknown name refuses
         // the whole context; dropping it silently would leave a member the block declared out of
         // the context.
         t.declared_ = {"saves", "photos"};
       }, TaskError::unavailable},
      {"no member declared", [](CloudStartContextTest& t, CloudStartRequest&) { t.declared_.clear(); },
       TaskError::unavailable},
      {"the local snapshots unreadable", [](CloudStartContextTest& t, CloudStartRequest&) {
         const auto root = local::gta6_save_root(t.dir_ / "local", context_install_id, t.runtime());
         // A regular file is put where the snapshot folder belongs, so listing it fails for a
         // reason other than absence. The loop's remove_all clears a file as well as a folder, so
         // it does not reach a later row.
         testing::write_bytes(root.snapshots_folder, "not a folder");
       }, TaskError::unavailable},
  };
  // One fixture serves the whole table, so whatever a row can change is put back before the next
  // one arranges itself. Without this a leftover error would answer for a later row.
  for (const auto& row : rows) {
    CloudStartContextTest& t = *this;
    t.identity_error_.reset();
    t.root_error_.reset();
    t.grants_ = true;
    t.root_install_ = context_install_id;
    t.reset_install();
    const auto root = local::gta6_save_root(dir_ / "local", context_install_id, runtime());
    std::error_code ec;
    // The path is absent for most rows, which remove_all accepts. The error code overload keeps a
    // failed removal from throwing out of the table.
    stdfs::remove_all(root.snapshots_folder, ec);
    // Made anew for each row because arrange may edit it, for example by clearing install_id or
    // changing the game.
    auto r = request();
    row.arrange(t, r);
    auto built = build_cloud_start_context(sources_, r);
    // Stops the table at the first row that builds, since reading the error of a successful result
    // would be meaningless.
    ASSERT_FALSE(built) << row.case_name;
    EXPECT_EQ(built.error(), row.expected) << row.case_name << ": " << payload::task_error_word(built.error());
  }
}

TEST_F(CloudStartContextTest, TheRecheckSeesEveryChangeAndARunningGame) {
  struct Row {
    // The change is applied between the capture and the re-check, so each row stands for something
    // that happened after the context was taken.
    const char* case_name;
    std::function<void(CloudStartContextTest&)> change;
    CloudStartRecheck expected;
  };
  // Neither unknown passes as ok: a context that cannot be built again answers context_changed,
  // and a process test that fails answers game_running. The source's own error, such as busy, is
  // not passed on by the re-check.
  const Row rows[] = {
      {"nothing changed", [](CloudStartContextTest&) {}, CloudStartRecheck::ok},
      {"a local snapshot taken", [](CloudStartContextTest& t) {
         const auto root = local::gta6_save_root(t.dir_ / "local", context_install_id, t.runtime());
         // The captured context already lists one snapshot, so this folder is a second one. It
         // stays empty: its name appearing under the snapshot folder is enough to count as a
         // change.
         stdfs::create_directories(root.snapshots_folder / "11111111111111111111111111111111");
       }, CloudStartRecheck::context_changed},
      {"a save member root moved", [](CloudStartContextTest& t) { t.runtime_root_ = t.dir_ / "runtime-2"; },
       CloudStartRecheck::context_changed},
      {"another profile", [](CloudStartContextTest& t) { t.profile_.store_key = "key-b"; },
       CloudStartRecheck::context_changed},
      {"the context cannot be built again", [](CloudStartContextTest& t) { t.root_error_ = TaskError::busy; },
       CloudStartRecheck::context_changed},
      {"the managed runtime moved", [](CloudStartContextTest& t) { t.managed_runtime_ = t.dir_ / "runtime-3"; },
       CloudStartRecheck::context_changed},
      {"another version installed", [](CloudStartContextTest& t) { t.version_ = "pc-next"; },
       CloudStartRecheck::context_changed},
      {"the members declared in another order", [](CloudStartContextTest& t) { t.declared_ = {"storage", "saves"}; },
       CloudStartRecheck::context_changed},
      {"the game runs", [](CloudStartContextTest& t) { t.game_running_ = true; }, CloudStartRecheck::game_running},
      {"the process test fails", [](CloudStartContextTest& t) { t.process_test_fails_ = true; },
       CloudStartRecheck::game_running},
  };
  for (const auto& row : rows) {
    CloudStartContextTest& t = *this;
    t.root_error_.reset();
    t.runtime_root_ = runtime();
    t.profile_ = blocks::ProfileToken{"default", "default", "key-a"};
    t.game_running_ = false;
    t.process_test_fails_ = false;
    t.reset_install();
    // The snapshot folder is rebuilt with exactly one entry before each capture, which removes the
    // one an earlier row may have added and makes every row compare against a list that is not
    // empty.
    const auto root = local::gta6_save_root(dir_ / "local", context_install_id, runtime());
    std::error_code ec;
    stdfs::remove_all(root.snapshots_folder, ec);
    stdfs::create_directories(root.snapshots_folder / "00000000000000000000000000000000");
    // Captured after the resets and before the row's change. Swapping the order would capture the
    // changed state, and the re-check would then find nothing different.
    auto captured = build_cloud_start_context(sources_, request());
    ASSERT_TRUE(captured) << row.case_name;
    row.change(t);
    EXPECT_EQ(cloud_start_precheck(*captured, sources_, request()), row.expected) << row.case_name;
  }
}

// A step that takes a local snapshot itself asks with that snapshot's id:
// its own folder is no change, another snapshot is, and the game running
// still stops it.
TEST_F(CloudStartContextTest, TheRecheckOfAStepTakingASnapshotIgnoresOnlyThatSnapshot) {
  const auto root = local::gta6_save_root(dir_ / "local", context_install_id, runtime());
  // A snapshot that exists before the capture belongs to the context, so the test also covers a
  // step adding its own snapshot to a list that already has one.
  stdfs::create_directories(root.snapshots_folder / "00000000000000000000000000000000");
  auto captured = build_cloud_start_context(sources_, request());
  ASSERT_TRUE(captured) << payload::task_error_word(captured.error());
  // The id is the folder's name under the snapshot folder: the same string names the folder
  // created next and is handed to the re-check as the one to leave out.
  const std::string own(32, 'e');
  stdfs::create_directories(root.snapshots_folder / own);
  EXPECT_EQ(cloud_start_precheck(*captured, sources_, request()), CloudStartRecheck::context_changed)
      << "without the id the new folder is a change";
  EXPECT_EQ(cloud_start_precheck_taking(*captured, sources_, request(), own), CloudStartRecheck::ok);
  // Now two folders are new since the capture, the step's own and a foreign one. Leaving out the
  // named id must not hide the other.
  stdfs::create_directories(root.snapshots_folder / std::string(32, 'f'));
  EXPECT_EQ(cloud_start_precheck_taking(*captured, sources_, request(), own), CloudStartRecheck::context_changed);
  // Taking the foreign folder away returns to the state that answered ok above, so the next answer
  // can come only from the running game.
  stdfs::remove(root.snapshots_folder / std::string(32, 'f'));
  game_running_ = true;
  EXPECT_EQ(cloud_start_precheck_taking(*captured, sources_, request(), own), CloudStartRecheck::game_running);
}

// The program's install sources with no GTA6 page mounted: no block entry
// is made up, so no context is built.
TEST_F(CloudStartContextTest, TheProgramsInstallSourcesNameNoEntryWithoutAMountedPage) {
  auto service = open_program_local_saves(dir_ / "local", std::make_shared<async::NamedLockTable>());
  ASSERT_TRUE(service);
  // The opened service is the program's own, but its root lookup is pointed at the fixture's
  // folders. It is set before any source asks the service for a root.
  service->neighbours.resolve_root = [this](const payload::Scope& scope) -> Result<local::SaveRoot, TaskError> {
    return local::gta6_save_root(dir_ / "local", scope.install.value_or(""), runtime());
  };
  // No block app is registered in these states, which is what leaves the install sources without a
  // page to read an entry from.
  auto states = std::make_shared<SignedCommandStates>();
  const auto install = program_cloud_install_sources(states, dir_ / "local");
  // Both functions are called directly below, so they are first checked to be set.
  ASSERT_TRUE(install.install_entry);
  ASSERT_TRUE(install.managed_install);
  // Holds the same account, game and install as request(), so the direct calls and the build ask
  // about the same thing.
  payload::Scope scope;
  scope.account = 7;
  scope.game = "gta6";
  scope.install = std::string(context_install_id);
  auto entry = install.install_entry(scope);
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error(), TaskError::unavailable);
  auto managed = install.managed_install(scope);
  // Either a failure or an empty answer will do; the test fails only if an installation is found.
  // The negation before the dereference keeps an error result from being read as a value.
  EXPECT_TRUE(!managed || !*managed) << "no records planted: no managed installation";
  // The grant is fixed to true, so the refusal that follows has to come from the install sources
  // or the identity and not from the grant.
  const auto program = program_cloud_start_sources(service, [] { return true; }, install);
  auto built = build_cloud_start_context(program, request());
  ASSERT_FALSE(built);
  // Two codes are accepted because more than one fact is absent: no managed records gives
  // not_installed, and an entry that cannot be named gives unavailable. Which one comes out
  // depends on what the earlier lookup answers.
  EXPECT_TRUE(built.error() == TaskError::unavailable || built.error() == TaskError::not_installed)
      << payload::task_error_word(built.error());
}

// The program's sources: the save root of the local saves service, the
// install's default profile as its cloud identity under the real sign-in
// state, and the runtime process rules on a real process started from the
// install's "bin" folder.
TEST_F(CloudStartContextTest, TheProgramsSourcesSeeTheLocalSavesAndARealRuntimeProcess) {
  auto service = open_program_local_saves(dir_ / "local", std::make_shared<async::NamedLockTable>());
  ASSERT_TRUE(service);
  service->neighbours.resolve_root = [this](const payload::Scope& scope) -> Result<local::SaveRoot, TaskError> {
    return local::gta6_save_root(dir_ / "local", scope.install.value_or(""), runtime());
  };
  auto signed_in = std::make_shared<sessions::Sessions>();
  // The sign-in is for account 7, the account the request carries, as the program's identity
  // source reads the session instead of the fixture's profile.
  ASSERT_TRUE(signed_in->set_session(sessions::Session{7, "local-services-account"},
                                     sessions::SessionStamp{"login-7", 1}));
  // A copy that keeps the fixture's managed installation and entry and replaces just the identity
  // source with the program's. This test can thus exercise the real identity without a mounted
  // page.
  auto install = sources_.install;
  install.save_identity = program_cloud_save_identity(CloudProfileSource{dir_ / "local", signed_in, service, "preview"});
  bool offered = false;
  // offered is captured by reference, so flipping it later changes the grant of these same sources
  // without building them again.
  const auto program = program_cloud_start_sources(service, [&offered] { return offered; }, install);
  auto refused = build_cloud_start_context(program, request());
  ASSERT_FALSE(refused) << "no save backup offered: no context";
  EXPECT_EQ(refused.error(), TaskError::unavailable);
  offered = true;
  auto captured = build_cloud_start_context(program, request());
  ASSERT_TRUE(captured) << payload::task_error_word(captured.error());
  const auto root = local::gta6_save_root(dir_ / "local", context_install_id, runtime());
  // The store key equals the last component of the snapshot folder's path. The mounted-page test
  // on a profile change relies on the same link when it derives the profile's place from that
  // name.
  EXPECT_EQ(captured->identity.store_key, root.snapshots_folder.filename().string());
  const auto place = local::derive_gta6_profile_place(dir_ / "local", captured->identity.store_key);
  ASSERT_TRUE(place);
  EXPECT_EQ(captured->identity.scope, place->default_scope);
  EXPECT_EQ(captured->identity.revision.size(), 64u) << "the identity token";
  // This shows the context holds before the ledger is written, so the change found afterwards can
  // be laid to that write.
  EXPECT_EQ(cloud_start_precheck(*captured, program, request()), CloudStartRecheck::ok);

  // A write of the profile ledger gives the profile another identity: the
  // context captured before it no longer holds.
  saves::SaveProfileState profiles(place->state_folder, place->default_scope);
  // The write has to report written, since a ledger left as it was would make the context_changed
  // expected below prove nothing. It uses the state folder and scope derived from the captured
  // identity, so it lands in the profile that context belongs to.
  ASSERT_EQ(saves::write_save_profiles_ledger(profiles, std::nullopt, saves::default_profiles_ledger(place->default_scope),
                                              std::string(32, '3'))
                .value(),
            saves::ProfilesWrite::written);
  EXPECT_EQ(cloud_start_precheck(*captured, program, request()), CloudStartRecheck::context_changed);
  // Captured again under the new identity. With the old context, a context_changed further down
  // could come from the stale identity instead of the step being tested.
  captured = build_cloud_start_context(program, request());
  ASSERT_TRUE(captured) << payload::task_error_word(captured.error());
  EXPECT_EQ(cloud_start_precheck(*captured, program, request()), CloudStartRecheck::ok);

  const auto exe = runtime() / "bin" / "vantle.exe";
  stdfs::create_directories(exe.parent_path());
  // The copied program just waits, giving a real process whose executable lies in the runtime's
  // "bin" folder. This ties the test to a system that has /bin/sleep.
  stdfs::copy_file("/bin/sleep", exe);
  // Sixty seconds is far longer than the one re-check needs, so the child does not exit on its own
  // before it is looked for.
  auto child = platform::start_child(platform::ChildCommand{exe, {"60"}, exe.parent_path(), {}});
  ASSERT_TRUE(child);
  // The answer is stored first and checked after the child has been stopped. The checks further
  // down expect ok again, which requires the process to be gone.
  const auto running = cloud_start_precheck(*captured, program, request());
  (void)child->terminate();
  (void)child->wait_for_exit(5s);
  EXPECT_EQ(running, CloudStartRecheck::game_running);

  stdfs::create_directories(root.snapshots_folder / "22222222222222222222222222222222");
  EXPECT_EQ(cloud_start_precheck(*captured, program, request()), CloudStartRecheck::context_changed);
  // Once the extra folder is removed the same captured context holds again: the re-check compares
  // the present state and keeps no memory of an earlier change.
  stdfs::remove(root.snapshots_folder / "22222222222222222222222222222222");
  EXPECT_EQ(cloud_start_precheck(*captured, program, request()), CloudStartRecheck::ok);
  offered = false;
  // Withdrawing the grant is reported as a changed context and not as a code of its own, because
  // without the grant the context cannot be built again.
  EXPECT_EQ(cloud_start_precheck(*captured, program, request()), CloudStartRecheck::context_changed)
      << "the save backup no longer offered";
}

// The grant holds only with every fact; each row takes one away.
TEST(SaveBackupGrant, EveryFactOfTheGrantMustHold) {
  // The page's block is a string apart from the facts, so a row can make the two disagree from
  // either side: another block loaded, another page, or a page naming none.
  struct Row {
    const char* name;
    std::function<void(SaveBackupGrantFacts&, std::string& page)> change;
    bool grants;
  };
  // The first row changes nothing and is the one that grants. It shows that the starting facts are
  // complete, so a refusal in another row is due to the one fact that row takes away.
  const std::vector<Row> rows{
      {"every fact holding", [](SaveBackupGrantFacts&, std::string&) {}, true},
      {"the save identity unreadable", [](SaveBackupGrantFacts& f, std::string&) { f.identity_readable = false; },
       false},
      {"no signed block loaded", [](SaveBackupGrantFacts& f, std::string&) { f.block.reset(); }, false},
      {"another block than the page's", [](SaveBackupGrantFacts&, std::string& page) { page = "block-2"; }, false},
      {"a page naming no block", [](SaveBackupGrantFacts&, std::string& page) { page.clear(); }, false},
      {"the feature not declared",
       [](SaveBackupGrantFacts& f, std::string&) { f.block->features = {"platform.hardware"}; }, false},
      {"the install not listed", [](SaveBackupGrantFacts& f, std::string&) { f.install.reset(); }, false},
      {"the install not registered", [](SaveBackupGrantFacts& f, std::string&) { f.install->registered = false; },
       false},
      {"the block not enabled", [](SaveBackupGrantFacts& f, std::string&) { f.install->enabled = false; }, false},
  };
  for (const auto& row : rows) {
    // Fresh facts for each row: some rows reset an optional outright, and a later row that writes
    // through it would otherwise reach into an empty value.
    SaveBackupGrantFacts facts;
    facts.identity_readable = true;
    // Two features are declared so that the row leaving just "platform.hardware" shows that having
    // some feature is not enough; the save backup feature itself must be among them.
    facts.block = SaveBackupGrantFacts::LoadedBlock{"block-1", {"platform.hardware", "platform.save_backup"}};
    facts.install = SaveBackupGrantFacts::ListedInstall{true, true};
    std::string page = "block-1";
    row.change(facts, page);
    // The rule is called directly on plain facts, so this table needs no disk, session or mounted
    // app. The mounted-page tests cover how those facts are gathered.
    EXPECT_EQ(block_grants_save_backup_permission(facts, page), row.grants) << row.name;
  }
}

// The stand-in's signed GTA6 release (granting cloud save backups) mounted
// in a real block app: its block list accepted under the maker's key, the
// release verified from its folder, a Steam library in the home holding
// the page's game, and the managed engine's records of that install.
class CloudStartMountedPageTest : public ::testing::Test {
protected:
  // HOME points at the test's own folder, so the Steam library found is the one planted there and
  // not one of the machine's user. The members are declared in this order because home_ needs
  // dir_, and dir_ is then also destroyed after it.
  CloudStartMountedPageTest() : home_("HOME", dir_.path().c_str()), maker_(maker_options()) {}

  // Static because it is called from the member initialisers, before the rest of the fixture
  // exists. The flag it sets is what puts the save backup feature into the release, which SetUp
  // checks.
  static testing::maker::MakerServices::Options maker_options() {
    testing::maker::MakerServices::Options options;
    options.cloud_save_grant = true;
    return options;
  }

  // The order matters: the game folder fixes the install id, the id goes into the managed records,
  // the verified release goes into the mount, and the install sources come last. A failed ASSERT
  // here makes gtest skip the test body, so tests can rely on all of it.
  void SetUp() override {
    namespace bm = block_manifest;
    const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    // The page's game in a Steam library of the home.
    const auto apps = dir_ / ".local" / "share" / "Steam" / "steamapps";
    // The library list names the same Steam folder it lies in, so the library's steamapps folder
    // is the one the manifest and game below are written to.
    testing::write_bytes(apps / "libraryfolders.vdf", "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" +
                                                          (dir_ / ".local" / "share" / "Steam").string() +
                                                          "\"\n\t}\n}\n");
    const auto app_id = testing::page_game_steam_app_id("gta6");
    // The app id stands in both the manifest's file name and its content, and installdir is the
    // bare folder name looked up under "common". The three must agree with the folder written
    // next.
    testing::write_bytes(apps / ("appmanifest_" + app_id + ".acf"),
                         "\"AppState\"\n{\n\t\"appid\"\t\t\"" + app_id + "\"\n\t\"installdir\"\t\t\"Page Game\"\n}\n");
    testing::write_bytes(apps / "common" / "Page Game" / std::string(testing::page_game_executable), "game");
    // canonical needs the folder to exist, so it runs after the game file is written. It also
    // settles one spelling: the install id is computed from the path's text, and a temporary
    // folder reached through a symbolic link would otherwise yield a different id.
    game_ = stdfs::canonical(apps / "common" / "Page Game");
    install_id_ = games::installation_identifier("gta6", "pc", game_.string());
    // Its managed installation: the slot beside it, recorded by the engine.
    planted_.game_root = game_;
    // The slot is a sibling of the game folder, under "common", and the runtime lies inside the
    // slot. runtime() is built from this field, so it must be set before the runtime files are
    // written.
    planted_.slot_directory = game_.parent_path() / "GTA6-RIDOD";
    planted_.runtime_artifact_id = std::string(testing::configured_runtime_artifact);
    // The digest is taken over the same bytes that are written as vantle.exe below, so the record
    // and the file on disk agree.
    planted_.runtime_sha256 = crypto::sha256_hex(testing::configured_runtime_bytes);
    planted_.install_id = install_id_;
    testing::write_bytes(runtime() / "bin" / "vantle.exe", testing::configured_runtime_bytes);
    testing::write_bytes(runtime() / "data" / "7952987A" / "saves" / "slot.sav", "slot");
    testing::write_bytes(runtime() / "data" / "7952987A" / "storage" / "profile.bin", "profile");
    // Called once planted_ is complete, as the records are written from its fields. The binding
    // file among them is what a later row moves away to end the registration.
    testing::plant_managed_install(dir_ / "local", planted_);

    // The block app with the stand-in's list and its GTA6 release mounted.
    app_->preview = blocks::make_preview("com.ridod.tidewell", dir_ / "local", now, true);
    // The state is given the maker's public key, and the list applied below is signed with the
    // same maker's key. A list signed by another key would not be this maker's.
    app_->block_list = bm::make_block_list_state(
        bm::BlockListStart{std::string(bm::normal_app_identifier), maker_.maker_key().public_key_base64(),
                           dir_ / "list", maker_.hosts().blocks},
        {});
    ASSERT_TRUE(app_->block_list);
    app_->sessions = std::make_shared<blocks::SignInState>();
    app_->sessions->set({true, 7, 1});
    const auto& text = maker_.block_list_text();
    app_->block_list->ensure_loaded();
    // The signed list is handed over as an already fetched answer, so no network is needed. The
    // release lookup further down reads its assignment from this state, so it has to come after.
    ASSERT_TRUE(app_->block_list->apply_refresh(
        bm::BlockListState::FetchSuccess{text, testing::sign_list(maker_.maker_key(), text), {}}, now));
    const auto& files = maker_.release("gta6");
    // A check on the fixture itself: without this feature each grant would be refused, and the
    // rows that expect a refusal would pass for the wrong reason.
    ASSERT_NE(std::find(files.release.features.begin(), files.release.features.end(), "platform.save_backup"),
              files.release.features.end());
    // The files are written out and then loaded from that folder, so the mounted release has gone
    // through the loader instead of being put together in memory.
    testing::write_release_files(dir_ / "release", files);
    auto assignment = bm::current_block_release_for_game(*app_->block_list, "gta6", std::nullopt);
    ASSERT_TRUE(assignment.has_value());
    const auto& url = files.release.page.url;
    const auto host = url.substr(8, url.find('/', 8) - 8);
    auto plan = bm::plan_block_release_artifacts(bm::ReleaseChannel::production, "gta6", files.release, host);
    ASSERT_TRUE(plan.has_value());
    auto loaded = bm::load_block_release_dir(dir_ / "release", "gta6", files.release, *assignment, *plan);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().word();
    blocks::BlockMount mount;
    mount.game_key = "gta6";
    mount.generation = 3;
    mount.signed_release = std::shared_ptr<const bm::LoadedBlockRelease>(std::move(*loaded));
    const blocks::BlockPermit permit{files.release, std::nullopt, 1, {}, false};
    // The id is computed from the permit and the manifest's minimum API version, which is read
    // through signed_release, so that pointer must be set first. Requests name the page's block by
    // this same id.
    mount.release_id = blocks::block_release_id(permit, {}, mount.signed_release->page.manifest.min_api_version);
    // Kept before the mount is moved into the app, because the moved-from mount can no longer be
    // relied on for it.
    block_id_ = mount.release_id;
    *app_->preview->mount.lock_ignoring_poison() = std::move(mount);
    // The install sources and the grant reach the app through these states, so registering it is
    // what makes the mounted page visible to them.
    ASSERT_TRUE(states_->register_block_app(app_));

    // The local saves and the sign-in the save identity is read under.
    service_ = open_program_local_saves(dir_ / "local", std::make_shared<async::NamedLockTable>());
    ASSERT_TRUE(service_);
    service_->neighbours.resolve_root = [this](const payload::Scope& scope) -> Result<local::SaveRoot, TaskError> {
      return local::gta6_save_root(dir_ / "local", scope.install.value_or(""), runtime());
    };
    // This sign-in is separate from the block app's own, set above; both name account 7. The later
    // sign-out changes just this one, which the save identity is read from.
    ASSERT_TRUE(sessions_->set_session(sessions::Session{7, "local-services-account"},
                                       sessions::SessionStamp{"login-7", 1}));
    // The launch options saved for the install's folder.
    const launch::SavedOptionsStore saved(launch_options());
    // The options file is found by game and by the folder's text, so it takes the canonical game_
    // path, the same text the install id was made from.
    testing::write_bytes(saved.options_path("gta6", game_.string()), R"({"hud":true})");
    install_ = program_cloud_install_sources(states_, dir_ / "local", launch_options());
    install_.save_identity =
        program_cloud_save_identity(CloudProfileSource{dir_ / "local", sessions_, service_, "preview"});
  }

  stdfs::path runtime() const { return planted_.slot_directory / "Vantle"; }
  // That launch check answering each of its dialogs with the local
  // choice, the dialogs' titles collected in `offered`.
  auto make_local_choice_check(std::shared_ptr<CloudHostStates> cloud, std::vector<std::string>& offered) const {
    // The collector is captured by reference inside the returned check, so the caller's vector has
    // to outlive it.
    auto check = launch_check_start(std::move(cloud));
    check.ask = [&offered](const blocks::cloud_host::LaunchDialog& dialog) -> std::optional<std::string> {
      offered.push_back(dialog.title);
      return std::string(blocks::cloud_host::choice_local);
    };
    return make_cloud_launch_check(std::move(check));
  }
  stdfs::path launch_options() const { return dir_ / "launch-options"; }
  // Unlike the first fixture's request this one also names the page's block, which the grant
  // compares with the mounted block.
  CloudStartRequest request() const { return CloudStartRequest{"gta6", 7, 1, install_id_, game_, block_id_}; }

  // The program's cloud host over the mounted page, and the player's
  // consent stored: what the launch check needs before it looks.
  void start_consented_cloud_host(CloudHostStates& cloud) {
    // An ASSERT in a helper returns from the helper alone, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop their own test as well.
    auto cloud_service = blocks::cloud_host::open_cloud_host_service(dir_ / "local");
    ASSERT_TRUE(cloud_service);
    CloudHostStart host_start;
    host_start.app = app_;
    host_start.sessions = sessions_;
    host_start.local_saves = service_;
    host_start.install = install_;
    host_start.host_instance = "preview";
    start_program_cloud_host(cloud, cloud_service, std::move(host_start));
    consent::ClientState consent_state;
    // The version is taken from the current agreement and not written out, so the stored consent
    // keeps matching when the agreement changes.
    const consent::Acceptance accepted{consent::agreement_version(consent::current_agreement()),
                                       "2026-12-10T08:00:00Z", consent::ConsentStage::login};
    ASSERT_TRUE(consent::store_consent(dir_ / "local", consent_state, accepted));
  }

  // One GTA6 save in the stand-in's catalogue.
  testing::maker::CloudSavesStandIn::Snapshot add_cloud_save() {
    // Just a catalogue entry: the size and digest are filler and no save content is put behind
    // them here. That is enough for tests in which the save is listed and offered but not
    // downloaded.
    testing::maker::CloudSavesStandIn::Snapshot snapshot;
    snapshot.backup_id = std::string(32, 'b');
    snapshot.game_key = "gta6";
    snapshot.size_bytes = 10;
    snapshot.sha256 = std::string(64, 'c');
    maker_.cloud_saves().add_snapshot(snapshot);
    return snapshot;
  }

  // The launch check as the program starts it over the mounted page; each
  // test gives it the dialog answers it needs.
  CloudLaunchCheckStart launch_check_start(std::shared_ptr<CloudHostStates> cloud) const {
    CloudLaunchCheckStart check;
    check.data_folder = dir_ / "local";
    check.sessions = sessions_;
    check.local_saves = service_;
    check.cloud_host = std::move(cloud);
    check.install = install_;
    check.signed_states = states_;
    // The check shares the service's lock table. Named locks exclude each other only within one
    // table, so a test can hold the installation lock from outside and see the check give way.
    check.locks = service_->named_locks;
    check.host_instance = "preview";
    check.emit = [](const std::string&, bool) { return true; };
    return check;
  }

  testing::TempDir dir_;
  testing::ScopedEnv home_;
  testing::maker::MakerServices maker_;
  std::shared_ptr<blocks::BlockApp> app_ = std::make_shared<blocks::BlockApp>();
  std::shared_ptr<SignedCommandStates> states_ = std::make_shared<SignedCommandStates>();
  std::shared_ptr<sessions::Sessions> sessions_ = std::make_shared<sessions::Sessions>();
  std::shared_ptr<local::LocalSaveService> service_;
  testing::PlantedManagedInstall planted_;
  stdfs::path game_;
  std::string install_id_;
  std::string block_id_;
  CloudInstallSources install_;
  // Keeps the mount while a test has the page unmounted, so that a table row can move the very
  // same mount back afterwards.
  std::optional<blocks::BlockMount> saved_mount_;
};

// The cloud host's admission of a call asks the block's grant through the
// program's own host wiring: the page's own block and install pass; another
// block, an install the block does not list, or a list that disables the
// page that is no longer mounted answer unavailable.
TEST_F(CloudStartMountedPageTest, TheHostsAdmissionAsksTheBlocksGrantForTheRequestsPageAndInstall) {
  auto service = blocks::cloud_host::open_cloud_host_service(dir_ / "local");
  ASSERT_TRUE(service);
  CloudHostStates host_states;
  // This host is given the signed states in place of the block app, so the admission has to find
  // the mounted page through them.
  CloudHostStart start;
  start.sessions = sessions_;
  start.local_saves = service_;
  start.install = install_;
  start.signed_states = states_;
  start.host_instance = "preview";
  start_program_cloud_host(host_states, service, std::move(start));
  // The neighbour is called directly below, and it is expected to have been filled in by the start
  // just above.
  ASSERT_TRUE(service->neighbours.check_request);
  // Builds an admission with just the account, game, install and release set. The calls differ in
  // the last two alone, so a refusal can be traced to the one that was changed.
  const auto admission = [&](std::string release, std::string install) {
    blocks::cloud_host::CloudAdmission admitted;
    admitted.caller.binding.scope.account = 7;
    admitted.caller.binding.scope.game = "gta6";
    admitted.caller.binding.scope.install = std::move(install);
    admitted.caller.binding.release_id = std::move(release);
    return service->neighbours.check_request(admitted);
  };
  EXPECT_TRUE(admission(block_id_, install_id_)) << "the page's own block and install";
  const auto other = admission(std::string(64, '0'), install_id_);
  ASSERT_FALSE(other) << "another block's page";
  EXPECT_EQ(other.error(), TaskError::unavailable);
  const auto unlisted = admission(block_id_, std::string(64, 'f'));
  ASSERT_FALSE(unlisted) << "an install the block does not list";
  // The same admission without the block's page mounted.
  {
    // The inner scope gives the mount's lock back before the next admission, which has to look at
    // the mount itself. The mount is moved aside and the slot set to empty, since a moved-from
    // optional still counts as holding a value.
    auto held = app_->preview->mount.lock_ignoring_poison();
    saved_mount_ = std::move(*held);
    *held = std::nullopt;
  }
  // The same block and install as the admission that passed, so what has changed is the mount
  // alone.
  const auto unmounted = admission(block_id_, install_id_);
  ASSERT_FALSE(unmounted) << "no mounted page";
  EXPECT_EQ(unmounted.error(), TaskError::unavailable);
}

// The install sources find the page's install and its managed installation
// from what is on disk, and the grant holds for the page's own block; the
// context built under it holds the release's declared members.
TEST_F(CloudStartMountedPageTest, TheProgramsSourcesReadTheMountedSignedRelease) {
  payload::Scope scope;
  scope.account = 7;
  scope.game = "gta6";
  scope.install = install_id_;
  auto entry = install_.install_entry(scope);
  ASSERT_TRUE(entry) << payload::task_error_word(entry.error());
  // There are two layers to check: the outer result says the lookup worked, the inner optional
  // that the install was found. Both must hold before the entry is read through the double
  // dereference.
  ASSERT_TRUE(*entry) << "the Steam library's install is the block's entry";
  EXPECT_EQ((*entry)->folder, game_);
  EXPECT_EQ((*entry)->version_id, "pc");
  EXPECT_EQ((*entry)->member_ids, (std::vector<std::string>{"saves", "storage"}));
  EXPECT_EQ((*entry)->options, (launch::SavedOptions{{"hud", json::Value(true)}}));
  auto managed = install_.managed_install(scope);
  ASSERT_TRUE(managed && *managed) << "the planted records are the managed installation";
  EXPECT_EQ((*managed)->runtime_root, runtime());

  const auto grant = program_save_backup_grant(states_, install_);
  EXPECT_TRUE(grant(request()));
  // The sources ask this same grant, so the grant checked on its own in the rows below is the one
  // the build and the re-check depend on.
  const auto sources = program_granted_cloud_start_sources(service_, grant, install_);
  auto built = build_cloud_start_context(sources, request());
  ASSERT_TRUE(built) << payload::task_error_word(built.error());
  ASSERT_EQ(built->members.size(), 2u);
  EXPECT_EQ(built->members[0].name, "saves");
  // The release declares a member by name alone; its folder comes from the save root under the
  // managed runtime.
  EXPECT_EQ(built->members[0].folder, runtime() / "data" / "7952987A" / "saves");
  EXPECT_EQ(built->entry_folder, game_);
  EXPECT_EQ(built->managed_runtime_root, runtime());
  EXPECT_EQ(built->entry_options, (*entry)->options);
  EXPECT_EQ(cloud_start_precheck(*built, sources, request()), CloudStartRecheck::ok);

  // Options saved for the install since are a changed context.
  const launch::SavedOptionsStore saved(launch_options());
  // The same options file is rewritten with the other value and then put back. The re-check
  // answering ok after that shows that the options are compared by content and not by when the
  // file was written.
  testing::write_bytes(saved.options_path("gta6", game_.string()), R"({"hud":false})");
  EXPECT_EQ(cloud_start_precheck(*built, sources, request()), CloudStartRecheck::context_changed);
  testing::write_bytes(saved.options_path("gta6", game_.string()), R"({"hud":true})");
  EXPECT_EQ(cloud_start_precheck(*built, sources, request()), CloudStartRecheck::ok);

  // Each fact taken away on disk or in the app ends the grant, and with
  // it the context and the re-check.
  struct Row {
    const char* name;
    std::function<CloudStartRequest()> change;
    std::function<void()> restore;
  };
  const auto binding = testing::planted_binding_path(dir_ / "local", planted_);
  const std::vector<Row> rows{
      {"another page's block", [this] {
         auto other = request();
         other.block_id = std::string(64, 'e');
         return other;
       },
       [] {}},
      {"an install the library does not find", [this] {
         auto other = request();
         // An id computed the usual way but for a folder that the Steam library does not list, so
         // the refusal is about the lookup and not about a malformed id.
         other.install_id = games::installation_identifier("gta6", "pc", (dir_ / "elsewhere").string());
         return other;
       },
       [] {}},
      {"the managed registration gone", [&] {
         // Renamed and not deleted, so that restoring the row brings back the identical record.
         stdfs::rename(binding, binding.string() + ".away");
         return request();
       },
       [&] { stdfs::rename(binding.string() + ".away", binding); }},
      {"signed out", [this] {
         // The stamp's number goes up with each session change, from 1 in SetUp to 2 here and 3
         // when signing in again.
         EXPECT_TRUE(sessions_->set_session(std::nullopt, sessions::SessionStamp{"login-7", 2}));
         return request();
       },
       [this] {
         EXPECT_TRUE(sessions_->set_session(sessions::Session{7, "local-services-account"},
                                            sessions::SessionStamp{"login-7", 3}));
       }},
      {"the page unmounted", [this] {
         auto held = app_->preview->mount.lock_ignoring_poison();
         saved_mount_ = std::move(*held);
         *held = std::nullopt;
         return request();
       },
       [this] { *app_->preview->mount.lock_ignoring_poison() = std::move(saved_mount_); }},
  };
  for (const auto& row : rows) {
    // The change is made before anything is asked, and built is still the context captured while
    // all facts held, so the re-check below compares a good context with the reduced state.
    const auto changed = row.change();
    EXPECT_FALSE(grant(changed)) << row.name;
    auto refused = build_cloud_start_context(sources, changed);
    EXPECT_FALSE(refused) << row.name;
    if (!refused) continue;
    EXPECT_EQ(refused.error(), TaskError::unavailable) << row.name;
    EXPECT_EQ(cloud_start_precheck(*built, sources, changed), CloudStartRecheck::context_changed) << row.name;
    row.restore();
    // Proves that the row put everything back, so the next row's refusal is due to its own fact
    // and not to one left missing.
    EXPECT_TRUE(grant(request())) << "restored after: " << row.name;
  }
}

// The program's step before a GTA6 page launch over the mounted page:
// nothing for a page of another block; for the page's own block the
// installation's unfinished restore is put to the player first (a held
// installation lock skipping the step, a cancel stopping the launch), and
// once it is set aside the check lists the stand-in's catalogue and offers
// the choice.
TEST_F(CloudStartMountedPageTest, TheLaunchStepSettlesRestoresThenChecksForThePagesOwnBlock) {
  namespace host = blocks::cloud_host;
  using Step = blocks::game::CloudLaunchStep;
  http::ScopedNetworkOverrides overrides{maker_.overrides()};
  auto cloud = std::make_shared<CloudHostStates>();
  ASSERT_NO_FATAL_FAILURE(start_consented_cloud_host(*cloud));
  // The catalogue needs a save, or the check would have nothing to offer and the empty lists below
  // could not be told from a step that was skipped.
  const auto snapshot = add_cloud_save();

  // A restore recovery cannot finish (its folders are not the install's).
  const auto root = local::gta6_save_root(dir_ / "local", install_id_, runtime());
  saves::Journal journal;
  journal.operation_id = std::string(32, 'd');
  // The target lies outside the install's folders, so recovery cannot settle this restore by
  // itself and the player has to be asked.
  journal.targets = {(dir_ / "elsewhere" / "saves").string()};
  stdfs::create_directories(root.journal_path.parent_path());
  ASSERT_TRUE(saves::write_save_journal(root.journal_path, journal));
  std::vector<std::string> asked;
  bool set_aside = false;
  // The answer is read from set_aside at the time of the call: false stands for a cancel and true
  // for setting the restore aside. The same check can then be run both ways.
  service_->neighbours.confirm = [&](const local::ConfirmRequest& request) {
    asked.push_back(request.title);
    return set_aside;
  };

  std::vector<std::string> offered;
  const auto run = make_local_choice_check(cloud, offered);
  const blocks::game::VerifiedInstallation installation{"pc", install_id_, game_.string()};

  EXPECT_EQ(run("gta6", installation, std::string(64, 'e')), Step::went_on);
  EXPECT_TRUE(asked.empty()) << "another block's page: no step at all";
  EXPECT_TRUE(offered.empty());
  {
    // Taken from the service's own table under the same lock name and install id as the step uses.
    // The block ends the hold, so the runs after it are free to go on.
    auto held = async::try_lock_named_exclusive(*service_->named_locks, saves::gta6_scope_lock, install_id_);
    ASSERT_TRUE(held);
    // This is the page's own block, so the lock is the one difference. The launch still goes on,
    // and neither the restore nor the cloud choice is put to the player.
    EXPECT_EQ(run("gta6", installation, block_id_), Step::went_on);
    EXPECT_TRUE(asked.empty()) << "the installation lock held elsewhere skips the step";
    EXPECT_TRUE(offered.empty());
  }
  EXPECT_EQ(run("gta6", installation, block_id_), Step::cancelled);
  EXPECT_EQ(asked, std::vector<std::string>{"GTA6 存档还原未完成"});
  EXPECT_TRUE(stdfs::exists(root.journal_path)) << "a cancel keeps the restore";
  EXPECT_TRUE(offered.empty()) << "a cancelled launch is not checked";
  // The locks were given up: the step's own try succeeds again.
  EXPECT_TRUE(async::try_lock_named_exclusive(*service_->named_locks, saves::gta6_scope_lock, install_id_));
  // Both probes return a temporary that ends with its statement, so they show the locks were free
  // without holding them against the next run.
  EXPECT_TRUE(saves::try_lock_gta6_save_files(service_->named_locks.get(), root.data_folder));

  set_aside = true;
  EXPECT_EQ(run("gta6", installation, block_id_), Step::went_on);
  // One question from the cancelled run and one from this run; the two runs before them asked
  // nothing.
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_FALSE(stdfs::exists(root.journal_path));
  // The record is kept under a new name beside the old path, built from its operation id, so
  // setting a restore aside does not destroy it.
  EXPECT_TRUE(stdfs::exists(root.journal_path.parent_path() / ("restore-abandoned-" + journal.operation_id + ".json")));
  EXPECT_EQ(offered, std::vector<std::string>{std::string(host::choice_title)}) << "the cloud's save offered";
}

// The check looks at the restores of every store: one recorded under
// another store that names the install's save folder (or a folder inside
// it) keeps the check from offering anything; one of another folder, or a
// record that cannot be read, does not.
TEST_F(CloudStartMountedPageTest, AnUnfinishedRestoreOfAnyStoreNamingTheSaveFolderHoldsTheCheckBack) {
  namespace host = blocks::cloud_host;
  http::ScopedNetworkOverrides overrides{maker_.overrides()};
  auto cloud = std::make_shared<CloudHostStates>();
  ASSERT_NO_FATAL_FAILURE(start_consented_cloud_host(*cloud));

  std::vector<std::string> offered;
  const auto run = make_local_choice_check(cloud, offered);
  const blocks::game::VerifiedInstallation installation{"pc", install_id_, game_.string()};
  const auto root = local::gta6_save_root(dir_ / "local", install_id_, runtime());
  // Going two levels up from the journal leads to the folder that holds the stores, so this record
  // lies in a sibling of the install's own store under a different store name.
  const auto other_record = root.journal_path.parent_path().parent_path() / "other-store" / "restore.json";
  // Writes to the same path each time, so a row replaces the record the row before it left behind.
  const auto record = [&](std::vector<std::string> targets) {
    saves::Journal journal;
    journal.operation_id = std::string(32, 'f');
    journal.targets = std::move(targets);
    stdfs::create_directories(other_record.parent_path());
    ASSERT_TRUE(saves::write_save_journal(other_record, journal));
  };
  struct Row {
    const char* name;
    std::function<void()> arrange;
    bool offers;
  };
  // The rows run in order over one file: the unreadable record overwrites a valid one, and the
  // last row removes what is left. The paths are compared by meaning, so the spelling ending in
  // ".." still names the save folder.
  const std::vector<Row> rows{
      {"a member folder inside the save folder", [&] { record({(root.data_folder / "saves").string()}); }, false},
      {"the save folder itself, written unnormalised",
       [&] { record({(root.data_folder / "saves" / "..").string()}); }, false},
      {"another folder", [&] { record({(dir_ / "elsewhere" / "7952987A" / "saves").string()}); }, true},
      {"a record that cannot be read", [&] { testing::write_bytes(other_record, "{not a journal"); }, true},
      {"no record", [&] { stdfs::remove(other_record); }, true},
  };
  int newest = 0;
  for (const auto& row : rows) {
    row.arrange();
    // A newer cloud save each time, so a choice already made does not
    // hide the next offer.
    testing::maker::CloudSavesStandIn::Snapshot snapshot;
    // Thirty-one letters and one digit give the 32 characters of an id; the first row ends in 1,
    // the second in 2. The created_at day below uses the same digit after a fixed 0, so this
    // numbering has room for nine rows.
    snapshot.backup_id = std::string(31, 'a') + std::to_string(++newest);
    snapshot.game_key = "gta6";
    snapshot.size_bytes = 10;
    snapshot.sha256 = std::string(64, 'c');
    snapshot.created_at = "2026-01-0" + std::to_string(newest) + "T03:04:05Z";
    maker_.cloud_saves().add_snapshot(snapshot);
    // Emptied before the run so that its size counts this row's dialogs alone.
    offered.clear();
    // The launch goes on in either case. Being held back shows only in the number of dialogs: none
    // for a restore that names the save folder, one otherwise.
    EXPECT_EQ(run("gta6", installation, block_id_), blocks::game::CloudLaunchStep::went_on) << row.name;
    EXPECT_EQ(offered.size(), row.offers ? 1u : 0u) << row.name;
  }
}

// The launch stays wanted only while the install's cloud save identity
// does: a write of the profile ledger while the choice is open ends the
// check there, with no restore tried, no retry asked and no decision kept;
// with the identity unchanged the same choice is acted on.
TEST_F(CloudStartMountedPageTest, AProfileChangeDuringTheChoiceEndsTheCheck) {
  namespace host = blocks::cloud_host;
  http::ScopedNetworkOverrides overrides{maker_.overrides()};
  auto cloud = std::make_shared<CloudHostStates>();
  ASSERT_NO_FATAL_FAILURE(start_consented_cloud_host(*cloud));
  const auto snapshot = add_cloud_save();

  const auto root = local::gta6_save_root(dir_ / "local", install_id_, runtime());
  // The profile's place is derived from the snapshot folder's name, which is the identity's store
  // key, so the ledger written below belongs to the identity the check is using.
  const auto place = local::derive_gta6_profile_place(dir_ / "local", root.snapshots_folder.filename().string());
  ASSERT_TRUE(place);
  bool write_ledger = true;
  std::vector<std::string> dialogs;
  auto check = launch_check_start(cloud);
  check.ask = [&](const host::LaunchDialog& dialog) -> std::optional<std::string> {
    dialogs.push_back(dialog.title);
    // The title is recorded before this, so an unexpected dialog such as a retry would appear in
    // the list even though it gets no answer.
    if (dialog.title != host::choice_title) return std::nullopt;
    // Writing from inside the dialog places the change exactly while the choice is open: the check
    // has already started under the old identity and has not yet acted on the answer.
    if (write_ledger) {
      saves::SaveProfileState profiles(place->state_folder, place->default_scope);
      EXPECT_EQ(saves::write_save_profiles_ledger(profiles, std::nullopt,
                                                  saves::default_profiles_ledger(place->default_scope),
                                                  std::string(32, '3'))
                    .value(),
                saves::ProfilesWrite::written);
      // Choosing the newest cloud save would normally lead to a restore, so the absence of any
      // further dialog shows that the changed identity stopped the check first.
      return std::string(host::choice_newest);
    }
    return std::string(host::choice_local);
  };
  const auto run = make_cloud_launch_check(std::move(check));
  const blocks::game::VerifiedInstallation installation{"pc", install_id_, game_.string()};
  const auto game_dir = dir_ / "local" / "cloud-saves" / "7" / "gta6";

  EXPECT_EQ(run("gta6", installation, block_id_), blocks::game::CloudLaunchStep::went_on);
  EXPECT_EQ(dialogs, std::vector<std::string>{std::string(host::choice_title)}) << "no restore, so no retry asked";
  auto progress = host::read_cloud_progress(game_dir);
  ASSERT_TRUE(progress) << progress.error();
  // Neither id may be set: the answer was given for an identity that no longer held, and keeping
  // it would hide the save from the next check.
  EXPECT_FALSE(progress->last_cloud_id);
  EXPECT_FALSE(progress->dismissed_cloud_id) << "no decision kept";

  // Under the new identity, unchanged while the choice is open, the local
  // choice is kept.
  write_ledger = false;
  dialogs.clear();
  // The same cloud save is offered again because the first run kept no decision. This time the
  // identity stays as it is while the dialog is open, so the answer counts.
  EXPECT_EQ(run("gta6", installation, block_id_), blocks::game::CloudLaunchStep::went_on);
  EXPECT_EQ(dialogs, std::vector<std::string>{std::string(host::choice_title)});
  progress = host::read_cloud_progress(game_dir);
  ASSERT_TRUE(progress) << progress.error();
  // Keeping the local saves is recorded by storing the id of the save that was turned down, here
  // the 32 letters from add_cloud_save.
  EXPECT_EQ(progress->dismissed_cloud_id, std::optional<std::string>(snapshot.backup_id));
}

}  // namespace
}  // namespace ridod::program
