// The cloud-start context of a GTA6 install on real folders: the order of
// the build's refusals, what the re-check sees change, and the program's
// own sources (the local saves service's save root and a real runtime
// process started from the install's "bin" folder).
#include "shell/cloud_start_context.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "core/async/named_locks.hpp"
#include "platform/process.hpp"
#include "blocks/saves/local/gta6_profiles.hpp"
#include "commands/sessions/sessions.hpp"
#include "saves/snapshot/save_profiles.hpp"
#include "shell/cloud_profile_identity.hpp"
#include "shell/local_save_commands.hpp"
#include "shell/signed_commands.hpp"
#include "support/temp_dir.hpp"

namespace ridod::shell {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
namespace local = blocks::saves_local;
using payload::TaskError;

// Used for both the request and the fixture's save root; the build refuses when the two name
// different installs.
constexpr const char* context_install_id = "0a1b2c3d4e5f";

// Public: the table rows arrange the fixture through a reference to it.
class CloudStartContextTest : public ::testing::Test {
public:
  // Wires the sources to lambdas that read the fixture's fields when they are called. A test
  // changes an answer by setting a field, even after a context has been captured, and need not
  // replace the source.
  CloudStartContextTest() {
    // Gives the two declared members, saves and storage, real files below the runtime folder.
    testing::write_bytes(runtime() / "data" / "7952987A" / "saves" / "slot.sav", "slot");
    testing::write_bytes(runtime() / "data" / "7952987A" / "storage" / "profile.bin", "profile");
    sources_.grants_save_backup = [this](const CloudStartRequest&) { return grants_; };
    // A set error wins over the profile, so a test can force a failure and leave profile_ as it
    // is.
    sources_.save_identity = [this](const payload::Scope&) -> Result<blocks::ProfileToken, TaskError> {
      if (identity_error_) return fail(*identity_error_);
      return profile_;
    };
    // Uses root_install_ and runtime_root_ instead of the scope it is handed. That lets a test
    // return a root that disagrees with the request.
    sources_.save_root = [this](const payload::Scope& scope) -> Result<local::SaveRoot, TaskError> {
      if (root_error_) return fail(*root_error_);
      auto root = local::gta6_save_root(dir_ / "local", root_install_, runtime_root_);
      (void)scope;
      return root;
    };
    // A failed process test is an error, not "false", so the re-check can tell "not running" from
    // "not known".
    sources_.game_running = [this](const stdfs::path&, const stdfs::path&) -> Result<bool, std::string> {
      if (process_test_fails_) return fail(std::string("no process list"));
      return game_running_;
    };
    // Three different answers: a failure code, a successful lookup that found nothing (an empty
    // optional), and the facts of an installation. The build maps the first two to different
    // refusals.
    sources_.install.managed_install = [this](const payload::Scope&) -> blocks::config::ManagedInstallAnswer {
      if (managed_code_) return fail(*managed_code_);
      if (!managed_) return std::optional<blocks::config::ManagedInstallFacts>();
      blocks::config::ManagedInstallFacts facts;
      facts.game_folder = dir_ / "game";
      facts.runtime_root = managed_runtime_;
      return std::optional(facts);
    };
    // Has the same three outcomes as the managed lookup, but stands for what the block itself
    // lists: the game folder, the version and the declared save members.
    sources_.install.install_entry =
        [this](const payload::Scope&) -> Result<std::optional<CloudInstallEntry>, TaskError> {
      if (entry_error_) return fail(*entry_error_);
      if (!entry_) return std::optional<CloudInstallEntry>();
      return std::optional(CloudInstallEntry{dir_ / "game", version_, declared_});
    };
  }

  // Every source answering as the fixture starts.
  void reset_install() {
    // Covers just the two install sources. The identity and root errors, the grant, the save
    // root's fields and the process flags are left alone, so the table tests below reset the ones
    // they use themselves.
    managed_code_.reset();
    managed_ = true;
    managed_runtime_ = runtime();
    entry_error_.reset();
    entry_ = true;
    version_ = "pc";
    declared_ = {"saves", "storage"};
  }

  stdfs::path runtime() const { return dir_ / "runtime"; }
  // Returns a new value on each call, so a row can alter its own copy without touching later ones.
  CloudStartRequest request() const {
    return CloudStartRequest{"gta6", 7, 1, std::string(context_install_id), runtime()};
  }

  testing::TempDir dir_;
  CloudStartSources sources_;
  blocks::ProfileToken profile_{"default", "default", "key-a"};
  // Empty means the source succeeds; a value makes it fail with that code.
  std::optional<TaskError> identity_error_;
  std::optional<TaskError> root_error_;
  std::string root_install_ = context_install_id;
  // Kept apart from managed_runtime_ although both start at the same folder: one is the runtime as
  // the local saves see it, the other as the managed installation reports it, and tests move them
  // one at a time.
  stdfs::path runtime_root_ = dir_ / "runtime";
  bool game_running_ = false;
  bool process_test_fails_ = false;
  bool grants_ = true;
  std::optional<blocks::config::ManagedInstallCode> managed_code_;
  bool managed_ = true;
  stdfs::path managed_runtime_ = dir_ / "runtime";
  std::optional<TaskError> entry_error_;
  bool entry_ = true;
  std::string version_ = "pc";
  std::vector<std::string> declared_{"saves", "storage"};
};

TEST_F(CloudStartContextTest, TheContextHoldsTheInstallsSaveFacts) {
  auto context = build_cloud_start_context(sources_, request());
  ASSERT_TRUE(context) << payload::task_error_word(context.error());
  // Computed from the same inputs as the fixture's source, so the test checks that the build
  // carries the root's paths over unchanged.
  const auto root = local::gta6_save_root(dir_ / "local", context_install_id, runtime());
  EXPECT_EQ(context->identity, profile_);
  EXPECT_EQ(context->install_id, context_install_id);
  EXPECT_EQ(context->save_folder, root.data_folder);
  EXPECT_EQ(context->snapshots_folder, root.snapshots_folder);
  EXPECT_EQ(context->journal_path, root.journal_path);
  // Must stop the test on a mismatch, since the loop indexes members by the number of targets.
  ASSERT_EQ(context->members.size(), root.set.targets.size());
  for (std::size_t i = 0; i < root.set.targets.size(); ++i) {
    EXPECT_EQ(context->members[i].name, root.set.targets[i].key);
    EXPECT_EQ(context->members[i].folder, root.set.targets[i].folder);
  }
  EXPECT_TRUE(context->snapshots.empty()) << "no snapshot folder yet: none";
  // The entry's folder comes from the block's list and the managed one from the managed lookup;
  // they agree here, but the context holds both.
  EXPECT_EQ(context->entry_folder, dir_ / "game");
  EXPECT_EQ(context->entry_version, "pc");
  EXPECT_EQ(context->managed_game_folder, dir_ / "game");
  EXPECT_EQ(context->managed_runtime_root, runtime());
  EXPECT_EQ(cloud_start_precheck(*context, sources_, request()), CloudStartRecheck::ok);
  // The same facts written another way are the same context.
  auto spelled = *context;
  // Going into "saves" and back out names the same folder, so equality has to compare normalised
  // paths, not their text.
  spelled.save_folder = context->save_folder / "saves" / "..";
  EXPECT_TRUE(spelled == *context);
}

// Several rows plant a second problem that belongs to a later step, so the code returned shows
// which check ran first. With game "pbz" and an unreadable identity, for example, unavailable
// proves that the game is tested before the identity; the other order would give not_logged_in.
TEST_F(CloudStartContextTest, EachRefusalOfTheBuildGivesItsCodeInOrder) {
  struct Row {
    const char* case_name;
    std::function<void(CloudStartContextTest&, CloudStartRequest&)> arrange;
    TaskError expected;
  };
  const Row rows[] = {
      {"another game", [](CloudStartContextTest& t, CloudStartRequest& r) {
         r.game_key = "pbz";
         t.identity_error_ = TaskError::not_logged_in;
       }, TaskError::unavailable},
      {"the block grants no save backup", [](CloudStartContextTest& t, CloudStartRequest& r) {
         // With the grant off, the unreadable identity and the missing install must both stay
         // unseen: they would answer not_logged_in or not_installed.
         t.grants_ = false;
         t.identity_error_ = TaskError::not_logged_in;
         r.install_id.reset();
       }, TaskError::unavailable},
      {"the save identity unreadable", [](CloudStartContextTest& t, CloudStartRequest& r) {
         // The missing install is the later problem here, so not_logged_in shows that the identity
         // is read before the install is looked at.
         t.identity_error_ = TaskError::not_logged_in;
         r.install_id.reset();
       }, TaskError::not_logged_in},
      {"no install", [](CloudStartContextTest& t, CloudStartRequest& r) {
         // The busy save status waits behind the missing install and must not be reached.
         r.install_id.reset();
         t.root_error_ = TaskError::busy;
       }, TaskError::not_installed},
      {"the local save status unreadable", [](CloudStartContextTest& t, CloudStartRequest&) {
         t.root_error_ = TaskError::busy;
       }, TaskError::busy},
      {"a status of another install", [](CloudStartContextTest& t, CloudStartRequest&) {
         // The root itself resolves, but for "ffffffffffff" while the request names
         // "0a1b2c3d4e5f"; a root of another install is refused, not used.
         t.root_install_ = "ffffffffffff";
       }, TaskError::unavailable},
      {"the managed lookup fails with a task code", [](CloudStartContextTest& t, CloudStartRequest&) {
         // A managed code that equals a task error is passed on as that error. The planted entry
         // error shows that the managed lookup comes before the block's entry.
         t.managed_code_ = static_cast<blocks::config::ManagedInstallCode>(TaskError::offline);
         t.entry_error_ = TaskError::not_permitted;
       }, TaskError::offline},
      {"the managed lookup fails with an engine code", [](CloudStartContextTest& t, CloudStartRequest&) {
         // An engine code has no task error of its own to pass on, so the caller is told busy.
         t.managed_code_ = 12;
       }, TaskError::busy},
      {"no managed installation", [](CloudStartContextTest& t, CloudStartRequest&) {
         // A lookup that succeeds but finds nothing is not_installed, again ahead of the entry's
         // own failure.
         t.managed_ = false;
         t.entry_error_ = TaskError::not_permitted;
       }, TaskError::not_installed},
      {"the block not loaded", [](CloudStartContextTest& t, CloudStartRequest&) {
         t.entry_error_ = TaskError::unavailable;
       }, TaskError::unavailable},
      {"another lookup failure of the block", [](CloudStartContextTest& t, CloudStartRequest&) {
         t.entry_error_ = TaskError::not_permitted;
       }, TaskError::not_permitted},
      {"the block lists no such install", [](CloudStartContextTest& t, CloudStartRequest&) { t.entry_ = false; },
       TaskError::unavailable},
      {"a declared member without a save folder", [](CloudStartContextTest& t, CloudStartRequest&) {
         // "saves" has a folder and "photos" has none. One unmatched member refuses the whole
         // context instead of leaving that member out.
         t.declared_ = {"saves", "photos"};
       }, TaskError::unavailable},
      {"no member declared", [](CloudStartContextTest& t, CloudStartRequest&) { t.declared_.clear(); },
       TaskError::unavailable},
      {"the local snapshots unreadable", [](CloudStartContextTest& t, CloudStartRequest&) {
         // A plain file stands where the snapshots folder belongs, so listing it fails. That
         // differs from a missing folder, which counts as no snapshots.
         const auto root = local::gta6_save_root(t.dir_ / "local", context_install_id, t.runtime());
         testing::write_bytes(root.snapshots_folder, "not a folder");
       }, TaskError::unavailable},
  };
  for (const auto& row : rows) {
    CloudStartContextTest& t = *this;
    // The rows share one fixture, so everything a row may have changed is put back before the next
    // one is arranged.
    t.identity_error_.reset();
    t.root_error_.reset();
    t.grants_ = true;
    t.root_install_ = context_install_id;
    t.reset_install();
    const auto root = local::gta6_save_root(dir_ / "local", context_install_id, runtime());
    std::error_code ec;
    // Clears what a row may have left at this path, whether file or folder. The error_code form
    // does not throw when nothing is there.
    stdfs::remove_all(root.snapshots_folder, ec);
    auto r = request();
    row.arrange(t, r);
    auto built = build_cloud_start_context(sources_, r);
    ASSERT_FALSE(built) << row.case_name;
    EXPECT_EQ(built.error(), row.expected) << row.case_name << ": " << payload::task_error_word(built.error());
  }
}

// In each row a context is captured, one thing is changed, and the same request is checked against
// the captured context. A difference in the facts gives context_changed; the state of the game is
// reported separately.
TEST_F(CloudStartContextTest, TheRecheckSeesEveryChangeAndARunningGame) {
  struct Row {
    const char* case_name;
    std::function<void(CloudStartContextTest&)> change;
    CloudStartRecheck expected;
  };
  // A rebuild that fails counts as a change, so a busy save root gives context_changed and not
  // busy. The order of declared members matters: storage before saves differs from saves before
  // storage. A process test that fails is treated like a running game, since a game that cannot be
  // ruled out must stop the step.
  const Row rows[] = {
      {"nothing changed", [](CloudStartContextTest&) {}, CloudStartRecheck::ok},
      {"a local snapshot taken", [](CloudStartContextTest& t) {
         const auto root = local::gta6_save_root(t.dir_ / "local", context_install_id, t.runtime());
         // An empty folder with a new name is enough; the snapshot needs no content to count as a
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
    const auto root = local::gta6_save_root(dir_ / "local", context_install_id, runtime());
    std::error_code ec;
    stdfs::remove_all(root.snapshots_folder, ec);
    // Each row starts from exactly one known snapshot, created before the capture so that it
    // belongs to the captured context.
    stdfs::create_directories(root.snapshots_folder / "00000000000000000000000000000000");
    auto captured = build_cloud_start_context(sources_, request());
    ASSERT_TRUE(captured) << row.case_name;
    // Must come after the capture; applied earlier, the change would be part of both contexts and
    // go unnoticed.
    row.change(t);
    EXPECT_EQ(cloud_start_precheck(*captured, sources_, request()), row.expected) << row.case_name;
  }
}

// A step that takes a local snapshot itself asks with that snapshot's id:
// its own folder is no change, another snapshot is, and the game running
// still stops it.
TEST_F(CloudStartContextTest, TheRecheckOfAStepTakingASnapshotIgnoresOnlyThatSnapshot) {
  const auto root = local::gta6_save_root(dir_ / "local", context_install_id, runtime());
  stdfs::create_directories(root.snapshots_folder / "00000000000000000000000000000000");
  auto captured = build_cloud_start_context(sources_, request());
  ASSERT_TRUE(captured) << payload::task_error_word(captured.error());
  const std::string own(32, 'e');
  // Created after the capture, as a step would do when it takes its own snapshot.
  stdfs::create_directories(root.snapshots_folder / own);
  EXPECT_EQ(cloud_start_precheck(*captured, sources_, request()), CloudStartRecheck::context_changed)
      << "without the id the new folder is a change";
  EXPECT_EQ(cloud_start_precheck_taking(*captured, sources_, request(), own), CloudStartRecheck::ok);
  stdfs::create_directories(root.snapshots_folder / std::string(32, 'f'));
  EXPECT_EQ(cloud_start_precheck_taking(*captured, sources_, request(), own), CloudStartRecheck::context_changed);
  // Takes the foreign snapshot away again, so that the running game is the one remaining reason to
  // stop.
  stdfs::remove(root.snapshots_folder / std::string(32, 'f'));
  game_running_ = true;
  EXPECT_EQ(cloud_start_precheck_taking(*captured, sources_, request(), own), CloudStartRecheck::game_running);
}

// The program's install sources with no GTA6 page mounted: no block entry
// is made up, so no context is built.
TEST_F(CloudStartContextTest, TheProgramsInstallSourcesNameNoEntryWithoutAMountedPage) {
  auto service = open_program_local_saves(dir_ / "local", std::make_shared<async::NamedLockTable>());
  ASSERT_TRUE(service);
  // Replaces the service's own lookup of the save root, so the paths lie in the test's temporary
  // folders. A scope without an install falls back to an empty id.
  service->neighbours.resolve_root = [this](const payload::Scope& scope) -> Result<local::SaveRoot, TaskError> {
    return local::gta6_save_root(dir_ / "local", scope.install.value_or(""), runtime());
  };
  auto states = std::make_shared<SignedCommandStates>();
  const auto install = program_cloud_install_sources(states, dir_ / "local");
  // Both callbacks are called directly below, and calling an empty std::function throws.
  ASSERT_TRUE(install.install_entry);
  ASSERT_TRUE(install.managed_install);
  // Carries the same account, game and install as request(), so the direct calls and the build ask
  // about the same thing.
  payload::Scope scope;
  scope.account = 7;
  scope.game = "gta6";
  scope.install = std::string(context_install_id);
  auto entry = install.install_entry(scope);
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error(), TaskError::unavailable);
  auto managed = install.managed_install(scope);
  // The first test is for a failed lookup, the second for a successful one with an empty answer.
  // Either is accepted, as both mean that no installation was named.
  EXPECT_TRUE(!managed || !*managed) << "no records planted: no managed installation";
  // The grant answers yes here, so the refusal below has to come from a later step.
  const auto program = program_cloud_start_sources(service, [] { return true; }, install);
  auto built = build_cloud_start_context(program, request());
  ASSERT_FALSE(built);
  // Two codes are accepted because the lookup above may end in either way; a context must not be
  // built in either case.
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
  // Signs in account 7, the account the request names, before the identity source is first asked.
  ASSERT_TRUE(signed_in->set_session(sessions::Session{7, "local-services-account"},
                                     sessions::SessionStamp{"login-7", 1}));
  // Starts from a copy of the fixture's install sources and replaces just the identity source. The
  // managed lookup and the block's entry therefore stay under the fixture's control while the
  // identity comes from the program.
  auto install = sources_.install;
  install.save_identity = program_cloud_save_identity(CloudProfileSource{dir_ / "local", signed_in, service, "preview"});
  // Captured by reference, so setting it later changes the answer of sources that already exist.
  // It must outlive program.
  bool offered = false;
  const auto program = program_cloud_start_sources(service, [&offered] { return offered; }, install);
  auto refused = build_cloud_start_context(program, request());
  ASSERT_FALSE(refused) << "no save backup offered: no context";
  EXPECT_EQ(refused.error(), TaskError::unavailable);
  offered = true;
  auto captured = build_cloud_start_context(program, request());
  ASSERT_TRUE(captured) << payload::task_error_word(captured.error());
  const auto root = local::gta6_save_root(dir_ / "local", context_install_id, runtime());
  // Ties the cloud identity to the local store: its key is the last folder name of the snapshots
  // path, and the profile's place is derived back from that key below.
  EXPECT_EQ(captured->identity.store_key, root.snapshots_folder.filename().string());
  const auto place = local::derive_gta6_profile_place(dir_ / "local", captured->identity.store_key);
  ASSERT_TRUE(place);
  EXPECT_EQ(captured->identity.scope, place->default_scope);
  EXPECT_EQ(captured->identity.revision.size(), 64u) << "the identity token";
  EXPECT_EQ(cloud_start_precheck(*captured, program, request()), CloudStartRecheck::ok);

  // A write of the profile ledger gives the profile another identity: the
  // context captured before it no longer holds.
  saves::SaveProfileState profiles(place->state_folder, place->default_scope);
  // Even the default ledger counts as a change once it is written. The result is asserted because
  // an unwritten ledger would leave the identity as it was and make the next check meaningless.
  ASSERT_EQ(saves::write_save_profiles_ledger(profiles, std::nullopt, saves::default_profiles_ledger(place->default_scope),
                                              std::string(32, '3'))
                .value(),
            saves::ProfilesWrite::written);
  EXPECT_EQ(cloud_start_precheck(*captured, program, request()), CloudStartRecheck::context_changed);
  // Captured anew with the new identity, so the process checks below start from a context that
  // holds; otherwise context_changed could hide their result.
  captured = build_cloud_start_context(program, request());
  ASSERT_TRUE(captured) << payload::task_error_word(captured.error());
  EXPECT_EQ(cloud_start_precheck(*captured, program, request()), CloudStartRecheck::ok);

  const auto exe = runtime() / "bin" / "vantle.exe";
  stdfs::create_directories(exe.parent_path());
  // A copy of a harmless system program takes the runtime's place, so a real process runs from an
  // executable inside the install's "bin" folder. Its argument of 60 seconds keeps it alive during
  // the check.
  stdfs::copy_file("/bin/sleep", exe);
  auto child = platform::start_child(platform::ChildCommand{exe, {"60"}, exe.parent_path(), {}});
  ASSERT_TRUE(child);
  // The answer is kept and compared after the child has been ended and waited for. The later
  // checks need the process gone, or they would report a running game.
  const auto running = cloud_start_precheck(*captured, program, request());
  (void)child->terminate();
  (void)child->wait_for_exit(5s);
  EXPECT_EQ(running, CloudStartRecheck::game_running);

  stdfs::create_directories(root.snapshots_folder / "22222222222222222222222222222222");
  EXPECT_EQ(cloud_start_precheck(*captured, program, request()), CloudStartRecheck::context_changed);
  // With the folder removed, the captured context holds again: the re-check compares the present
  // state and does not remember that something changed in between.
  stdfs::remove(root.snapshots_folder / "22222222222222222222222222222222");
  EXPECT_EQ(cloud_start_precheck(*captured, program, request()), CloudStartRecheck::ok);
  // Withdrawing the grant makes the rebuild fail, which the re-check reports as a changed context,
  // not as unavailable.
  offered = false;
  EXPECT_EQ(cloud_start_precheck(*captured, program, request()), CloudStartRecheck::context_changed)
      << "the save backup no longer offered";
}

}  // namespace
}  // namespace ridod::shell
