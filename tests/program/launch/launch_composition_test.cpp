// Launches as the program registers and composes them: game_running reads
// the machine's real processes, and the watcher started at the setup step
// sends "game-process" to the windows for a real process of an install the
// page watches, tells the tray which of the catalogue's tools run and has
// the runtime repair a watched install by itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "commands/game_runtime/api/status.hpp"
#include "commands/signed_sources/signed_sources.hpp"
#include "content_rules/address_rules.hpp"
#include "core/json/json.hpp"
#include "program/app/compose.hpp"
#include "program/launch/compose.hpp"
#include "program/reports/compose.hpp"
#include "program/runtime/compose.hpp"
#include "program/support/program_fixture.hpp"
#include "program/tools/compose.hpp"
#include "support/running_stub_game.hpp"
#include "support/temp_dir.hpp"
#include "support_signing/test_signing.hpp"

namespace ridod::program {
namespace {

namespace stdfs = std::filesystem;

std::string quoted(const stdfs::path& path) { return json::to_canonical_text(json::Value(path.string())); }

class LaunchComposition : public ::testing::Test {
protected:
  testing::ProgramFixture fx;
  stdfs::path root = fx.home() / "Games" / "PBZ";

  void SetUp() override {
    ASSERT_TRUE(register_app_feature(fx.context()));
    ASSERT_TRUE(register_launch_feature(fx.context()));
  }
  // The watcher's thread holds the lifecycle's watch until it returns; the
  // teardown waits to see the holders go back to those before its start.
  // (Counted after the start, the holders could include a repair the
  // watcher's first cycle had already launched, which holds the watched
  // installs' reader while it runs: on one processor that cycle can run
  // before the start returns.)
  void start_watcher() {
    holders_before_watcher_ = fx.shell().lifecycle().watch().use_count();
    compose_launch(fx.context());
  }
  // The watcher ends once the quit is final, before the runtime it posts
  // repairs to goes. It looks at the flag between the steps of a cycle, and
  // one step (a walk of every process of the machine, or the repair cycle's
  // reads under the game files' lock a running repair holds) can take tens
  // of seconds on a two-core machine running the sanitizers beside other
  // tests, so the wait is long; the watcher ending at all is what is checked.
  void TearDown() override {
    fx.shell().lifecycle().set_quit_flags(shell::QuitPending::yes, shell::QuitFinal::set);
    if (!holders_before_watcher_) return;
    const auto watch = fx.shell().lifecycle().watch();
    const long without_watcher = *holders_before_watcher_ + 1;  // and this copy
    for (int i = 0; i < 12000 && watch.use_count() > without_watcher; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_LE(watch.use_count(), without_watcher) << "the watcher did not end at the final quit";
  }
  std::optional<long> holders_before_watcher_;

  // LOST ARK in a Steam library of the home, with a catalogue holding a
  // runtime profile of the game (without its gate file) and an installed
  // tool shipping a mod for it; the tools and the runtime opened after the
  // launch's commands, as at start, and no runtime status published yet.
  void set_up_lost_ark_with_a_mod_tool() {
    // A Steam library of the home holding LOST ARK.
    const auto steam = fx.home() / ".local" / "share" / "Steam";
    const auto apps = steam / "steamapps";
    ridod::testing::write_bytes(apps / "libraryfolders.vdf",
                                "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + steam.string() + "\"\n\t}\n}\n");
    ridod::testing::write_bytes(apps / "appmanifest_1599340.acf",
                                "\"AppState\"\n{\n\t\"appid\"\t\t\"1599340\"\n\t\"installdir\"\t\t\"LOST ARK\"\n}\n");
    ridod::testing::write_bytes(apps / "common" / "LOST ARK" / "EFGame" / "Config" / "UserOption.xml",
                                "<UserOption><RegionID>EA</RegionID></UserOption>");
    lostark = stdfs::canonical(apps / "common" / "LOST ARK");

    // The catalogue: a runtime profile of the game without its gate file and
    // a tool shipping a mod for it.
    const std::string host(content_rules::download_host());
    const std::string sha(64, 'a');
    const std::string profile = R"({"id": "ue4ss", "kind": "ue4ss", "game": "lostark", "version": "3.0.1",
        "base": "Binaries/Win64", "exe": "Binaries/Win64/LOSTARK.exe", "steamAppId": "1599340",
        "package": {"url": "https://)" + host + R"(/runtimes/ue4ss/3.0.1.zip", "sha256": ")" + sha +
                                R"(", "size": 1000}, "files": [{"path": "ue4ss/UE4SS.dll", "sha256": ")" + sha +
                                R"(", "size": 10}], "builds": [{"steamBuildId": "123456", "exeSha256": ")" +
                                std::string(64, 'b') + R"("}]})";
    const std::string tool = R"({"id": "modder", "game": "lostark", "name": "Modder", "contract": {"min": 1, "max": 1},
        "install": {"uninstallKey": "Ridod modder", "exe": "modder.exe",
                    "gameMod": {"runtime": "ue4ss", "name": "Mod", "source": "Mod", "builds": ["123456"]}}})";
    fx.plant_tools_catalogue({tool}, {profile});
    const auto program = fx.home() / "modder-program";
    ridod::testing::write_bytes(program, "MZ");
    fx.install_tool("Ridod modder", "Modder", "modder.exe", program);

    // The runtime's services come after the launch's commands, as at start.
    open_reports(fx.context());
    open_tools(fx.context(), parts);
    ASSERT_TRUE(register_tools_feature(fx.context()));
    ASSERT_TRUE(register_runtime_feature(fx.context()));
    const auto manifest = fx.call("ext_tools_manifest", R"({"refresh": false})");
    ASSERT_TRUE(manifest.ok) << json::to_canonical_text(manifest.value);
    runtime_api::clear_runtime_state_cache();
    ASSERT_FALSE(runtime_api::cached_runtime_status("lostark", lostark.string()));
  }
  stdfs::path lostark;
  shell::ProgramExitParts parts;

  bool running(const stdfs::path& folder) {
    const auto reply = fx.call("game_running", R"({"gameKey": "pbz", "installPath": )" + quoted(folder) + "}");
    EXPECT_TRUE(reply.ok) << json::to_canonical_text(reply.value);
    return reply.ok && reply.value.as_bool();
  }

  bool saw_event(const std::string& state) {
    for (int tries = 0; tries < 100; ++tries) {
      const auto events = fx.shell().events();
      const bool seen = std::any_of(events.begin(), events.end(), [&](const std::string& e) {
        return e.starts_with("game-process ") && e.find(R"("state":")" + state + "\"") != std::string::npos &&
               e.find(R"("game":"pbz")") != std::string::npos;
      });
      if (seen) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
};

TEST_F(LaunchComposition, GameRunningSeesARealProcessOfTheInstallOnly) {
  EXPECT_FALSE(running(root));
  ridod::testing::RunningStubGame game(LAUNCH_STUB_GAME, root / "PBZ.exe");
  EXPECT_TRUE(running(root));
  EXPECT_FALSE(running(fx.home() / "Games" / "Elsewhere"));
  game.stop();
  EXPECT_FALSE(running(root));
}

TEST_F(LaunchComposition, TheWatcherTellsTheWindowsOfAWatchedInstallsProcess) {
  start_watcher();
  const auto watched =
      fx.call("lifecycle_watch", R"({"installs": [{"game": "pbz", "region": null, "installRoot": )" + quoted(root) + "}]}");
  ASSERT_TRUE(watched.ok) << json::to_canonical_text(watched.value);
  {
    ridod::testing::RunningStubGame game(LAUNCH_STUB_GAME, root / "PBZ.exe");
    EXPECT_TRUE(saw_event("started")) << ::testing::PrintToString(fx.shell().events());
  }
  EXPECT_TRUE(saw_event("exited")) << ::testing::PrintToString(fx.shell().events());
}

TEST_F(LaunchComposition, TheWatcherTellsTheTrayWhichToolsOfTheCatalogueRun) {
  fx.plant_tools_catalogue({R"({"id": "diag", "game": "poe2", "name": "Diag", "contract": {"min": 1, "max": 1},
      "install": {"uninstallKey": "Ridod Diag", "exe": "diag.exe"}})"});
  const auto exe = fx.install_tool("Ridod Diag", "Diag", "diag.exe", LAUNCH_STUB_GAME);
  open_reports(fx.context());
  open_tools(fx.context(), parts);
  ASSERT_TRUE(register_tools_feature(fx.context()));
  start_watcher();

  // The last list the tray was given names exactly `ids`.
  const auto tray_shows = [&](const std::vector<std::string>& ids) {
    for (int tries = 0; tries < 100; ++tries) {
      const auto lists = fx.shell().tray_lists();
      if (!lists.empty()) {
        std::vector<std::string> shown;
        for (const auto& entry : lists.back()) shown.push_back(entry.id + " " + entry.title);
        if (shown == ids) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };
  EXPECT_TRUE(tray_shows({})) << "no tool runs yet";
  {
    ridod::testing::RunningStubGame tool(LAUNCH_STUB_GAME, exe);
    EXPECT_TRUE(tray_shows({"diag Diag"})) << fx.shell().tray_lists().size() << " lists";
  }
  EXPECT_TRUE(tray_shows({})) << "the tool ended";
}

TEST_F(LaunchComposition, ALaunchWaitsForTheRuntimesRepairOfTheInstall) {
  ASSERT_NO_FATAL_FAILURE(set_up_lost_ark_with_a_mod_tool());

  const auto launched =
      fx.call("launch_game", R"({"gameKey": "lostark", "installPath": )" + quoted(lostark) + "}");
  // Whatever the desktop did with the store address, the repair came first:
  // the runtime published the root's status as its own status reads it.
  const auto runtime = fx.context().states().runtime_services;
  ASSERT_TRUE(runtime);
  const auto own = runtime_api::answer_runtime_status(*runtime, "lostark", lostark.string());
  ASSERT_TRUE(own) << own.error();
  const auto published = runtime_api::cached_runtime_status("lostark", lostark.string());
  ASSERT_TRUE(published) << json::to_canonical_text(launched.value);
  EXPECT_EQ(json::to_canonical_text(runtime_api::runtime_status_value(*published)),
            json::to_canonical_text(runtime_api::runtime_status_value(*own)));
  const auto events = fx.shell().events();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](const std::string& e) {
    return e.starts_with("game-runtime-state ") && e.find(R"("game":"lostark")") != std::string::npos;
  })) << ::testing::PrintToString(events);
}

TEST_F(LaunchComposition, TheWatchersCycleRepairsTheRuntimeOfAWatchedInstallByItself) {
  ASSERT_NO_FATAL_FAILURE(set_up_lost_ark_with_a_mod_tool());
  start_watcher();
  const auto watched = fx.call("lifecycle_watch", R"({"installs": [{"game": "lostark", "region": null, "installRoot": )" +
                                                      quoted(lostark) + "}]}");
  ASSERT_TRUE(watched.ok) << json::to_canonical_text(watched.value);

  // Nothing is launched: the watcher's cycle finds the watched install of a
  // game with a runtime to keep and has the runtime repair it, which
  // publishes the root's status as the runtime's own status reads it.
  std::optional<RuntimeStatus> published;
  for (int tries = 0; tries < 300 && !published; ++tries) {
    published = runtime_api::cached_runtime_status("lostark", lostark.string());
    if (!published) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(published) << "no repair of the watched install " << ::testing::PrintToString(fx.shell().events());
  const auto own = runtime_api::answer_runtime_status(*fx.context().states().runtime_services, "lostark", lostark.string());
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(json::to_canonical_text(runtime_api::runtime_status_value(*published)),
            json::to_canonical_text(runtime_api::runtime_status_value(*own)));
}

}  // namespace
}  // namespace ridod::program
