// The restore of a chosen cloud backup before a GTA6 launch, through the
// program's filling of the cloud host and the local saves: the bundle the
// program built is published by the stand-in's control plane, fetched
// from a bucket over real HTTPS, imported as a local snapshot and
// restored into the installation's save folders with the stand-in save
// tool; a wrong digest or a held save-files lock changes nothing; a
// child killed at each step inside the restore leaves, once the next start
// has settled, the old saves or the cloud's, and one kept copy at most.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "blocks/cloud_saves/control/client.hpp"
#include "blocks/cloud_saves/bundle/cloud_import.hpp"
#include "core/crypto/sha256.hpp"
#include "core/json/json.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"
#include "saves/store/save_replacement.hpp"
#include "core/http/network_settings.hpp"
#include "saves/snapshot/snapshot_receipt.hpp"
#include "saves/snapshot/snapshot_writer.hpp"
#include "saves/store/save_locks.hpp"
#include "commands/consent/consent.hpp"
#include "commands/consent/consent_store.hpp"
#include "program/saves/cloud_bundle_wiring.hpp"
#include "program/saves/cloud_launch_check.hpp"
#include "program/saves/cloud_host_commands.hpp"
#include "program/saves/local_save_commands.hpp"
#include "commands/sessions/sessions.hpp"
#include "support/maker_services/maker_services.hpp"
#include "support/temp_dir.hpp"

namespace ridod::program {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
namespace local = blocks::saves_local;
namespace host = blocks::cloud_host;

const std::string launch_backup = "c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1";
const std::string launch_install = "0a1b2c3d4e5f";

saves::SaveResult<saves::SaveToolHandle> launch_stand_in_tool() {
  auto file = platform::File::open(RIDOD_SAVE_TOOL_STAND_IN_EXE, {});
  if (!file) return fail(saves::SaveError::of(saves::SaveErrorKind::unavailable));
  return saves::SaveToolHandle{RIDOD_SAVE_TOOL_STAND_IN_EXE, std::move(*file)};
}

// The maker's hosts from the stand-in, the bucket host from a server of
// its own serving the published archive.
http::ScopedNetworkOverrides::Settings launch_networks(const testing::maker::MakerServices& maker,
                                                       const testing::TestHttpsServer& bucket) {
  auto settings = maker.overrides();
  const std::string bucket_item = cloud_control::built_bucket_host() + ":443:";
  std::erase_if(settings.connect_to, [&](const std::string& item) { return item.starts_with(bucket_item); });
  const auto other = bucket.overrides();
  settings.extra_ca_pem += "\n" + other.extra_ca_pem;
  settings.connect_to.insert(settings.connect_to.end(), other.connect_to.begin(), other.connect_to.end());
  return settings;
}

constexpr const char* launch_child_order_variable = "RIDOD_TEST_LAUNCH_RESTORE_CHILD";

// What the parent hands the child that restores and is killed: its home,
// how to reach the services and the chosen backup.
struct LaunchChildOrder {
  std::string home;
  std::string ca_pem;
  std::vector<std::string> connect_to;
  std::string backup_id;
  std::uint64_t size = 0;
  std::string sha256;
};
const json::RecordForm<LaunchChildOrder>& json_record(json::Tag<LaunchChildOrder>) {
  static const auto form = json::RecordForm<LaunchChildOrder>("LaunchChildOrder")
                               .field("home", &LaunchChildOrder::home)
                               .field("ca_pem", &LaunchChildOrder::ca_pem)
                               .field("connect_to", &LaunchChildOrder::connect_to)
                               .field("backup_id", &LaunchChildOrder::backup_id)
                               .field("size", &LaunchChildOrder::size)
                               .field("sha256", &LaunchChildOrder::sha256);
  return form;
}

// The program's local saves of a home: the GTA6 install's save root under
// "runtime", the stand-in save tool.
std::shared_ptr<local::LocalSaveService> launch_local_saves(const stdfs::path& home) {
  auto service = open_program_local_saves(home / "local", std::make_shared<async::NamedLockTable>());
  if (!service) return nullptr;
  service->neighbours.resolve_root = [home](const payload::Scope& scope) -> Result<local::SaveRoot, payload::TaskError> {
    return local::gta6_save_root(home / "local", scope.install.value_or(""), home / "runtime");
  };
  service->neighbours.open_tool = launch_stand_in_tool;
  service->neighbours.tool_time_limit = std::chrono::seconds(60);
  return service;
}

// The order of a launch restore in a home, for a signed-in account 7.
LaunchRestoreOrder launch_order_in(const stdfs::path& home, std::shared_ptr<local::LocalSaveService> local_saves,
                                   std::shared_ptr<host::CloudHostService> cloud) {
  LaunchRestoreOrder order;
  auto root = local_saves->neighbours.resolve_root(payload::Scope{7, "gta6", launch_install});
  if (root) order.root = *root;
  order.local_saves = std::move(local_saves);
  order.cloud_host = std::move(cloud);
  order.install_folder = home / "runtime";
  order.data_folder = home / "local";
  order.still_wanted = [] { return true; };
  order.precheck = [] { return true; };
  order.game_running = [] { return false; };
  return order;
}

// The child's whole life, before the tests of this program run: the
// program's filling of a home, then one launch restore, to be killed at
// the crash point its environment names.
const int launch_restore_child_ran = [] {
  const char* order_path = std::getenv(launch_child_order_variable);
  if (order_path == nullptr) return 0;
  auto text = platform::read_file(order_path);
  if (!text) std::_Exit(3);
  auto child = json::from_text<LaunchChildOrder>(*text);
  if (!child) std::_Exit(3);
  http::ScopedNetworkOverrides overrides({child->ca_pem, child->connect_to});
  const stdfs::path home = child->home;
  auto local_saves = launch_local_saves(home);
  auto sessions = std::make_shared<sessions::Sessions>();
  if (!local_saves || !sessions->set_session(sessions::Session{7, "local-services-account"},
                                             sessions::SessionStamp{"login-7", 1}))
    std::_Exit(3);
  auto cloud = host::open_cloud_host_service(home / "local");
  if (!cloud) std::_Exit(3);
  CloudHostStates states;
  CloudHostStart start;
  start.sessions = sessions;
  start.local_saves = local_saves;
  start_program_cloud_host(states, cloud, std::move(start));
  cloud_control::CatalogItem item;
  item.backup_id = child->backup_id;
  item.game_key = "gta6";
  item.archive_kind = cloud_control::ArchiveKind::ludusavi_full_zip;
  item.size_bytes = child->size;
  item.sha256 = child->sha256;
  item.state = cloud_control::CloudBackupState::ready;
  auto restored = restore_cloud_backup_for_launch(launch_order_in(home, local_saves, cloud), item);
  std::_Exit(restored ? 0 : 4);
}();

class CloudLaunchRestoreTest : public ::testing::Test {
protected:
  CloudLaunchRestoreTest() {
    testing::write_bytes(saves_folder() / "saves" / "slot.sav", "local slot");
    testing::write_bytes(saves_folder() / "storage" / "profile.bin", "local profile");
    local_ = open_program_local_saves(dir_ / "local", std::make_shared<async::NamedLockTable>());
    EXPECT_TRUE(local_);
    local_->neighbours.resolve_root = [this](const payload::Scope& scope) -> Result<local::SaveRoot, payload::TaskError> {
      return local::gta6_save_root(dir_ / "local", scope.install.value_or(""), dir_ / "runtime");
    };
    local_->neighbours.open_tool = launch_stand_in_tool;
    local_->neighbours.tool_time_limit = 60s;
    EXPECT_TRUE(sessions_->set_session(sessions::Session{7, "local-services-account"},
                                       sessions::SessionStamp{"login-7", 1}));
    cloud_ = host::open_cloud_host_service(dir_ / "local");
    EXPECT_TRUE(cloud_);
    CloudHostStart start;
    start.sessions = sessions_;
    start.local_saves = local_;
    start_program_cloud_host(cloud_states_, cloud_, std::move(start));
    publish();
  }

  stdfs::path saves_folder() const { return dir_ / "runtime" / "data" / "7952987A"; }

  // Another machine's saves, snapshotted and bundled by the program.
  void publish() {
    testing::write_bytes(dir_ / "cloud" / "saves" / "slot.sav", "cloud slot");
    testing::write_bytes(dir_ / "cloud" / "saves" / "SGTA50001", "cloud second slot");
    testing::write_bytes(dir_ / "cloud" / "storage" / "profile.bin", "cloud profile");
    saves::SnapshotRequest request;
    request.game_key = "gta6";
    request.members = {{"saves", dir_ / "cloud" / "saves"}, {"storage", dir_ / "cloud" / "storage"}};
    request.snapshots_folder = dir_ / "cloud-snapshots";
    request.snapshot_id = "ab" + std::string(30, '0');
    stdfs::create_directories(request.snapshots_folder);
    auto tool = launch_stand_in_tool();
    ASSERT_TRUE(tool);
    auto written = saves::write_save_snapshot(request, *tool);
    ASSERT_TRUE(written) << written.error().detail;
    cloud_tree_ = std::get<saves::Receipt>(*written).tree;
    // The installed version declares the two save folders.
    CloudInstallSources install;
    install.install_entry = [this](const payload::Scope&) -> Result<std::optional<CloudInstallEntry>, payload::TaskError> {
      return std::optional(CloudInstallEntry{dir_ / "runtime", "pc", {"saves", "storage"}});
    };
    auto built = program_cloud_bundle_builder(local_, install)(request.snapshots_folder / request.snapshot_id,
                                                               payload::Scope{7, "gta6", launch_install}, dir_ / "work");
    ASSERT_TRUE(built) << built.error();
    archive_ = std::make_shared<std::string>(testing::read_bytes(built->path));
    maker_.cloud_saves().add_snapshot({launch_backup, "gta6", archive_->size(), crypto::sha256_hex(*archive_)});
    bucket_.handle("/gta6/" + launch_backup,
                   [this](const testing::ServedRequest& r) { return testing::ServedFile{archive_}.serve(r); });
  }

  cloud_control::CatalogItem item() const {
    cloud_control::CatalogItem item;
    item.backup_id = launch_backup;
    item.game_key = "gta6";
    item.archive_kind = cloud_control::ArchiveKind::ludusavi_full_zip;
    item.size_bytes = archive_->size();
    item.sha256 = crypto::sha256_hex(*archive_);
    item.state = cloud_control::CloudBackupState::ready;
    return item;
  }

  LaunchRestoreOrder order() {
    LaunchRestoreOrder order;
    order.local_saves = local_;
    order.cloud_host = cloud_;
    auto root = local_->neighbours.resolve_root(payload::Scope{7, "gta6", launch_install});
    EXPECT_TRUE(root);
    order.root = *root;
    order.install_folder = dir_ / "runtime";
    order.data_folder = dir_ / "local";
    order.still_wanted = [] { return true; };
    order.precheck = [] { return true; };
    order.game_running = [] { return false; };
    return order;
  }

  std::vector<saves::Receipt> local_snapshots(const LaunchRestoreOrder& order) const {
    std::vector<saves::Receipt> out;
    std::error_code ec;
    for (const auto& entry : stdfs::directory_iterator(order.root.snapshots_folder, ec))
      if (auto receipt = saves::read_snapshot_record(entry.path())) out.push_back(*receipt);
    return out;
  }

  testing::TempDir dir_;
  testing::maker::MakerServices maker_;
  testing::TestHttpsServer bucket_{{cloud_control::built_bucket_host()}};
  http::ScopedNetworkOverrides overrides_{launch_networks(maker_, bucket_)};
  std::shared_ptr<sessions::Sessions> sessions_ = std::make_shared<sessions::Sessions>();
  std::shared_ptr<local::LocalSaveService> local_;
  std::shared_ptr<host::CloudHostService> cloud_;
  CloudHostStates cloud_states_;
  std::shared_ptr<std::string> archive_;
  saves::RootTreeMap cloud_tree_;
};

TEST_F(CloudLaunchRestoreTest, RefusalsLeaveTheSaveFolderAsItWas) {
  struct Row {
    const char* case_name;
    bool wrong_digest;
    bool hold_save_files;
    bool game_running;
    bool saves_changed_after_listing;
  };
  const Row rows[] = {
      {"the archive's digest differs from the listing", true, false, false, false},
      {"a local restore holds the save files", false, true, false, false},
      {"the game started meanwhile", false, false, true, false},
      {"the local saves changed after they were listed", false, false, false, true},
  };
  for (const auto& row : rows) {
    auto o = order();
    auto chosen = item();
    if (row.wrong_digest) chosen.sha256 = std::string(64, '0');
    if (row.game_running) o.game_running = [] { return true; };
    if (row.saves_changed_after_listing) {
      // Listed while the player still had an older slot; the slot is
      // written again before the restore runs.
      testing::write_bytes(saves_folder() / "saves" / "slot.sav", "an older local slot");
      auto listed = cloud_bundle::collect_save_root_entries(o.root.set.targets);
      ASSERT_TRUE(listed);
      o.listed = std::move(*listed);
      testing::write_bytes(saves_folder() / "saves" / "slot.sav", "local slot");
    }
    std::optional<async::NamedExclusiveGuard> held;
    if (row.hold_save_files) {
      auto lock = saves::try_lock_gta6_save_files(local_->named_locks.get(), o.root.data_folder);
      ASSERT_TRUE(lock);
      held.emplace(std::move(*lock));
    }
    auto restored = restore_cloud_backup_for_launch(o, chosen);
    EXPECT_FALSE(restored) << row.case_name;
    EXPECT_EQ(testing::read_bytes(saves_folder() / "saves" / "slot.sav"), "local slot") << row.case_name;
    EXPECT_FALSE(stdfs::exists(saves_folder() / "saves" / "SGTA50001")) << row.case_name;
    EXPECT_FALSE(stdfs::exists(o.root.journal_path)) << row.case_name;
    for (const auto& receipt : local_snapshots(o)) EXPECT_NE(receipt.reason, saves::Reason::pre_restore) << row.case_name;
    // The run's staging folder is gone.
    std::error_code ec;
    EXPECT_TRUE(stdfs::is_empty(dir_ / "local" / "cloud-launch", ec) || !stdfs::exists(dir_ / "local" / "cloud-launch"))
        << row.case_name;
  }
}

TEST_F(CloudLaunchRestoreTest, AChosenBackupIsRestoredAndTheLocalSavesAreKeptFirst) {
  auto o = order();
  // Listed when the player chose, unchanged since.
  auto listed = cloud_bundle::collect_save_root_entries(o.root.set.targets);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  o.listed = std::move(*listed);
  auto restored = restore_cloud_backup_for_launch(o, item());
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(testing::read_bytes(saves_folder() / "saves" / "slot.sav"), "cloud slot");
  EXPECT_EQ(testing::read_bytes(saves_folder() / "saves" / "SGTA50001"), "cloud second slot");
  EXPECT_EQ(testing::read_bytes(saves_folder() / "storage" / "profile.bin"), "cloud profile");
  EXPECT_FALSE(stdfs::exists(o.root.journal_path)) << "the restore journal is settled";
  // Both the restored cloud save and the player's earlier saves stay as
  // local snapshots.
  std::optional<saves::Receipt> cloud;
  std::optional<saves::Receipt> kept;
  for (const auto& receipt : local_snapshots(o)) {
    if (receipt.reason == saves::Reason::cloud) cloud = receipt;
    if (receipt.reason == saves::Reason::pre_restore) kept = receipt;
  }
  ASSERT_TRUE(cloud);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*restored, cloud->content_sha256);
  EXPECT_EQ(cloud->tree, cloud_tree_);
  EXPECT_EQ(kept->tree.at("saves")->files.at("slot.sav").sha256, crypto::sha256_hex("local slot"));
  EXPECT_TRUE(stdfs::is_empty(dir_ / "local" / "cloud-launch"));
}

// Through the program's launch check: the player chooses the newest cloud
// backup, and the check lists the local saves just before it asks. Saves
// left as listed are replaced by the cloud's; a slot written while the
// dialog is open keeps the restore from replacing anything, and the check
// offers to try again.
TEST_F(CloudLaunchRestoreTest, TheProgramsLaunchCheckRestoresOnlyTheSavesItListedBeforeAsking) {
  consent::ClientState consent_state;
  const consent::Acceptance accepted{consent::agreement_version(consent::current_agreement()), "2026-12-10T08:00:00Z",
                                     consent::ConsentStage::login};
  ASSERT_TRUE(consent::store_consent(dir_ / "local", consent_state, accepted));
  struct Row {
    const char* case_name;
    bool written_while_asked;
    const char* slot_after;
  };
  const Row rows[] = {
      {"the saves left as listed", false, "cloud slot"},
      {"a slot written while the player is asked", true, "written while asked"},
  };
  for (const auto& row : rows) {
    stdfs::remove_all(saves_folder());
    testing::write_bytes(saves_folder() / "saves" / "slot.sav", "local slot");
    testing::write_bytes(saves_folder() / "storage" / "profile.bin", "local profile");
    stdfs::remove_all(order().root.snapshots_folder);
    stdfs::remove_all(dir_ / "local" / "cloud-saves");

    auto states = std::make_shared<CloudHostStates>();
    auto service = host::open_cloud_host_service(dir_ / "local");
    ASSERT_TRUE(service);
    CloudHostStart start;
    start.sessions = sessions_;
    start.local_saves = local_;
    start_program_cloud_host(*states, service, std::move(start));
    CloudLaunchCheckStart check;
    check.data_folder = dir_ / "local";
    check.sessions = sessions_;
    check.local_saves = local_;
    check.cloud_host = states;
    check.locks = local_->named_locks;
    check.install.managed_install = [this](const payload::Scope&) -> blocks::config::ManagedInstallAnswer {
      blocks::config::ManagedInstallFacts facts;
      facts.game_folder = dir_ / "runtime";
      facts.runtime_root = dir_ / "runtime";
      return std::optional(facts);
    };
    check.install.install_entry = [this](const payload::Scope&)
        -> Result<std::optional<CloudInstallEntry>, payload::TaskError> {
      return std::optional(CloudInstallEntry{dir_ / "runtime", "v1", {"saves", "storage"}});
    };
    check.available = [] { return std::optional(std::chrono::system_clock::now() + std::chrono::hours(1)); };
    check.emit = [](const std::string&, bool) { return true; };
    std::vector<std::string> titles;
    check.ask = [&](const host::LaunchDialog& dialog) -> std::optional<std::string> {
      titles.push_back(dialog.title);
      if (dialog.title == host::choice_title) {
        if (row.written_while_asked) testing::write_bytes(saves_folder() / "saves" / "slot.sav", "written while asked");
        return std::string(host::choice_newest);
      }
      return std::string(host::choice_local);
    };
    const auto run = make_cloud_launch_check(std::move(check));
    run("gta6", blocks::game::VerifiedInstallation{"v1", launch_install, (dir_ / "runtime").string()}, "");

    ASSERT_FALSE(titles.empty()) << row.case_name << ": nothing was offered";
    EXPECT_EQ(titles.front(), std::string(host::choice_title)) << row.case_name;
    EXPECT_EQ(testing::read_bytes(saves_folder() / "saves" / "slot.sav"), row.slot_after) << row.case_name;
    bool kept = false;
    for (const auto& receipt : local_snapshots(order())) kept = kept || receipt.reason == saves::Reason::pre_restore;
    EXPECT_EQ(kept, !row.written_while_asked) << row.case_name << ": the current saves are kept only by a restore";
    EXPECT_EQ(std::find(titles.begin(), titles.end(), std::string(host::restore_failed_title)) != titles.end(),
              row.written_while_asked)
        << row.case_name;
    EXPECT_FALSE(stdfs::exists(order().root.journal_path)) << row.case_name;
  }
}

// A child restoring the chosen backup is killed at each step inside the
// restore: the import's snapshot record, after the import, the protection
// snapshot's record, and each step of replacing the save folders. The next
// start settles the root; the save folders then hold wholly the old saves
// or wholly the cloud's, no restore journal is left, at most one copy of
// the local saves was kept and at most one cloud snapshot imported. A
// restore asked again then ends with the cloud's saves.
TEST_F(CloudLaunchRestoreTest, AChildKilledInsideTheRestoreLeavesOldOrNewSaves) {
  struct Cut {
    std::string point;
    int hit;
  };
  std::vector<Cut> cuts = {{std::string(saves::crash_receipt_pending), 1},
                           {std::string(cloud_bundle::crash_import_after_snapshot), 1},
                           {std::string(saves::crash_receipt_pending), 2}};
  for (const auto point : saves::save_replace_crash_points) {
    if (point == saves::crash_rollback_moved || point == saves::crash_rollback_rolled_back) continue;
    cuts.push_back({std::string(point), 1});
  }
  const auto networks = launch_networks(maker_, bucket_);
  for (const auto& cut : cuts) {
    const std::string name = cut.point + "#" + std::to_string(cut.hit);
    // Each cut starts from the player's own saves and no snapshots.
    stdfs::remove_all(saves_folder());
    testing::write_bytes(saves_folder() / "saves" / "slot.sav", "local slot");
    testing::write_bytes(saves_folder() / "storage" / "profile.bin", "local profile");
    auto o = order();
    stdfs::remove_all(o.root.snapshots_folder);
    stdfs::remove_all(dir_ / "local" / "cloud-launch");

    const auto order_path = dir_ / "launch-child.json";
    const auto chosen = item();
    LaunchChildOrder child{dir_.path().string(), networks.extra_ca_pem, networks.connect_to,
                           chosen.backup_id,     chosen.size_bytes,     chosen.sha256};
    testing::write_bytes(order_path, *json::to_json_text(child));
    // Everything the child needs is made before the fork: the servers'
    // threads keep running here, and the child starts afresh.
    std::vector<std::string> environment = {std::string(launch_child_order_variable) + "=" + order_path.string(),
                                            "RIDOD_CRASH_AT=" + cut.point,
                                            "RIDOD_CRASH_AT_HIT=" + std::to_string(cut.hit)};
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      if (!entry.starts_with("RIDOD_CRASH_AT") && !entry.starts_with(launch_child_order_variable))
        environment.emplace_back(entry);
    }
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    char program[] = "launch_restore_child";
    char* argv[] = {program, nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execve("/proc/self/exe", argv, envp.data());
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << name;
    ASSERT_EQ(WEXITSTATUS(status), platform::crash_exit_code) << name << ": the child did not reach its cut";

    // The next start settles the root's unfinished work.
    auto restarted = launch_local_saves(dir_.path());
    ASSERT_TRUE(restarted) << name;
    (void)local::recover_local_save_tasks(*restarted, payload::Scope{7, "gta6", launch_install}, o.root);
    EXPECT_FALSE(stdfs::exists(o.root.journal_path)) << name << ": the restore journal is settled";
    const std::string slot = testing::read_bytes(saves_folder() / "saves" / "slot.sav");
    const std::string profile = testing::read_bytes(saves_folder() / "storage" / "profile.bin");
    const bool second = stdfs::exists(saves_folder() / "saves" / "SGTA50001");
    const bool old_saves = slot == "local slot" && profile == "local profile" && !second;
    const bool new_saves = slot == "cloud slot" && profile == "cloud profile" && second;
    EXPECT_TRUE(old_saves || new_saves) << name << ": " << slot << " / " << profile;
    int kept = 0;
    int imported = 0;
    for (const auto& receipt : local_snapshots(o)) {
      if (receipt.reason == saves::Reason::pre_restore) ++kept;
      if (receipt.reason == saves::Reason::cloud) ++imported;
    }
    EXPECT_LE(kept, 1) << name << ": a second copy of the local saves";
    EXPECT_LE(imported, 1) << name;
    if (new_saves) {
      EXPECT_EQ(kept, 1) << name << ": the cloud's saves replaced the local ones without a kept copy";
    }

    // Asked again, the restore ends with the cloud's saves.
    auto again = launch_order_in(dir_.path(), restarted, cloud_);
    auto restored = restore_cloud_backup_for_launch(again, chosen);
    ASSERT_TRUE(restored) << name << ": " << restored.error();
    EXPECT_EQ(testing::read_bytes(saves_folder() / "saves" / "slot.sav"), "cloud slot") << name;
    EXPECT_EQ(testing::read_bytes(saves_folder() / "saves" / "SGTA50001"), "cloud second slot") << name;
  }
}

}  // namespace
}  // namespace ridod::program
