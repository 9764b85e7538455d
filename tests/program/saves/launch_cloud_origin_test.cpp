// A GTA6 page launch through the program's backup hook, with the page's
// own save scope, the real sign-in state and the machine's cloud account
// generation: the run's record carries the launch's cloud origin on the
// installation's own saves, none while signed out, and a chosen local
// profile as its profile root and token.
#include <functional>

#include <gtest/gtest.h>

#include "blocks/cloud_saves/host/upload_queue.hpp"
#include "blocks/permit/preview.hpp"
#include "commands/cloud_save_settings/cloud_save_settings.hpp"
#include "commands/consent/consent.hpp"
#include "commands/consent/consent_store.hpp"
#include "blocks/saves/auto_backup/backup_context.hpp"
#include "blocks/saves/auto_backup/record_claims.hpp"
#include "blocks/saves/local/gta6_profiles.hpp"
#include "commands/sessions/sessions.hpp"
#include "core/async/named_locks.hpp"
#include "core/async/runtime.hpp"
#include "saves/cloud_account/account_generation.hpp"
#include "program/saves/auto_backup_wiring.hpp"
#include "program/saves/cloud_host_commands.hpp"
#include "program/saves/local_save_commands.hpp"
#include "program/saves/page_launch_scope.hpp"
#include "support/temp_dir.hpp"

namespace ridod::program {
namespace {

namespace stdfs = std::filesystem;
namespace local = blocks::saves_local;
namespace ab = blocks::auto_backup;

class LaunchCloudOriginTest : public ::testing::Test {
protected:
  LaunchCloudOriginTest() {
    testing::write_bytes(runtime_root_ / "data" / "7952987A" / "saves" / "slot.sav", "slot");
    testing::write_bytes(runtime_root_ / "data" / "7952987A" / "storage" / "profile.bin", "profile");
    testing::write_bytes(local_ / "managed-slot-bindings" / (install_ + ".json"),
                         R"({"location":"adjacent","gameRoot":")" + (dir_ / "GTA6").string() +
                             R"(","slotDirectory":")" + (dir_ / "GTA6-RIDOD").string() + R"("})");
    auto service = open_program_local_saves(local_, std::make_shared<async::NamedLockTable>());
    EXPECT_TRUE(service);
    LocalSaveStart start;
    start.local_data_dir = local_;
    start.app = std::make_shared<blocks::BlockApp>();
    start_program_local_saves(*states_, service, runtime_, std::move(start));
    // The page's installation lookup needs a block app with recorded
    // installs; here the bound slot's runtime stands for it, its save root
    // following the active profile as the program's does.
    if (auto filled = states_->service()) {
      filled->neighbours.resolve_root = [this, bound = filled->neighbours.bound_runtime_root](
                                            const payload::Scope& scope) -> Result<local::SaveRoot, payload::TaskError> {
        const auto runtime = bound ? bound(scope.install.value_or("")) : std::nullopt;
        if (!runtime) return fail(payload::TaskError::not_installed);
        return local::gta6_profile_save_root(local_, scope.install.value_or(""), *runtime);
      };
      filled->neighbours.open_tool = []() -> saves::SaveResult<saves::SaveToolHandle> {
        auto file = platform::File::open(RIDOD_SAVE_TOOL_STAND_IN_EXE, {});
        if (!file) return fail(saves::SaveError::of(saves::SaveErrorKind::unavailable));
        return saves::SaveToolHandle{RIDOD_SAVE_TOOL_STAND_IN_EXE, std::move(*file)};
      };
    }
    backups_->set_game_check([](const saves::PendingBackup&) { return false; });
    // The sign-in advances the machine's cloud account generation, as the
    // program's sign-in state does.
    sessions_->set_account_observer([tracker = tracker_](std::uint64_t account) { tracker->advance(account); });
    backups_->set_signed_in_account([sessions = sessions_] {
      const auto identity = sessions->identity();
      return identity.signed_in ? identity.account_id : 0;
    });
    backups_->set_origin_session(program_origin_session(sessions_, tracker_, host_));
  }
  ~LaunchCloudOriginTest() override { runtime_.shutdown(); }

  void sign_in() {
    ASSERT_TRUE(sessions_->set_session(sessions::Session{7, "local-services-account"},
                                       sessions::SessionStamp{"login-7", 1}));
  }
  // The launch as the page checked it, by the program's own scope source,
  // under the game host's instance (another one: a page of another host).
  blocks::game::LaunchBackupFacts facts(const std::optional<std::string>& host_instance = std::nullopt) {
    blocks::game::LaunchBackupFacts facts;
    content_rules::VersionSaveSync declaration;
    declaration.cloud = true;
    content_rules::SaveMember member;
    member.memberId = "saves";
    member.relativePath = "data/7952987A/saves";
    declaration.members.push_back(member);
    facts.save_declaration = declaration;
    const auto identity = sessions_->identity();
    std::optional<launch::LaunchLogin> login;
    if (identity.signed_in) login = launch::LaunchLogin{host_instance.value_or(host_), identity.generation};
    auto scope = page_launch_save_scope_source(local_)(install_, identity.signed_in ? identity.generation : 0, login);
    EXPECT_TRUE(scope && *scope);
    if (scope && *scope) facts.save_scope = **scope;
    return facts;
  }
  std::optional<saves::PendingBackup> live_record() {
    std::error_code error;
    for (stdfs::directory_iterator it(ab::pending_backups_folder(local_), error), end; !error && it != end;
         it.increment(error))
      if (auto record = saves::load_pending_backup(ab::pending_backups_folder(local_), it->path())) return record;
    return std::nullopt;
  }

  // A run launched without a cloud origin (a launch outside the page, as
  // a stopped program leaves its record), on the installation's own saves
  // while account 7 was signed in, ended as given (none: unknown).
  saves::PendingBackup leave_record(const std::string& slot_text,
                                    std::optional<saves::SaveExitKind> exit = std::nullopt) {
    testing::write_bytes(runtime_root_ / "data" / "7952987A" / "saves" / "slot.sav", slot_text);
    auto pending = ab::build_gta6_pending_backup(install_, runtime_root_, std::chrono::system_clock::now());
    EXPECT_TRUE(pending);
    if (!pending) return {};
    pending->scope.account = 7;
    pending->declaration.cloud = true;
    EXPECT_TRUE(ab::record_launch_backup(local_, *pending, 7));
    EXPECT_FALSE(pending->profile_origin);
    if (exit) {
      EXPECT_TRUE(ab::set_pending_backup_exit(local_, *pending, *exit));
    }
    return *pending;
  }
  void consent() {
    consent::ClientState consent_state;
    const consent::Acceptance accepted{consent::agreement_version(consent::current_agreement()),
                                       "2026-12-10T08:00:00Z", consent::ConsentStage::login};
    ASSERT_TRUE(consent::store_consent(local_, consent_state, accepted));
    ASSERT_TRUE(cloud_settings::automatic_cloud_backup_enabled(local_));
  }
  stdfs::path game_dir() const { return local_ / "cloud-saves" / "7" / "gta6"; }

  testing::TempDir dir_;
  stdfs::path local_ = dir_ / "local";
  stdfs::path runtime_root_ = dir_ / "GTA6-RIDOD" / "Vantle";
  std::string install_ = "0a1b2c3d4e5f";
  std::string host_ = "preview-41";  // the game host's instance
  async::Runtime runtime_{async::Runtime::Options{2, 2}};
  std::shared_ptr<LocalSaveStates> states_ = std::make_shared<LocalSaveStates>();
  std::shared_ptr<sessions::Sessions> sessions_ = std::make_shared<sessions::Sessions>();
  std::shared_ptr<cloud_account::CloudAccountTracker> tracker_ =
      std::make_shared<cloud_account::CloudAccountTracker>(local_);
  std::shared_ptr<ProgramAutoBackups> backups_ = std::make_shared<ProgramAutoBackups>(states_);
  blocks::game::VerifiedInstallation installation_{"v1", install_, (dir_ / "GTA6").string()};
};

TEST_F(LaunchCloudOriginTest, ALaunchOnTheInstallsOwnSavesRecordsItsCloudOriginWhileSignedIn) {
  sign_in();
  const auto account = tracker_->current();
  ASSERT_TRUE(account);
  auto hook = ProgramAutoBackups::launch_hook(backups_);
  auto backup = hook("gta6", installation_, facts());
  ASSERT_TRUE(backup && *backup);
  auto record = live_record();
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->profile_root);
  ASSERT_TRUE(record->profile_origin) << "no origin on the record";
  const auto& origin = *record->profile_origin;
  EXPECT_EQ(origin.scope, record->scope);
  EXPECT_EQ(origin.scope.account, 7u);
  EXPECT_EQ(origin.store_key, record->store_key);
  EXPECT_EQ(origin.store_key, local::gta6_store_key(runtime_root_));
  EXPECT_EQ(origin.durable_revision, 0u);
  EXPECT_EQ(origin.account_generation, account->generation);
  ASSERT_TRUE(origin.launch_login);
  EXPECT_EQ(origin.launch_login->host_instance, host_);
  EXPECT_EQ(origin.launch_login->login_revision, sessions_->identity().generation);
  EXPECT_EQ(record->cloud_account, std::optional<std::uint64_t>(7));
  // The origin resolves back to the installation's profile under the same
  // sign-in, and no longer once the sign-in is another one.
  auto session = program_origin_session(sessions_, tracker_, host_)();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->launch_login, (payload::LaunchLogin{host_, sessions_->identity().generation}));
  EXPECT_EQ(session->generation, account->generation);
  EXPECT_TRUE(session->current && session->settled);
  EXPECT_TRUE(ab::resolve_save_profile_for_cloud(origin, local_, session));
  (*backup)->failed();
  EXPECT_FALSE(live_record());

  // Another account signed in meanwhile: account 7 comes back under a new
  // cloud account generation.
  ASSERT_TRUE(sessions_->set_session(sessions::Session{8, "local-services-account"},
                                     sessions::SessionStamp{"login-8", 1}));
  sign_in();
  ASSERT_TRUE(tracker_->current());
  EXPECT_NE(tracker_->current()->generation, account->generation);
  session = program_origin_session(sessions_, tracker_, host_)();
  ASSERT_TRUE(session);
  EXPECT_FALSE(ab::resolve_save_profile_for_cloud(origin, local_, session));
}

TEST_F(LaunchCloudOriginTest, ALaunchWhileSignedOutOrOnAChosenProfileHasNoOrigin) {
  auto hook = ProgramAutoBackups::launch_hook(backups_);
  {
    auto backup = hook("gta6", installation_, facts());
    ASSERT_TRUE(backup && *backup);
    auto record = live_record();
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->profile_origin) << "signed out";
    EXPECT_FALSE(record->profile_root);
    (*backup)->failed();
  }

  // A local profile made active, with its saves folder.
  sign_in();
  const auto place = *local::derive_gta6_profile_place(local_, local::gta6_store_key(runtime_root_));
  const std::string second(32, 'b');
  saves::SaveProfileState state(place.state_folder, place.default_scope);
  auto next = saves::default_profiles_ledger(place.default_scope);
  next.profiles.push_back({second, "第二个", payload::ProfileKind::local});
  next.active = second;
  stdfs::create_directories(place.state_folder);
  ASSERT_TRUE(saves::write_save_profiles_ledger(state, std::nullopt, next, std::string(32, 'c')));
  const auto profile_root = place.state_folder / "p" / second;
  testing::write_bytes(profile_root / "data" / "7952987A" / "saves" / "slot.sav", "other");

  auto backup = hook("gta6", installation_, facts());
  ASSERT_TRUE(backup && *backup);
  auto record = live_record();
  ASSERT_TRUE(record);
  ASSERT_TRUE(record->profile_root);
  EXPECT_EQ(*record->profile_root, profile_root);
  ASSERT_TRUE(record->profile_token);
  EXPECT_EQ(record->profile_token->scope, second);
  EXPECT_EQ(record->profile_token->store_key, place.key);
  // Its token is the profile's identity under the sign-in: the ledger
  // the page checked, the install, the account at its sign-in generation
  // and the game host's instance.
  const auto ledger = saves::load_save_profiles_ledger(place.state_folder, place.default_scope);
  ASSERT_TRUE(ledger);
  EXPECT_EQ(record->profile_token->revision,
            ab::build_save_profile_identity(*ledger, install_, ab::ProfileAccount{7, sessions_->identity().generation},
                                            host_, place)
                .token);
  EXPECT_EQ(record->profile_token->revision.size(), 64u);
  EXPECT_EQ(record->store_key, local::gta6_store_key(profile_root));
  EXPECT_FALSE(record->profile_origin) << "a local profile is never the cloud's";
  EXPECT_FALSE(record->cloud_account) << "a chosen profile's run never carries an account";
  // The record stands as its installation's while the profile does; so
  // does one an earlier program wrote, whose token carries the ledger's
  // revision in decimal.
  auto earlier = *record;
  earlier.profile_token->revision = "1";
  EXPECT_TRUE(ab::backup_matches_slot_binding(local_, *record, runtime_root_));
  EXPECT_TRUE(ab::backup_matches_slot_binding(local_, earlier, runtime_root_));
  stdfs::remove(place.state_folder / "active.json");
  EXPECT_FALSE(ab::backup_matches_slot_binding(local_, *record, runtime_root_));
  EXPECT_FALSE(ab::backup_matches_slot_binding(local_, earlier, runtime_root_));
  (*backup)->failed();

  // Signed out, the chosen profile still gets its root and a token: the
  // identity of nobody signed in (account 0, no login text).
  ASSERT_TRUE(saves::write_save_profiles_ledger(state, std::nullopt, next, std::string(32, 'd')));
  ASSERT_TRUE(sessions_->set_session(std::nullopt, sessions::SessionStamp{}));
  backup = hook("gta6", installation_, facts());
  ASSERT_TRUE(backup && *backup);
  record = live_record();
  ASSERT_TRUE(record && record->profile_root && record->profile_token);
  const auto rewritten = saves::load_save_profiles_ledger(place.state_folder, place.default_scope);
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(record->profile_token->revision,
            ab::build_save_profile_identity(*rewritten, install_, ab::ProfileAccount{}, "", place).token);
  EXPECT_FALSE(record->profile_origin);
  EXPECT_TRUE(ab::backup_matches_slot_binding(local_, *record, runtime_root_));
  (*backup)->failed();
}

// A launch whose record gets no cloud origin records its version as not
// cloud-declared and carries no account, so its run is never handed on:
// signed out, signed in while the page checked the launch under another
// login, signed in while the machine's cloud account is another's, and
// signed in while the launch carries no scope the page checked (no login
// to build an origin with); with its origin both stay.
TEST_F(LaunchCloudOriginTest, ALaunchRecordedWithoutAnOriginIsNotTheClouds) {
  auto hook = ProgramAutoBackups::launch_hook(backups_);
  enum class Checked : std::uint8_t { by_page, not_at_all };
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::optional<std::string> page_host;
    Checked checked;
    bool origin;
  };
  const Case cases[] = {
      {"signed out", [] {}, std::nullopt, Checked::by_page, false},
      {"signed in", [this] { sign_in(); }, std::nullopt, Checked::by_page, true},
      {"signed in, not checked by the page", [] {}, std::nullopt, Checked::not_at_all, false},
      {"checked by another host's page", [] {}, "preview-42", Checked::by_page, false},
      {"the machine's cloud account another's", [this] { tracker_->advance(8); }, std::nullopt, Checked::by_page,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto launched = facts(c.page_host);
    if (c.checked == Checked::not_at_all) launched.save_scope.reset();
    auto backup = hook("gta6", installation_, launched);
    ASSERT_TRUE(backup && *backup);
    const auto record = live_record();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->profile_origin.has_value(), c.origin);
    EXPECT_EQ(record->declaration.cloud, c.origin);
    EXPECT_EQ(record->cloud_account, c.origin ? std::optional<std::uint64_t>(7) : std::nullopt);
    EXPECT_EQ(ab::cloud_hand_off_of(local_, *record, 7) == ab::CloudHandOff::handed_on, c.origin);
    (*backup)->failed();
  }
}

// The program's cloud hand-off of a settled run launched with its origin:
// the queue entry records that origin while it still resolves; once the
// install's profiles moved on since the launch, nothing is queued.
TEST_F(LaunchCloudOriginTest, ASettledRunHandsOnItsLaunchOriginOnlyWhileItStillResolves) {
  consent::ClientState consent_state;
  const consent::Acceptance accepted{consent::agreement_version(consent::current_agreement()),
                                     "2026-12-10T08:00:00Z", consent::ConsentStage::login};
  ASSERT_TRUE(consent::store_consent(local_, consent_state, accepted));
  ASSERT_TRUE(cloud_settings::automatic_cloud_backup_enabled(local_));
  sign_in();
  auto uploads = start_program_cloud_uploads(
      *backups_, CloudUploadStart{local_, sessions_, "https://127.0.0.1:1", states_->service(), host_});
  ASSERT_TRUE(uploads);
  auto hook = ProgramAutoBackups::launch_hook(backups_);
  const auto game_dir = local_ / "cloud-saves" / "7" / "gta6";

  // A run whose launch origin still resolves when it is settled.
  auto backup = hook("gta6", installation_, facts());
  ASSERT_TRUE(backup && *backup);
  (*backup)->started(std::nullopt);  // no process to follow: the start-up pass settles it
  const auto first = live_record();
  ASSERT_TRUE(first && first->profile_origin);
  testing::write_bytes(runtime_root_ / "data" / "7952987A" / "saves" / "slot.sav", "first run");
  ASSERT_EQ(backups_->take_up_left_records(), 1u);
  auto queue = blocks::cloud_host::read_upload_queue(game_dir);
  ASSERT_TRUE(queue) << queue.error();
  ASSERT_EQ(queue->size(), 1u);
  EXPECT_EQ((*queue)[0].snapshot_id, first->key);
  EXPECT_EQ((*queue)[0].profile, first->profile_origin) << "the entry records the launch's origin";

  // The next run's install gets a ledger (revision 1) before it is settled:
  // its origin, made at revision 0, no longer resolves.
  backup = hook("gta6", installation_, facts());
  ASSERT_TRUE(backup && *backup);
  (*backup)->started(std::nullopt);
  const auto second = live_record();
  ASSERT_TRUE(second && second->profile_origin);
  const auto place = *local::derive_gta6_profile_place(local_, local::gta6_store_key(runtime_root_));
  saves::SaveProfileState state(place.state_folder, place.default_scope);
  stdfs::create_directories(place.state_folder);
  ASSERT_TRUE(saves::write_save_profiles_ledger(state, std::nullopt, saves::default_profiles_ledger(place.default_scope),
                                                std::string(32, 'c')));
  testing::write_bytes(runtime_root_ / "data" / "7952987A" / "saves" / "slot.sav", "second run");
  ASSERT_EQ(backups_->take_up_left_records(), 1u);
  EXPECT_FALSE(live_record()) << "the run is settled all the same";
  queue = blocks::cloud_host::read_upload_queue(game_dir);
  ASSERT_TRUE(queue);
  ASSERT_EQ(queue->size(), 1u) << "nothing more queued";
  EXPECT_EQ((*queue)[0].snapshot_id, first->key);
  uploads->stop();
}

// A run launched without its origin is handed on with the installation's
// own origin, built under the session as it is when the run is settled;
// once the install's profiles moved past what that origin can name, the
// run is settled without an exit note or a queue entry.
TEST_F(LaunchCloudOriginTest, ARunWithoutItsOriginIsHandedOnWithTheInstallsOwnOriginWhileOneResolves) {
  consent();
  sign_in();
  auto uploads = start_program_cloud_uploads(
      *backups_, CloudUploadStart{local_, sessions_, "https://127.0.0.1:1", states_->service(), host_});
  ASSERT_TRUE(uploads);

  const auto first = leave_record("first run");
  ASSERT_EQ(backups_->take_up_left_records(), 1u);
  auto queue = blocks::cloud_host::read_upload_queue(game_dir());
  ASSERT_TRUE(queue) << queue.error();
  ASSERT_EQ(queue->size(), 1u);
  const auto& entry = (*queue)[0];
  EXPECT_EQ(entry.snapshot_id, first.key);
  ASSERT_TRUE(entry.profile);
  // The session context as the hand-off takes it: the login text is the
  // game host's instance, the text the install's cloud identity is made
  // under.
  auto now = backups_->origin_session();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->launch_login, (payload::LaunchLogin{host_, sessions_->identity().generation}));
  const auto built = ab::build_local_cloud_origin(local_, first.scope, first.store_key, now);
  ASSERT_TRUE(built);
  EXPECT_EQ(*entry.profile, *built) << "the installation's own origin under the session now";
  const auto account = tracker_->current();
  ASSERT_TRUE(account);
  EXPECT_EQ(entry.profile->account_generation, std::optional<std::string>(account->generation));
  EXPECT_EQ(entry.profile->durable_revision, 0u);

  // The install gets a ledger (revision 1) before the next run is settled:
  // no origin of its own saves can be built, so nothing is handed on,
  // not even the exit note while the first entry waits.
  const auto second = leave_record("second run");
  const auto place = *local::derive_gta6_profile_place(local_, local::gta6_store_key(runtime_root_));
  saves::SaveProfileState state(place.state_folder, place.default_scope);
  stdfs::create_directories(place.state_folder);
  ASSERT_TRUE(saves::write_save_profiles_ledger(state, std::nullopt, saves::default_profiles_ledger(place.default_scope),
                                                std::string(32, 'c')));
  ASSERT_EQ(backups_->take_up_left_records(), 1u);
  EXPECT_FALSE(live_record()) << "the run is settled all the same";
  queue = blocks::cloud_host::read_upload_queue(game_dir());
  ASSERT_TRUE(queue);
  ASSERT_EQ(queue->size(), 1u);
  EXPECT_EQ((*queue)[0].snapshot_id, first.key);
  const auto progress = blocks::cloud_host::read_cloud_progress(game_dir());
  ASSERT_TRUE(progress);
  EXPECT_NE(progress->last_exit, std::optional<std::string>(second.key)) << "no exit note";
  uploads->stop();
}

// A normal run whose saves did not change still makes a snapshot while the
// cloud lacks the previous one: not while a normal entry of that content
// waits in the queue, again once it is gone, and never after a crash (a
// crash's saves are compared with the newest snapshot only when it is a
// crash's too).
TEST_F(LaunchCloudOriginTest, AnUnchangedNormalRunIsKeptWhileTheCloudLacksThePreviousSnapshot) {
  consent();
  sign_in();
  auto uploads = start_program_cloud_uploads(
      *backups_, CloudUploadStart{local_, sessions_, "https://127.0.0.1:1", states_->service(), host_});
  ASSERT_TRUE(uploads);
  const auto normal = saves::SaveExitKind::normal;

  const auto first = leave_record("the same saves", normal);
  ASSERT_EQ(backups_->take_up_left_records(), 1u);
  auto queue = blocks::cloud_host::read_upload_queue(game_dir());
  ASSERT_TRUE(queue && queue->size() == 1u);
  ASSERT_TRUE((*queue)[0].normal);
  const stdfs::path store = (local_ / (*queue)[0].store).parent_path();
  const auto taken = [&store](const saves::PendingBackup& run) {
    return stdfs::exists(store / run.key / "snapshot.json");
  };
  ASSERT_TRUE(taken(first));

  const auto waiting = leave_record("the same saves", normal);
  ASSERT_EQ(backups_->take_up_left_records(), 1u);
  EXPECT_FALSE(taken(waiting)) << "its content waits in the queue from a normal exit";

  ASSERT_TRUE(blocks::cloud_host::remove_queue_entry(game_dir(), first.key, true));
  const auto lacking = leave_record("the same saves", normal);
  ASSERT_EQ(backups_->take_up_left_records(), 1u);
  EXPECT_TRUE(taken(lacking)) << "the cloud lacks it: the unchanged saves are kept";
  queue = blocks::cloud_host::read_upload_queue(game_dir());
  ASSERT_TRUE(queue && queue->size() == 1u);
  EXPECT_EQ((*queue)[0].snapshot_id, lacking.key);

  // After a crash the newest automatic snapshot is compared only with one
  // of its kind, and the cloud's lack never keeps unchanged saves.
  ASSERT_TRUE(blocks::cloud_host::remove_queue_entry(game_dir(), lacking.key, true));
  const auto crashed = leave_record("the same saves", saves::SaveExitKind::after_crash);
  ASSERT_EQ(backups_->take_up_left_records(), 1u);
  EXPECT_TRUE(taken(crashed)) << "the newest snapshot was a normal run's";
  queue = blocks::cloud_host::read_upload_queue(game_dir());
  ASSERT_TRUE(queue && queue->size() == 1u);
  ASSERT_TRUE(blocks::cloud_host::remove_queue_entry(game_dir(), crashed.key, false));
  const auto crashed_again = leave_record("the same saves", saves::SaveExitKind::after_crash);
  ASSERT_EQ(backups_->take_up_left_records(), 1u);
  EXPECT_FALSE(taken(crashed_again)) << "only a normal exit keeps unchanged saves";
  uploads->stop();
}

// The program's launch record steps claim the record's place: while a new
// launch holds it, the earlier run's record is no longer current; a launch
// that does not start gives the place and the record back, and the first
// launch's rollback leaves the place unclaimed.
TEST_F(LaunchCloudOriginTest, TheLaunchRecordStepsClaimTheRecordsPlaceUntilALaunchThatFailsGivesItBack) {
  auto earlier = ab::build_gta6_pending_backup(install_, runtime_root_, std::chrono::system_clock::now());
  ASSERT_TRUE(earlier);
  auto first = backups_->launch_record_steps(*earlier, std::nullopt);
  ASSERT_TRUE(first.record());
  const auto place = ab::live_pending_backup_path(local_, *earlier);
  auto claim = ab::record_claim_of(place);
  ASSERT_TRUE(claim);
  EXPECT_EQ(claim->key, earlier->key);
  EXPECT_EQ(claim->store_key, earlier->store_key);
  EXPECT_TRUE(ab::backup_still_current(local_, *earlier));

  auto next = ab::build_gta6_pending_backup(install_, runtime_root_, std::chrono::system_clock::now());
  ASSERT_TRUE(next);
  auto second = backups_->launch_record_steps(*next, std::nullopt);
  ASSERT_TRUE(second.record());
  claim = ab::record_claim_of(place);
  ASSERT_TRUE(claim);
  EXPECT_EQ(claim->key, next->key);
  EXPECT_FALSE(ab::backup_still_current(local_, *earlier));

  second.roll_back();
  claim = ab::record_claim_of(place);
  ASSERT_TRUE(claim);
  EXPECT_EQ(claim->key, earlier->key) << "the earlier launch's claim is back";
  auto record = live_record();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->key, earlier->key);
  EXPECT_TRUE(ab::backup_still_current(local_, *earlier));

  first.roll_back();
  EXPECT_FALSE(ab::record_claim_of(place));
  EXPECT_FALSE(live_record());
}

// Through the program's launch record steps: once a new launch claims the
// place, the earlier run's copy read from the live file is superseded, the
// copy read from its frozen folder is not, and that frozen copy is the
// earlier record's current copy, which the program's start-up pass
// settles from its frozen saves.
TEST_F(LaunchCloudOriginTest, ANewLaunchsClaimSupersedesTheLiveCopyButNotTheFrozenOne) {
  auto earlier = ab::build_gta6_pending_backup(install_, runtime_root_, std::chrono::system_clock::now());
  ASSERT_TRUE(earlier);
  auto first = backups_->launch_record_steps(*earlier, std::nullopt);
  ASSERT_TRUE(first.record());
  const auto place = ab::live_pending_backup_path(local_, *earlier);
  const auto live_copy = saves::load_pending_backup(ab::pending_backups_folder(local_), place);
  ASSERT_TRUE(live_copy);
  ab::AutoBackupSetup plain;
  plain.local_data_folder = local_;
  auto frozen = ab::freeze_pending_backup(plain, *live_copy, std::nullopt);
  ASSERT_TRUE(frozen && *frozen) << (frozen ? "nothing frozen" : frozen.error().detail);
  const auto frozen_file = ab::pending_backups_folder(local_) / ("frozen-" + earlier->key) / "pending.json";
  const auto frozen_copy = saves::load_pending_backup(ab::pending_backups_folder(local_), frozen_file);
  ASSERT_TRUE(frozen_copy);
  // The next run's saves differ from the frozen ones: each run keeps its own.
  testing::write_bytes(runtime_root_ / "data" / "7952987A" / "saves" / "slot.sav", "the next run's slot");

  auto next = ab::build_gta6_pending_backup(install_, runtime_root_, std::chrono::system_clock::now());
  ASSERT_TRUE(next);
  auto second = backups_->launch_record_steps(*next, std::nullopt);
  ASSERT_TRUE(second.record());
  EXPECT_TRUE(ab::is_pending_backup_superseded(local_, *live_copy, ab::SupersedeReading::strict));
  EXPECT_FALSE(ab::is_pending_backup_superseded(local_, *frozen_copy, ab::SupersedeReading::strict));
  const auto current = ab::read_current_pending_backup(local_, *earlier);
  ASSERT_TRUE(current);
  EXPECT_EQ(current->read_from.file, frozen_file);

  ASSERT_GE(backups_->take_up_left_records(), 1u);
  EXPECT_TRUE(saves::read_snapshot_record(ab::snapshots_folder_of(local_, *earlier) / earlier->key))
      << "the earlier run settled from its frozen copy";
  EXPECT_FALSE(stdfs::exists(frozen_file.parent_path()));
  ab::release_record_claim(place, next->key);
  ab::release_record_claim(place, earlier->key);
  EXPECT_FALSE(ab::record_claim_of(place));
}

}  // namespace
}  // namespace ridod::program
