// Community mods as the program registers them over a temporary home: the
// operations answer mods_status for a real game root whether or not the
// game runtime is there, and once it is, the runtime's parts the operations
// call are the runtime's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "commands/community_mods/operation/mod_operations.hpp"
#include "commands/ext_tools/catalogue.hpp"
#include "commands/ext_tools/install_registry.hpp"
#include "commands/ledger/ledger_store.hpp"
#include "commands/game_runtime/api/build_gate.hpp"
#include "commands/game_runtime/api/runtime_services.hpp"
#include "commands/game_runtime/api/status.hpp"
#include "content_rules/address_rules.hpp"
#include "content_rules/runtime_profiles.hpp"
#include "core/crypto/sha256.hpp"
#include "core/json/json.hpp"
#include "platform/process_list.hpp"
#include "program/mods/compose.hpp"
#include "program/mods/mod_operations_commands.hpp"
#include "commands/reports/reports_state.hpp"
#include "program/reports/compose.hpp"
#include "program/runtime/compose.hpp"
#include "program/support/program_fixture.hpp"
#include "program/tools/compose.hpp"
#include "support/log_capture.hpp"
#include "support/own_process_case.hpp"
#include "support/temp_dir.hpp"

namespace ridod::program {
namespace {

namespace stdfs = std::filesystem;

class ModsComposition : public ::testing::Test {
protected:
  testing::ProgramFixture fx;
  shell::ProgramExitParts parts;
  // Community mods are VevidovORO's ("pbz").
  stdfs::path root = fx.home() / "Games" / "VevidovORO";

  void SetUp() override {
    stdfs::create_directories(root);
    ridod::testing::write_bytes(root / "PBZ.exe", "MZ");
    open_reports(fx.context());
    open_tools(fx.context(), parts);
    ASSERT_TRUE(register_tools_feature(fx.context()));
  }

  testing::CommandReply status() {
    return fx.call("mods_status",
                   R"({"game": "pbz", "root": )" + json::to_canonical_text(json::Value(root.string())) + "}");
  }
  // The log sink is the process's, set once and never cleared: composed
  // here it would write into this test's folder, which goes with the test,
  // and every later test's log lines would be lost. The process's own test
  // sink is installed first, and the reports take it.
  bool compose_reports_on_the_process_log() {
    (void)ridod::testing::fresh_log();
    return static_cast<bool>(compose_reports(fx.context()));
  }
};

TEST_F(ModsComposition, StatusAnswersForARealRootWithoutTheRuntime) {
  ASSERT_TRUE(register_mods_feature(fx.context()));
  ASSERT_FALSE(fx.context().states().runtime_services);
  ASSERT_TRUE(fx.context().states().mod_services);
  const auto reply = status();
  ASSERT_TRUE(reply.ok) << json::to_canonical_text(reply.value);
  // The status is answered as written JSON text: a root without mods has
  // no rows and no failure.
  ASSERT_TRUE(reply.value.is_string()) << json::to_canonical_text(reply.value);
  const auto view = json::from_text<json::Value>(reply.value.as_string());
  ASSERT_TRUE(view && view->is_object()) << reply.value.as_string();
  ASSERT_TRUE(view->as_object().find("rows"));
  EXPECT_TRUE(view->as_object().find("rows")->as_array().empty());
  EXPECT_TRUE(view->as_object().find("lastFailure")->is_null());
}

// The operations' events go to the program's shell, and the sink tells
// when no shell took one, so a lost progress update can be logged.
TEST_F(ModsComposition, TheOperationsEventsReachTheShellAndAreRefusedOnceItHasGone) {
  ASSERT_TRUE(register_mods_feature(fx.context()));
  const json::Value payload(json::Object{{"modId", json::Value("lantern-lights")}});
  const auto& emit = fx.context().states().mod_services->emit;
  ASSERT_TRUE(emit);
  const auto sent = emit("mods://progress", payload);
  EXPECT_TRUE(sent);
  const auto seen = fx.shell().events();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "mods://progress " + json::to_canonical_text(payload)), seen.end());

  auto cell = std::make_shared<shell::ShellHostCell>(&fx.shell());
  const auto send = send_events_while_the_shell_is_there(cell);
  EXPECT_TRUE(send("mods://progress", payload));
  cell->clear();
  const auto refused = send("mods://progress", payload);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), shell_gone_text);
  EXPECT_EQ(fx.shell().events().size(), seen.size() + 1);
}

TEST_F(ModsComposition, WithTheRuntimeTheWiredPartsAreTheRuntimes) {
  ASSERT_TRUE(register_runtime_feature(fx.context()));
  ASSERT_TRUE(register_mods_feature(fx.context()));
  const auto runtime = fx.context().states().runtime_services;
  const auto mods = fx.context().states().mod_services;
  ASSERT_TRUE(runtime && mods);

  const content_rules::RuntimeProfile profile{};
  ASSERT_TRUE(mods->game_build);
  const auto wired = mods->game_build("pbz", root, profile);
  const auto own = runtime_api::collect_runtime_gate_names("pbz", root, profile, runtime->exe_cache_folder);
  EXPECT_EQ(wired.verified, own.verified);
  EXPECT_EQ(wired.build_id, own.build_id);

  // No tool of the catalogue offers a game mod in this home.
  ASSERT_TRUE(mods->tool_mods);
  EXPECT_TRUE(mods->tool_mods("pbz").empty());
  ASSERT_TRUE(mods->game_tool_installed);
  EXPECT_FALSE(mods->game_tool_installed("pbz"));

  const auto reply = status();
  EXPECT_TRUE(reply.ok) << json::to_canonical_text(reply.value);
}

// The catalogue's "ue4ss" runtime of VevidovORO, without a gate file.
std::string gateless_pbz_runtime() {
  const std::string host(content_rules::download_host());
  return R"({"id": "ue4ss", "kind": "ue4ss", "game": "pbz", "version": "3.0.1", "base": "Game/Binaries",)"
         R"( "exe": "PBZ.exe", "steamAppId": "1234567", "package": {"url": "https://)" +
         host + R"(/runtimes/ue4ss/3.0.1.zip", "sha256": ")" + std::string(64, 'a') +
         R"(", "size": 1000}, "files": [{"path": "ue4ss/UE4SS.dll", "sha256": ")" + std::string(64, 'a') +
         R"(", "size": 10}], "builds": [{"steamBuildId": "123456", "exeSha256": ")" + std::string(64, 'b') + R"("}]})";
}

// A tool of the catalogue for `game`; with `mod_source` its install ships a
// game mod for the "ue4ss" runtime from that folder of the tool.
std::string catalogue_tool(const std::string& id, const std::string& game, const std::string& mod_source = "") {
  const std::string game_mod =
      mod_source.empty() ? ""
                         : R"(, "gameMod": {"runtime": "ue4ss", "name": "Lantern", "source": ")" + mod_source +
                               R"(", "builds": ["123456"]})";
  return R"({"id": ")" + id + R"(", "game": ")" + game + R"(", "name": ")" + id +
         R"(", "contract": {"min": 1, "max": 1}, "install": {"uninstallKey": "Ridod )" + id + R"(", "exe": ")" + id +
         R"(.exe")" + game_mod + "}}";
}

// The game mods offered to the operations are those of the home's installed
// tools of the game, from inside each tool's folder; the game counts as a
// tool's when a tool with the game's key as its id is installed.
TEST_F(ModsComposition, TheToolModsAndTheGameToolAreTheHomesInstalledTools) {
  fx.plant_tools_catalogue({catalogue_tool("modder", "pbz", "Mods/Lantern"), catalogue_tool("absent", "pbz", "Mod"),
                            catalogue_tool("escaper", "pbz", "../Outside"), catalogue_tool("other", "poe2", "Mod"),
                            catalogue_tool("pbz", "pbz")},
                           {gateless_pbz_runtime()});
  const auto program = fx.home() / "tool-program";
  ridod::testing::write_bytes(program, "MZ");
  fx.install_tool("Ridod modder", "Modder", "modder.exe", program);
  fx.install_tool("Ridod escaper", "Escaper", "escaper.exe", program);
  fx.install_tool("Ridod other", "Other", "other.exe", program);
  ASSERT_TRUE(register_runtime_feature(fx.context()));
  ASSERT_TRUE(register_mods_feature(fx.context()));
  const auto mods = fx.context().states().mod_services;
  ASSERT_TRUE(mods && mods->tool_mods && mods->game_tool_installed);

  const auto offers = mods->tool_mods("pbz");
  ASSERT_EQ(offers.size(), 1u) << "only the installed tool of the game whose mod stays inside its folder";
  EXPECT_EQ(offers[0].tool_id, "modder");
  EXPECT_EQ(offers[0].runtime, "ue4ss");
  EXPECT_EQ(offers[0].folder_name, "Lantern");
  EXPECT_EQ(stdfs::weakly_canonical(offers[0].folder),
            stdfs::weakly_canonical(fx.drive_c() / "Tools" / "Modder" / "Mods" / "Lantern"));
  EXPECT_EQ(offers[0].builds, std::vector<std::string>{"123456"});
  EXPECT_FALSE(mods->game_tool_installed("pbz")) << "the tool named after the game is not installed yet";

  fx.install_tool("Ridod pbz", "Pbz", "pbz.exe", program);
  EXPECT_TRUE(mods->game_tool_installed("pbz"));
  EXPECT_FALSE(mods->game_tool_installed("poe2")) << "poe2's installed tool has another id";
}

// The operations read runtime addresses under the runtime's own manifest
// policy: the program's, which takes neither file addresses nor the
// staging prefix.
TEST_F(ModsComposition, TheManifestPolicyIsTheRuntimes) {
  ASSERT_TRUE(register_runtime_feature(fx.context()));
  ASSERT_TRUE(register_mods_feature(fx.context()));
  const auto runtime = fx.context().states().runtime_services;
  const auto mods = fx.context().states().mod_services;
  ASSERT_TRUE(runtime && mods);
  const auto& policy = mods->policy;
  EXPECT_EQ(policy.allow_file_urls, runtime->policy.allow_file_urls);
  EXPECT_EQ(policy.allow_staging_paths, runtime->policy.allow_staging_paths);
  EXPECT_EQ(policy.strict, runtime->policy.strict);
  const std::string host(content_rules::download_host());
  EXPECT_TRUE(content_rules::is_allowed_runtime_url("https://" + host + "/runtimes/ue4ss/3.0.1.zip", "ue4ss", policy));
  EXPECT_FALSE(content_rules::is_allowed_runtime_url("file:///tmp/runtime.zip", "ue4ss", policy));
}

// A commit's runtime parts are the runtime's: the package a placement uses
// is the one the runtime keeps in its roaming cache (found there, with its
// allow-list beside it, without a download), and after a commit the root's
// runtime state is read again and told to the windows.
TEST_F(ModsComposition, ACommitsRuntimePackageAndStateAreTheRuntimesOwn) {
  const std::string host(content_rules::download_host());
  const std::string zip = "PK runtime package";
  const std::string gate = R"({"allow": []})";
  content_rules::RuntimeProfile profile;
  profile.id = "ue4ss";
  profile.version = "3.0.1";
  profile.game = "pbz";
  profile.package = {"https://" + host + "/runtimes/ue4ss/3.0.1.zip", crypto::sha256_hex(zip), zip.size()};
  profile.gate = content_rules::RuntimeGate{"gate.json", "https://" + host + "/runtimes/ue4ss/gate.json",
                                            crypto::sha256_hex(gate), gate.size(), "ue4ss", 1};
  const auto cache = fx.roaming_folder() / "cache" / "runtimes" / "ue4ss" / "3.0.1";
  ridod::testing::write_bytes(cache / "runtime.zip", zip);
  ridod::testing::write_bytes(cache / content_rules::gate_cache_file_name(*profile.gate), gate);

  // The catalogue holds a runtime of the game without a gate: the runtime
  // reads its roots as adapting.
  fx.plant_tools_catalogue({}, {gateless_pbz_runtime()});
  runtime_api::clear_runtime_state_cache();
  ASSERT_TRUE(register_runtime_feature(fx.context()));
  ASSERT_TRUE(register_mods_feature(fx.context()));
  const auto mods = fx.context().states().mod_services;
  ASSERT_TRUE(mods && mods->runtime_package && mods->runtime_state_after_commit);

  const auto package = mods->runtime_package(profile);
  ASSERT_TRUE(package) << package.error();
  EXPECT_EQ(*package, cache / "runtime.zip");

  mods->runtime_state_after_commit("pbz", root);
  std::vector<std::string> told;
  for (const auto& event : fx.shell().events()) {
    if (event.find("game-runtime-state ") != std::string::npos) told.push_back(event);
  }
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find(json::to_canonical_text(json::Value(root.string()))), std::string::npos) << told[0];
  EXPECT_NE(told[0].find("adapting"), std::string::npos) << told[0];
}


// The games' running checks are the machine's: a program started under the
// game's process name from the root counts as the game running there and
// anywhere, a sibling folder does not see it, and once it ended neither
// check sees it.
TEST_F(ModsComposition, TheRunningChecksSeeARealGameProcess) {
  ASSERT_TRUE(register_mods_feature(fx.context()));
  const auto mods = fx.context().states().mod_services;
  ASSERT_TRUE(mods && mods->running && mods->running_anywhere);
  const auto sibling = fx.home() / "Games" / "VevidovORO-Other";
  stdfs::create_directories(sibling);
  EXPECT_TRUE(mods->running("pbz", root)) << "nothing runs from the root yet";

  const auto image = root / "Bin" / "PBZ.exe";
  stdfs::create_directories(image.parent_path());
  stdfs::copy_file("/bin/sleep", image);
  stdfs::permissions(image, stdfs::perms::owner_all);
  platform::ChildCommand command;
  command.program = image;
  command.arguments = {"30"};
  auto child = platform::start_detached_child(command);
  ASSERT_TRUE(child) << child.error().message();

  const auto at_root = mods->running("pbz", root);
  ASSERT_FALSE(at_root) << "the game runs from the root";
  EXPECT_EQ(at_root.error().state, RuntimeState::waiting);
  EXPECT_EQ(at_root.error().detail.reason, RuntimeBlockReason::game_running);
  EXPECT_TRUE(mods->running("pbz", sibling)) << "a sibling folder is another install";
  const auto anywhere = mods->running_anywhere("pbz");
  ASSERT_FALSE(anywhere) << "the game runs somewhere";
  EXPECT_EQ(anywhere.error().detail.reason, RuntimeBlockReason::game_running);

  ::kill(static_cast<pid_t>(child->pid()), SIGKILL);
  for (int i = 0; i < 250 && !child->exit_code(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(child->exit_code()) << "the game was ended";
  EXPECT_TRUE(mods->running("pbz", root));
  EXPECT_TRUE(mods->running_anywhere("pbz"));
}

// "@game-runtime" is registered with the tools' own install registry: while
// the operations hold it neither they nor a tool install can take it again,
// and once dropped it is free.
TEST_F(ModsComposition, TheGameRuntimeRegistrationHoldsTheToolsRegistry) {
  ASSERT_TRUE(register_mods_feature(fx.context()));
  const auto mods = fx.context().states().mod_services;
  ASSERT_TRUE(mods && mods->register_game_runtime);
  const auto& registry = fx.context().states().tools->registry();
  auto held = mods->register_game_runtime();
  ASSERT_TRUE(held) << held.error();
  const auto again = mods->register_game_runtime();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), game_runtime_busy_text);
  EXPECT_FALSE(registry->begin_install_task(std::string(ext_tools::game_runtime_registry_id)));
  held->reset();
  {
    auto taken = registry->begin_install_task(std::string(ext_tools::game_runtime_registry_id));
    EXPECT_TRUE(taken) << "dropped, the registration is free for the tools";
  }
  EXPECT_TRUE(mods->register_game_runtime());
}

// The operations' ledger is the runtime's: the roaming folder's
// "install_ledger.json", that folder made when it was not there.
TEST_F(ModsComposition, TheLedgerIsTheRoamingFoldersInstallLedger) {
  ASSERT_TRUE(register_mods_feature(fx.context()));
  const auto mods = fx.context().states().mod_services;
  ASSERT_TRUE(mods && mods->ledger_path);
  stdfs::remove_all(fx.roaming_folder());
  const auto path = mods->ledger_path();
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, fx.roaming_folder() / ledger::ledger_file_name);
  EXPECT_TRUE(stdfs::is_directory(fx.roaming_folder()));
  const auto own = ledger::install_ledger_path();
  ASSERT_TRUE(own);
  EXPECT_EQ(*path, *own);
}

// A failed operation's report goes into the program's report queue, as a
// written report file naming the operation and its reason.
TEST_F(ModsComposition, AFailedOperationsReportIsQueuedInTheRoamingFolder) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::fresh_process);
  ASSERT_TRUE(register_reports_feature(fx.context()));
  ASSERT_TRUE(compose_reports_on_the_process_log());
  reports_feature_switch(fx.context())(true);
  ASSERT_TRUE(register_mods_feature(fx.context()));
  const auto mods = fx.context().states().mod_services;
  ASSERT_TRUE(mods && mods->report);
  mods->report("mods.install", "io", "the archive could not be read", "pbz", root.string());
  std::vector<std::string> queued;
  const auto folder = fx.roaming_folder() / "reports" / "queue";
  if (stdfs::exists(folder)) {
    for (const auto& entry : stdfs::directory_iterator(folder)) queued.push_back(ridod::testing::read_bytes(entry.path()));
  }
  ASSERT_EQ(queued.size(), 1u) << folder;
  EXPECT_NE(queued[0].find("\"op\":\"mods.install\""), std::string::npos) << queued[0];
  EXPECT_NE(queued[0].find("\"code\":\"io\""), std::string::npos) << queued[0];
  EXPECT_NE(queued[0].find("the archive could not be read"), std::string::npos) << queued[0];
  EXPECT_NE(queued[0].find("\"key\":\"pbz\""), std::string::npos) << queued[0];
}

// A changing mods command makes the log and the reports hide its game
// folder at once, before and without any report naming it.
TEST_F(ModsComposition, AChangingCommandMakesTheReportsHideItsGameFolder) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::fresh_process);
  ASSERT_TRUE(register_reports_feature(fx.context()));
  ASSERT_TRUE(compose_reports_on_the_process_log());
  reports_feature_switch(fx.context())(true);
  ASSERT_TRUE(register_mods_feature(fx.context()));
  auto* reports = reports::installed_reports_state();
  ASSERT_NE(reports, nullptr);
  const auto remembered = [&] {
    const auto names = reports->sink->remembered_names();
    return std::find(names.begin(), names.end(), root.string()) != names.end();
  };
  ASSERT_FALSE(remembered());
  const auto done =
      fx.call("mods_remove_all", R"({"game": "pbz", "root": )" + json::to_canonical_text(json::Value(root.string())) + "}");
  ASSERT_TRUE(done.ok) << json::to_canonical_text(done.value);
  EXPECT_TRUE(remembered());
}

}  // namespace
}  // namespace ridod::program
