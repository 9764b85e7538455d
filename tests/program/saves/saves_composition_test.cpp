// The saves feature as the program composes it, after every setup step ran
// in a temporary home: the local saves service asks the shell's dialogs and
// tells the main view of a used game, the cloud availability watcher runs
// exactly when the sign-in sessions do, and a GTA6 page launch's save seams
// read the home's slot records and the program's local saves; the cloud-save
// host opens on the home's local data and asks the shell's dialog and the
// sign-in.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <asio/post.hpp>

#include "blocks/cloud_saves/host/cloud_host.hpp"
#include "blocks/game/game_host.hpp"
#include "blocks/saves/local/local_saves.hpp"
#include "commands/sessions/sessions.hpp"
#include "core/async/runtime.hpp"
#include "core/json/json.hpp"
#include "program/composition/program.hpp"
#include "program/game/compose.hpp"
#include "program/game/game_block_commands.hpp"
#include "program/saves/auto_backup_wiring.hpp"
#include "program/saves/cloud_host_commands.hpp"
#include "program/saves/compose.hpp"
#include "program/saves/local_save_commands.hpp"
#include "program/signed_content/compose.hpp"
#include "program/signed_content/session_commands.hpp"
#include "program/support/hosted_program.hpp"
#include "program/support/program_fixture.hpp"
#include "shell/core/lifecycle.hpp"
#include "shell/core/permissions.hpp"
#include "shell/core/setup_steps.hpp"
#include "support/managed_install_records.hpp"
#include "support/temp_dir.hpp"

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
  planted.layout_root = home / "games";
  planted.slot_directory = home / "games" / "GTA6-RIDOD";
  planted.runtime_sha256 = std::string(64, 'f');
  stdfs::create_directories(planted.game_root);
  stdfs::create_directories(planted.slot_directory / "Vantle" / "data" / "7952987A" / "saves");
  ridod::testing::plant_managed_install(local_data, planted);
  return planted;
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
