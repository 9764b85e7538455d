// The managed feature as the program composes it, after every setup step
// ran in a temporary home: the managed service the foundation started
// opens folders through the shell's file manager, knows the player signed
// out from the program's sessions, counts the local saves' backups the
// home keeps for a GTA6 installation, and reads the Visual C++ runtime of
// the home's Wine prefix for a repair. It also finds the game's LocalAppData
// in the home's prefix and its slots below the home's data folders, tells a
// real process running from the game folder, announces the managed games
// to the main window, runs its passes on the program's blocking pool, and
// tells the NVIDIA presence of a shader-heap repair from the machine's own
// display adapters.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <future>
#include <mutex>
#include <thread>

#include <asio/post.hpp>

#include "blocks/game/installations.hpp"
#include "blocks/managed/frame/managed_service.hpp"
#include "blocks/runtimes/component_repair.hpp"
#include "platform/process_list.hpp"
#include "blocks/saves/local/local_saves.hpp"
#include "commands/community_mods/operation/mod_operations.hpp"
#include "commands/sessions/sessions.hpp"
#include "core/http/network_settings.hpp"
#include "games/slots/gta6_slots.hpp"
#include "core/async/runtime.hpp"
#include "program/composition/program.hpp"
#include "program/managed/managed_repair.hpp"
#include "program/saves/local_save_commands.hpp"
#include "program/signed_content/session_commands.hpp"
#include "program/signed_content/signed_commands.hpp"
#include "program/support/hosted_program.hpp"
#include "program/support/program_fixture.hpp"
#include "program/support/signed_page.hpp"
#include "support/maker_services/maker_services.hpp"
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

// The local saves' refresh the program gives the managed service is the
// save code's own: once an installation holds a slot binding, it fetches
// the save-backup tool from the maker's download service, and without one
// (the home as the setup found it) it fetches nothing.
TEST(ManagedComposition, TheLocalSavesRefreshFetchesTheSaveToolForABoundSlot) {
  ridod::testing::TempDir state;
  const auto requests = state.path() / "save-tool-requests.txt";
  ridod::testing::maker::MakerServices::Options options;
  options.save_tool_requests = requests;
  ridod::testing::maker::MakerServices maker(std::move(options));
  http::ScopedNetworkOverrides network(maker.overrides());
  SetUpProgram run;
  const auto service = run.ctx().states().signed_states->managed_service();
  ASSERT_TRUE(service && service->hooks.refresh_local_saves);
  const auto asked = [&] { return stdfs::exists(requests) && !ridod::testing::read_bytes(requests).empty(); };
  const auto wait_for_request = [&] {
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         !asked() && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return asked();
  };
  service->hooks.refresh_local_saves();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(asked()) << "no binding, no game whose saves need the tool";

  (void)plant_gta6_install(run.local_data(), run.fixture().home());
  service->hooks.refresh_local_saves();
  EXPECT_TRUE(wait_for_request()) << "the refresh asked the download service for the tool";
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

// The components view reads the Visual C++ runtime of the home's Wine
// prefix (an installation's records that hold nothing name no runtime and
// no core) and tells the shader heap from the machine's display adapters.
TEST(ManagedComposition, TheComponentsViewReadsTheRuntimeOfTheHomesWinePrefix) {
  SetUpProgram run;
  const auto service = run.ctx().states().signed_states->managed_service();
  ASSERT_TRUE(service && service->hooks.components);
  const auto home = run.fixture().home();
  managed::ManagedInstallContext context;
  context.scope = managed::InstallScope{"gta6", std::string(12, 'e'), (home / "games" / "GTA6").string()};
  context.install_dir = run.local_data() / "managed-installs" / "gta6" / std::string(12, 'e');
  auto layout = managed::layout_for_game("gta6", home / "games" / "GTA6");
  ASSERT_TRUE(layout);
  layout->root = (home / "games" / "GTA6-RIDOD").string();
  context.layout = *layout;
  stdfs::create_directories(context.install_dir);
  stdfs::create_directories(context.layout.root);
  const auto prefix = run.fixture().wine_prefix();
  const auto system32 = prefix / "drive_c" / "windows" / "system32";
  stdfs::create_directories(system32);
  const auto plant_runtime = [&](std::string_view version) {
    std::ofstream(prefix / "system.reg", std::ios::binary)
        << "WINE REGISTRY Version 2\n;; All keys relative to \\Machine\n\n"
           "[Software\\\\Microsoft\\\\VisualStudio\\\\14.0\\\\VC\\\\Runtimes\\\\x64] 1700000000\n"
           "\"Installed\"=dword:00000001\n\"Version\"=\""
        << version << "\"\n";
  };
  const auto presence = blocks::nvidia_presence(blocks::list_display_adapters("/sys"));
  const std::string heap = presence == blocks::NvidiaPresence::absent ? "not_needed" : "unknown";
  struct Case {
    const char* version;
    payload::ComponentState vc_runtime;
  };
  for (const auto& c : {Case{"v14.40.33810.0", payload::ComponentState::missing},
                        Case{"v14.51.1.0", payload::ComponentState::ready}}) {
    plant_runtime(c.version);
    for (const auto& file : blocks::vc_runtime_files) std::ofstream(system32 / file) << "MZ";
    const auto environment = service->hooks.components(context, [] { return true; });
    ASSERT_TRUE(environment) << payload::task_error_word(environment.error());
    EXPECT_EQ(environment->vc_runtime, c.vc_runtime) << c.version;
    EXPECT_FALSE(environment->installed);
    EXPECT_EQ(environment->d3d12_core, payload::ComponentState::missing);
    EXPECT_EQ(environment->shader_heap.state, heap);
  }
}

// A repair's installer prompt is owned by the program's main window: the
// shell's own, while the shell is there.
TEST(ManagedComposition, TheRepairsWindowIsTheShellsMainWindow) {
  SetUpProgram run;
  auto cell = std::make_shared<shell::ShellHostCell>(&run.shell());
  const auto available = main_window_available_of(cell);
  EXPECT_EQ(available(), run.shell().has_main_window());
  EXPECT_TRUE(main_window_available_of(run.ctx().shell_cell_handle())());
  cell->clear();
  EXPECT_FALSE(available()) << "no shell, no window";
}

// An installation's root is the game folder the mounted page's own
// description finds in the home, by the identifier the page was given;
// against the local stand-in of the maker's services, whose block list is
// signed with the maker key of the build's block list key.
TEST(ManagedComposition, AnInstallationsRootIsTheFolderTheMountedPageFinds) {
  auto list_key = testing::block_list_signing_key();
  if (!list_key) GTEST_SKIP() << "this build has no maker key file for its block list key (RIDOD_MAKER_KEY_FILE)";
  ridod::testing::maker::MakerServices::Options options;
  options.maker_key = std::move(*list_key);
  ridod::testing::maker::MakerServices maker(std::move(options));
  http::ScopedNetworkOverrides network(maker.overrides());
  SetUpProgram run;
  const auto service = run.ctx().states().signed_states->managed_service();
  ASSERT_TRUE(service && service->hooks.find_install_root);
  const auto game = testing::plant_steam_game(run.fixture().home(), ridod::testing::page_game_steam_app_id("gta6"),
                                              "Page Game", std::string(ridod::testing::page_game_executable));
  payload::Scope scope;
  scope.game = "gta6";
  scope.install = blocks::game::installation_identifier("gta6", "pc", game.string());
  const auto unmounted = service->hooks.find_install_root(scope);
  ASSERT_FALSE(unmounted) << "no page mounted yet";
  EXPECT_EQ(unmounted.error(), payload::TaskError::unavailable);

  const auto page = testing::mount_signed_page(run, "gta6");
  ASSERT_TRUE(page) << page.error();
  const auto root = service->hooks.find_install_root(scope);
  ASSERT_TRUE(root) << payload::task_error_word(root.error());
  EXPECT_EQ(*root, game);
  auto elsewhere = scope;
  elsewhere.install = blocks::game::installation_identifier("gta6", "pc", (run.fixture().home() / "gone").string());
  EXPECT_FALSE(service->hooks.find_install_root(elsewhere)) << "an installation the page does not find";
}

// The game's LocalAppData is the home's Wine prefix's, for the user Wine
// runs as, once that folder is there.
TEST(ManagedComposition, TheGamesLocalAppDataIsTheHomesWinePrefixsForTheUser) {
  SetUpProgram run;
  const auto service = run.ctx().states().signed_states->managed_service();
  ASSERT_TRUE(service && service->hooks.local_app_data);
  ridod::testing::ScopedEnv user("USER", "player");
  const auto folder = run.fixture().drive_c() / "users" / "player" / "AppData" / "Local";
  EXPECT_EQ(service->hooks.local_app_data(), std::nullopt) << "no such folder in the prefix yet";
  ridod::testing::write_bytes(folder, "not a folder");
  EXPECT_EQ(service->hooks.local_app_data(), std::nullopt) << "a file where the folder should be";
  stdfs::remove(folder);
  stdfs::create_directories(folder);
  EXPECT_EQ(service->hooks.local_app_data(), std::optional<stdfs::path>(folder));
}

// A GTA6 installation's slot is looked for beside its game folder and
// below the home's LocalAppData, its bindings in the home's local data.
TEST(ManagedComposition, ASlotIsLookedForBesideTheGameAndBelowTheHomesLocalAppData) {
  SetUpProgram run;
  const auto service = run.ctx().states().signed_states->managed_service();
  ASSERT_TRUE(service && service->hooks.slot_context);
  const auto game_root = run.fixture().home() / "games" / "GTA6";
  stdfs::create_directories(game_root);
  const std::string install_id(12, 'e');
  const auto context = service->hooks.slot_context(game_root, install_id);
  ASSERT_TRUE(context);
  EXPECT_EQ(context->app_data, run.local_data());
  EXPECT_EQ(context->game_root, game_root);
  EXPECT_EQ(context->install_id, install_id);
  EXPECT_EQ(context->adjacent.dir, game_root.parent_path());
  EXPECT_EQ(context->adjacent.location, games::SlotLocation::adjacent);
  const auto xdg_data = run.fixture().home() / ".local" / "share";
  EXPECT_EQ(context->fallback.dir, xdg_data) << "the home's LocalAppData";
  EXPECT_EQ(context->fallback.location, games::SlotLocation::fallback);
  EXPECT_FALSE(service->hooks.slot_context(game_root, "not-a-slot-id")) << "an id that names no slot";
}

// The game is idle while no process runs from its folder: a real program
// started from below it makes it busy until it ended.
TEST(ManagedComposition, AProcessRunningFromTheGameFolderKeepsTheGameBusy) {
  SetUpProgram run;
  const auto service = run.ctx().states().signed_states->managed_service();
  ASSERT_TRUE(service && service->hooks.game_idle);
  const auto root = run.fixture().home() / "games" / "VevidovORO";
  const auto program = root / "Binaries" / "Win64" / "game";
  stdfs::create_directories(program.parent_path());
  stdfs::copy_file("/bin/sleep", program);
  stdfs::permissions(program, stdfs::perms::owner_all);
  // The kernel names a process's image by its resolved path.
  managed::ManagedInstallContext context;
  context.layout.root = stdfs::canonical(root).string();
  EXPECT_TRUE(service->hooks.game_idle(context)) << "nothing runs from the folder";

  platform::ChildCommand command;
  command.program = program;
  command.arguments = {"30"};
  auto child = platform::start_detached_child(command);
  ASSERT_TRUE(child) << child.error().message();
  bool busy = false;
  for (int i = 0; i < 100 && !busy; ++i) {
    busy = !service->hooks.game_idle(context);
    if (!busy) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(busy) << "the game's own process runs";
  managed::ManagedInstallContext elsewhere;
  elsewhere.layout.root = (run.fixture().home() / "games" / "GTA6").string();
  EXPECT_TRUE(service->hooks.game_idle(elsewhere)) << "another game's folder";

  ::kill(static_cast<pid_t>(child->pid()), SIGKILL);
  for (int i = 0; i < 250 && !child->exit_code(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(child->exit_code()) << "the child was ended";
  EXPECT_TRUE(service->hooks.game_idle(context)) << "it ended";
}

// Only the two managed games are announced, to the main window.
TEST(ManagedComposition, AUsedManagedGameIsAnnouncedToTheMainWindow) {
  SetUpProgram run;
  const auto service = run.ctx().states().signed_states->managed_service();
  ASSERT_TRUE(service && service->hooks.game_used);
  struct Case {
    const char* game;
    std::size_t announced;
  };
  const Case cases[] = {{"pbz", 1}, {"gta6", 1}, {"other", 0}};
  for (const auto& c : cases) {
    const auto head = std::string("main:block-game-used \"") + c.game + "\"";
    const auto before = run.events_starting(head);
    service->hooks.game_used(c.game);
    EXPECT_EQ(run.events_starting(head) - before, c.announced) << c.game;
  }
}

// A pass runs on the program's blocking pool: at once, or after its delay.
TEST(ManagedComposition, APassRunsOnTheProgramsPoolAfterItsDelay) {
  SetUpProgram run;
  const auto service = run.ctx().states().signed_states->managed_service();
  ASSERT_TRUE(service && service->hooks.post_pass);
  const std::chrono::milliseconds delays[] = {std::chrono::milliseconds(0), std::chrono::milliseconds(200)};
  for (const auto delay : delays) {
    std::promise<std::thread::id> ran;
    auto ran_on = ran.get_future();
    const auto posted = std::chrono::steady_clock::now();
    service->hooks.post_pass(delay, [&ran] { ran.set_value(std::this_thread::get_id()); });
    ASSERT_EQ(ran_on.wait_for(std::chrono::seconds(10)), std::future_status::ready) << delay.count();
    EXPECT_GE(std::chrono::steady_clock::now() - posted, delay);
    EXPECT_NE(ran_on.get(), std::this_thread::get_id()) << "not on the caller's thread";
  }
}

// A shader-heap repair first tells whether the machine has an NVIDIA
// adapter from the display adapters the kernel lists: none at all is
// nothing to repair, a list that may be incomplete asks the player, and a
// machine with one goes on to its Visual C++ runtime (the home's prefix
// has none, so the player is asked).
TEST(ManagedComposition, AShaderHeapRepairTellsTheMachinesDisplayAdapters) {
  SetUpProgram run;
  const auto service = run.ctx().states().signed_states->managed_service();
  ASSERT_TRUE(service && service->hooks.repair);
  const auto presence = blocks::nvidia_presence(blocks::list_display_adapters("/sys"));
  const auto expected = presence == blocks::NvidiaPresence::absent ? "already" : "manual_required";
  for (const auto kind : {managed::RepairKind::shader_heap_1024, managed::RepairKind::shader_heap_2048}) {
    const auto outcome = service->hooks.repair(managed::ManagedInstallContext{}, kind, [] { return true; });
    ASSERT_TRUE(outcome) << payload::task_error_word(outcome.error());
    EXPECT_EQ(*outcome, expected);
  }
}

}  // namespace
}  // namespace ridod::program
