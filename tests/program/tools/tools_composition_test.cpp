// The tools' commands as the program registers them, over a temporary
// home: an install the exit paused is named for resuming by the first
// catalogue load of the next start; the exit gate reaches a running tool;
// an install's progress reaches the windows; the facts files carry the
// runtime's and the language status's answers. And the whole program's
// tool host answers a mounted signed page from the catalogue accepted into
// the data folder.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "commands/ext_tools/catalogue.hpp"
#include "commands/ext_tools/ext_tools_commands.hpp"
#include "commands/ext_tools/facts_file.hpp"
#include "commands/ext_tools/install_registry.hpp"
#include "commands/ext_tools/tool_install.hpp"
#include "commands/game_runtime/api/status.hpp"
#include "commands/signed_sources/signed_sources.hpp"
#include "content_rules/address_rules.hpp"
#include "core/crypto/sha256.hpp"
#include "core/json/json.hpp"
#include "core/log/diagnostics_files.hpp"
#include "commands/poe_language/language_bodies.hpp"
#include "program/localization/compose.hpp"
#include "program/reports/compose.hpp"
#include "program/runtime/compose.hpp"
#include "program/support/hosted_program.hpp"
#include "program/support/program_fixture.hpp"
#include "program/support/signed_page.hpp"
#include "program/tools/compose.hpp"
#include "support/temp_dir.hpp"
#include "support_signing/test_signing.hpp"

namespace ridod::program {
namespace {

namespace stdfs = std::filesystem;

std::string packaged_tool(const std::string& id, const std::string& installer) {
  return R"({"id": ")" + id + R"(", "game": "poe2", "name": ")" + id +
         R"(", "contract": {"min": 1, "max": 1}, "install": {"uninstallKey": "Ridod )" + id + R"(", "exe": ")" + id +
         R"(.exe", "package": {"version": "1.0.0", "url": "https://download.ridod.example/tools/)" + id +
         R"(/1.0.0/setup.exe", "sha256": ")" + crypto::sha256_hex(installer) + R"(", "size": )" +
         std::to_string(installer.size()) + "}}}";
}

std::vector<std::string> resume_tools(const json::Value& manifest) {
  std::vector<std::string> ids;
  const auto* listed = manifest.as_object().find("resumeTools");
  if (listed == nullptr || !listed->is_array()) return {"<no resumeTools>"};
  for (const auto& id : listed->as_array()) ids.push_back(id.as_string());
  return ids;
}

class ToolsComposition : public ::testing::Test {
protected:
  testing::ProgramFixture fx;
  shell::ProgramExitParts parts;

  // The tools' part of the program's start, in the program's order.
  void start_tools() {
    open_reports(fx.context());
    open_tools(fx.context(), parts);
    ASSERT_TRUE(register_tools_feature(fx.context()));
  }
};

TEST_F(ToolsComposition, AnInstallTheExitPausedIsNamedForResumeOnTheNextStart) {
  const std::string paused = "#!/bin/sh\nexit 0\n# paused\n";
  const std::string stale = "#!/bin/sh\nexit 0\n# stale\n";
  fx.plant_tools_catalogue({packaged_tool("paused", paused), packaged_tool("stale", stale),
                            packaged_tool("untouched", "#!/bin/sh\n")});
  // What the exit's pause left of the last run: the package digest of the
  // paused install in its marker, written as the exit gate writes it; and
  // a marker of an older package of another tool.
  ASSERT_TRUE(log::write_diagnostics_file_atomically(ext_tools::resume_marker_path(fx.data_folder(), "paused"),
                                                     crypto::sha256_hex(paused)));
  ASSERT_TRUE(log::write_diagnostics_file_atomically(ext_tools::resume_marker_path(fx.data_folder(), "stale"),
                                                     crypto::sha256_hex("an older installer")));
  start_tools();

  const auto manifest = fx.call("ext_tools_manifest", R"({"refresh": false})");
  ASSERT_TRUE(manifest.ok) << json::to_canonical_text(manifest.value);
  EXPECT_EQ(manifest.value.as_object().find("tools")->as_array().size(), 3u);
  EXPECT_EQ(resume_tools(manifest.value), std::vector<std::string>{"paused"});
}

TEST_F(ToolsComposition, AMarkerInAnotherCaseOfTheDigestStillResumesAndNoMarkerNamesNothing) {
  const std::string installer = "#!/bin/sh\nexit 0\n";
  fx.plant_tools_catalogue({packaged_tool("helper", installer)});
  start_tools();
  const auto before = fx.call("ext_tools_manifest", R"({"refresh": false})");
  ASSERT_TRUE(before.ok) << json::to_canonical_text(before.value);
  EXPECT_EQ(resume_tools(before.value), std::vector<std::string>{});

  std::string upper = crypto::sha256_hex(installer);
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return c >= 'a' && c <= 'f' ? c - 32 : c; });
  ASSERT_TRUE(log::write_diagnostics_file_atomically(ext_tools::resume_marker_path(fx.data_folder(), "helper"), upper));
  // Each load reads the markers again: the held catalogue names it too.
  const auto after = fx.call("ext_tools_manifest", R"({"refresh": false})");
  ASSERT_TRUE(after.ok) << json::to_canonical_text(after.value);
  EXPECT_EQ(resume_tools(after.value), std::vector<std::string>{"helper"});
}

// A runtime profile of `game` without a gate file: the runtime reads every
// root of the game as adapting, its build unknown.
std::string gateless_profile(const std::string& game) {
  const std::string host(content_rules::download_host());
  const std::string sha(64, 'a');
  return R"({"id": "ue4ss", "kind": "ue4ss", "game": ")" + game +
         R"(", "version": "3.0.1", "base": "Game/Binaries", "exe": "Game/Binaries/Game.exe", "steamAppId": "1234567",
            "package": {"url": "https://)" + host + R"(/runtimes/ue4ss/3.0.1.zip", "sha256": ")" + sha +
         R"(", "size": 1000}, "files": [{"path": "ue4ss/UE4SS.dll", "sha256": ")" + sha +
         R"(", "size": 10}], "builds": [{"steamBuildId": "123456", "exeSha256": ")" + std::string(64, 'b') + R"("}]})";
}

// A tool of `game` whose install ships a mod for the "ue4ss" runtime.
std::string modding_tool(const std::string& id, const std::string& game) {
  return R"({"id": ")" + id + R"(", "game": ")" + game + R"(", "name": ")" + id +
         R"(", "contract": {"min": 1, "max": 1}, "install": {"uninstallKey": "Ridod )" + id + R"(", "exe": ")" + id +
         R"(.exe", "gameMod": {"runtime": "ue4ss", "name": "Mod", "source": "Mod", "builds": ["123456"]}}})";
}

TEST_F(ToolsComposition, TheFactsFileNamesTheGameModsStateTheRuntimeReadsAtTheCurrentInstall) {
  // The catalogue holds a runtime profile of the game besides its tool.
  fx.plant_tools_catalogue({modding_tool("modder", "poe2")}, {gateless_profile("poe2")});
  const auto program = fx.home() / "modder-program";
  ridod::testing::write_bytes(program, "MZ");
  fx.install_tool("Ridod modder", "Modder", "modder.exe", program);
  const auto root = fx.home() / "Games" / "PoE2";
  stdfs::create_directories(root);
  runtime_api::clear_runtime_state_cache();

  start_tools();
  ASSERT_TRUE(register_runtime_feature(fx.context()));
  const auto manifest = fx.call("ext_tools_manifest", R"({"refresh": false})");
  ASSERT_TRUE(manifest.ok) << json::to_canonical_text(manifest.value);
  ASSERT_EQ(manifest.value.as_object().find("tools")->as_array().size(), 1u) << json::to_canonical_text(manifest.value);

  const std::string dir = json::to_canonical_text(json::Value(root.string()));
  const auto written = fx.call("ext_tool_write_facts", R"({"id": "modder", "facts": {"game": "poe2", "installs": [{"dir": )" +
                                                          dir + R"(, "current": true, "region": {"verified": false},
                                                          "channel": {"verified": false}}]}})");
  ASSERT_TRUE(written.ok) << json::to_canonical_text(written.value);

  // What the runtime itself answers for the mod at that install.
  const auto runtime = fx.context().states().runtime_services;
  ASSERT_TRUE(runtime);
  const content_rules::GameMod mod{"ue4ss", "Mod", "Mod", {"123456"}};
  const auto expected = runtime_api::game_mod_state_at(*runtime, mod, root.string());
  ASSERT_TRUE(expected);
  // Not the facts' own answer when nobody reads the runtime.
  ASSERT_NE((ext_tools::GameModFact{expected->state, expected->reason}), (ext_tools::GameModFact{"pending", std::nullopt}));

  const auto file = json::from_text<ext_tools::FactsFile>(
      ridod::testing::read_bytes(ext_tools::facts_file_path(fx.data_folder(), "modder")));
  ASSERT_TRUE(file && file->game_mod);
  EXPECT_EQ(file->game_mod->state, expected->state);
  EXPECT_EQ(file->game_mod->reason, expected->reason);
}

// The exit reaches the tools through the gate the program opens with them:
// it names the tool that runs from its install folder and asks it to quit
// with the quit action, and the tool ends on its own.
TEST_F(ToolsComposition, TheExitGateNamesARunningToolAndAsksItToQuit) {
  const auto exe = fx.install_tool("Ridod Obey", "Obey", "obey.exe", RIDOD_STUB_TOOL);
  ridod::testing::write_bytes(exe.string() + ".mode", "obey");
  fx.plant_tools_catalogue({R"({"id": "obey", "game": "poe2", "name": "Obedient", "contract": {"min": 1, "max": 1},)"
                            R"( "install": {"uninstallKey": "Ridod Obey", "exe": "obey.exe"}})"});
  start_tools();
  ASSERT_TRUE(parts.tools_gate);
  testing::RunningTool tool(exe);
  ASSERT_TRUE(tool.started());
  // The tool runs once it has written its arguments.
  for (int i = 0; i < 100 && !stdfs::exists(exe.string() + ".args"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  const auto names = parts.tools_gate->running_tool_names();
  ASSERT_TRUE(names) << names.error();
  EXPECT_EQ(*names, std::vector<std::string>{"Obedient"});
  const auto summary = parts.tools_gate->hand_off_quit_to_running_tools();
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->observed, 1u);
  EXPECT_EQ(summary->quit_tools, 1u);
  EXPECT_EQ(summary->forced, 0u);
  const auto status = tool.ended_within(std::chrono::seconds(5));
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_NE(ridod::testing::read_bytes(exe.string() + ".args").find("--ridod-action=quit\n"), std::string::npos);
}

// A Path of Exile install's localization facts are the language status's:
// with the localizations registered, the facts file a tool writes carries
// what the language services answer for that install.
TEST_F(ToolsComposition, TheFactsFileNamesTheLocalizationTheLanguageStatusReadsAtTheInstall) {
  fx.plant_tools_catalogue({modding_tool("modder", "poe2")});
  const auto program = fx.home() / "modder-program";
  ridod::testing::write_bytes(program, "MZ");
  fx.install_tool("Ridod modder", "Modder", "modder.exe", program);
  const auto root = fx.home() / "Games" / "PoE2";
  stdfs::create_directories(root);
  start_tools();
  ASSERT_TRUE(register_localization_feature(fx.context()));
  const auto language = fx.context().states().language_services;
  ASSERT_TRUE(language);
  const auto expected = poe_language::install_localization_facts(*language, "poe2", root.string());
  // A client folder without a localization ledger entry reads as unknown
  // facts; without the language status the file would carry none at all.
  ASSERT_TRUE(expected);

  const auto manifest = fx.call("ext_tools_manifest", R"({"refresh": false})");
  ASSERT_TRUE(manifest.ok) << json::to_canonical_text(manifest.value);
  const std::string dir = json::to_canonical_text(json::Value(root.string()));
  const auto written = fx.call("ext_tool_write_facts", R"({"id": "modder", "facts": {"game": "poe2", "installs": [{"dir": )" +
                                                          dir + R"(, "current": true, "region": {"verified": false},
                                                          "channel": {"verified": false}}]}})");
  ASSERT_TRUE(written.ok) << json::to_canonical_text(written.value);

  const auto file = json::from_text<ext_tools::FactsFile>(
      ridod::testing::read_bytes(ext_tools::facts_file_path(fx.data_folder(), "modder")));
  ASSERT_TRUE(file);
  ASSERT_EQ(file->installs.size(), 1u);
  ASSERT_TRUE(file->installs[0].localization);
  EXPECT_EQ(*file->installs[0].localization, *expected);
}

// An install's progress goes to the windows through the program's emitter:
// with the checked installer already in the tool's download folder, the
// install reports its download and its verification as "ext-tool-install".
TEST_F(ToolsComposition, AnInstallsProgressIsToldToTheWindows) {
  const std::string installer = "#!/bin/sh\nexit 0\n# helper\n";
  fx.plant_tools_catalogue({packaged_tool("helper", installer)});
  ridod::testing::write_bytes(ext_tools::tool_download_folder(fx.data_folder(), "helper") /
                                  ("setup-" + crypto::sha256_hex(installer) + ".exe"),
                              installer);
  start_tools();
  const auto manifest = fx.call("ext_tools_manifest", R"({"refresh": false})");
  ASSERT_TRUE(manifest.ok) << json::to_canonical_text(manifest.value);
  // Whether the installer then runs is the install's own matter; the
  // progress before it is what the windows hear.
  (void)fx.call("ext_tool_install", R"({"id": "helper"})");

  std::vector<std::string> stages;
  for (const auto& event : fx.shell().events()) {
    if (event.rfind("ext-tool-install ", 0) != 0 || event.find(R"("helper")") == std::string::npos) continue;
    for (const char* stage : {"download", "verify"}) {
      if (event.find(std::string(R"("stage":")") + stage + "\"") != std::string::npos) stages.emplace_back(stage);
    }
  }
  EXPECT_NE(std::find(stages.begin(), stages.end(), "download"), stages.end()) << ::testing::PrintToString(fx.shell().events());
  EXPECT_NE(std::find(stages.begin(), stages.end(), "verify"), stages.end()) << ::testing::PrintToString(fx.shell().events());
}


// A page's call of the tool host as the main view relays it.
testing::CommandReply tool_call(testing::HostedProgram& run, const std::string& page_sha256,
                                const std::string& request) {
  return run.call("block_preview_tool", R"({"generation":1,"name":"gta6","seq":1,"online":true,"pageSha256":")" +
                                            page_sha256 + R"(","request":)" + request + "}");
}

// The whole program set up over a home whose data folder holds an accepted
// catalogue naming the page's tool at a version of its own: the tool host
// the program gave the block pages answers a mounted GTA6 page's question
// about that tool from it, and has loaded it into the external tools.
TEST(ToolsBlockHost, AMountedPagesToolIsAnsweredFromTheCatalogueAcceptedInTheDataFolder) {
  const auto list_key = testing::block_list_signing_key();
  if (!list_key) GTEST_SKIP() << "this build has no maker key file for its block list key (RIDOD_MAKER_KEY_FILE)";
  ridod::testing::ReleaseOptions options;
  options.page_groups = {"ui", "tool"};
  options.release_groups = {"ui", "tool"};
  const testing::ServedSignedPage served(*list_key, options);

  testing::HostedProgram run;
  const std::string installer = "#!/bin/sh\nexit 0\n# cleaner\n";
  run.fixture().plant_tools_catalogue(
      {R"({"id": "cleaner", "game": "gta6", "name": "Cleaner", "contract": {"min": 1, "max": 1},)"
       R"( "install": {"uninstallKey": "Ridod Cleaner", "exe": "cleaner.exe", "package": {"version": "1.7.3",)"
       R"( "url": "https://download.ridod.example/tools/cleaner/1.7.3/setup.exe", "sha256": ")" +
       crypto::sha256_hex(installer) + R"(", "size": )" + std::to_string(installer.size()) + "}}}"});
  ASSERT_TRUE(run.register_commands());
  run.run_setup();
  const auto page_sha256 = testing::mount_signed_page(run, "gta6");
  ASSERT_TRUE(page_sha256) << page_sha256.error();

  const auto state = tool_call(run, *page_sha256, R"({"name":"tool.state","args":{"toolId":"cleaner"}})");
  ASSERT_TRUE(state.ok) << json::to_canonical_text(state.value);
  EXPECT_EQ(json::to_canonical_text(state.value),
            R"({"delisted":false,"hasUpdate":false,"install":"notInstalled","installedVersion":null,)"
            R"("latestVersion":"1.7.3","needsReinstall":false,"progress":null,"run":"idle"})");
  // The host's warm-up put that accepted copy (the fixture's "seq" 5) into
  // the external tools the main window's commands use.
  const auto held = ext_tools::held_accepted_production_catalogue(*run.ctx().states().tools);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->seq, 5u);
  ASSERT_EQ(held->tools.size(), 1u);
  EXPECT_EQ(held->tools[0].id, "cleaner");
}

}  // namespace
}  // namespace ridod::program
