// The whole program as the shell hosts it: every command of the wiring
// table registered with its owner's body, every feature step filled and
// the shell's own left to the shell, and after the setup steps ran in a
// temporary home the block hosts started on what the foundation opened,
// their dialogs the shell's. Through `Program` itself: its exit parts take
// away and rewrite the home's running marker, a reserved update command is
// answered by the update, the block scheme serves the mounted page, and the
// main window gaining focus fetches the served block list.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio/post.hpp>

#include "blocks/game/game_host.hpp"
#include "blocks/logs/logs_host.hpp"
#include "blocks/saves/local/local_saves.hpp"
#include "commands/ledger/bookkeeping.hpp"
#include "commands/ledger/ledger_store.hpp"
#include "commands/ledger/restore.hpp"
#include "core/async/runtime.hpp"
#include "core/fs/durable_write.hpp"
#include "platform/fs.hpp"
#include "program/composition/program.hpp"
#include "program/game/game_block_commands.hpp"
#include "program/signed_content/signed_commands.hpp"
#include "program/support/hosted_program.hpp"
#include "program/support/program_fixture.hpp"
#include "shell/core/command_wiring.hpp"
#include "shell/core/lifecycle.hpp"
#include "shell/core/setup_steps.hpp"
#include "core/http/network_settings.hpp"
#include "discovery/finders.hpp"
#include "core/json/json.hpp"
#include "program/reports/reports_seam.hpp"
#include "program/signed_content/served_block_list.hpp"
#include "program/update/app_update_service.hpp"
#include "blocks/permit/preview.hpp"
#include "shell/core/app_context.hpp"
#include "support_https/https_server.hpp"
#include "support/own_process_case.hpp"
#include "support/temp_dir.hpp"

namespace ridod::program {
namespace {

using ridod::testing::mode_bits_of;

using HostedProgramRun = testing::HostedProgram;

// Reporting is set up once per process, by the first program whose setup
// runs: this check comes first in its suite so that program is its own.
TEST(ProgramComposition, TheExitPartsTakeAwayAndRewriteTheHomesRunningMarker) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::fresh_process);
  HostedProgramRun run;
  ASSERT_TRUE(run.register_commands());
  run.run_setup();
  const auto marker = program::ReportsSeam::running_marker_path(run.fixture().roaming_folder());
  ASSERT_TRUE(std::filesystem::exists(marker)) << "the setup started reporting: " << marker;
  const auto parts = run.program().exit_parts();
  ASSERT_TRUE(parts.flush_reports_for_exit && parts.remove_running_marker && parts.resume_reports && parts.tools_gate);
  parts.flush_reports_for_exit();
  parts.remove_running_marker();
  EXPECT_FALSE(std::filesystem::exists(marker));
  parts.resume_reports();
  EXPECT_TRUE(std::filesystem::exists(marker));
  // No tool of the home is being installed, so the gate lets an exit pass.
  EXPECT_FALSE(parts.tools_gate->is_any_tool_installing());
}

TEST(ProgramComposition, TheStartClosesAnOpenHomeAndKeepsWhatItWritesToTheUser) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::fresh_process);
  namespace stdfs = std::filesystem;
  // No umask to lean on: the modes must be the program's own.
  struct NoUmask {
    mode_t earlier = ::umask(0);
    ~NoUmask() { ::umask(earlier); }
  } no_umask;
  // The local home as an earlier release left it under the usual umask.
  std::vector<stdfs::path> left_before;
  HostedProgramRun run([&](testing::ProgramFixture& fixture) {
    const auto home = fixture.data_folder();
    stdfs::create_directories(home / "cloud-saves");
    ridod::testing::write_bytes(home / "session.json", R"({"sub":"1001","state":"signedIn"})");
    stdfs::permissions(home, stdfs::perms(0755));
    stdfs::permissions(home / "cloud-saves", stdfs::perms(0755));
    stdfs::permissions(home / "session.json", stdfs::perms(0644));
    left_before = {home / "cloud-saves", home / "session.json"};
  });
  ASSERT_TRUE(run.register_commands());
  run.run_setup();
  const auto local = run.fixture().data_folder();
  const auto roaming = run.fixture().roaming_folder();
  EXPECT_EQ(mode_bits_of(local), 0700u) << "the home an earlier release left is closed at the start";
  ASSERT_TRUE(stdfs::exists(roaming)) << "the setup writes the reports' marker there";
  EXPECT_EQ(mode_bits_of(roaming), 0700u);
  // What the earlier release left is closed once, and the start records so.
  for (const auto& path : left_before) {
    EXPECT_EQ(mode_bits_of(path), stdfs::is_directory(path) ? 0700u : 0600u) << path << " an earlier release left open";
  }
  EXPECT_TRUE(stdfs::is_regular_file(local / "owner-only-modes.done"));
  // Everything the start made in either home is the user's alone.
  std::size_t files = 0;
  for (const auto& home : {local, roaming}) {
    for (const auto& entry : stdfs::recursive_directory_iterator(home)) {
      const auto& path = entry.path();
      if (entry.is_symlink()) continue;
      if (entry.is_directory()) {
        EXPECT_EQ(mode_bits_of(path), 0700u) << path;
      } else if (entry.is_regular_file()) {
        ++files;
        EXPECT_EQ(mode_bits_of(path), 0600u) << path;
      }
    }
  }
  EXPECT_GT(files, 0u) << "the setup wrote files to look at";
}

// The start names the program's own folders to the file layer: what it
// makes there stays private, and a game folder or a Wine prefix gets what
// the umask leaves and keeps the modes of the files it replaces.
TEST(ProgramComposition, TheStartKeepsPrivateModesToItsOwnFolders) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::fresh_process);
  namespace stdfs = std::filesystem;
  struct Umask022 {
    mode_t earlier = ::umask(022);
    ~Umask022() { ::umask(earlier); }
  } umask022;
  HostedProgramRun run;
  ASSERT_TRUE(run.register_commands());
  run.run_setup();
  const auto local = run.fixture().data_folder();
  const auto game = run.fixture().home() / "Steam Library" / "steamapps" / "common" / "GTA6";
  const auto prefix_documents = run.fixture().drive_c() / "users" / "player" / "Documents";
  stdfs::create_directories(game);
  stdfs::create_directories(prefix_documents);
  ridod::testing::write_bytes(game / "settings.ini", "old");
  stdfs::permissions(game / "settings.ini", stdfs::perms(0664));

  ASSERT_TRUE(platform::make_directories(game / "saves" / "storage"));
  ASSERT_TRUE(ridod::fs::write_file_atomically(game / "saves" / "storage" / "slot.sav", "save"));
  ASSERT_TRUE(ridod::fs::write_file_atomically(game / "settings.ini", "new"));
  ASSERT_TRUE(ridod::fs::write_file_atomically(prefix_documents / "profile.cfg", "cfg"));
  ASSERT_TRUE(platform::make_directories(local / "local-saves" / "snapshots"));
  ASSERT_TRUE(ridod::fs::write_file_atomically(local / "local-saves" / "index.json", "{}"));
  EXPECT_EQ(mode_bits_of(game / "saves"), 0755u);
  EXPECT_EQ(mode_bits_of(game / "saves" / "storage"), 0755u);
  EXPECT_EQ(mode_bits_of(game / "saves" / "storage" / "slot.sav"), 0644u);
  EXPECT_EQ(mode_bits_of(game / "settings.ini"), 0664u) << "a replaced game file keeps its mode";
  EXPECT_EQ(mode_bits_of(prefix_documents / "profile.cfg"), 0644u);
  EXPECT_EQ(mode_bits_of(local / "local-saves" / "snapshots"), 0700u);
  EXPECT_EQ(mode_bits_of(local / "local-saves" / "index.json"), 0600u);
}

// The window's program on a home whose install ledger names two game
// files: one an earlier release left 0600, which the start gives its
// folder's modes, and one the running program then restores from its
// original, which comes back with the game's modes, under either umask.
class ProgramCompositionModes : public ::testing::TestWithParam<unsigned> {};

TEST_P(ProgramCompositionModes, TheStartGivesGameFilesTheirFoldersModesAndARestoreKeepsThem) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::fresh_process);
  namespace stdfs = std::filesystem;
  const ridod::testing::ScopedUmask umask(GetParam());
  const unsigned file = 0666u & ~GetParam();
  stdfs::path game;
  stdfs::path ledger_path;
  HostedProgramRun run([&](testing::ProgramFixture& fixture) {
    game = fixture.home() / "Games" / "Lost Ark";
    ledger_path = fixture.roaming_folder() / std::string(ledger::ledger_file_name);
    ledger::Ledger ledger;
    for (const auto* name : {"a.dat", "b.dat"}) {
      const auto target = game / name;
      ridod::testing::write_bytes(target, std::string("original ") + name);
      ASSERT_TRUE(ledger::replace_ledger_entry_for_install(ledger.entries, "lostark", game.string(), target,
                                                           ledger::fingerprint_bytes("ours"), std::nullopt,
                                                           ledger::MustExist::no));
      ridod::testing::write_bytes(target, "ours");
      ledger::refresh_recorded_file_digest(ledger, target);
    }
    stdfs::permissions(game / "b.dat", stdfs::perms(0600));
    ASSERT_TRUE(ledger::save_install_ledger(ledger_path, ledger));
  });
  ASSERT_TRUE(run.register_commands());
  run.run_setup();
  EXPECT_EQ(mode_bits_of(game / "b.dat"), file) << "given back at the start";
  auto ledger = ledger::load_install_ledger(ledger_path, ledger::DamagedLedger::set_aside);
  ASSERT_TRUE(ledger) << ledger.error();
  auto restored = ledger::restore_install_from_ledger(*ledger, "lostark", game.string());
  ASSERT_TRUE(restored) << restored.error();
  for (const auto* name : {"a.dat", "b.dat"}) {
    EXPECT_EQ(ridod::testing::read_bytes(game / name), std::string("original ") + name);
    EXPECT_EQ(mode_bits_of(game / name), file) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Umask, ProgramCompositionModes, ::testing::Values(022u, 002u),
                         [](const auto& info) { return info.param == 022u ? "umask022" : "umask002"; });

TEST(ProgramComposition, RegistersEveryCommandOfTheWiringTableWithItsOwnersBody) {
  HostedProgramRun run;
  // The registration checks itself against the table: an owned command
  // without a body or a body the table does not know fails it.
  ASSERT_TRUE(run.program().register_commands());
  for (const auto& command : shell::command_wiring()) {
    EXPECT_TRUE(run.dispatcher().has_command(command.name)) << command.name;
    if (command.owner != shell::CommandOwner::not_built) {
      EXPECT_EQ(shell::command_owner_library(command.owner),
                "ridod_program_" + std::string(shell::command_owner_name(command.owner)))
          << command.name;
    }
  }
}

TEST(ProgramComposition, FillsEveryFeatureStepAndLeavesTheShellsOwnToTheShell) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::fresh_process);
  HostedProgramRun run;
  shell::AppSetupSteps steps;
  run.program().fill_setup_steps(steps);
  EXPECT_TRUE(steps.init_reports);
  EXPECT_TRUE(steps.set_app_handle_cell);
  EXPECT_TRUE(steps.load_signed_finder_rules);
  EXPECT_TRUE(steps.register_sessions);
  EXPECT_TRUE(steps.start_game_process_watcher);
  EXPECT_TRUE(steps.init_account_link);
  EXPECT_TRUE(steps.start_feedback_pipeline);
  EXPECT_TRUE(steps.start_block_foundation);
  // The windows, the tray, the start's open request, the installer's pipe
  // and the setup lines are the shell's.
  EXPECT_FALSE(steps.prepare_main_window);
  EXPECT_FALSE(steps.create_tray);
  EXPECT_FALSE(steps.load_pending_open_from_args);
  EXPECT_FALSE(steps.start_installer_quit_endpoint);
  EXPECT_FALSE(steps.show_main_window_if_due);
  EXPECT_FALSE(steps.write_setup_line);
}

TEST(ProgramComposition, TheSetupStartsTheBlockHostsOnTheFoundationWithTheShellsDialogs) {
  HostedProgramRun run;
  ASSERT_TRUE(run.program().register_commands());
  run.run_setup();

  ProgramContext& ctx = run.ctx();
  const auto& states = ctx.states();
  ASSERT_TRUE(states.signed_states->block_app()) << "the block app of the signed pages";
  EXPECT_TRUE(states.local_saves) << "the local saves' store";
  EXPECT_TRUE(states.cloud_host) << "the cloud-save host's store";
  EXPECT_TRUE(states.signed_states->cache_block_host());
  EXPECT_TRUE(states.signed_states->logs_block_host());
  EXPECT_TRUE(states.signed_states->config_service());
  EXPECT_TRUE(states.signed_states->preferences_store());
  // The other block hosts act on the installation the game page shows:
  // the signed states hold the program's own page slot.
  EXPECT_EQ(states.signed_states->game_pages(), states.game_host_slot);
  EXPECT_TRUE(states.game_host_slot);

  // The game host's services are the program's: a managed start's
  // warnings are asked in the shell's dialog, and its answer is the
  // player's.
  const auto services = states.game_blocks->services();
  ASSERT_TRUE(services);
  ASSERT_TRUE(services->confirm_launch_warnings);
  EXPECT_TRUE(services->cloud_launch_check);
  EXPECT_TRUE(services->prepare_launch_backup);
  run.fixture().shell().scripted_dialogs().script_confirm(true);
  EXPECT_TRUE(services->confirm_launch_warnings("启动提示", "确认启动"));
  EXPECT_FALSE(services->confirm_launch_warnings("启动提示", "确认启动")) << "unscripted: declined";
  const auto asked = run.fixture().shell().scripted_dialogs().asked();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].kind, "confirm");
  EXPECT_EQ(asked[0].title, "启动提示");
  EXPECT_EQ(asked[0].message, "确认启动");

  // The logs block's export asks where to save in the shell's save dialog.
  const auto logs = states.signed_states->logs_block_host();
  ASSERT_TRUE(logs->services.save_dialog);
  run.fixture().shell().scripted_dialogs().script_save_file(
      shell::SaveFileChoice{shell::SaveFileChoice::Kind::path, (run.fixture().home() / "export.zip").string()});
  const auto chosen = logs->services.save_dialog({"导出日志", "logs.zip", "ZIP", "zip"});
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->kind, blocks::logs::SaveDialogChoice::Kind::path);
  EXPECT_EQ(chosen->text, (run.fixture().home() / "export.zip").string());
}

// The start's blocking work, as the pool's high-water mark of threads
// shows it: the setup's own background passes (the managed service's
// first pass, the save code's start, the block list's first read, the
// graphics preference sweep), then the main page's first findings, which
// ask for every game's installs and leads at once. The passes are a few
// short reads side by side; the findings share one environment and take
// their turns, so they add one thread, or two where one finding's thread
// is still handing its answer back when the next one begins. On a runtime
// whose pool may grow to its full bound, the start stays within six
// threads, where the findings side by side once held one each.
TEST(ProgramComposition, TheStartAndThePagesFirstFindingsHoldFewBlockingThreadsAtOnce) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::fresh_process);
  HostedProgramRun run{std::nullopt, async::Runtime::Options{.io_threads = 4,
                                                             .blocking_threads = async::Runtime::most_blocking_threads}};
  ASSERT_TRUE(run.register_commands());
  run.run_setup();

  std::vector<std::string> games;
  for (const auto& [game, rules] : *discovery::built_in_finder_rules()) {
    if (game != "gta6") games.push_back(game);
  }
  ASSERT_GE(games.size(), 4u) << "the page asks for every game of the library";
  struct Asked {
    std::string call;
    std::future<std::pair<bool, json::Value>> answer;
  };
  std::vector<Asked> asked;
  for (const auto& game : games) {
    for (const char* name : {"find_game_installs", "find_game_leads"}) {
      auto promise = std::make_shared<std::promise<std::pair<bool, json::Value>>>();
      asked.push_back({std::string(name) + " " + game, promise->get_future()});
      shell::Resolver resolver([promise](bool ok, json::Value v) { promise->set_value({ok, std::move(v)}); });
      ASSERT_TRUE(run.dispatcher().dispatch_command(
          shell::CommandCall{name, json::Value(json::Object{{"gameKey", json::Value(game)}}),
                             shell::CallerInfo{"main", "ridod://localhost"}, resolver}));
    }
  }
  for (auto& one : asked) {
    SCOPED_TRACE(one.call);
    ASSERT_EQ(one.answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const auto [ok, value] = one.answer.get();
    EXPECT_TRUE(ok) << json::to_text(value);
    EXPECT_TRUE(value.is_array()) << json::to_text(value) << ": nothing is installed in the home";
    if (value.is_array()) {
      EXPECT_TRUE(value.as_array().empty()) << json::to_text(value);
    }
  }
  const std::size_t started = run.ctx().runtime().blocking_threads_started();
  RecordProperty("blocking_threads_started", static_cast<int>(started));
  EXPECT_LE(started, 6u) << "blocking threads the start asked for";
}

struct Reserved {
  bool handled = false;
  bool ok = false;
  json::Value value;
};

Reserved reserved_command(Program& program, std::string name) {
  auto promise = std::make_shared<std::promise<std::pair<bool, json::Value>>>();
  auto future = promise->get_future();
  shell::Resolver resolver([promise](bool ok, json::Value v) { promise->set_value({ok, std::move(v)}); });
  Reserved out;
  out.handled = program.handle_reserved_command(shell::CommandCall{
      std::move(name), json::Value(json::Object{{"rid", json::Value(1u)}}), shell::CallerInfo{"main", "ridod://localhost"},
      resolver});
  if (!out.handled) return out;
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "no answer";
    return out;
  }
  std::tie(out.ok, out.value) = future.get();
  return out;
}

TEST(ProgramComposition, AReservedUpdateCommandIsAnsweredByTheUpdateAndNoOtherIsTaken) {
  // The fixture's build has no update feed key: the update answers so.
  HostedProgramRun run;
  ASSERT_TRUE(run.register_commands());
  const struct {
    const char* name;
    bool handled;
  } cases[] = {
      {"shell:update_check", true},
      {"shell:update_install", true},
      {"shell:relaunch", false},
      {"update_check", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = reserved_command(run.program(), c.name);
    ASSERT_EQ(answer.handled, c.handled);
    if (!c.handled) continue;
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, json::Value(std::string(program::update_not_configured_text)));
  }
}

TEST(ProgramComposition, TheBlockRequestsServeTheMountedPreviewPageOnly) {
  HostedProgramRun run{std::string(blocks::preview_app_identifier)};
  ASSERT_TRUE(run.register_commands());
  run.run_setup();
  const std::string entry = std::string(shell::blocks_origin) + "/gta6/1/index.html";
  EXPECT_EQ(run.program().answer_block_request("GET", entry, "document", std::nullopt).status, 404)
      << "no page mounted yet";
  const auto mounted = run.call("block_preview_permit", R"({"game":"gta6","generation":1,"mode":"mount"})").value;
  ASSERT_TRUE(mounted.is_object()) << json::to_text(mounted);
  ASSERT_EQ(*mounted.as_object().find("kind"), json::Value("allowed")) << json::to_text(mounted);
  const auto page = run.program().answer_block_request("GET", entry, "document", std::nullopt);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("./preview.js"), std::string::npos);
  EXPECT_EQ(run.program().answer_block_request("POST", entry, "document", std::nullopt).status, 404);
  EXPECT_TRUE(run.program().block_frame_navigation_allowed(entry));
}

TEST(ProgramComposition, TheMainWindowGainingFocusFetchesTheServedBlockList) {
  const auto list_key = testing::block_list_signing_key();
  if (!list_key) GTEST_SKIP() << "this build has no maker key file for its block list key (RIDOD_MAKER_KEY_FILE)";
  const auto release_key = ridod::testing::TestSigningKey::generate();
  ridod::testing::TestHttpsServer server({program::built_in_block_download_host()});
  http::ScopedNetworkOverrides network(server.overrides());
  const auto release = testing::gta6_release(release_key);
  testing::serve_list(server, *list_key, testing::list_text(release_key, 1, release.release));

  HostedProgramRun run;
  ASSERT_TRUE(run.register_commands());
  run.run_setup();
  const auto app = run.ctx().states().signed_states->block_app();
  ASSERT_TRUE(app && app->block_list);
  ASSERT_TRUE(testing::eventually([&] { return testing::list_updates(run) == 1; })) << testing::list_updates(run);
  testing::serve_list(server, *list_key, testing::list_text(release_key, 2, release.release));
  const std::size_t before = testing::list_fetches(server);

  run.program().on_main_window_event(false);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(testing::list_fetches(server), before) << "losing focus fetches nothing";

  // A focus that comes while the loop's own refresh runs only waits for
  // it, so focus is gained again until one fetched.
  ASSERT_TRUE(testing::eventually([&] {
    if (testing::list_fetches(server) > before) return true;
    run.program().on_main_window_event(true);
    return testing::eventually([&] { return testing::list_fetches(server) > before; }, std::chrono::milliseconds(500));
  }));
  EXPECT_TRUE(testing::eventually([&] { return testing::list_updates(run) == 2; })) << testing::list_updates(run);
}

}  // namespace
}  // namespace ridod::program
