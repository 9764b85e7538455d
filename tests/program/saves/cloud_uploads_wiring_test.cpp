// The automatic uploads through the program's own wiring: the backup
// workers' hand-off that `start_program_cloud_uploads` sets, run by the
// start-up pass over a record a stopped program left, on real folders with
// the stand-in save tool; the snapshot joins the account's upload queue
// only while automatic backups are on and consented to, and the started
// upload worker takes the entry up.
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "blocks/logs/run_registry.hpp"

#include "core/async/runtime.hpp"
#include "core/fs/durable_write.hpp"
#include "core/json/json.hpp"
#include "core/zip/reader.hpp"

#include "blocks/cloud_saves/host/upload_queue.hpp"
#include "core/http/network_settings.hpp"
#include "core/payload/cloud_save_records.hpp"
#include "commands/consent/consent.hpp"
#include "commands/cloud_save_settings/cloud_save_settings.hpp"
#include "commands/consent/consent_store.hpp"
#include "commands/sessions/sessions.hpp"
#include "blocks/saves/local/gta6_profiles.hpp"
#include "saves/snapshot/save_profiles.hpp"
#include "saves/cloud_account/account_generation.hpp"
#include "saves/snapshot/snapshot_receipt.hpp"
#include "program/saves/auto_backup_wiring.hpp"
#include "program/saves/cloud_bundle_wiring.hpp"
#include "program/saves/cloud_host_commands.hpp"
#include "support/maker_services/maker_services.hpp"
#include "support/maker_services/s3_protocol_server.hpp"
#include "support/temp_dir.hpp"

namespace ridod::program {
namespace {

using namespace std::chrono_literals;
namespace local = blocks::saves_local;
namespace host = blocks::cloud_host;

class CloudUploadsWiringTest : public ::testing::Test {
protected:
  CloudUploadsWiringTest() {
    testing::write_bytes(dir_ / "runtime" / "data" / "7952987A" / "saves" / "slot.sav", "slot");
    testing::write_bytes(dir_ / "runtime" / "data" / "7952987A" / "storage" / "profile.bin", "profile");
    auto service = open_program_local_saves(dir_ / "local", std::make_shared<async::NamedLockTable>());
    EXPECT_TRUE(service);
    if (!service) return;
    service->neighbours.resolve_root = [this](const payload::Scope& scope) -> Result<local::SaveRoot, payload::TaskError> {
      return local::gta6_save_root(dir_ / "local", scope.install.value_or(""), dir_ / "runtime");
    };
    // The installation's managed slot is bound to the runtime folder.
    service->neighbours.bound_runtime_root = [this](const std::string&) -> std::optional<std::filesystem::path> {
      return dir_ / "runtime";
    };
    service->neighbours.open_tool = []() -> saves::SaveResult<saves::SaveToolHandle> {
      auto file = platform::File::open(RIDOD_SAVE_TOOL_STAND_IN_EXE, {});
      if (!file) return fail(saves::SaveError::of(saves::SaveErrorKind::unavailable));
      return saves::SaveToolHandle{RIDOD_SAVE_TOOL_STAND_IN_EXE, std::move(*file)};
    };
    states_->set_service(std::move(service));
    // The sign-in advances the machine's cloud account generation, as the
    // program's sign-in state does.
    sessions_->set_account_observer([tracker = tracker_](std::uint64_t account) { tracker->advance(account); });
    EXPECT_TRUE(sessions_->set_session(sessions::Session{7, "local-services-account"},
                                       sessions::SessionStamp{"login-7", 1}));
  }

  void consent() {
    consent::ClientState state;
    const consent::Acceptance accepted{consent::agreement_version(consent::current_agreement()),
                                       "2026-12-10T08:00:00Z", consent::ConsentStage::login};
    ASSERT_TRUE(consent::store_consent(dir_ / "local", state, accepted));
  }

  // A record of a run that ended, left as a stopped program leaves it: a
  // launch of a version that declares cloud saves while account 7 was
  // signed in (the record carries the account), or not.
  enum class Declared : std::uint8_t { cloud, local_only };
  saves::PendingBackup leave_record(const std::string& slot_text, Declared declared = Declared::cloud) {
    testing::write_bytes(dir_ / "runtime" / "data" / "7952987A" / "saves" / "slot.sav", slot_text);
    auto pending =
        blocks::auto_backup::build_gta6_pending_backup("0a1b2c3d4e5f", dir_ / "runtime", std::chrono::system_clock::now());
    EXPECT_TRUE(pending);
    pending->scope.account = 7;
    pending->declaration.cloud = declared == Declared::cloud;
    EXPECT_TRUE(blocks::auto_backup::record_launch_backup(dir_ / "local", *pending, 7));
    EXPECT_EQ(pending->cloud_account.has_value(), declared == Declared::cloud);
    return *pending;
  }

  std::filesystem::path game_dir() const { return dir_ / "local" / "cloud-saves" / "7" / "gta6"; }

  // What the shell hands over of an install: its managed installation and
  // the GTA6 block's entry, whose version declares `members` (none: the
  // block lists no such install).
  CloudInstallSources declared_install(std::optional<std::vector<std::string>> members =
                                           std::vector<std::string>{"saves", "storage"}) {
    CloudInstallSources install;
    install.managed_install = [this](const payload::Scope&) -> blocks::config::ManagedInstallAnswer {
      blocks::config::ManagedInstallFacts facts;
      facts.game_folder = dir_ / "game";
      facts.runtime_root = dir_ / "runtime";
      return std::optional(facts);
    };
    install.install_entry = [this, members](const payload::Scope& scope)
        -> Result<std::optional<CloudInstallEntry>, payload::TaskError> {
      if (!members || scope.install != std::optional<std::string>("0a1b2c3d4e5f"))
        return std::optional<CloudInstallEntry>();
      return std::optional(CloudInstallEntry{dir_ / "game", "pc", *members});
    };
    return install;
  }

  // The program's backups with the session context their cloud origins are
  // built under, as the shell sets them: the login text is the game host's
  // instance, the one the uploads are started with.
  std::shared_ptr<ProgramAutoBackups> program_backups(std::string host_instance = {}) {
    auto backups = std::make_shared<ProgramAutoBackups>(states_);
    backups->set_origin_session(program_origin_session(sessions_, tracker_, std::move(host_instance)));
    return backups;
  }

  // Those backups with a game check that never sees the game running.
  std::shared_ptr<ProgramAutoBackups> program_backups_seeing_no_game(std::string host_instance = {}) {
    auto backups = program_backups(std::move(host_instance));
    backups->set_game_check([](const saves::PendingBackup&) { return false; });
    return backups;
  }

  // The program's upload worker over `backups`, its entries' profiles and
  // bundles from the local saves; the control plane here refuses
  // connections.
  std::shared_ptr<host::CloudUploadWorker> start_uploads(ProgramAutoBackups& backups, std::string host_instance,
                                                         CloudInstallSources install) {
    return start_program_cloud_uploads(backups, CloudUploadStart{dir_ / "local", sessions_, "https://127.0.0.1:1",
                                                                 states_->service(), std::move(host_instance),
                                                                 std::move(install)});
  }

  // A settled run's snapshot taken up by `backups`: the queue then holds
  // its one entry, handed back in `entry`.
  void queue_one_run(ProgramAutoBackups& backups, payload::Queued& entry, const std::string& slot_text = "a run") {
    leave_record(slot_text);
    ASSERT_EQ(backups.take_up_left_records(), 1u);
    auto queue = host::read_upload_queue(game_dir());
    ASSERT_TRUE(queue && queue->size() == 1u);
    entry = (*queue)[0];
  }

  testing::TempDir dir_;
  std::shared_ptr<LocalSaveStates> states_ = std::make_shared<LocalSaveStates>();
  std::shared_ptr<sessions::Sessions> sessions_ = std::make_shared<sessions::Sessions>();
  std::shared_ptr<cloud_account::CloudAccountTracker> tracker_ =
      std::make_shared<cloud_account::CloudAccountTracker>(dir_ / "local");
};

TEST_F(CloudUploadsWiringTest, ASettledRunSnapshotJoinsTheQueueOnlyWithConsentAndTheWorkerTakesItUp) {
  (void)cloud_settings::CloudWakeSignal::instance().take();
  auto backups = program_backups();
  backups->set_game_check([](const saves::PendingBackup&) { return false; });
  // The program's filling: its local saves resolve the entry's profile and
  // build the bundle; the control plane here refuses connections.
  auto worker = start_program_cloud_uploads(
      *backups, CloudUploadStart{dir_ / "local", sessions_, "https://127.0.0.1:1", states_->service(), "", declared_install()});
  ASSERT_TRUE(worker);
  // The availability watcher as the program starts it: its sign-in from
  // the sessions, its passes given once the uploads exist, each on the
  // blocking pool. No block app here: cloud saves are available.
  async::Runtime runtime{async::Runtime::Options{1, 2}};
  CloudAvailabilityWatcher::Sources sources;
  sources.available = [] { return std::optional(std::chrono::system_clock::now() + 1h); };
  sources.identity = signed_in_identity_of(sessions_);
  sources.poll = 20ms;
  CloudAvailabilityWatcher watcher(std::move(sources));
  watcher.set_upload_pass(program_upload_pass(worker, runtime));
  const auto deadline_first = std::chrono::steady_clock::now() + 20s;
  while (worker->steps() == 0 && std::chrono::steady_clock::now() < deadline_first) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(worker->steps(), 1u) << "the pass at start: nothing queued yet";
  const auto identity = sessions_->identity();
  const std::vector<CloudAvailabilityWatcher::Identity> first{{identity.account_id, identity.generation}};
  EXPECT_EQ(watcher.pass_identities(), first);

  leave_record("first run");
  ASSERT_EQ(backups->take_up_left_records(), 1u);
  EXPECT_FALSE(std::filesystem::exists(game_dir() / "pending.json")) << "no consent: nothing queued";

  consent();
  ASSERT_TRUE(cloud_settings::automatic_cloud_backup_enabled(dir_ / "local"));
  // A run of a version that declares no cloud saves is never handed on.
  leave_record("local only run", Declared::local_only);
  ASSERT_EQ(backups->take_up_left_records(), 1u);
  EXPECT_FALSE(std::filesystem::exists(game_dir() / "pending.json")) << "no cloud declared: nothing queued";
  const auto pending = leave_record("second run");
  ASSERT_EQ(backups->take_up_left_records(), 1u);
  auto queue = host::read_upload_queue(game_dir());
  ASSERT_TRUE(queue) << queue.error();
  ASSERT_EQ(queue->size(), 1u) << (std::filesystem::exists(game_dir() / "progress.json")
                                        ? testing::read_bytes(game_dir() / "progress.json")
                                        : "no state");
  const auto& entry = (*queue)[0];
  const auto snapshot = dir_ / "local" / "local-saves" / "snapshots" / pending.store_key / pending.key;
  const auto receipt = saves::read_snapshot_record(snapshot);
  ASSERT_TRUE(receipt);
  EXPECT_EQ(entry.snapshot_id, pending.key);
  EXPECT_EQ(entry.digest, receipt->content_sha256);
  EXPECT_EQ(entry.store, "local-saves/snapshots/" + pending.store_key + "/" + pending.key);
  EXPECT_EQ(entry.account_id, std::optional<std::uint64_t>(7));
  // Nobody saw how a run left by a stopped program ended.
  EXPECT_EQ(receipt->reason, saves::Reason::automatic);
  EXPECT_FALSE(entry.normal);
  EXPECT_TRUE(entry.unobserved);
  ASSERT_TRUE(entry.profile) << "the entry records the profile it was taken under";
  EXPECT_EQ(entry.profile->scope.account, 7u);
  EXPECT_EQ(entry.profile->scope.install, std::optional<std::string>("0a1b2c3d4e5f"));
  EXPECT_EQ(entry.profile->store_key, pending.store_key);

  // The worker was woken: the archive is prepared, the control plane cannot
  // be reached, which it records with its back-off and keeps the entry
  // (and the prepared archive) for the next try.
  std::optional<host::Progress> progress;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto read = host::read_cloud_progress(game_dir());
    if (read && read->upload_failure) {
      progress = *read;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(progress) << "the worker did not take the entry up";
  EXPECT_EQ(progress->upload_failure, std::optional<std::string>("network"));
  EXPECT_TRUE(progress->retry_not_before);
  EXPECT_EQ(host::read_upload_queue(game_dir())->size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(game_dir() / entry.snapshot_id / "prepared.json"))
      << "the archive was committed for the next try";
  EXPECT_EQ(watcher.passes_started(), 2u) << "the enqueue's wake-up started the second pass";
  // The failure's back-off is the queue's own: the step answers its time
  // left and the watcher waits for it; nothing runs again meanwhile.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(watcher.passes_started(), 2u);
  worker->stop();
  runtime.shutdown();
}

// The queued snapshot is bundled with the save members its install's
// installed version declares, as the program's worker finds them through
// the install sources: the snapshot's own members declared, the archive is
// made and the (unreachable) control plane is tried; a declaration of other
// members, or none, makes no archive and records the refusal.
// Automatic uploads go on only while GTA6 cloud saves are offered: a
// settled run is not queued while the offer has ended, and is once it
// stands again.
TEST_F(CloudUploadsWiringTest, ARunSnapshotIsQueuedOnlyWhileCloudSavesAreOffered) {
  consent();
  auto backups = program_backups_seeing_no_game();
  auto offered = std::make_shared<std::atomic<bool>>(false);
  CloudUploadStart start{dir_ / "local", sessions_, "https://127.0.0.1:1", states_->service(), "", declared_install()};
  start.available = [offered]() -> std::optional<std::chrono::system_clock::time_point> {
    if (!offered->load()) return std::nullopt;
    return std::chrono::system_clock::now() + 1h;
  };
  auto worker = start_program_cloud_uploads(*backups, std::move(start));
  ASSERT_TRUE(worker);
  leave_record("not offered");
  ASSERT_EQ(backups->take_up_left_records(), 1u);
  EXPECT_FALSE(std::filesystem::exists(game_dir() / "pending.json")) << "queued while cloud saves are not offered";
  offered->store(true);
  leave_record("offered");
  ASSERT_EQ(backups->take_up_left_records(), 1u);
  auto queue = host::read_upload_queue(game_dir());
  ASSERT_TRUE(queue) << queue.error();
  EXPECT_EQ(queue->size(), 1u);
  worker->stop();
}
// An automatic upload already under way goes on only while the GTA6 cloud
// offer stands and the entry's profile is still the install's current
// one: when either ends while the program's worker builds the entry's
// bundle (the install's declaration is read then), the upload stops at its
// next gate: no archive is kept, the (unreachable) control plane is never
// tried, and the entry waits in the queue. With nothing changed the same
// pass makes the archive and tries the control plane.
TEST_F(CloudUploadsWiringTest, AnUploadUnderWayStopsOnceTheOfferEndsOrTheInstallsProfileChanges) {
  enum class Change : std::uint8_t { none, offer_ends, profile_changes };
  struct Row {
    const char* case_name;
    Change change;
    bool goes_up;
  };
  // The profile's change stays in the ledger: its row comes last.
  const Row rows[] = {
      {"nothing changes", Change::none, true},
      {"the GTA6 cloud offer ends", Change::offer_ends, false},
      {"the install's profile changes", Change::profile_changes, false},
  };
  consent();
  for (const auto& row : rows) {
    std::filesystem::remove_all(game_dir());
    auto offered = std::make_shared<std::atomic<bool>>(true);
    auto armed = std::make_shared<std::atomic<bool>>(false);
    const auto change = [this, offered, row] {
      if (row.change == Change::offer_ends) offered->store(false);
      if (row.change != Change::profile_changes) return;
      const auto place = local::derive_gta6_profile_place(dir_ / "local", local::gta6_store_key(dir_ / "runtime"));
      ASSERT_TRUE(place);
      saves::SaveProfileState profiles(place->state_folder, place->default_scope);
      auto ledger = saves::default_profiles_ledger(place->default_scope);
      ledger.profiles.push_back(saves::SaveProfile{std::string(32, 'e'), "第二份", payload::ProfileKind::local});
      ledger.active = std::string(32, 'e');
      ASSERT_EQ(saves::write_save_profiles_ledger(profiles, std::nullopt, ledger, std::string(32, '1')).value(),
                saves::ProfilesWrite::written);
    };
    // The install's declaration, read while the worker builds the bundle:
    // once the entry is queued, the row's change happens there.
    auto install = declared_install();
    const auto declared = install.install_entry;
    install.install_entry = [armed, change, declared](const payload::Scope& scope) {
      if (armed->exchange(false)) change();
      return declared(scope);
    };
    auto backups = program_backups_seeing_no_game();
    CloudUploadStart start{dir_ / "local", sessions_, "https://127.0.0.1:1", states_->service(), "",
                           std::move(install)};
    start.available = [offered]() -> std::optional<std::chrono::system_clock::time_point> {
      if (!offered->load()) return std::nullopt;
      return std::chrono::system_clock::now() + 1h;
    };
    auto worker = start_program_cloud_uploads(*backups, std::move(start));
    ASSERT_TRUE(worker) << row.case_name;
    // Each row's run leaves saves of its own, so each makes a snapshot.
    leave_record(std::string("a run: ") + row.case_name);
    ASSERT_EQ(backups->take_up_left_records(), 1u) << row.case_name;
    const auto queued = host::read_upload_queue(game_dir());
    ASSERT_TRUE(queued && queued->size() == 1u) << row.case_name;
    const auto entry = (*queued)[0];
    armed->store(true);

    const auto identity = sessions_->identity();
    (void)worker->run_pass(host::UploadSession{identity.account_id, identity.generation});
    EXPECT_FALSE(armed->load()) << row.case_name << ": the bundle was built";
    const auto staged = game_dir() / entry.snapshot_id;
    EXPECT_EQ(std::filesystem::exists(staged / "prepared.json"), row.goes_up) << row.case_name;
    EXPECT_EQ(std::filesystem::exists(staged / "backup.zip"), row.goes_up) << row.case_name;
    auto progress = host::read_cloud_progress(game_dir());
    ASSERT_TRUE(progress) << row.case_name;
    EXPECT_EQ(progress->upload_failure == std::optional<std::string>("network"), row.goes_up)
        << row.case_name << ": the control plane tried";
    auto queue = host::read_upload_queue(game_dir());
    ASSERT_TRUE(queue) << row.case_name;
    ASSERT_EQ(queue->size(), 1u) << row.case_name << ": the entry waits in the queue";
    EXPECT_EQ((*queue)[0].snapshot_id, entry.snapshot_id) << row.case_name;
    worker->stop();
  }
}


TEST_F(CloudUploadsWiringTest, AQueuedSnapshotIsBundledWithTheMembersItsInstallDeclares) {
  struct Row {
    const char* case_name;
    std::optional<std::vector<std::string>> declared;
    const char* failure;
    bool prepared;
  };
  const Row rows[] = {
      {"both save folders declared", std::vector<std::string>{"saves", "storage"}, "network", true},
      {"only the slots declared", std::vector<std::string>{"saves"}, "integrity", false},
      {"the block lists no such install", std::nullopt, "integrity", false},
  };
  consent();
  for (const auto& row : rows) {
    std::filesystem::remove_all(game_dir());
    auto backups = program_backups_seeing_no_game();
    auto worker = start_uploads(*backups, "", declared_install(row.declared));
    ASSERT_TRUE(worker) << row.case_name;
    leave_record(std::string("a run: ") + row.case_name);
    ASSERT_EQ(backups->take_up_left_records(), 1u) << row.case_name;
    auto queue = host::read_upload_queue(game_dir());
    ASSERT_TRUE(queue && queue->size() == 1u) << row.case_name;
    const auto entry = (*queue)[0];
    const auto identity = sessions_->identity();
    EXPECT_TRUE(worker->run_pass(host::UploadSession{identity.account_id, identity.generation})) << row.case_name;
    auto progress = host::read_cloud_progress(game_dir());
    ASSERT_TRUE(progress) << row.case_name;
    EXPECT_EQ(progress->upload_failure, std::optional<std::string>(row.failure)) << row.case_name;
    EXPECT_EQ(std::filesystem::exists(game_dir() / entry.snapshot_id / "prepared.json"), row.prepared) << row.case_name;
    EXPECT_EQ(std::filesystem::exists(game_dir() / entry.snapshot_id / "backup.zip"), row.prepared) << row.case_name;
    worker->stop();
  }
}

// An entry queued without its profile (as an older program wrote them)
// goes up only while its account's GTA6 run is live: with no live run the
// program's worker passes it over untouched, and so it does with only the
// live record of a launch of the same install; once that launch's run is
// in flight too the worker takes it up (the control plane here refuses
// connections, which it records).
TEST_F(CloudUploadsWiringTest, AnEntryWithoutItsProfileGoesUpOnlyDuringALiveRun) {
  consent();
  auto backups = program_backups_seeing_no_game();
  auto worker = start_uploads(*backups, "", declared_install());
  ASSERT_TRUE(worker);
  // A settled run's snapshot joins the queue; the entry is written again
  // without its profile.
  payload::Queued entry;
  ASSERT_NO_FATAL_FAILURE(queue_one_run(*backups, entry));
  ASSERT_TRUE(entry.profile);
  entry.profile.reset();
  ASSERT_TRUE(host::replace_queue_entry(game_dir(), entry));
  ASSERT_FALSE(host::read_upload_queue(game_dir())->at(0).profile);
  const auto identity = sessions_->identity();
  const host::UploadSession session{identity.account_id, identity.generation};

  EXPECT_FALSE(worker->run_pass(session)) << "no live run: the entry is passed over";
  auto progress = host::read_cloud_progress(game_dir());
  ASSERT_TRUE(progress);
  EXPECT_FALSE(progress->upload_failure) << "no upload was tried";
  EXPECT_FALSE(std::filesystem::exists(game_dir() / entry.snapshot_id)) << "nothing was staged";

  // The next launch of the same install is under way: its live record has
  // no end yet, and the program's managed run of it is in flight.
  leave_record("the next run");
  EXPECT_FALSE(worker->run_pass(session)) << "a live record without a run in flight: passed over";
  EXPECT_FALSE(host::read_cloud_progress(game_dir())->upload_failure) << "no upload was tried";
  const auto in_flight = blocks::logs::register_run(dir_ / "evidence", "slot", std::string(32, '9'));
  EXPECT_TRUE(worker->run_pass(session)) << "the failed upload asks for its back-off";
  progress = host::read_cloud_progress(game_dir());
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->upload_failure, std::optional<std::string>("network"));
  EXPECT_TRUE(std::filesystem::exists(game_dir() / entry.snapshot_id / "prepared.json"))
      << "the entry's archive was built from its store";
  EXPECT_EQ(host::read_upload_queue(game_dir())->size(), 1u);
  worker->stop();
}

// An entry queued without its profile is named by the installation's own
// origin under the session now, which exists only while the install's
// profiles were never written: once a ledger was written (here with the
// default profile still active), a live run no longer takes it up.
TEST_F(CloudUploadsWiringTest, AnEntryWithoutItsProfileIsPassedOverOnceTheProfilesWereWritten) {
  consent();
  auto backups = program_backups_seeing_no_game("preview-41");
  auto worker = start_uploads(*backups, "preview-41", {});
  ASSERT_TRUE(worker);
  payload::Queued entry;
  ASSERT_NO_FATAL_FAILURE(queue_one_run(*backups, entry));
  entry.profile.reset();
  ASSERT_TRUE(host::replace_queue_entry(game_dir(), entry));

  const auto place = local::derive_gta6_profile_place(dir_ / "local", local::gta6_store_key(dir_ / "runtime"));
  ASSERT_TRUE(place);
  saves::SaveProfileState profiles(place->state_folder, place->default_scope);
  ASSERT_EQ(saves::write_save_profiles_ledger(profiles, std::nullopt, saves::default_profiles_ledger(place->default_scope),
                                              std::string(32, '1'))
                .value(),
            saves::ProfilesWrite::written);
  leave_record("the next run");  // live: no end yet
  const auto identity = sessions_->identity();
  EXPECT_FALSE(worker->run_pass(host::UploadSession{identity.account_id, identity.generation}))
      << "the entry is passed over";
  const auto progress = host::read_cloud_progress(game_dir());
  ASSERT_TRUE(progress);
  EXPECT_FALSE(progress->upload_failure) << "no upload was tried";
  EXPECT_FALSE(std::filesystem::exists(game_dir() / entry.snapshot_id)) << "nothing was staged";
  EXPECT_EQ(host::read_upload_queue(game_dir())->size(), 1u) << "the entry stays queued";
  worker->stop();
}

// Only the install's default profile is its cloud profile: while a local
// profile is active the program's worker passes the queued entry over and
// a settled run's snapshot is not queued; the entry's origin names the
// ledger's revision it was made at, so once the default profile is active
// again at a later revision the entry is still passed over.
TEST_F(CloudUploadsWiringTest, AQueuedEntryWaitsWhileALocalProfileIsActive) {
  consent();
  auto backups = program_backups_seeing_no_game("preview-41");
  auto worker = start_uploads(*backups, "preview-41", declared_install());
  ASSERT_TRUE(worker);
  const auto identity = sessions_->identity();
  const host::UploadSession session{identity.account_id, identity.generation};
  payload::Queued entry;
  ASSERT_NO_FATAL_FAILURE(queue_one_run(*backups, entry));

  const auto place = local::derive_gta6_profile_place(dir_ / "local", local::gta6_store_key(dir_ / "runtime"));
  ASSERT_TRUE(place);
  saves::SaveProfileState profiles(place->state_folder, place->default_scope);
  auto ledger = saves::default_profiles_ledger(place->default_scope);
  ledger.profiles.push_back(saves::SaveProfile{std::string(32, 'e'), "第二份", payload::ProfileKind::local});
  ledger.active = std::string(32, 'e');
  ASSERT_EQ(saves::write_save_profiles_ledger(profiles, std::nullopt, ledger, std::string(32, '1')).value(),
            saves::ProfilesWrite::written);

  EXPECT_FALSE(worker->run_pass(session)) << "a local profile active: the entry is passed over";
  auto progress = host::read_cloud_progress(game_dir());
  ASSERT_TRUE(progress);
  EXPECT_FALSE(progress->upload_failure) << "no upload was tried";
  EXPECT_FALSE(std::filesystem::exists(game_dir() / entry.snapshot_id)) << "nothing was staged";
  leave_record("a run on the local profile");
  ASSERT_EQ(backups->take_up_left_records(), 1u);
  auto queue = host::read_upload_queue(game_dir());
  ASSERT_TRUE(queue);
  ASSERT_EQ(queue->size(), 1u) << "the run's snapshot was not queued";
  EXPECT_EQ((*queue)[0].snapshot_id, entry.snapshot_id);

  auto stored = profiles.load();
  ASSERT_TRUE(stored);
  auto back = *stored;
  back.active = place->default_scope;
  ASSERT_EQ(saves::write_save_profiles_ledger(profiles, *stored, back, std::string(32, '2')).value(),
            saves::ProfilesWrite::written);
  // The entry's origin was made at the ledger's first revision: with the
  // default profile active again at a later one it no longer resolves, so
  // it is passed over and nothing is staged for it.
  EXPECT_FALSE(worker->run_pass(session)) << "the entry of the earlier revision is passed over";
  progress = host::read_cloud_progress(game_dir());
  ASSERT_TRUE(progress);
  EXPECT_FALSE(progress->upload_failure) << "no upload was tried";
  EXPECT_FALSE(std::filesystem::exists(game_dir() / entry.snapshot_id)) << "nothing was staged";
  worker->stop();
}

// The hand-off the program sets notes a settled run's exit in the cloud
// progress before it queues the snapshot: a run settled while an earlier
// snapshot waits in the queue becomes "lastExit" and lifts a paused retry;
// the first run, with nothing waiting yet, notes nothing.
TEST_F(CloudUploadsWiringTest, ASettledRunNotesItsExitInTheCloudProgressWhileAnEntryWaits) {
  auto backups = program_backups_seeing_no_game();
  auto worker = start_uploads(*backups, "", declared_install());
  ASSERT_TRUE(worker);
  consent();
  const auto first = leave_record("first run");
  ASSERT_EQ(backups->take_up_left_records(), 1u);
  ASSERT_EQ(host::read_upload_queue(game_dir())->size(), 1u);
  auto noted = host::read_cloud_progress(game_dir());
  ASSERT_TRUE(noted);
  EXPECT_FALSE(noted->last_exit) << "nothing waited when the first run settled";
  ASSERT_TRUE(fs::write_file_atomically(game_dir() / "progress.json",
                                        R"({"retry":{"paused":"capacity","failures":2}})"));

  const auto second = leave_record("second run");
  ASSERT_EQ(backups->take_up_left_records(), 1u);
  noted = host::read_cloud_progress(game_dir());
  ASSERT_TRUE(noted);
  EXPECT_EQ(noted->last_exit, std::optional<std::string>(second.key));
  ASSERT_TRUE(noted->retry);
  EXPECT_EQ(json::to_text(*noted->retry), R"({"failures":0,"paused":null})") << "the pause is lifted";
  auto queue = host::read_upload_queue(game_dir());
  ASSERT_TRUE(queue);
  ASSERT_EQ(queue->size(), 1u);
  EXPECT_EQ((*queue)[0].snapshot_id, second.key) << "the later run of its kind replaced " << first.key;
  worker->stop();
}

// "savecloud.upload" through the program's filling of the cloud host: the
// snapshot is found in the page's save root, the job runs on the blocking
// pool and the program's bundle builder makes the archive with the local
// saves' tool; the control plane here refuses connections, so the row ends
// failed for the network with the prepared archive kept for the next try.
TEST_F(CloudUploadsWiringTest, AManualUploadRunsAsATaskRowThroughTheProgramsFilling) {
  consent();
  auto backups = program_backups();
  backups->set_game_check([](const saves::PendingBackup&) { return false; });
  const auto pending = leave_record("a run", Declared::local_only);
  ASSERT_EQ(backups->take_up_left_records(), 1u);

  async::Runtime runtime{async::Runtime::Options{2, 2}};
  auto service = host::open_cloud_host_service(dir_ / "local");
  ASSERT_TRUE(service);
  auto permit = std::make_shared<blocks::PagePermit>();
  CloudHostStates cloud_states;
  CloudHostStart start;
  start.sessions = sessions_;
  start.local_saves = states_->service();
  start.control_origin = "https://127.0.0.1:1";
  start.install = declared_install();
  start.run_job = [&runtime](std::function<void()> job) {
    asio::post(runtime.blocking_executor(), std::move(job));
  };
  start_program_cloud_host(cloud_states, service, std::move(start));
  // No block app in this test: the page is admitted here.
  service->neighbours.admit = [permit](const host::CloudPageCall&, std::string_view install,
                                       payload::PermissionGroup group) -> Result<host::CloudAdmission, payload::TaskError> {
    blocks::Binding binding;
    binding.scope.account = 7;
    binding.scope.game = "gta6";
    binding.scope.install = std::string(install);
    return host::CloudAdmission{blocks::BlockCaller{binding, blocks::AdmissionCheck(permit), group},
                                [permit] { return permit->mounted(); }};
  };
  const std::string request = R"({"name":"savecloud.upload","args":{"installId":"0a1b2c3d4e5f","snapshotId":")" +
                              pending.key + R"(","requestId":"manual-1"}})";
  auto answer = host::run_savecloud_call(service, host::CloudPageCall{blocks::CallerView{"main", std::string(blocks::app_origin)}, 3, 1,
                                                                      std::string(64, 'a')},
                                         json::from_text<json::Value>(request).value());
  ASSERT_TRUE(answer) << static_cast<int>(answer.error());
  const auto operation = answer->as_object().find("operationId")->as_string();
  std::optional<payload::CloudSaveTaskState> final;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!final && std::chrono::steady_clock::now() < deadline) {
    if (auto rows = service->store->list_rows()) {
      for (const auto& row : *rows) {
        if (row.snapshot.operation_id == operation &&
            (row.snapshot.state.status == "failed" || row.snapshot.state.status == "succeeded"))
          final = row.snapshot.state;
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(final) << "the job did not end";
  EXPECT_EQ(final->status, "failed");
  ASSERT_TRUE(final->error);
  EXPECT_EQ(json::to_text(*final->error), R"({"code":"unavailable","reason":"network"})");
  // The bundle was built and recorded: a save backup archive of the slot.
  const auto staging = game_dir() / ("manual-" + pending.key);
  ASSERT_TRUE(std::filesystem::exists(staging / "prepared.json"));
  auto archive = zip::ZipArchive::open_file(staging / "backup.zip");
  ASSERT_TRUE(archive);
  EXPECT_EQ(archive->size(), 3u);
  EXPECT_TRUE(archive->find("ridod-save-backup.json"));
  EXPECT_TRUE(archive->find("ludusavi-full.zip"));
  runtime.shutdown();
}

// The program's automatic upload starts from the bundle's own proof of its
// archive, carried from the bundle through the preparation to the upload
// against the stand-in's services. Once the archive is committed, its
// bytes are changed in place (when the program next asks whether cloud
// saves are still offered, before the upload begins): under the same size
// and time the upload takes the proof and does not read the archive again,
// so the upload is created and its parts go up, and only the store's check
// of the whole object at completion refuses it; with the time moved as
// well the proof no longer holds, the upload reads the archive and refuses
// it before anything is created. Left alone, the archive goes up whole.
TEST_F(CloudUploadsWiringTest, TheProgramsUploadStartsFromTheBundlesProofOfItsArchive) {
  enum class Change : std::uint8_t { none, bytes_under_the_same_time, bytes_and_time };
  struct Row {
    const char* case_name;
    Change change;
    bool created;
    std::optional<std::string> failure;
  };
  const Row rows[] = {
      {"the archive stays as proved", Change::none, true, std::nullopt},
      // The store finds the object it was sent is not the one declared.
      {"its bytes change under the same size and time", Change::bytes_under_the_same_time, true, "unavailable"},
      {"its bytes and its time change", Change::bytes_and_time, false, "integrity"},
  };
  // The bucket host with an S3-protocol store behind it, which checks the
  // whole object at completion.
  auto store = testing::maker::S3ProtocolServer::start();
  ASSERT_TRUE(store) << store.error();
  testing::maker::MakerServices maker;
  http::ScopedNetworkOverrides overrides{maker.overrides()};
  ASSERT_TRUE(maker.cloud_saves().use_object_store((*store)->origin(), "ridod-saves"));
  consent();
  for (const auto& row : rows) {
    std::filesystem::remove_all(game_dir());
    // The staging folder of the queued entry, once known, and the record
    // of its archive once committed.
    struct Watch {
      std::mutex mutex;
      std::filesystem::path staged;
      std::string prepared;
      bool changed = false;
    };
    auto watch = std::make_shared<Watch>();
    const auto change_committed_archive = [watch, change = row.change] {
      std::lock_guard lock(watch->mutex);
      const auto staged = watch->staged;
      if (staged.empty() || !watch->prepared.empty() || !std::filesystem::exists(staged / "prepared.json")) return;
      watch->prepared = testing::read_bytes(staged / "prepared.json");
      if (change == Change::none) return;
      watch->changed = true;
      const auto archive = staged / "backup.zip";
      const auto time = std::filesystem::last_write_time(archive);
      std::string bytes = testing::read_bytes(archive);
      bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5a);
      testing::write_bytes(archive, bytes);
      std::filesystem::last_write_time(archive, change == Change::bytes_and_time ? time + 1s : time);
    };
    auto backups = program_backups_seeing_no_game();
    CloudUploadStart start{dir_ / "local", sessions_, "", states_->service(), "", declared_install()};
    start.available = [change_committed_archive]() -> std::optional<std::chrono::system_clock::time_point> {
      change_committed_archive();
      return std::chrono::system_clock::now() + 1h;
    };
    auto worker = start_program_cloud_uploads(*backups, std::move(start));
    ASSERT_TRUE(worker) << row.case_name;
    payload::Queued entry;
    ASSERT_NO_FATAL_FAILURE(queue_one_run(*backups, entry, std::string("a run: ") + row.case_name)) << row.case_name;
    {
      std::lock_guard lock(watch->mutex);
      watch->staged = game_dir() / entry.snapshot_id;
    }

    const auto created = maker.cloud_saves().uploads_created();
    const auto parts = maker.cloud_saves().parts_stored();
    const auto published = maker.cloud_saves().snapshots().size();
    const auto identity = sessions_->identity();
    (void)worker->run_pass(host::UploadSession{identity.account_id, identity.generation});
    worker->stop();
    std::lock_guard lock(watch->mutex);
    EXPECT_EQ(watch->changed, row.change != Change::none) << row.case_name;
    EXPECT_EQ(maker.cloud_saves().uploads_created() - created, row.created ? 1u : 0u) << row.case_name;
    auto progress = host::read_cloud_progress(game_dir());
    ASSERT_TRUE(progress) << row.case_name;
    EXPECT_EQ(progress->upload_failure, row.failure) << row.case_name;
    EXPECT_EQ(maker.cloud_saves().parts_stored() > parts, row.created) << row.case_name << ": its parts went up";
    const auto snapshots = maker.cloud_saves().snapshots();
    EXPECT_EQ(snapshots.size() - published, row.failure ? 0u : 1u) << row.case_name;
    if (row.failure) continue;
    // The whole archive went up: the stand-in holds it under the digest the
    // preparation recorded, and the entry has left the queue.
    const auto receipt = payload::read_prepared_receipt(watch->prepared);
    ASSERT_TRUE(receipt) << row.case_name;
    ASSERT_FALSE(snapshots.empty()) << row.case_name;
    EXPECT_EQ(snapshots.back().sha256, receipt->sha256) << row.case_name;
    EXPECT_EQ(snapshots.back().size_bytes, receipt->size) << row.case_name;
    // The run a stopped program left went up as one whose end nobody saw.
    EXPECT_EQ(snapshots.back().origin, "auto") << row.case_name;
    EXPECT_EQ(snapshots.back().note, "ridod:automatic-save:unobserved") << row.case_name;
    EXPECT_TRUE(host::read_upload_queue(game_dir())->empty()) << row.case_name;
  }
}

// A downloaded archive through the program's import: the bundle the
// program built of one install's snapshot is taken back by the cloud
// host's import neighbour as a new local snapshot of the page's save root,
// and a page that is gone takes nothing.
TEST_F(CloudUploadsWiringTest, TheProgramsImportTakesADownloadedBundleAsANewLocalSnapshot) {
  auto backups = program_backups();
  backups->set_game_check([](const saves::PendingBackup&) { return false; });
  const auto pending = leave_record("cloud slot", Declared::local_only);
  ASSERT_EQ(backups->take_up_left_records(), 1u);
  const auto snapshots = dir_ / "local" / "local-saves" / "snapshots" / pending.store_key;
  const auto work = dir_ / "work";
  auto built = program_cloud_bundle_builder(states_->service(), declared_install())(
      snapshots / pending.key, payload::Scope{7, "gta6", "0a1b2c3d4e5f"}, work);
  ASSERT_TRUE(built) << built.error();

  auto service = host::open_cloud_host_service(dir_ / "local");
  ASSERT_TRUE(service);
  CloudHostStates cloud_states;
  CloudHostStart start;
  start.sessions = sessions_;
  start.local_saves = states_->service();
  // What the shell hands over of the install: its managed installation
  // and the GTA6 block's entry declaring the two save folders.
  start.install = declared_install();
  start_program_cloud_host(cloud_states, service, std::move(start));
  ASSERT_TRUE(service->neighbours.import_backup);
  auto permit = std::make_shared<blocks::PagePermit>();
  blocks::Binding binding;
  binding.scope.account = 7;
  binding.scope.game = "gta6";
  binding.scope.install = "0a1b2c3d4e5f";
  auto mounted = std::make_shared<std::atomic<bool>>(true);
  const host::CloudAdmission admission{
      blocks::BlockCaller{binding, blocks::AdmissionCheck(permit), payload::PermissionGroup::save},
      [mounted] { return mounted->load(); }};
  struct Row {
    const char* case_name;
    bool page_current;
    std::string id;
  };
  const Row rows[] = {{"the page is gone", false, "11111111111111111111111111111111"},
                      {"the page is current", true, "22222222222222222222222222222222"}};
  for (const auto& row : rows) {
    mounted->store(row.page_current);
    const auto staging = dir_ / ("staging-" + row.id);
    std::filesystem::create_directories(staging);
    std::filesystem::copy_file(built->path, staging / "backup.zip");
    auto imported = service->neighbours.import_backup(
        host::CloudImportRequest{admission, staging, staging / "backup.zip", {}, row.id});
    EXPECT_EQ(imported.has_value(), row.page_current) << row.case_name;
    const auto receipt = saves::read_snapshot_record(snapshots / row.id);
    ASSERT_EQ(receipt.has_value(), row.page_current) << row.case_name;
    if (!receipt) {
      EXPECT_EQ(imported.error(), host::ImportFault::storage) << row.case_name;
      continue;
    }
    EXPECT_EQ(receipt->reason, saves::Reason::cloud);
    // The same save files as the bundled snapshot.
    const auto original = saves::read_snapshot_record(snapshots / pending.key);
    ASSERT_TRUE(original);
    EXPECT_EQ(receipt->tree, original->tree);
  }
}

// An automatic upload whose archive is committed goes up only while the
// entry's profile is still the install's current one: a profile switched
// to once the archive is prepared (the offer is asked at each gate, and
// the switch happens there) stops the upload before the control plane
// creates anything, and the entry waits in the queue; left alone, the
// same pass puts the archive in the cloud.
TEST_F(CloudUploadsWiringTest, AProfileSwitchedToOnceTheArchiveIsPreparedKeepsTheUploadFromTheCloud) {
  struct Row {
    const char* case_name;
    bool profile_switched;
  };
  // The switch stays in the ledger: its row comes last.
  const Row rows[] = {{"the profile stays", false}, {"another profile is switched to", true}};
  auto store = testing::maker::S3ProtocolServer::start();
  ASSERT_TRUE(store) << store.error();
  testing::maker::MakerServices maker;
  http::ScopedNetworkOverrides overrides{maker.overrides()};
  ASSERT_TRUE(maker.cloud_saves().use_object_store((*store)->origin(), "ridod-saves"));
  consent();
  for (const auto& row : rows) {
    std::filesystem::remove_all(game_dir());
    // The staging folder of the queued entry, once known.
    struct Watch {
      std::mutex mutex;
      std::filesystem::path staged;
      bool switched = false;
    };
    auto watch = std::make_shared<Watch>();
    const auto switch_once_prepared = [this, watch, row] {
      std::lock_guard lock(watch->mutex);
      if (!row.profile_switched || watch->switched || watch->staged.empty() ||
          !std::filesystem::exists(watch->staged / "prepared.json"))
        return;
      watch->switched = true;
      const auto place = local::derive_gta6_profile_place(dir_ / "local", local::gta6_store_key(dir_ / "runtime"));
      ASSERT_TRUE(place);
      saves::SaveProfileState profiles(place->state_folder, place->default_scope);
      auto ledger = saves::default_profiles_ledger(place->default_scope);
      ledger.profiles.push_back(saves::SaveProfile{std::string(32, 'e'), "第二份", payload::ProfileKind::local});
      ledger.active = std::string(32, 'e');
      ASSERT_EQ(saves::write_save_profiles_ledger(profiles, std::nullopt, ledger, std::string(32, '1')).value(),
                saves::ProfilesWrite::written);
    };
    auto backups = program_backups_seeing_no_game();
    CloudUploadStart start{dir_ / "local", sessions_, "", states_->service(), "", declared_install()};
    start.available = [switch_once_prepared]() -> std::optional<std::chrono::system_clock::time_point> {
      switch_once_prepared();
      return std::chrono::system_clock::now() + 1h;
    };
    auto worker = start_program_cloud_uploads(*backups, std::move(start));
    ASSERT_TRUE(worker) << row.case_name;
    payload::Queued entry;
    ASSERT_NO_FATAL_FAILURE(queue_one_run(*backups, entry, std::string("a run: ") + row.case_name)) << row.case_name;
    const auto staged = game_dir() / entry.snapshot_id;
    {
      std::lock_guard lock(watch->mutex);
      watch->staged = staged;
    }

    const auto created = maker.cloud_saves().uploads_created();
    const auto published = maker.cloud_saves().snapshots().size();
    const auto identity = sessions_->identity();
    (void)worker->run_pass(host::UploadSession{identity.account_id, identity.generation});
    worker->stop();
    {
      std::lock_guard lock(watch->mutex);
      EXPECT_EQ(watch->switched, row.profile_switched) << row.case_name;
    }
    EXPECT_EQ(maker.cloud_saves().uploads_created() - created, row.profile_switched ? 0u : 1u) << row.case_name;
    EXPECT_EQ(maker.cloud_saves().snapshots().size() - published, row.profile_switched ? 0u : 1u) << row.case_name;
    auto queue = host::read_upload_queue(game_dir());
    ASSERT_TRUE(queue) << row.case_name;
    EXPECT_EQ(queue->size(), row.profile_switched ? 1u : 0u) << row.case_name << ": the entry waits in the queue";
  }
}

}  // namespace
}  // namespace ridod::program
