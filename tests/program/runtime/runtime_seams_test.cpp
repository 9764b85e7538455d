// What the runtime's services reach as the program composes them, over a
// temporary home: the tools the catalogue in the data folder lists and the
// folder a tool is installed in by the home's Wine prefix, its uninstall
// entry read from that prefix's hive, the uninstaller the entry names (or
// the refusal when it names none), the agreement files, the data folders
// and the ledger, a real process carrying a game's name, and the reports,
// log lines and remembered folders that reach the program's error reports
// and log sink.
//
// Reporting and the log sink are process-wide once set up, so they are set
// up here in a program of their own (this suite alone) and only the last
// case starts them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "commands/consent/consent.hpp"
#include "commands/game_runtime/api/runtime_services.hpp"
#include "commands/game_runtime/api/uninstaller.hpp"
#include "core/json/json.hpp"
#include "core/log/log_sink.hpp"
#include "program/reports/compose.hpp"
#include "program/runtime/compose.hpp"
#include "program/support/program_fixture.hpp"
#include "program/tools/compose.hpp"
#include "shell/core/lifecycle.hpp"
#include "support/own_process_case.hpp"

namespace ridod::program {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

std::string catalogue_tool(const std::string& id, const std::string& key) {
  return R"({"id": ")" + id + R"(", "game": "poe2", "name": ")" + id +
         R"(", "contract": {"min": 1, "max": 1}, "install": {"uninstallKey": ")" + key + R"(", "exe": "tool.exe"}})";
}

class RuntimeSeams : public ::testing::Test {
protected:
  testing::ProgramFixture fx;
  shell::ProgramExitParts parts;

  // The tools and the runtime, opened and registered in the program's order.
  std::shared_ptr<const runtime_api::RuntimeServices> start_program_parts() {
    open_reports(fx.context());
    open_tools(fx.context(), parts);
    EXPECT_TRUE(register_tools_feature(fx.context()));
    EXPECT_TRUE(register_runtime_feature(fx.context()));
    return fx.context().states().runtime_services;
  }
  // Adds values to the uninstall entry `key` of the prefix's user hive,
  // already in the hive's escaped form.
  void add_hive_entry(const std::string& key, const std::string& values) {
    std::ofstream(fx.wine_prefix() / "user.reg", std::ios::app)
        << "[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\" << key << "] 1\n"
        << values << "\n";
  }
};

// The catalogue's tools, the folder of an installed one and its uninstall
// entry are read from the data folder and the home's Wine prefix; a tool
// without an entry has no folder and its entry is absent.
TEST_F(RuntimeSeams, TheToolsTheirFoldersAndEntriesAreTheHomesCatalogueAndWinePrefix) {
  fx.install_tool("Ridod Mapper", "Mapper", "tool.exe", RIDOD_STUB_TOOL);
  fx.plant_tools_catalogue({catalogue_tool("mapper", "Ridod Mapper"), catalogue_tool("absent", "Ridod Absent")});
  const auto services = start_program_parts();
  ASSERT_TRUE(services && services->tool_entries && services->installed_tool_folder && services->read_uninstall_entry);

  const auto entries = services->tool_entries();
  std::vector<std::string> ids;
  for (const auto& entry : entries) ids.push_back(entry.id);
  ASSERT_EQ(ids, (std::vector<std::string>{"mapper", "absent"}));

  const auto folder = services->installed_tool_folder(entries[0]);
  ASSERT_TRUE(folder);
  EXPECT_EQ(stdfs::canonical(*folder), stdfs::canonical(fx.drive_c() / "Tools" / "Mapper"));
  EXPECT_FALSE(services->installed_tool_folder(entries[1]));

  const auto entry = services->read_uninstall_entry("Ridod Mapper");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->display_version, std::optional<std::string>("1.0.0"));
  EXPECT_EQ(entry->install_location, std::optional<std::string>("C:\\Tools\\Mapper"));
  const auto absent = services->read_uninstall_entry("Ridod Absent");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), runtime_api::UninstallEntryFailure::absent);
}

// The uninstaller is the one the tool's entry in the home's prefix names:
// an entry without an uninstall command is refused as such, and one whose
// program is not on the prefix's drive fails opening it, before anything
// runs. (The run under Wine itself is the uninstaller's own test.)
TEST_F(RuntimeSeams, TheUninstallerIsTheOneTheToolsEntryInTheHomesPrefixNames) {
  add_hive_entry("Ridod Bare", "\"DisplayName\"=\"Bare\"\n");
  add_hive_entry("Ridod Gone", "\"UninstallString\"=\"C:\\\\Tools\\\\Gone\\\\uninstall.exe /S\"\n");
  const auto services = start_program_parts();
  ASSERT_TRUE(services && services->run_uninstaller);
  const auto entry_of = [](const std::string& key) {
    content_rules::ToolEntry entry;
    entry.id = "mapper";
    entry.game = "poe2";
    entry.install.uninstall_key = key;
    return entry;
  };

  const auto bare = services->run_uninstaller(entry_of("Ridod Bare"), false, 5s);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error(), runtime_api::no_uninstaller_text);
  const auto unknown = services->run_uninstaller(entry_of("Ridod Unknown"), false, 5s);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), runtime_api::no_uninstaller_text);
  const auto gone = services->run_uninstaller(entry_of("Ridod Gone"), true, 5s);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().rfind(runtime_api::uninstall_failed_prefix, 0), 0u) << gone.error();
  EXPECT_NE(gone.error(), runtime_api::no_uninstaller_text);
}

// The agreement counts once the consent files of the home's data folder
// record it; the data folder and the ledger are the home's.
TEST_F(RuntimeSeams, TheAgreementTheDataFolderAndTheLedgerAreTheHomes) {
  const auto services = start_program_parts();
  ASSERT_TRUE(services && services->consent_recorded && services->local_data_folder && services->ledger_path);
  const auto local = services->local_data_folder();
  ASSERT_TRUE(local) << local.error();
  EXPECT_EQ(*local, fx.data_folder());
  const auto ledger = services->ledger_path();
  ASSERT_TRUE(ledger) << ledger.error();
  EXPECT_EQ(ledger->parent_path(), fx.roaming_folder());
  EXPECT_TRUE(stdfs::is_directory(ledger->parent_path()));

  EXPECT_FALSE(services->consent_recorded());
  const auto& agreement = consent::current_agreement();
  std::string scopes = "[";
  for (const auto& scope : agreement.scopes) scopes += (scopes.size() > 1 ? ",\"" : "\"") + scope + "\"";
  scopes += "]";
  const std::string at = "2026-12-01T10:00:00Z";
  ridod::testing::write_bytes(fx.data_folder() / "consent-state.json",
                              R"({"upgrade260Checked":true,"accepted":{"version":")" +
                                  consent::agreement_version(agreement) + R"(","at":")" + at + R"(","via":"login"}})");
  ridod::testing::write_bytes(fx.data_folder() / "consent.json",
                              R"({"contract":1,"terms":")" + agreement.terms + R"(","scopes":)" + scopes +
                                  R"(,"consentedAt":")" + at +
                                  R"("})");
  ASSERT_TRUE(consent::has_accepted_agreement(fx.data_folder()));
  EXPECT_TRUE(services->consent_recorded());
}

// A process carrying the game's name runs while the stand-in runs as
// "TL.exe", and none once it is ended. (The machine is the test's whole
// machine: a game process some other program left running ends the case.)
TEST_F(RuntimeSeams, TheGameRunsWhileAProcessOfItsNameRuns) {
  const auto services = start_program_parts();
  ASSERT_TRUE(services && services->game_processes_running);
  const auto before = services->game_processes_running("throneAndLiberty");
  ASSERT_TRUE(before) << before.error();
  if (*before) GTEST_SKIP() << "a TL.exe of another program runs on this machine";

  const auto game = fx.home() / "Games" / "TL" / "TL.exe";
  stdfs::create_directories(game.parent_path());
  stdfs::copy_file(RIDOD_STUB_TOOL, game);
  {
    testing::RunningTool running(game);
    ASSERT_TRUE(running.started());
    for (int i = 0; i < 100 && !stdfs::exists(game.string() + ".args"); ++i) std::this_thread::sleep_for(20ms);
    const auto during = services->game_processes_running("throneAndLiberty");
    ASSERT_TRUE(during) << during.error();
    EXPECT_TRUE(*during);
  }
  const auto after = services->game_processes_running("throneAndLiberty");
  ASSERT_TRUE(after) << after.error();
  EXPECT_FALSE(*after);
  // A game without process names is a failure, not "stopped".
  EXPECT_FALSE(services->game_processes_running("nosuchgame"));
}

// Once reporting started at its setup step (which sets up the log sink in
// the home's roaming folder), the runtime's lines reach the log sink, a
// folder it remembers is hidden in later lines, and its report is a
// program error: logged with its operation and code and queued.
TEST_F(RuntimeSeams, TheRuntimesLinesFoldersAndReportsReachTheLogSinkAndTheReports) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::fresh_process);
  const auto services = start_program_parts();
  ASSERT_TRUE(services && services->log && services->remember_redaction && services->report);
  fill_report_exit_parts(fx.context(), parts);
  ASSERT_TRUE(register_reports_feature(fx.context()));
  ASSERT_TRUE(compose_reports(fx.context()));
  reports_feature_switch(fx.context())(true);
  log::LogSink* sink = log::installed_log_sink();
  ASSERT_NE(sink, nullptr);

  services->log("[runtime] seam line 7311");
  EXPECT_NE(sink->tail().find("[runtime] seam line 7311"), std::string::npos) << sink->tail();

  const std::string root = "/srv/Secret Seam Folder";
  services->remember_redaction(root);
  const auto names = sink->remembered_names();
  EXPECT_NE(std::find(names.begin(), names.end(), root), names.end()) << ::testing::PrintToString(names);
  services->log("[runtime] at " + root + " end");
  EXPECT_EQ(sink->tail().find("Secret Seam Folder"), std::string::npos) << sink->tail();
  // A relative folder is not remembered.
  services->remember_redaction("relative/folder");
  const auto after = sink->remembered_names();
  EXPECT_EQ(std::find(after.begin(), after.end(), "relative/folder"), after.end());

  services->report(runtime_api::RuntimeReport{"runtime.ensure", "seam:7311", "运行库没能放好", "pbz", std::nullopt});
  EXPECT_NE(sink->tail().find("op=runtime.ensure code=seam:7311"), std::string::npos) << sink->tail();
  const auto queued = fx.queued_reports_holding("seam:7311");
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_NE(queued[0].find(R"("op":"runtime.ensure")"), std::string::npos) << queued[0];
  parts.flush_reports_for_exit();
}

}  // namespace
}  // namespace ridod::program
