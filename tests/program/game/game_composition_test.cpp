// The game feature as the program composes it: a page's game call before the
// block app exists is unavailable, and after every setup step ran in a
// temporary home the game host's services read the runtime management the
// context holds when asked, the managed engine's records of the home (an
// unfinished change, settled by the program's managed service), write a managed
// run's record below the logs host's data folder and read its exit code back,
// and ask a managed start's warnings in the shell's confirm dialog. They also
// find a game's folders in the home's Steam library, list the machine's real
// processes, take the installation locks from the table the program's local
// saves lock in, announce a started game to the main window and run an
// operation's worker on the program's blocking pool.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <asio/post.hpp>

#include "blocks/foundation/foundation_start.hpp"
#include "blocks/game/game_host.hpp"
#include "blocks/game/installations.hpp"
#include "blocks/logs/logs_host.hpp"
#include "blocks/logs/run_records.hpp"
#include "blocks/logs/run_registry.hpp"
#include "blocks/permit/preview.hpp"
#include "commands/block_manifest/release_store.hpp"
#include "blocks/saves/local/local_saves.hpp"
#include "content_rules/game_description/description_validation.hpp"
#include "commands/game_runtime/api/runtime_services.hpp"
#include "core/async/runtime.hpp"
#include "core/base/utc_time.hpp"
#include "core/crypto/sha256.hpp"
#include "platform/process_list.hpp"
#include "program/composition/program.hpp"
#include "program/game/game_block_commands.hpp"
#include "program/signed_content/signed_commands.hpp"
#include "program/support/hosted_program.hpp"
#include "program/support/program_fixture.hpp"
#include "program/support/signed_page.hpp"
#include "saves/store/save_locks.hpp"
#include "support/maker_services/documents.hpp"
#include "support/wire/recorded_forms.hpp"
#include "shell/core/lifecycle.hpp"
#include "shell/core/setup_steps.hpp"
#include "support/temp_dir.hpp"

namespace ridod::program {
namespace {

namespace stdfs = std::filesystem;
using ridod::testing::write_bytes;

// The whole program, its commands registered and every setup step run in
// the fixture's home, as `ShellApp::run` does.
struct SetUpProgram : testing::HostedProgram {
  SetUpProgram() {
    EXPECT_TRUE(register_commands());
    run_setup();
  }
};

// A runtime management whose catalogue holds one "pbz" profile listing a
// build, its ledger in the home.
std::shared_ptr<const runtime_api::RuntimeServices> pbz_catalogue_runtime(const stdfs::path& home) {
  auto services = std::make_shared<runtime_api::RuntimeServices>();
  services->runtime_profiles = [] {
    content_rules::RuntimeProfile profile;
    profile.id = "pbz-runtime";
    profile.kind = "ue4ss";
    profile.game = "pbz";
    profile.version = "1.0.0";
    profile.base = "VevidovORO/Binaries/Win64";
    profile.steam_app_id = "1234560";
    profile.files.push_back(content_rules::RuntimeFile{"dwmapi.dll", std::string(64, 'a'), 1});
    profile.builds.push_back(content_rules::RuntimeBuild{"1001", std::string(64, 'b')});
    return Result<std::vector<content_rules::RuntimeProfile>, std::string>(
        std::vector<content_rules::RuntimeProfile>{profile});
  };
  services->ledger_path = [ledger = home / "runtime-ledger.json"]() -> Result<stdfs::path, std::string> {
    return ledger;
  };
  return services;
}

// A page's game call that comes before the block foundation registered
// the block app finds no page host yet: unavailable, not a refused caller.
TEST(GameComposition, AGameCallBeforeTheBlockAppExistsIsUnavailable) {
  testing::HostedProgram run;
  ASSERT_TRUE(run.register_commands());
  const auto answer = run.call("block_preview_game", R"({"generation":1,"pageSha256":")" + std::string(64, 'e') +
                                                         R"(","settings":{},"request":{"name":"game.state","args":{}}})");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(json::to_text(answer.value), R"({"code":"unavailable","message":"preview is unavailable"})");
}

TEST(GameComposition, ThePbzBuildCheckReadsTheRuntimeManagementTheContextHoldsWhenAsked) {
  SetUpProgram run;
  const auto services = run.ctx().states().game_blocks->services();
  ASSERT_TRUE(services && services->pbz_build_check);
  const auto folder = run.fixture().home() / "games" / "VevidovORO";
  write_bytes(folder / "game_scarlett_master.exe", "MZ");
  const std::optional<std::string> root = blocks::game::canonicalize_game_directory(folder.string());
  ASSERT_TRUE(root);
  auto& held = run.ctx().states().runtime_services;
  ASSERT_TRUE(held) << "the runtime feature registered its services";

  // The program's own runtime management: its catalogue was never fetched
  // into the home, so it knows no package and the build stays unknown.
  const auto own = services->pbz_build_check(root);
  EXPECT_EQ(own.state, launch::RuntimeStateView::unknown);
  EXPECT_FALSE(own.build);

  struct Case {
    const char* what;
    std::shared_ptr<const runtime_api::RuntimeServices> runtime;
    launch::PbzBuildCheck expected;
  };
  const Case cases[] = {
      {"no runtime management", nullptr, launch::PbzBuildCheck{}},
      // No Steam library holds the folder: its build cannot be told once
      // the package is known.
      {"a catalogue with the package", pbz_catalogue_runtime(run.fixture().home()),
       launch::PbzBuildCheck{std::nullopt, launch::RuntimeStateView::unknown, "build_unknown"}},
  };
  const auto program_own = held;
  for (const auto& c : cases) {
    held = c.runtime;
    EXPECT_EQ(services->pbz_build_check(root), c.expected) << c.what;
  }
  held = program_own;
  EXPECT_EQ(services->pbz_build_check(root), own) << "the program's own again";
}

TEST(GameComposition, AnUnfinishedManagedChangeIsTheEnginesJournalInTheHome) {
  SetUpProgram run;
  const auto services = run.ctx().states().game_blocks->services();
  ASSERT_TRUE(services && services->managed_install_unfinished);
  const std::string install = "abcdef0123456789";
  const auto journal =
      run.local_data() / "managed-installs" / "gta6" / crypto::sha256_hex(install) / "active.json";
  EXPECT_FALSE(services->managed_install_unfinished(install));
  write_bytes(journal, "{}");
  EXPECT_TRUE(services->managed_install_unfinished(install));
  EXPECT_FALSE(services->managed_install_unfinished("0123456789abcdef")) << "another installation";
  stdfs::remove(journal);
  EXPECT_FALSE(services->managed_install_unfinished(install));
}

TEST(GameComposition, AManagedRunsRecordIsWrittenBelowTheLogsHostsDataFolder) {
  SetUpProgram run;
  const auto services = run.ctx().states().game_blocks->services();
  ASSERT_TRUE(services && services->record_managed_run);
  const auto& logs_host = run.ctx().states().foundation->logs_host;
  ASSERT_TRUE(logs_host);
  const auto data = logs_host->data_folder;
  const auto root = run.fixture().home() / "games" / "GTA6-RIDOD" / "Vantle";
  stdfs::create_directories(root / "logs");

  platform::ChildCommand command;
  command.program = "/bin/sh";
  command.arguments = {"-c", "sleep 0.1; exit 3"};
  auto child = platform::start_child(command);
  ASSERT_TRUE(child) << child.error().message();
  blocks::game::ManagedRunStart start;
  start.install_id = "inst-1";
  start.runtime_root = root;
  start.operation_id = "0123456789abcdef0123456789abcdef";
  start.game_digest = std::string(64, 'd');
  start.pid = child->pid();
  start.started_at =
      utc_time_of(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
  services->record_managed_run(start);

  // Signed out: the record is the account 0's.
  const auto evidence = blocks::logs::run_evidence_dir(data, 0, "gta6", "inst-1");
  payload::Scope scope;
  scope.account = 0;
  scope.game = "gta6";
  scope.install = "inst-1";
  std::optional<blocks::logs::RunRecord> ended;
  for (int i = 0; i < 250; ++i) {
    blocks::logs::wait_for_run_to_finish(evidence, start.operation_id);
    ended = blocks::logs::find_launch_run_record(root, data, scope, start.operation_id);
    if (ended && ended->exit_code) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(ended) << "no record below " << evidence;
  EXPECT_EQ(ended->exit_code, 3);
  EXPECT_EQ(ended->process_id, child->pid());
  EXPECT_TRUE(stdfs::is_directory(evidence));
  EXPECT_TRUE(evidence.string().starts_with(data.string()));

  // The page's state reads the same record's exit code back while the page
  // the run was started from is mounted (the GTA6 page of the release whose
  // description the run was made under); another installation has no run.
  const auto app = run.ctx().states().signed_states->block_app();
  ASSERT_TRUE(app && app->preview);
  const auto mount_release_with = [&app](const std::string& digest) {
    auto release = std::make_shared<block_manifest::LoadedBlockRelease>();
    release->game_key = "gta6";
    release->release.game.sha256 = digest;
    auto locked = app->preview->mount.lock();
    ASSERT_TRUE(locked);
    blocks::BlockMount page;
    page.game_key = "gta6";
    page.generation = 1;
    page.signed_release = std::move(release);
    **locked = std::move(page);
  };
  mount_release_with(start.game_digest);
  ASSERT_TRUE(services->latest_run_exit_code);
  EXPECT_EQ(services->latest_run_exit_code("inst-1", root), std::optional<std::int32_t>(3));
  EXPECT_EQ(services->latest_run_exit_code("inst-2", root), std::nullopt);
  // A page of a later release shows no exit of the earlier release's run.
  mount_release_with(std::string(64, 'e'));
  EXPECT_EQ(services->latest_run_exit_code("inst-1", root), std::nullopt);
}

TEST(GameComposition, AnInterruptedManagedChangeIsSettledByTheProgramsManagedService) {
  SetUpProgram run;
  const auto services = run.ctx().states().game_blocks->services();
  ASSERT_TRUE(services && services->managed_install_interruption);
  const std::string install = "abcdef0123456789";
  const auto journal =
      run.local_data() / "managed-installs" / "gta6" / crypto::sha256_hex(install) / "active.json";
  using blocks::game::ManagedInterruption;
  EXPECT_EQ(services->managed_install_interruption(install), ManagedInterruption::none);
  // A journal the engine cannot verify is kept, and the change stays
  // unfinished.
  write_bytes(journal, "{}");
  EXPECT_EQ(services->managed_install_interruption(install), ManagedInterruption::unfinished);
  EXPECT_TRUE(stdfs::exists(journal));
  EXPECT_EQ(services->managed_install_interruption("0123456789abcdef"), ManagedInterruption::none)
      << "another installation";
  stdfs::remove(journal);
  EXPECT_EQ(services->managed_install_interruption(install), ManagedInterruption::none);
}

TEST(GameComposition, AManagedStartsWarningsAreAskedInTheShellsConfirmDialog) {
  SetUpProgram run;
  const auto services = run.ctx().states().game_blocks->services();
  ASSERT_TRUE(services && services->confirm_launch_warnings);
  run.dialogs().script_confirm(true);
  EXPECT_TRUE(services->confirm_launch_warnings("启动提示", "缺少运行库"));
  run.dialogs().script_confirm(false);
  EXPECT_FALSE(services->confirm_launch_warnings("启动提示", "显卡驱动过旧"));
  const auto asked = run.dialogs().asked();
  ASSERT_EQ(asked.size(), 2u);
  for (const auto& dialog : asked) {
    EXPECT_EQ(dialog.kind, "confirm");
    EXPECT_EQ(dialog.title, "启动提示");
  }
  EXPECT_EQ(asked[0].message, "缺少运行库");
  EXPECT_EQ(asked[1].message, "显卡驱动过旧");
}

// A page's installations are found by the game library's own finders: the
// page game's folder in the home's Steam library, as its version.
TEST(GameComposition, APagesInstallationsAreFoundInTheHomesSteamLibrary) {
  SetUpProgram run;
  const auto services = run.ctx().states().game_blocks->services();
  ASSERT_TRUE(services && services->find_installs);
  auto description = content_rules::parse_and_validate_game_description(
      ridod::testing::page_game_description("gta6", ridod::testing::test_download_host));
  ASSERT_TRUE(description);
  EXPECT_TRUE(services->find_installs(*description).empty()) << "no Steam library in the home yet";
  const auto folder =
      testing::plant_steam_game(run.fixture().home(), ridod::testing::page_game_steam_app_id("gta6"), "Page Game",
                                std::string(ridod::testing::page_game_executable));
  const auto found = services->find_installs(*description);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].version_id, "pc");
  EXPECT_EQ(stdfs::path(found[0].folder), folder);
}

// A page's folder search is the game library's own scan of this machine:
// the remembered folder holding the page's program is found, and its
// progress reaches the main window under the search's id.
TEST(GameComposition, AFolderSearchScansThisMachineAndTellsTheMainWindow) {
  SetUpProgram run;
  const auto services = run.ctx().states().game_blocks->services();
  ASSERT_TRUE(services && services->folder_search);
  auto text = ridod::testing::page_game_description("gta6", ridod::testing::test_download_host);
  const std::string steam_rule =
      R"([{"kind": "steam", "appId": ")" + ridod::testing::page_game_steam_app_id("gta6") + R"("}])";
  const auto at = text.find(steam_rule);
  ASSERT_NE(at, std::string::npos);
  text.replace(at, steam_rule.size(), R"([{"kind": "folderScan", "label": "扫描文件夹"}])");
  auto description = content_rules::parse_and_validate_game_description(text);
  ASSERT_TRUE(description);
  const auto folder = run.fixture().home() / "games" / "Page Game";
  write_bytes(folder / std::string(ridod::testing::page_game_executable), "MZ");

  blocks::game::ScanArgs args;
  args.scan_id = "scan-1";
  args.version_id = "pc";
  args.remembered_directories = {folder.string()};
  const auto answer = services->folder_search(*description, args, [] { return true; });
  ASSERT_TRUE(answer) << answer.error();
  const auto answered = json::to_text(*answer);
  EXPECT_NE(answered.find(stdfs::canonical(folder).string()), std::string::npos) << answered;
  EXPECT_GE(run.events_starting(R"(main:game-folder-scan-progress {"drive":)"), 1u);
}

// The process list is the machine's: a program just started is in it,
// under its own image, and is gone once it ended.
TEST(GameComposition, TheProcessListIsTheMachinesOwn) {
  SetUpProgram run;
  const auto services = run.ctx().states().game_blocks->services();
  ASSERT_TRUE(services && services->snapshot_processes);
  const auto program = run.fixture().home() / "games" / "Page Game" / "ridod-page-game";
  stdfs::create_directories(program.parent_path());
  stdfs::copy_file("/bin/sleep", program);
  stdfs::permissions(program, stdfs::perms::owner_all);
  platform::ChildCommand command;
  command.program = program;
  command.arguments = {"30"};
  auto child = platform::start_detached_child(command);
  ASSERT_TRUE(child) << child.error().message();
  const auto listed = [&]() -> std::optional<platform::RunningProcess> {
    auto processes = services->snapshot_processes();
    EXPECT_TRUE(processes);
    if (!processes) return std::nullopt;
    for (const auto& process : *processes)
      if (process.pid == child->pid()) return process;
    return std::nullopt;
  };
  const auto running = listed();
  ASSERT_TRUE(running) << "the started program is listed";
  EXPECT_EQ(running->name, "ridod-page-game");
  EXPECT_EQ(running->image, std::optional<stdfs::path>(stdfs::canonical(program)));

  ::kill(static_cast<pid_t>(child->pid()), SIGKILL);
  for (int i = 0; i < 250 && !child->exit_code(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(child->exit_code()) << "the child was ended";
  EXPECT_FALSE(listed()) << "an ended program is not listed";
}

// The game host's locks are the program's: a GTA6 data folder the local
// saves hold is busy to the game host, and free again once they let go.
TEST(GameComposition, TheGameHostLocksInTheTableTheLocalSavesLockIn) {
  SetUpProgram run;
  const auto services = run.ctx().states().game_blocks->services();
  ASSERT_TRUE(services && services->coordinator);
  const auto local_saves = run.ctx().states().local_saves;
  ASSERT_TRUE(local_saves && local_saves->named_locks);
  const auto data_folder = run.fixture().home() / "games" / "GTA6-RIDOD" / "Vantle" / "data";
  stdfs::create_directories(data_folder);
  {
    auto held = saves::try_lock_gta6_save_files(local_saves->named_locks.get(), data_folder);
    ASSERT_TRUE(held) << "the local saves take the folder";
    const auto refused = saves::try_lock_gta6_save_files(services->coordinator.get(), data_folder);
    ASSERT_FALSE(refused) << "the game host sees the local saves' hold";
    EXPECT_EQ(refused.error(), saves::SaveLockError::busy);
  }
  EXPECT_TRUE(saves::try_lock_gta6_save_files(services->coordinator.get(), data_folder)) << "let go";
}

// A started game is announced to the main window under its key.
TEST(GameComposition, AStartedGameIsAnnouncedToTheMainWindow) {
  SetUpProgram run;
  const auto services = run.ctx().states().game_blocks->services();
  ASSERT_TRUE(services && services->announce_game_used);
  auto announced = ridod::testing::wire::RecordedForms::event("block-game-used");
  for (const std::string game : {"gta6", "pbz"}) {
    const auto head = "main:block-game-used \"" + game + "\"";
    const auto before = run.events_starting(head);
    services->announce_game_used(game);
    EXPECT_EQ(run.events_starting(head) - before, 1u) << game;
    // The payload as the main window receives it, for the front end's tests.
    const auto events = run.fixture().shell().events();
    const auto sent = std::find_if(events.rbegin(), events.rend(), [&](const std::string& e) { return e == head; });
    ASSERT_NE(sent, events.rend()) << game;
    announced.payload(game, json::from_text<json::Value>(sent->substr(sizeof("main:block-game-used ") - 1)).value());
  }
  EXPECT_TRUE(announced.matches_checked_in());
}

// An operation's observation worker runs on the program's blocking pool,
// not on the thread that began the operation.
TEST(GameComposition, AnOperationsWorkerRunsOnTheProgramsPool) {
  SetUpProgram run;
  const auto services = run.ctx().states().game_blocks->services();
  ASSERT_TRUE(services && services->run_in_background);
  std::promise<std::thread::id> ran;
  auto ran_on = ran.get_future();
  services->run_in_background([&ran] { ran.set_value(std::this_thread::get_id()); });
  ASSERT_EQ(ran_on.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_NE(ran_on.get(), std::this_thread::get_id());
}

}  // namespace
}  // namespace ridod::program
