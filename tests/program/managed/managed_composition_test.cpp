// The managed feature as the program composes it, after every setup step
// ran in a temporary home: the managed service the foundation started
// opens folders through the shell's file manager, knows the player signed
// out from the program's sessions, counts the local saves' backups the
// home keeps for a GTA6 installation, and reads the Visual C++ runtime of
// the home's Wine prefix for a repair.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include <asio/post.hpp>

#include "blocks/managed/frame/managed_service.hpp"
#include "blocks/saves/local/local_saves.hpp"
#include "commands/community_mods/operation/mod_operations.hpp"
#include "commands/sessions/sessions.hpp"
#include "core/async/runtime.hpp"
#include "program/composition/program.hpp"
#include "program/saves/local_save_commands.hpp"
#include "program/signed_content/session_commands.hpp"
#include "program/signed_content/signed_commands.hpp"
#include "program/support/hosted_program.hpp"
#include "program/support/program_fixture.hpp"
#include "shell/core/lifecycle.hpp"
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

TEST(ManagedComposition, TheServiceOpensFoldersThroughTheShellsFileManager) {
  SetUpProgram run;
  const auto service = run.ctx().states().signed_states->managed_service();
  ASSERT_TRUE(service) << "the managed service the foundation started";
  ASSERT_TRUE(service->hooks.open_folder);
  const auto folder = run.fixture().home() / "games" / "GTA6" / "mods";
  stdfs::create_directories(folder);
  const auto opened = service->hooks.open_folder(folder);
  ASSERT_TRUE(opened) << payload::task_error_word(opened.error());
  EXPECT_EQ(run.shell().opened(), std::vector<stdfs::path>{folder});
}

TEST(ManagedComposition, PbzWorkHoldsTheCommunityModsOperationSlot) {
  SetUpProgram run;
  const auto service = run.ctx().states().signed_states->managed_service();
  ASSERT_TRUE(service && service->hooks.begin_mod_operation);
  {
    auto held = service->hooks.begin_mod_operation();
    ASSERT_TRUE(held) << "the slot is free";
    EXPECT_FALSE(mod_operations::mod_operation_slot().try_take()) << "no community-mods operation meanwhile";
    EXPECT_FALSE(service->hooks.begin_mod_operation()) << "nor a second managed write";
  }
  auto community = mod_operations::mod_operation_slot().try_take();
  ASSERT_TRUE(community) << "given back";
  EXPECT_FALSE(service->hooks.begin_mod_operation());
}

TEST(ManagedComposition, SignedOutFollowsTheProgramsSessions) {
  SetUpProgram run;
  const auto service = run.ctx().states().signed_states->managed_service();
  ASSERT_TRUE(service && service->hooks.signed_out);
  const auto running = run.ctx().states().sessions->sessions();
  ASSERT_TRUE(running) << "the setup started the sessions";
  EXPECT_TRUE(service->hooks.signed_out()) << "sessions running, nobody signed in";
  ASSERT_TRUE(running->set_session(sessions::Session{5, "tok"}, sessions::SessionStamp{"a", 1}));
  EXPECT_FALSE(service->hooks.signed_out());
  ASSERT_TRUE(running->set_session(std::nullopt, sessions::SessionStamp{std::nullopt, 2}));
  EXPECT_TRUE(service->hooks.signed_out());
}

TEST(ManagedComposition, TheStorageViewCountsTheBackupsTheHomesLocalSavesKeep) {
  SetUpProgram run;
  const auto service = run.ctx().states().signed_states->managed_service();
  ASSERT_TRUE(service && service->hooks.local_backup_folders);
  const auto planted = plant_gta6_install(run.local_data(), run.fixture().home());
  // The installation's own slot names the runtime whose saves the local
  // saves keep their snapshots for.
  const auto snapshots = run.local_data() / "local-saves" / "snapshots" /
                         local::gta6_store_key(planted.slot_directory / "Vantle");
  const auto listed = service->hooks.local_backup_folders(planted.install_id);
  ASSERT_TRUE(listed) << payload::task_error_word(listed.error());
  EXPECT_EQ(*listed, std::vector<stdfs::path>{snapshots});

  // Without a slot the program's local saves are asked for the root: they
  // run, and find no installation of that id (a storage view whose saves
  // were not running would hear "unavailable").
  ASSERT_TRUE(run.ctx().states().local_save_states->service());
  const auto unslotted = service->hooks.local_backup_folders(std::string(12, 'a'));
  ASSERT_FALSE(unslotted);
  EXPECT_EQ(unslotted.error(), payload::TaskError::not_installed);
}

// A Visual C++ runtime repair reads the runtime of the home's Wine prefix:
// a runtime newer than the pinned installer, its libraries gone, cannot be
// repaired by it, so the answer asks the player, and no installer is
// fetched into the cache.
TEST(ManagedComposition, TheVcRuntimeRepairReadsTheRuntimeOfTheHomesWinePrefix) {
  SetUpProgram run;
  const auto service = run.ctx().states().signed_states->managed_service();
  ASSERT_TRUE(service && service->hooks.repair);
  const auto prefix = run.fixture().wine_prefix();
  stdfs::create_directories(prefix / "drive_c" / "windows" / "system32");
  std::ofstream(prefix / "system.reg", std::ios::binary)
      << "WINE REGISTRY Version 2\n;; All keys relative to \\Machine\n\n"
         "[Software\\\\Microsoft\\\\VisualStudio\\\\14.0\\\\VC\\\\Runtimes\\\\x64] 1700000000\n"
         "\"Installed\"=dword:00000001\n\"Version\"=\"v14.51.1.0\"\n";
  const auto outcome = service->hooks.repair(managed::ManagedInstallContext{}, managed::RepairKind::vc_runtime,
                                             [] { return true; });
  ASSERT_TRUE(outcome) << payload::task_error_word(outcome.error());
  EXPECT_EQ(*outcome, "manual_required");
  EXPECT_FALSE(stdfs::exists(run.local_data() / "vc-runtime"));
}

}  // namespace
}  // namespace ridod::program
