// The saves feature as the program composes it, after every setup step ran
// in a temporary home: the local saves service asks the shell's dialogs and
// tells the main view of a used game, the cloud availability watcher runs
// exactly when the sign-in sessions do, and a GTA6 page launch's save seams
// read the home's slot records and the program's local saves; the cloud-save
// host opens on the home's local data and asks the shell's dialog and the
// sign-in. A launch's pending record carries the account signed in at the
// launch, a restore settles the pending backups of the saves it
// replaces, and a backup kept only in its frozen copy is the page's to
// retry.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <asio/post.hpp>

#include "blocks/cloud_saves/host/cloud_host.hpp"
#include "blocks/foundation/foundation_start.hpp"
#include "blocks/game/game_host.hpp"
#include "blocks/game/managed_launch.hpp"
#include "blocks/logs/logs_host.hpp"
#include "blocks/logs/run_writer.hpp"
#include "blocks/saves/auto_backup/auto_backup.hpp"
#include "blocks/saves/local/local_saves.hpp"
#include "blocks/saves/local/restore_resume.hpp"
#include "commands/block_manifest/block_list.hpp"
#include "commands/block_manifest/release_store.hpp"
#include "commands/sessions/sessions.hpp"
#include "core/async/runtime.hpp"
#include "core/crypto/sha256.hpp"
#include "core/http/network_settings.hpp"
#include "core/json/json.hpp"
#include "platform/process.hpp"
#include "platform/process_list.hpp"
#include "program/composition/program.hpp"
#include "program/game/compose.hpp"
#include "program/game/game_block_commands.hpp"
#include "program/saves/auto_backup_wiring.hpp"
#include "program/saves/cloud_host_commands.hpp"
#include "program/saves/compose.hpp"
#include "program/saves/local_save_commands.hpp"
#include "program/signed_content/compose.hpp"
#include "program/signed_content/signed_commands.hpp"
#include "program/signed_content/session_commands.hpp"
#include "program/support/hosted_program.hpp"
#include "program/support/program_fixture.hpp"
#include "program/support/signed_page.hpp"
#include "saves/snapshot/pending_backup.hpp"
#include "saves/snapshot/snapshot_receipt.hpp"
#include "saves/store/save_journal.hpp"
#include "saves/store/save_locks.hpp"
#include "saves/store/save_replacement.hpp"
#include "saves/store/save_tree.hpp"
#include "shell/core/lifecycle.hpp"
#include "shell/core/permissions.hpp"
#include "shell/core/setup_steps.hpp"
#include "support/maker_services/maker_services.hpp"
#include "support/managed_install_records.hpp"
#include "support_blocks/block_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/wire/recorded_forms.hpp"

namespace ridod::program {
namespace {

namespace stdfs = std::filesystem;
namespace local = blocks::saves_local;

// The whole program, its commands registered and every setup step run in
// the fixture's home, as `ShellApp::run` does.
struct SetUpProgram : testing::HostedProgram {
  SetUpProgram() {
    EXPECT_TRUE(register_commands());
    run_setup();
  }
};

// The files of the local data folder that the saves could write: the
// signed-content cache is left out, since the tools' catalogue load that
// the setup started may still be writing there.
std::set<std::string> list_files(const stdfs::path& folder) {
  std::set<std::string> files;
  for (auto it = stdfs::recursive_directory_iterator(folder); it != stdfs::recursive_directory_iterator(); ++it) {
    if (it->is_directory() && it->path() == folder / "signed-content") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) files.insert(it->path().string());
  }
  return files;
}

// A managed GTA6 installation of the home: its game folder, its slot with
// the runtime's save data folder, and the engine's records naming them.
ridod::testing::PlantedManagedInstall plant_gta6_install(const stdfs::path& local_data, const stdfs::path& home) {
  ridod::testing::PlantedManagedInstall planted;
  planted.install_id = std::string(12, 'e');
  planted.game_root = home / "games" / "GTA6";
  planted.slot_directory = home / "games" / "GTA6-RIDOD";
  planted.runtime_sha256 = std::string(64, 'f');
  stdfs::create_directories(planted.game_root);
  stdfs::create_directories(planted.slot_directory / "Vantle" / "data" / "7952987A" / "saves");
  ridod::testing::plant_managed_install(local_data, planted);
  return planted;
}

// The stand-in's signed GTA6 release loaded as a mount loads a page's
// release (the stand-in's list taken under its own maker key), and put
// among the program's mounted pages: what the program's save roots and
// launch hook read of a mounted page. A build whose block list key is
// not the stand-in's cannot mount it through the list itself.
void place_stand_in_gta6_page(testing::HostedProgram& run, const ridod::testing::maker::MakerServices& maker,
                              std::shared_ptr<const block_manifest::LoadedBlockRelease>& placed) {
  namespace bm = block_manifest;
  const auto folder = run.fixture().home() / "stand-in-release";
  auto list = bm::make_block_list_state(bm::BlockListStart{std::string(bm::normal_app_identifier),
                                                           maker.maker_key().public_key_base64(), folder / "list",
                                                           maker.hosts().blocks});
  ASSERT_TRUE(list);
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  list->ensure_loaded();
  ASSERT_TRUE(list->apply_refresh(
      bm::BlockListState::FetchSuccess{maker.block_list_text(),
                                       ridod::testing::sign_list(maker.maker_key(), maker.block_list_text()), {}},
      now));
  const auto& files = maker.release("gta6");
  ridod::testing::write_release_files(folder / "release", files);
  const auto assignment = bm::current_block_release_for_game(*list, "gta6", std::nullopt);
  ASSERT_TRUE(assignment);
  const auto& url = files.release.page.url;
  auto plan = bm::plan_block_release_artifacts(bm::ReleaseChannel::production, "gta6", files.release,
                                               url.substr(8, url.find('/', 8) - 8));
  ASSERT_TRUE(plan);
  auto loaded = bm::load_block_release_dir(folder / "release", "gta6", files.release, *assignment, *plan);
  ASSERT_TRUE(loaded) << loaded.error().word();
  const auto app = run.ctx().states().signed_states->block_app();
  ASSERT_TRUE(app && app->preview);
  placed = std::shared_ptr<const bm::LoadedBlockRelease>(std::move(*loaded));
  app->preview->mounted_packages.lock_ignoring_poison()->insert_or_assign("gta6", placed);
}

TEST(SavesComposition, TheLocalSavesAskTheShellsDialogsAndTellTheMainViewOfAUsedGame) {
  SetUpProgram run;
  const auto service = run.ctx().states().local_save_states->service();
  ASSERT_TRUE(service) << "the local saves service started on the foundation's store";

  // A delete asks the shell's confirm dialog with its own texts; the
  // player's answer is the service's.
  const auto deleting = local::delete_confirmation("gta6");
  ASSERT_TRUE(service->neighbours.confirm);
  run.dialogs().script_confirm(true);
  EXPECT_TRUE(service->neighbours.confirm(deleting));
  EXPECT_FALSE(service->neighbours.confirm(deleting)) << "unscripted: declined";

  // A VevidovORO player's folder is picked in the shell's folder dialog.
  ASSERT_TRUE(service->neighbours.pick_folder);
  const auto player = run.fixture().home() / "steam" / "userdata" / "42";
  run.dialogs().script_folder(player);
  EXPECT_EQ(service->neighbours.pick_folder({std::string(local::pbz_player_dialog_title), run.fixture().home()}),
            player);
  EXPECT_EQ(service->neighbours.pick_folder({std::string(local::pbz_player_dialog_title), run.fixture().home()}),
            std::nullopt)
      << "unscripted: cancelled";

  const auto asked = run.dialogs().asked();
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(asked[0].kind, "confirm");
  EXPECT_EQ(asked[0].title, deleting.title);
  EXPECT_EQ(asked[0].message, deleting.message);
  EXPECT_EQ(asked[2].kind, "folder");
  EXPECT_EQ(asked[2].title, local::pbz_player_dialog_title);

  // A game used through the saves reaches the main view at the shell.
  ASSERT_TRUE(service->neighbours.game_used);
  service->neighbours.game_used("gta6");
  EXPECT_EQ(run.events_starting("main:block-game-used \"gta6\""), 1u);

  // A manual snapshot clears its markers under the automatic backups' own
  // pending-record lock.
  ASSERT_TRUE(service->neighbours.hold_pending_records);
  auto held = service->neighbours.hold_pending_records();
  ASSERT_TRUE(held.owns_lock());
  const std::mutex* seam = held.mutex();
  held.unlock();
  EXPECT_EQ(seam, ridod::blocks::auto_backup::hold_pending_records().mutex());
}

TEST(SavesComposition, TheCloudAvailabilityWatcherRunsExactlyWhenTheSessionsDo) {
  // Composed step by step on the fixture's context: no watcher before the
  // sessions start, one after.
  {
    testing::ProgramFixture fixture;
    auto& ctx = fixture.context();
    open_signed(ctx);
    open_saves(ctx);
    compose_cloud_availability(ctx);
    EXPECT_FALSE(ctx.states().cloud_watcher) << "no sessions: nobody to watch for";
    compose_sessions(ctx);
    ASSERT_TRUE(ctx.states().sessions->sessions());
    compose_cloud_availability(ctx);
    EXPECT_TRUE(ctx.states().cloud_watcher);
    stop_saves(ctx);
    EXPECT_FALSE(ctx.states().cloud_watcher) << "stopping the saves ends the watcher";
  }
  // The whole program's setup starts both. Its announcement of
  // "cloud-save-availability-changed" needs a mounted signed GTA6 page
  // whose cloud saves are offered; with none mounted availability never
  // turns on, so the main view hears nothing even while a sign-in comes
  // and goes.
  SetUpProgram run;
  const auto running = run.ctx().states().sessions->sessions();
  ASSERT_TRUE(running);
  EXPECT_TRUE(run.ctx().states().cloud_watcher);
  ASSERT_TRUE(running->set_session(sessions::Session{5, "tok"}, sessions::SessionStamp{"a", 1}));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past the watcher's one-second poll
  EXPECT_EQ(run.events_starting("main:cloud-save-availability-changed"), 0u);
}

TEST(SavesComposition, AGta6PageLaunchsSaveSeamsReadTheHomesSlotAndTheProgramsLocalSaves) {
  SetUpProgram run;
  const auto services = run.ctx().states().game_blocks->services();
  ASSERT_TRUE(services);
  ASSERT_TRUE(services->page_launch_save_scope);
  ASSERT_TRUE(services->finish_pending_profile_restore);
  ASSERT_TRUE(services->prepare_launch_backup);
  ASSERT_TRUE(services->cloud_launch_check);
  const auto planted = plant_gta6_install(run.local_data(), run.fixture().home());
  const auto runtime_root = planted.slot_directory / "Vantle";

  // The launch starts on the saves of the installation's own slot, as the
  // engine's records in the home name it; another installation has none.
  const auto scope = services->page_launch_save_scope(planted.install_id, 0, std::nullopt);
  ASSERT_TRUE(scope) << scope.error().message;
  ASSERT_TRUE(*scope);
  EXPECT_EQ((*scope)->install_id, planted.install_id);
  EXPECT_EQ((*scope)->data_root, runtime_root);
  EXPECT_TRUE((*scope)->restore_record.string().starts_with(run.local_data().string()))
      << (*scope)->restore_record;
  const auto other = services->page_launch_save_scope(std::string(12, 'a'), 0, std::nullopt);
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);

  // The logs block's run records name the scope the launch is checked
  // under: its lookup is the same source over the same records.
  const auto logs = run.ctx().states().signed_states->logs_block_host();
  ASSERT_TRUE(logs);
  ASSERT_TRUE(logs->services.lookups.find_save_scope);
  payload::Scope page;
  page.game = "gta6";
  page.install = planted.install_id;
  const auto recorded = logs->services.lookups.find_save_scope(page);
  ASSERT_TRUE(recorded);
  ASSERT_TRUE(*recorded);
  EXPECT_EQ((*recorded)->install_id, planted.install_id);
  EXPECT_EQ((*recorded)->data_root, runtime_root);
  EXPECT_EQ((*recorded)->restore_record, (*scope)->restore_record);
  page.install = std::string(12, 'a');
  const auto none = logs->services.lookups.find_save_scope(page);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // A restore record of those saves holds the launch until it is gone.
  EXPECT_FALSE(services->finish_pending_profile_restore(**scope));
  ridod::testing::write_bytes((*scope)->restore_record, "{}");
  EXPECT_TRUE(services->finish_pending_profile_restore(**scope));
  stdfs::remove((*scope)->restore_record);
  EXPECT_FALSE(services->finish_pending_profile_restore(**scope));

  // The launch's backup is the program's local saves' to keep. Its record
  // is made only on a save root the local saves resolve for the mounted
  // page's installation: with no page mounted the launch goes on without
  // one, and nothing is written (the other half, a launch refused while the
  // local saves are not there, is the next test's).
  const blocks::game::VerifiedInstallation installation{"pc", planted.install_id, planted.game_root.string()};
  blocks::game::LaunchBackupFacts facts;
  facts.save_declaration.emplace();
  const auto before = list_files(run.local_data());
  const auto backup = services->prepare_launch_backup("gta6", installation, facts);
  ASSERT_TRUE(backup) << backup.error().message;
  EXPECT_FALSE(*backup);
  EXPECT_EQ(list_files(run.local_data()), before);

  // The cloud check's question goes to the shell's choice dialog only once
  // a mounted signed GTA6 page grants the save backup; with none mounted the
  // launch goes on and nothing is asked.
  EXPECT_EQ(services->cloud_launch_check("gta6", installation, ""), blocks::game::CloudLaunchStep::went_on);
  EXPECT_EQ(services->cloud_launch_check("pbz", installation, ""), blocks::game::CloudLaunchStep::went_on);
  EXPECT_TRUE(run.dialogs().asked().empty());
}

// The cloud-save host as the program's setup opens and fills it: opened on
// the home's local data folder (a download its last run cut off is swept
// from there), its sign-in generation the one the main page's sign-in set,
// and its confirmations in the shell's dialog with the host's own texts.
TEST(SavesComposition, TheCloudSaveHostIsOpenedOnTheHomesDataAndAsksTheShellAndTheSignIn) {
  testing::HostedProgram run;
  const auto cut_off = run.fixture().data_folder() / "cloud-save-downloads" / std::string(32, 'a');
  ridod::testing::write_bytes(cut_off / "backup.zip", "part");
  ASSERT_TRUE(run.register_commands());
  run.run_setup();
  ASSERT_EQ(run.local_data(), run.fixture().data_folder());
  EXPECT_FALSE(stdfs::exists(cut_off)) << "the cut-off download swept when the host opened";
  EXPECT_TRUE(stdfs::is_directory(cut_off.parent_path()));
  const auto service = run.ctx().states().cloud_host_states->service();
  ASSERT_TRUE(service) << "the host filled once the block app exists";

  ASSERT_TRUE(service->neighbours.sign_in_generation);
  EXPECT_EQ(service->neighbours.sign_in_generation(), 0u) << "nobody signed in";
  const auto signed_in = run.call("auth_set_session", R"({"session":{"accountId":7,"accessToken":"tok"},)"
                                                      R"("stamp":{"loginInstance":"login-7","tokenGeneration":3}})");
  ASSERT_TRUE(signed_in.ok) << json::to_text(signed_in.value);
  const auto identity = run.ctx().states().sessions->sessions()->identity();
  ASSERT_TRUE(identity.signed_in);
  EXPECT_NE(identity.generation, 0u);
  EXPECT_EQ(service->neighbours.sign_in_generation(), identity.generation) << "the sign-in's generation";
  const auto signed_out =
      run.call("auth_set_session", R"({"session":null,"stamp":{"loginInstance":"login-7","tokenGeneration":4}})");
  ASSERT_TRUE(signed_out.ok) << json::to_text(signed_out.value);
  EXPECT_EQ(service->neighbours.sign_in_generation(), 0u) << "signed out";

  const blocks::cloud_host::CloudConfirm trash{"移到回收站", "这份云存档将移到回收站。"};
  ASSERT_TRUE(service->neighbours.confirm);
  run.dialogs().script_confirm(true);
  EXPECT_TRUE(service->neighbours.confirm(trash));
  EXPECT_FALSE(service->neighbours.confirm(trash)) << "unscripted: declined";
  const auto asked = run.dialogs().asked();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].kind, "confirm");
  EXPECT_EQ(asked[0].title, trash.title);
  EXPECT_EQ(asked[0].message, trash.message);
}

// The local save store as the program's setup opens it: on the home's
// local data folder (its task store there, a snapshot preview an earlier
// run left swept from it) and under the foundation's lock table, so a
// save folder the foundation's holder has locked is not the service's.
TEST(SavesComposition, TheLocalSaveStoreOpensOnTheHomesDataUnderTheFoundationsLocks) {
  testing::HostedProgram run;
  const auto left_preview =
      run.fixture().data_folder() / "local-saves" / "snapshots" / std::string(64, 'a') / "preview-left";
  ridod::testing::write_bytes(left_preview / "saves" / "slot.sav", "preview");
  ASSERT_TRUE(run.register_commands());
  run.run_setup();
  const auto service = run.ctx().states().local_saves;
  ASSERT_TRUE(service) << "the store opened on the home's local data";
  EXPECT_EQ(service->data_folder, run.local_data());
  EXPECT_TRUE(stdfs::is_directory(run.local_data() / "local-saves"));
  EXPECT_FALSE(stdfs::exists(left_preview)) << "the earlier run's preview swept as the store opened";
  EXPECT_TRUE(stdfs::is_directory(left_preview.parent_path()));

  const std::string install_id(12, 'e');
  {
    auto held = async::try_lock_named_exclusive(*run.ctx().states().foundation->named_locks, saves::gta6_scope_lock,
                                                install_id);
    ASSERT_TRUE(held);
    EXPECT_FALSE(async::try_lock_named_exclusive(*service->named_locks, saves::gta6_scope_lock, install_id))
        << "the foundation's holder keeps the installation's saves";
  }
  EXPECT_TRUE(async::try_lock_named_exclusive(*service->named_locks, saves::gta6_scope_lock, install_id))
      << "released there, free here";
}

// The save code's start as the program's setup runs it: a GTA6 restore a
// crash cut off, of a managed installation whose slot binding in the home
// still names its runtime folder, is rolled back off the main thread
// before any page touches the saves: the old saves are back and the
// journal on disk says so.
TEST(SavesComposition, AtStartUpACutOffGta6RestoreOfABoundSlotIsRolledBack) {
  testing::HostedProgram run;
  const auto data = run.fixture().data_folder();
  const auto planted = plant_gta6_install(data, run.fixture().home());
  const auto runtime = planted.slot_directory / "Vantle";
  ASSERT_EQ(local::find_managed_slot_runtime_root(data, planted.install_id), runtime);
  const auto root = local::gta6_save_root(data, planted.install_id, runtime);
  const auto saves_folder = root.data_folder / "saves";
  ridod::testing::write_bytes(saves_folder / "slot.sav", "first");
  ridod::testing::write_bytes(root.data_folder / "storage" / "profile.bin", "profile");
  // The restore stopped after the snapshot's saves were moved in.
  auto before = saves::measure_save_set_trees(root.set);
  ASSERT_TRUE(before);
  saves::Journal journal;
  journal.operation_id = std::string(32, '7');
  for (const auto& target : root.set.targets) journal.targets.push_back(target.folder.string());
  auto work = saves::resolve_save_work_folder(root.set.targets, root.journal_path, journal.operation_id);
  ASSERT_TRUE(work);
  for (const char* sub : {"replacement", "original", "unused"}) stdfs::create_directories(*work / sub);
  stdfs::rename(saves_folder, *work / "original" / "saves");
  ridod::testing::write_bytes(saves_folder / "slot.sav", "second");
  ridod::testing::write_bytes(saves_folder / "new.sav", "new");
  auto after = saves::measure_save_set_trees(root.set);
  ASSERT_TRUE(after);
  journal.before = *before;
  journal.after = *after;
  stdfs::create_directories(root.journal_path.parent_path());
  ASSERT_TRUE(saves::write_save_journal(root.journal_path, journal));

  ASSERT_TRUE(run.register_commands());
  run.run_setup();
  const auto rolled_back = [&] {
    auto read = saves::read_save_journal(root.journal_path);
    return read && *read && (*read)->rolled_back && !(*read)->committed;
  };
  for (int i = 0; i < 500 && !rolled_back(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(rolled_back()) << "the journal at " << root.journal_path << " still pending";
  EXPECT_EQ(ridod::testing::read_bytes(saves_folder / "slot.sav"), "first");
  EXPECT_FALSE(stdfs::exists(saves_folder / "new.sav"));
  EXPECT_EQ(ridod::testing::read_bytes(root.data_folder / "storage" / "profile.bin"), "profile");
}

// A restore a signed-in player started, cut off before its commit (the
// program killed while the snapshot's saves were being moved in): at the
// next start the program rolls it back, and a launch of the install, which
// recovers as nobody's sign-in, settles the journal. The player's own row
// then reads that outcome ("rolled_back", with its protection snapshot),
// not an interrupted restore, and the journal goes only once it does.
// The install is a mounted page's, whose configured runtime the local
// saves resolve the root of.
TEST(SavesComposition, ASignedInPlayersRestoreCutBeforeItsCommitReadsAsThatPlayersOutcomeAfterTheNextStart) {
  ridod::testing::maker::MakerServices maker;
  http::ScopedNetworkOverrides network(maker.overrides());
  testing::HostedProgram run;
  const auto data = run.fixture().data_folder();
  const auto game = testing::plant_steam_game(run.fixture().home(), ridod::testing::page_game_steam_app_id("gta6"),
                                              "Page Game", std::string(ridod::testing::page_game_executable));
  ridod::testing::PlantedManagedInstall planted;
  planted.install_id = blocks::game::installation_identifier("gta6", "pc", game.string());
  planted.game_root = game;
  planted.slot_directory = game.parent_path() / "GTA6-RIDOD";
  planted.runtime_artifact_id = std::string(ridod::testing::configured_runtime_artifact);
  planted.runtime_sha256 = crypto::sha256_hex(ridod::testing::configured_runtime_bytes);
  const auto runtime = planted.slot_directory / "Vantle";
  ridod::testing::write_bytes(runtime / "bin" / "vantle.exe", ridod::testing::configured_runtime_bytes);
  ridod::testing::plant_managed_install(data, planted);
  const auto root = local::gta6_save_root(data, planted.install_id, runtime);
  const auto saves_folder = root.data_folder / "saves";
  ridod::testing::write_bytes(saves_folder / "slot.sav", "first");
  ridod::testing::write_bytes(root.data_folder / "storage" / "profile.bin", "profile");

  // The stopped program's row of player 7's restore, as its job filed it.
  std::string operation;
  {
    auto store = blocks::open_save_store(data);
    ASSERT_TRUE(store);
    blocks::Binding binding;
    binding.scope.game = "gta6";
    binding.scope.install = planted.install_id;
    binding.scope.account = 7;
    const blocks::BlockCaller caller{binding, blocks::AdmissionCheck(std::make_shared<blocks::PagePermit>()),
                                     payload::PermissionGroup::save};
    auto started = (*store)->start_or_join(caller, "restore-7", "", json::Value("restore-7"));
    ASSERT_TRUE(started);
    blocks::SaveWorkKind kind;
    kind.tag = blocks::SaveWorkKind::Tag::restore;
    auto accepted = (*store)->accept(std::move(std::get<0>(*started)), caller,
                                     blocks::Work{root.snapshots_folder.filename().string(), std::move(kind)},
                                     payload::SaveTaskState{"writing", std::nullopt, std::nullopt});
    ASSERT_TRUE(accepted);
    operation = accepted->operation_id;
  }
  // Its journal, the snapshot's saves moved in but not committed.
  auto before = saves::measure_save_set_trees(root.set);
  ASSERT_TRUE(before);
  saves::Journal journal;
  journal.operation_id = local::save_folder_id(operation);
  for (const auto& target : root.set.targets) journal.targets.push_back(target.folder.string());
  auto work = saves::resolve_save_work_folder(root.set.targets, root.journal_path, journal.operation_id);
  ASSERT_TRUE(work);
  for (const char* sub : {"replacement", "original", "unused"}) stdfs::create_directories(*work / sub);
  stdfs::rename(saves_folder, *work / "original" / "saves");
  ridod::testing::write_bytes(saves_folder / "slot.sav", "restored");
  auto after = saves::measure_save_set_trees(root.set);
  ASSERT_TRUE(after);
  journal.before = *before;
  journal.after = *after;
  stdfs::create_directories(root.journal_path.parent_path());
  ASSERT_TRUE(saves::write_save_journal(root.journal_path, journal));

  // The next start.
  ASSERT_TRUE(run.register_commands());
  run.run_setup();
  const auto rolled_back = [&] {
    auto read = saves::read_save_journal(root.journal_path);
    return read && *read && (*read)->rolled_back;
  };
  for (int i = 0; i < 500 && !rolled_back(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(rolled_back()) << "the journal at " << root.journal_path << " still pending";
  EXPECT_EQ(ridod::testing::read_bytes(saves_folder / "slot.sav"), "first");

  // A page launch of the install settles what is left of the restore.
  std::shared_ptr<const block_manifest::LoadedBlockRelease> page;
  ASSERT_NO_FATAL_FAILURE(place_stand_in_gta6_page(run, maker, page));
  const auto services = run.ctx().states().game_blocks->services();
  ASSERT_TRUE(services && services->page_launch_save_scope && services->finish_pending_profile_restore);
  const auto scope = services->page_launch_save_scope(planted.install_id, 0, std::nullopt);
  ASSERT_TRUE(scope && *scope);
  EXPECT_FALSE(services->finish_pending_profile_restore(**scope)) << "the restore record holds the launch";
  EXPECT_FALSE(stdfs::exists(root.journal_path));

  const auto service = run.ctx().states().local_save_states->service();
  ASSERT_TRUE(service && service->store);
  const auto rows = service->store->list_rows();
  ASSERT_TRUE(rows);
  const auto row = std::find_if(rows->begin(), rows->end(),
                                [&](const auto& r) { return r.snapshot.operation_id == operation; });
  ASSERT_NE(row, rows->end()) << "the player's row is gone";
  EXPECT_EQ(row->scope.account, 7u);
  EXPECT_EQ(row->snapshot.state.status, "rolled_back");
  ASSERT_TRUE(row->snapshot.state.result);
  EXPECT_EQ(json::to_text(*row->snapshot.state.result),
            R"({"protectionSnapshotId":")" + journal.operation_id + R"("})");
}

// A signed-in player's restore that rolled back and was settled into its
// row, whose finish the stopped program cut off once the journal went:
// its work folder beside the saves (its "original" empty) is gone after
// the next start, with no page of that player ever reading, and the
// player's row keeps its outcome.
TEST(SavesComposition, APlayersRestoreCutAtItsFinishLeavesNoWorkFolderAfterTheNextStart) {
  testing::HostedProgram run;
  const auto data = run.fixture().data_folder();
  const auto planted = plant_gta6_install(data, run.fixture().home());
  const auto runtime = planted.slot_directory / "Vantle";
  const auto root = local::gta6_save_root(data, planted.install_id, runtime);
  ridod::testing::write_bytes(root.data_folder / "saves" / "slot.sav", "first");
  ridod::testing::write_bytes(root.data_folder / "storage" / "profile.bin", "profile");
  std::string operation;
  {
    auto store = blocks::open_save_store(data);
    ASSERT_TRUE(store);
    blocks::Binding binding;
    binding.scope.game = "gta6";
    binding.scope.install = planted.install_id;
    binding.scope.account = 7;
    const blocks::BlockCaller caller{binding, blocks::AdmissionCheck(std::make_shared<blocks::PagePermit>()),
                                     payload::PermissionGroup::save};
    auto started = (*store)->start_or_join(caller, "restore-7", "", json::Value("restore-7"));
    ASSERT_TRUE(started);
    blocks::SaveWorkKind kind;
    kind.tag = blocks::SaveWorkKind::Tag::restore;
    auto accepted = (*store)->accept(std::move(std::get<0>(*started)), caller,
                                     blocks::Work{root.snapshots_folder.filename().string(), std::move(kind)},
                                     payload::SaveTaskState{"rolled_back", std::nullopt, std::nullopt});
    ASSERT_TRUE(accepted);
    operation = accepted->operation_id;
  }
  auto work = saves::resolve_save_work_folder(root.set.targets, root.journal_path, local::save_folder_id(operation));
  ASSERT_TRUE(work);
  for (const char* sub : {"replacement", "original"}) stdfs::create_directories(*work / sub);
  ridod::testing::write_bytes(*work / "unused" / "saves" / "slot.sav", "the snapshot's copy");
  // The restore's journal folder, its journal finished.
  stdfs::create_directories(root.journal_path.parent_path());

  ASSERT_TRUE(run.register_commands());
  run.run_setup();
  for (int i = 0; i < 500 && stdfs::exists(*work); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(stdfs::exists(*work)) << "the start left the work folder of player 7's restore";
  EXPECT_EQ(ridod::testing::read_bytes(root.data_folder / "saves" / "slot.sav"), "first");
  const auto service = run.ctx().states().local_save_states->service();
  ASSERT_TRUE(service && service->store);
  const auto rows = service->store->list_rows();
  ASSERT_TRUE(rows);
  const auto row = std::find_if(rows->begin(), rows->end(),
                                [&](const auto& r) { return r.snapshot.operation_id == operation; });
  ASSERT_NE(row, rows->end());
  EXPECT_EQ(row->snapshot.state.status, "rolled_back");
}

// The automatic backups as the program fills them, through a GTA6 launch's
// record steps on the home's local data: the record of a launch declaring
// cloud saves carries the account the main page signed in (none once it
// signed out), and an earlier record a later launch moved aside learns its
// run's end from the run records the program's logs host keeps, so a
// launch that does not start puts it back with that end.
TEST(SavesComposition, AGta6LaunchRecordCarriesTheSignInAndLearnsItsRunsEndFromTheProgramsRunRecords) {
  namespace ab = blocks::auto_backup;
  SetUpProgram run;
  const auto backups = run.ctx().states().auto_backups;
  const auto& logs_host = run.ctx().states().foundation->logs_host;
  ASSERT_TRUE(backups);
  ASSERT_TRUE(logs_host);
  const std::string install(12, 'e');
  const auto runtime = run.fixture().home() / "games" / "GTA6-RIDOD" / "Vantle";
  stdfs::create_directories(runtime / "data" / "7952987A" / "saves");
  const auto signed_in = run.call("auth_set_session", R"({"session":{"accountId":7,"accessToken":"tok"},)"
                                                      R"("stamp":{"loginInstance":"login-7","tokenGeneration":3}})");
  ASSERT_TRUE(signed_in.ok) << json::to_text(signed_in.value);

  // The run of the first launch, in the logs host's records of account 7.
  blocks::logs::ManagedRunFacts facts;
  facts.data_folder = logs_host->data_folder;
  facts.account = 7;
  facts.install_id = install;
  facts.runtime_root = runtime;
  facts.game_sha256 = std::string(64, 'c');
  facts.operation = std::string(32, 'd');
  auto game_run = blocks::logs::ManagedRun::open(facts);
  ASSERT_TRUE(game_run);
  ASSERT_TRUE(game_run->record_started(4242));
  std::this_thread::sleep_for(std::chrono::milliseconds(10));

  const auto launch = [&](std::chrono::system_clock::time_point at) {
    auto pending = ab::build_gta6_pending_backup(install, runtime, at);
    EXPECT_TRUE(pending) << (pending ? "" : pending.error());
    if (!pending) return saves::PendingBackup{};
    pending->scope.account = 7;
    pending->declaration.cloud = true;
    payload::SaveMember member;
    member.member_id = "saves";
    member.relative_path = "data/7952987A/saves";
    pending->declaration.members = {member};
    return *pending;
  };
  const auto live = [&](const saves::PendingBackup& pending) {
    return saves::load_pending_backup(ab::pending_backups_folder(run.local_data()),
                                      ab::live_pending_backup_path(run.local_data(), pending));
  };

  const auto first = launch(std::chrono::system_clock::now());
  auto first_steps = backups->launch_record_steps(first, std::nullopt);
  ASSERT_TRUE(first_steps.record());
  const auto recorded = live(first);
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->key, first.key);
  EXPECT_EQ(recorded->cloud_account, std::optional<std::uint64_t>(7)) << "the main page's sign-in";
  EXPECT_EQ(recorded->exit, std::nullopt);

  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(game_run->record_ended(1));
  const auto signed_out =
      run.call("auth_set_session", R"({"session":null,"stamp":{"loginInstance":"login-7","tokenGeneration":4}})");
  ASSERT_TRUE(signed_out.ok) << json::to_text(signed_out.value);

  const auto second = launch(std::chrono::system_clock::now());
  ASSERT_NE(second.key, first.key);
  auto second_steps = backups->launch_record_steps(second, std::nullopt);
  ASSERT_TRUE(second_steps.record());
  const auto replaced = live(second);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->key, second.key);
  EXPECT_EQ(replaced->cloud_account, std::nullopt) << "signed out: no account carried";

  // The second launch did not start: the first record is back with the end
  // its run record tells.
  second_steps.roll_back();
  const auto put_back = live(first);
  ASSERT_TRUE(put_back);
  EXPECT_EQ(put_back->key, first.key);
  EXPECT_EQ(put_back->exit, saves::SaveExitKind::after_crash) << "from the logs host's run record";
}

// A GTA6 launch through the program's own launch hook, on the install of
// a mounted page: its pending record carries the account signed in at the
// launch (the program's sign-in state, through the program's filling),
// which is the account its run's cloud hand-off goes to; a launch while
// signed out carries none, and its run goes to no account's cloud.
TEST(SavesComposition, AGta6LaunchsRecordCarriesTheAccountSignedInAtTheLaunchForItsCloudHandOff) {
  namespace ab = blocks::auto_backup;
  ridod::testing::maker::MakerServices::Options options;
  options.cloud_save_grant = true;
  ridod::testing::maker::MakerServices maker(std::move(options));
  http::ScopedNetworkOverrides network(maker.overrides());
  SetUpProgram run;
  std::shared_ptr<const block_manifest::LoadedBlockRelease> page;
  ASSERT_NO_FATAL_FAILURE(place_stand_in_gta6_page(run, maker, page));
  // The save declaration of the page's version "pc", as the game host
  // hands it to the hook.
  const auto& versions = page->game.description.versions;
  const auto version = std::find_if(versions.begin(), versions.end(), [](const auto& v) { return v.versionId == "pc"; });
  ASSERT_NE(version, versions.end());
  ASSERT_TRUE(version->saveSync && version->saveSync->cloud);
  const auto game = testing::plant_steam_game(run.fixture().home(), ridod::testing::page_game_steam_app_id("gta6"),
                                              "Page Game", std::string(ridod::testing::page_game_executable));
  ridod::testing::PlantedManagedInstall planted;
  planted.install_id = blocks::game::installation_identifier("gta6", "pc", game.string());
  planted.game_root = game;
  planted.slot_directory = game.parent_path() / "GTA6-RIDOD";
  planted.runtime_artifact_id = std::string(ridod::testing::configured_runtime_artifact);
  planted.runtime_sha256 = crypto::sha256_hex(ridod::testing::configured_runtime_bytes);
  const auto runtime = planted.slot_directory / "Vantle";
  ridod::testing::write_bytes(runtime / "bin" / "vantle.exe", ridod::testing::configured_runtime_bytes);
  ridod::testing::write_bytes(runtime / "data" / "7952987A" / "saves" / "slot.sav", "slot");
  ridod::testing::plant_managed_install(run.local_data(), planted);
  const auto services = run.ctx().states().game_blocks->services();
  ASSERT_TRUE(services && services->prepare_launch_backup && services->page_launch_save_scope);
  const auto sessions = run.ctx().states().sessions->sessions();
  ASSERT_TRUE(sessions);
  const blocks::game::VerifiedInstallation installation{"pc", planted.install_id, game.string()};

  // The launch as the game host makes it: the version's save declaration
  // and the save scope the page checked under the sign-in of now.
  // The launch's record and how its run would be handed to accounts 7 and
  // 8, taken while the record is live.
  struct Launched {
    saves::PendingBackup record;
    ab::CloudHandOff to_seven = ab::CloudHandOff::not_eligible;
    ab::CloudHandOff to_eight = ab::CloudHandOff::not_eligible;
  };
  const auto launch = [&]() -> std::optional<Launched> {
    blocks::game::LaunchBackupFacts facts;
    facts.save_declaration = version->saveSync;
    const auto identity = sessions->identity();
    std::optional<launch::LaunchLogin> login;
    if (identity.signed_in) login = launch::LaunchLogin{run.ctx().states().game_host_identity, identity.generation};
    auto scope = services->page_launch_save_scope(planted.install_id, identity.signed_in ? identity.generation : 0, login);
    EXPECT_TRUE(scope && *scope);
    if (scope && *scope) facts.save_scope = **scope;
    auto backup = services->prepare_launch_backup("gta6", installation, facts);
    EXPECT_TRUE(backup) << (backup ? "" : backup.error().message);
    if (!backup || !*backup) return std::nullopt;
    std::optional<Launched> recorded;
    std::error_code error;
    const auto folder = ab::pending_backups_folder(run.local_data());
    for (stdfs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      auto record = saves::load_pending_backup(folder, it->path());
      if (!record) continue;
      recorded = Launched{*record, ab::cloud_hand_off_of(run.local_data(), *record, 7),
                          ab::cloud_hand_off_of(run.local_data(), *record, 8)};
    }
    // The game did not start: the record goes again.
    (*backup)->failed();
    return recorded;
  };

  const auto signed_in = run.call("auth_set_session", R"({"session":{"accountId":7,"accessToken":"tok"},)"
                                                      R"("stamp":{"loginInstance":"login-7","tokenGeneration":3}})");
  ASSERT_TRUE(signed_in.ok) << json::to_text(signed_in.value);
  const auto seven = launch();
  ASSERT_TRUE(seven) << "no record of the launch";
  EXPECT_EQ(seven->record.scope.account, 7u);
  ASSERT_TRUE(seven->record.profile_origin) << "the launch's cloud origin";
  EXPECT_EQ(seven->record.profile_origin->scope.account, 7u);
  EXPECT_TRUE(seven->record.declaration.cloud);
  EXPECT_EQ(seven->to_seven, ab::CloudHandOff::handed_on);
  EXPECT_EQ(seven->to_eight, ab::CloudHandOff::not_eligible);

  const auto signed_out =
      run.call("auth_set_session", R"({"session":null,"stamp":{"loginInstance":"login-7","tokenGeneration":4}})");
  ASSERT_TRUE(signed_out.ok) << json::to_text(signed_out.value);
  const auto nobody = launch();
  ASSERT_TRUE(nobody) << "no record of the signed-out launch";
  EXPECT_EQ(nobody->record.scope.account, 0u);
  EXPECT_EQ(nobody->record.cloud_account, std::nullopt);
  EXPECT_FALSE(nobody->record.profile_origin);
  EXPECT_EQ(nobody->to_seven, ab::CloudHandOff::not_eligible);
}

// The same launch taken as the page takes it: the mounted page asks the
// program's game host for a managed plan and launches it, under the sign-in
// the main page set through its own command. The record the launch writes
// carries the account the program's sessions held at that launch, and that
// run's cloud hand-off goes to that account alone; a signed-out launch
// carries none. Each launch in a home of its own, the slot holding the stub
// runtime the stand-in's build is made around.
TEST(SavesComposition, AGta6PageLaunchThroughTheGameHostRecordsTheAccountSignedInAtThatLaunch) {
  namespace ab = blocks::auto_backup;
  auto list_key = testing::block_list_signing_key();
  if (!list_key) GTEST_SKIP() << "this build has no maker key file for its block list key (RIDOD_MAKER_KEY_FILE)";
  struct Case {
    const char* name;
    std::optional<std::uint64_t> account;  // signed in as; none: signed out
  };
  for (const Case& c : {Case{"signed in as 7", 7}, Case{"signed out", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    ridod::testing::maker::MakerServices::Options options;
    options.maker_key = *list_key;
    options.cloud_save_grant = true;
    options.runtime_program = ridod::testing::read_bytes(LAUNCH_STUB_GAME);
    ridod::testing::maker::MakerServices maker(std::move(options));
    http::ScopedNetworkOverrides network(maker.overrides());
    SetUpProgram run;
    const auto game = testing::plant_steam_game(run.fixture().home(), ridod::testing::page_game_steam_app_id("gta6"),
                                                "Page Game", std::string(ridod::testing::page_game_executable));
    const std::string install_id = blocks::game::installation_identifier("gta6", "pc", game.string());
    // The installation's own game program, which the runtime is handed.
    ridod::testing::write_bytes(game / std::string(blocks::game::gta6_game_program), "game");
    {
      auto planter = platform::start_child({PLANT_MANAGED_INSTALL, {run.local_data().string(), game.string(), LAUNCH_STUB_GAME}, {}, {}});
      ASSERT_TRUE(planter) << "the planter did not start";
      auto ended = planter->wait_for_exit(std::chrono::seconds(30));
      ASSERT_TRUE(ended && *ended);
      ASSERT_EQ(planter->exit_code(), std::optional<int>(0));
    }
    const auto runtime = game.parent_path() / "Page Game-RIDOD" / "Vantle" / "bin" / "vantle.exe";
    ASSERT_TRUE(stdfs::exists(runtime));
    // The runtime's controls, in the data folder of the default save
    // profile: the runtime's own folder.
    ridod::testing::write_bytes(runtime.parent_path().parent_path() / "controls.ini", "[keys]\n");
    // Its graphics libraries, so the plan carries no warning to confirm.
    ridod::testing::write_bytes(runtime.parent_path() / "D3D12" / "D3D12Core.dll", "core");
    ridod::testing::write_bytes(runtime.parent_path() / "DLSS" / "nvngx_dlss.dll", "dlss");
    ridod::testing::write_bytes(runtime.parent_path() / "DLSS" / "nvngx_dlssg.dll", "dlssg");
    const auto sessions = run.ctx().states().sessions->sessions();
    ASSERT_TRUE(sessions);
    if (c.account) {
      const auto set = run.call("auth_set_session", R"({"session":{"accountId":)" + std::to_string(*c.account) +
                                                        R"(,"accessToken":"local-services-account"},)"
                                                        R"("stamp":{"loginInstance":"login-7","tokenGeneration":3}})");
      ASSERT_TRUE(set.ok) << json::to_text(set.value);
      ASSERT_TRUE(sessions->identity().signed_in);
    }
    const auto page = testing::mount_signed_page(run, "gta6");
    ASSERT_TRUE(page) << page.error();

    // The page's calls, as its frame sends them through the block host.
    int seq = 0;
    const json::Object settings{
        {"current", json::Object{{"directory", json::Value(game.string())}, {"versionId", json::Value("pc")}}},
        {"selectedVersionId", json::Value("pc")},
        {"remembered", json::Object{}}};
    const auto page_call = [&](const std::string& name, json::Object args) {
      if (name != "game.state") {
        args.insert_or_assign("versionId", "pc");
        args.insert_or_assign("installId", install_id);
      }
      json::Object envelope{{"generation", json::Value(1)},
                            {"seq", json::Value(++seq)},
                            {"pageSha256", json::Value(*page)},
                            {"settings", json::Value(settings)},
                            {"request", json::Object{{"name", json::Value(name)}, {"args", json::Value(std::move(args))}}}};
      return run.call("block_preview_game", json::to_text(json::Value(std::move(envelope))));
    };
    const auto state = page_call("game.state", {});
    ASSERT_TRUE(state.ok) << json::to_text(state.value);
    const auto checked = page_call("game.compatibility", json::Object{{"mode", "managed"}});
    ASSERT_TRUE(checked.ok) << json::to_text(checked.value);
    const auto* plan = checked.value.is_object() ? checked.value.as_object().find("plan") : nullptr;
    ASSERT_TRUE(plan && plan->is_string()) << json::to_text(checked.value);

    const auto folder = ab::pending_backups_folder(run.local_data());
    const auto launched = page_call("game.launch", json::Object{{"compatibilityPlanId", *plan}});
    ASSERT_TRUE(launched.ok) << json::to_text(launched.value);
    // The run's record, while the runtime runs.
    std::optional<saves::PendingBackup> record;
    std::error_code error;
    for (stdfs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      if (it->path().extension() != ".json") continue;
      if (auto read = saves::load_pending_backup(folder, it->path())) record = *read;
    }
    const auto to_seven = record ? ab::cloud_hand_off_of(run.local_data(), *record, 7) : ab::CloudHandOff::not_eligible;
    const auto to_eight = record ? ab::cloud_hand_off_of(run.local_data(), *record, 8) : ab::CloudHandOff::not_eligible;
    if (auto processes = platform::snapshot_running_processes()) {
      for (const auto& p : *processes)
        if (p.image && *p.image == runtime) ::kill(static_cast<pid_t>(p.pid), SIGKILL);
    }
    ASSERT_TRUE(record) << "no record of the launch in " << folder;
    EXPECT_EQ(record->scope.install, std::optional<std::string>(install_id));
    if (c.account) {
      EXPECT_TRUE(record->declaration.cloud);
      EXPECT_EQ(record->scope.account, *c.account);
      ASSERT_TRUE(record->profile_origin) << "the launch's cloud origin";
      EXPECT_EQ(record->profile_origin->scope.account, *c.account);
      EXPECT_EQ(to_seven, ab::CloudHandOff::handed_on);
    } else {
      EXPECT_EQ(record->scope.account, 0u);
      EXPECT_EQ(record->cloud_account, std::nullopt);
      EXPECT_FALSE(record->profile_origin);
      EXPECT_EQ(to_seven, ab::CloudHandOff::not_eligible);
    }
    EXPECT_EQ(to_eight, ab::CloudHandOff::not_eligible);
  }
}

// A GTA6 launch record a stopped program left behind (its run went on
// after the program ended, and nobody wrote its end) is the program's own
// start's to take up, off the main thread, with no page or launch asking:
// the run's saves become its snapshot, counted a run whose end nobody saw
// (not a crash), and the record goes. A build that pins the stand-in's save
// tool (this test's stand-in of the download service serves it) must take
// the snapshot: a start that only schedules a retry has not backed the run
// up. A build that pins no save tool it can fetch cannot copy the saves:
// there the start's attempt is the record's first retry, and a worker of
// this run waits for it.
TEST(SavesComposition, ALaunchRecordAStoppedProgramLeftIsBackedUpAtTheNextStart) {
  namespace ab = blocks::auto_backup;
  ridod::testing::maker::MakerServices maker;
  http::ScopedNetworkOverrides network(maker.overrides());
  testing::HostedProgram run;
  ASSERT_TRUE(run.register_commands());
  // The managed installation the run was launched from, as the engine left
  // it recorded.
  const auto planted = plant_gta6_install(run.local_data(), run.fixture().home());
  const auto runtime = planted.slot_directory / "Vantle";
  const auto saves_folder = runtime / "data" / "7952987A" / "saves";
  ridod::testing::write_bytes(saves_folder / "slot.sav", "the run's slot");
  ridod::testing::write_bytes(runtime / "data" / "7952987A" / "storage" / "profile.bin", "profile");
  auto pending = ab::build_gta6_pending_backup(planted.install_id, runtime, std::chrono::system_clock::now());
  ASSERT_TRUE(pending) << pending.error();
  auto recorded = ab::attach_launch_record(run.local_data(), *pending, std::nullopt, std::nullopt, 0);
  ASSERT_TRUE(recorded) << recorded.error().text;
  const auto live = ab::live_pending_backup_path(run.local_data(), *pending);
  const auto left = [&] { return saves::load_pending_backup(ab::pending_backups_folder(run.local_data()), live); };
  ASSERT_TRUE(left());
  ASSERT_FALSE(left()->retry);
  const bool tool_pinned = crypto::sha256_hex(ridod::testing::read_bytes(RIDOD_SAVE_TOOL_STAND_IN_EXE)) ==
                           RIDOD_BUILT_SAVE_TOOL_EXE_SHA256;

  run.run_setup();
  const auto snapshot = run.local_data() / "local-saves" / "snapshots" / pending->store_key / pending->key;
  const auto backups = run.ctx().states().auto_backups;
  const auto taken_up = [&] {
    if (!stdfs::exists(live)) return saves::read_snapshot_record(snapshot).has_value();
    if (tool_pinned) return false;
    const auto record = left();
    return record && record->retry.has_value() && backups->waiting_workers() == 1;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!taken_up() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!tool_pinned) {
    ASSERT_TRUE(taken_up()) << "the start left the record as the stopped program did";
    if (const auto record = left()) {
      EXPECT_EQ(record->retry->attempts, 1u);
      EXPECT_EQ(record->key, pending->key);
      EXPECT_FALSE(stdfs::exists(snapshot));
      return;
    }
  }
  // Backed up: the snapshot holds the run's saves, and the record is
  // settled (neither at its live place nor frozen, nobody waiting on it).
  const auto still = left();
  ASSERT_FALSE(still) << "the start left the record"
                      << (still && still->retry ? ", only scheduling its retry " + std::to_string(still->retry->attempts)
                                                : std::string());
  EXPECT_FALSE(ab::frozen_folder_of(run.local_data(), *pending));
  EXPECT_EQ(backups->waiting_workers(), 0u);
  const auto receipt = saves::read_snapshot_record(snapshot);
  ASSERT_TRUE(receipt) << "no snapshot of the run at " << snapshot;
  EXPECT_EQ(receipt->reason, saves::Reason::automatic);
  const auto live_trees = saves::collect_save_root_trees({saves::SaveTarget{"saves", saves_folder}});
  ASSERT_TRUE(live_trees);
  EXPECT_EQ(receipt->tree.at("saves"), live_trees->at("saves")) << "the run's saves as they are";
}

// A restore's settle of the pending backups of the saves it replaces is
// the program's automatic backups' own: the live record of that store is
// settled as its worker would (here that fails, and the record stays for
// its retry), a record of another store is left alone.
TEST(SavesComposition, ARestoreSettlesTheLiveLaunchRecordOfItsSavesThroughTheProgramsBackups) {
  namespace ab = blocks::auto_backup;
  SetUpProgram run;
  const auto service = run.ctx().states().local_save_states->service();
  ASSERT_TRUE(service);
  ASSERT_TRUE(service->neighbours.settle_pending_backups);
  const auto record = [&](const std::string& install, const stdfs::path& runtime) {
    auto pending = ab::build_gta6_pending_backup(install, runtime, std::chrono::system_clock::now());
    EXPECT_TRUE(pending) << (pending ? "" : pending.error());
    if (!pending) return saves::PendingBackup{};
    auto recorded = ab::attach_launch_record(run.local_data(), *pending, std::nullopt, std::nullopt, 0);
    EXPECT_TRUE(recorded) << (recorded ? "" : recorded.error().text);
    return *pending;
  };
  const auto restored = record(std::string(12, 'e'), run.fixture().home() / "games" / "GTA6-RIDOD" / "Vantle");
  const auto other = record(std::string(12, 'a'), run.fixture().home() / "games" / "Other-RIDOD" / "Vantle");
  ASSERT_NE(restored.store_key, other.store_key);
  const auto live = [&](const saves::PendingBackup& pending) {
    return stdfs::exists(ab::live_pending_backup_path(run.local_data(), pending));
  };
  ASSERT_TRUE(live(restored) && live(other));

  blocks::saves_local::SaveRoot root;
  root.snapshots_folder = run.local_data() / "local-saves" / "snapshots" / restored.store_key;
  // The program's backups settle it as a worker would: here the save tool
  // cannot be fetched, so no snapshot of the run can be made, and the
  // restore that asked is refused with that failure while the record
  // waits for its retry.
  const auto settled = service->neighbours.settle_pending_backups(root);
  ASSERT_FALSE(settled);
  EXPECT_EQ(settled.error().kind, saves::SaveErrorKind::unavailable) << settled.error().detail;
  EXPECT_TRUE(live(restored));
  EXPECT_TRUE(live(other));
}

// A backup kept only in its frozen copy (a later launch of the same saves
// froze it and set its live record aside) is the saves page's to retry in
// this run: the retry starts its worker and the page's status counts it.
// The page's side is asked of automatic backups over the program's local
// saves that have no worker yet (the program's own start-up pass may have
// started one by the time the copy is there).
TEST(SavesComposition, ABackupKeptOnlyInItsFrozenCopyIsRetriedFromThePage) {
  namespace ab = blocks::auto_backup;
  SetUpProgram run;
  ASSERT_TRUE(run.ctx().states().local_save_states->service());
  const auto backups = std::make_shared<ProgramAutoBackups>(run.ctx().states().local_save_states);
  const auto runtime = run.fixture().home() / "games" / "GTA6-RIDOD" / "Vantle";
  ridod::testing::write_bytes(runtime / "data" / "7952987A" / "saves" / "slot.sav", "the run's slot");
  auto pending = ab::build_gta6_pending_backup(std::string(12, 'e'), runtime, std::chrono::system_clock::now());
  ASSERT_TRUE(pending) << pending.error();
  ASSERT_TRUE(ab::attach_launch_record(run.local_data(), *pending, std::nullopt, std::nullopt, 0));
  // Its run's first attempt found the disk full.
  saves::BackupRetry retry;
  retry.reason = saves::BackupRetryReason::disk_full;
  retry.attempts = 1;
  retry.next_at = utc_time_of(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() + std::chrono::hours(1)));
  ASSERT_TRUE(ab::set_pending_backup_retry(run.local_data(), *pending, retry));
  ab::AutoBackupSetup freezing;
  freezing.local_data_folder = run.local_data();
  freezing.named_locks = run.ctx().states().foundation->named_locks;
  auto record = saves::load_pending_backup(ab::pending_backups_folder(run.local_data()),
                                           ab::live_pending_backup_path(run.local_data(), *pending));
  ASSERT_TRUE(record);
  const auto frozen = ab::freeze_pending_backup(freezing, *record, std::nullopt);
  ASSERT_TRUE(frozen && *frozen) << "the run's saves were not frozen";
  ab::remove_pending_backup_if_owned(run.local_data(), *record);
  ASSERT_FALSE(stdfs::exists(ab::live_pending_backup_path(run.local_data(), *pending)));
  ASSERT_TRUE(ab::frozen_folder_of(run.local_data(), *record));

  const auto status = backups->automatic_backup_status(pending->store_key);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, "retrying");
  EXPECT_EQ(status->reason, "disk_full");
  EXPECT_EQ(backups->waiting_workers(), 0u);
  EXPECT_TRUE(backups->retry_pending_backups(pending->store_key)) << "the page's retry queued nothing";
  EXPECT_EQ(backups->waiting_workers(), 1u);
}

// A VevidovORO launch waiting for a running restore of its installation
// tells the main view when the wait begins and when it ends.
TEST(SavesComposition, AVevidovOroLaunchWaitingForARestoreTellsTheMainView) {
  SetUpProgram run;
  const auto services = run.ctx().states().game_blocks->services();
  ASSERT_TRUE(services);
  ASSERT_TRUE(services->prepare_launch_backup);
  const std::string install = "0a1b2c3d4e5f6a7b";
  const auto game = run.fixture().home() / "games" / "VevidovORO";
  stdfs::create_directories(game);
  auto restore = async::try_lock_named_exclusive(*run.ctx().states().foundation->named_locks, saves::pbz_install_lock,
                                                 install);
  ASSERT_TRUE(restore);
  std::thread ends([guard = std::make_shared<async::NamedExclusiveGuard>(std::move(*restore))]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    guard.reset();
  });
  {
    // Whatever the launch then makes of the home's missing Steam player,
    // the wait itself is the page's to hear of.
    auto launched = services->prepare_launch_backup("pbz", {"v1", install, game.string()}, {});
    ends.join();
  }
  EXPECT_EQ(run.events_starting("main:pbz-restore-launch-wait true"), 1u);
  EXPECT_EQ(run.events_starting("main:pbz-restore-launch-wait false"), 1u);
  // The payloads as the main view receives them, recorded for the front
  // end's tests (see support/wire/recorded_forms.hpp).
  std::vector<json::Value> told;
  const std::string head = "main:pbz-restore-launch-wait ";
  for (const auto& event : run.fixture().shell().events()) {
    if (!event.starts_with(head)) continue;
    auto payload = json::from_text<json::Value>(event.substr(head.size()));
    ASSERT_TRUE(payload) << event;
    told.push_back(std::move(*payload));
  }
  ASSERT_EQ(told.size(), 2U);
  EXPECT_TRUE(ridod::testing::wire::RecordedForms::event("pbz-restore-launch-wait")
                  .payload("waiting", told[0])
                  .payload("done", told[1])
                  .matches_checked_in());
}

// The main view's end of a page's save watch, as the program registers it:
// its forms recorded for the front end's tests.
TEST(SavesComposition, TheEndOfASaveWatchAnswersNullOrTheArgumentText) {
  SetUpProgram run;
  const auto unwatched = run.call("block_preview_save_unwatch", R"({"subscriptionId":")" + std::string(32, 'e') + "\"}");
  const auto missing = run.call("block_preview_save_unwatch", "{}");
  ASSERT_TRUE(unwatched.ok) << json::to_text(unwatched.value);
  ASSERT_FALSE(missing.ok);
  EXPECT_TRUE(ridod::testing::wire::RecordedForms::command("block_preview_save_unwatch")
                  .answer("unwatched", unwatched.value)
                  .error("invalidArgs", missing.value)
                  .matches_checked_in());
}

// The seams filled before the local saves' store opened, on the fixture's
// context: no launch scope to check, and a GTA6 version declaring saves is
// not started unprotected.
TEST(SavesComposition, WithoutTheLocalSavesAGta6LaunchDeclaringSavesIsNotStarted) {
  testing::ProgramFixture fixture;
  auto& ctx = fixture.context();
  open_signed(ctx);
  open_saves(ctx);
  open_game(ctx);
  blocks::game::GameHostServices services;
  fill_game_host_save_seams(ctx, services);
  EXPECT_FALSE(services.page_launch_save_scope);
  EXPECT_FALSE(services.finish_pending_profile_restore);
  ASSERT_TRUE(services.prepare_launch_backup);
  const blocks::game::VerifiedInstallation installation{"pc", std::string(12, 'e'), (fixture.home() / "GTA6").string()};
  blocks::game::LaunchBackupFacts facts;
  const auto undeclared = services.prepare_launch_backup("gta6", installation, facts);
  ASSERT_TRUE(undeclared) << "a version without saves has nothing to protect";
  EXPECT_FALSE(*undeclared);
  facts.save_declaration.emplace();
  const auto refused = services.prepare_launch_backup("gta6", installation, facts);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, payload::ErrorCode::failed);
}

}  // namespace
}  // namespace ridod::program
