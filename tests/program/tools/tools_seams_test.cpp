// What the tools' services reach as the program composes them, over a
// temporary home: the installer's signer read by the Authenticode check
// against the build's pinned thumbprint, the Steam manifest of an install
// in a Steam library of the home, the clock, the home's roaming folder and
// Wine prefix and an uninstall entry of that prefix's hive, the shell's
// exiting flag, and the start failures and log lines that reach the
// program's error reports and log sink.
//
// Reporting and the log sink are process-wide once set up, so they are set
// up here in a program of their own (this suite alone) and only the last
// case starts them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "commands/ext_tools/authenticode.hpp"
#include "commands/ext_tools/ext_tools_commands.hpp"
#include "commands/ext_tools/tool_install.hpp"
#include "core/base/utc_time.hpp"
#include "core/crypto/sha256.hpp"
#include "core/json/json.hpp"
#include "core/log/log_sink.hpp"
#include "platform/fs.hpp"
#include "program/reports/compose.hpp"
#include "program/support/program_fixture.hpp"
#include "program/tools/compose.hpp"
#include "shell/core/lifecycle.hpp"
#include "shell/core/tray_model.hpp"
#include "support/own_process_case.hpp"

namespace ridod::program {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

std::string packaged_tool(const std::string& id, const std::string& installer) {
  return R"({"id": ")" + id + R"(", "game": "poe2", "name": ")" + id +
         R"(", "contract": {"min": 1, "max": 1}, "install": {"uninstallKey": "Ridod )" + id + R"(", "exe": ")" + id +
         R"(.exe", "package": {"version": "1.0.0", "url": "https://download.ridod.example/tools/)" + id +
         R"(/1.0.0/setup.exe", "sha256": ")" + crypto::sha256_hex(installer) + R"(", "size": )" +
         std::to_string(installer.size()) + "}}}";
}

class ToolsSeams : public ::testing::Test {
protected:
  testing::ProgramFixture fx;
  shell::ProgramExitParts parts;

  // The tools' part of the program's start, in the program's order.
  std::shared_ptr<const ext_tools::ExtToolsServices> start_tools() {
    open_reports(fx.context());
    open_tools(fx.context(), parts);
    EXPECT_TRUE(register_tools_feature(fx.context()));
    return fx.context().states().tool_services;
  }
};

// The installer's signer is read by the Authenticode check and held to the
// build's pinned thumbprint: an unsigned installer of a tool that must be
// signed is refused with the check's own status and removed, and a file
// with no certificate table reads as unsigned.
TEST_F(ToolsSeams, TheInstallersSignerIsTheAuthenticodeCheckAgainstTheBuildsThumbprint) {
  const std::string installer = "#!/bin/sh\nexit 0\n# helper\n";
  fx.plant_tools_catalogue({packaged_tool("helper", installer)});
  const auto downloaded = ext_tools::tool_download_folder(fx.data_folder(), "helper") /
                          ("setup-" + crypto::sha256_hex(installer) + ".exe");
  ridod::testing::write_bytes(downloaded, installer);
  const auto services = start_tools();
  ASSERT_TRUE(services && services->signer.check);
  EXPECT_EQ(services->signer.allowed_thumbprint, RIDOD_TOOL_SIGNER_THUMBPRINT);

  auto file = platform::File::open(downloaded, {.mode = platform::OpenMode::read});
  ASSERT_TRUE(file);
  const auto signer = services->signer.check(*file);
  ASSERT_FALSE(signer);
  EXPECT_EQ(signer.error().status, ext_tools::trust_e_nosignature);
  (void)file->close();

  const auto manifest = fx.call("ext_tools_manifest", R"({"refresh": false})");
  ASSERT_TRUE(manifest.ok) << json::to_canonical_text(manifest.value);
  const auto reply = fx.call("ext_tool_install", R"({"id": "helper"})");
  ASSERT_FALSE(reply.ok);
  EXPECT_EQ(json::to_canonical_text(reply.value), R"({"kind":"badSignature","raw":"WinVerifyTrust: 0x800B0100"})");
  EXPECT_FALSE(stdfs::exists(downloaded));
}

// The facts' sources and the install's places are the home's: the Steam
// manifest of an install in the home's Steam library, the clock now, the
// roaming folder, the Wine prefix, and an uninstall entry of its hive (none
// for a key it lacks).
TEST_F(ToolsSeams, TheManifestClockFoldersAndEntriesAreTheHomes) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::fresh_process);
  const auto steam = fx.home() / ".local" / "share" / "Steam";
  const auto apps = steam / "steamapps";
  ridod::testing::write_bytes(apps / "libraryfolders.vdf",
                              "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + steam.string() + "\"\n\t}\n}\n");
  const std::string manifest =
      "\"AppState\"\n{\n\t\"appid\"\t\t\"1599340\"\n\t\"installdir\"\t\t\"LOST ARK\"\n\t\"buildid\"\t\t\"7311\"\n}\n";
  ridod::testing::write_bytes(apps / "appmanifest_1599340.acf", manifest);
  ridod::testing::write_bytes(apps / "common" / "LOST ARK" / "EFGame" / "Config" / "UserOption.xml",
                              "<UserOption><RegionID>EA</RegionID></UserOption>");
  const auto lost_ark = stdfs::canonical(apps / "common" / "LOST ARK");
  fx.install_tool("Ridod Mapper", "Mapper", "mapper.exe", RIDOD_STUB_TOOL);
  const auto services = start_tools();
  ASSERT_TRUE(services && services->facts.sources.steam_app_manifest && services->facts.now_text &&
              services->roaming_folder && services->read_entry);

  EXPECT_EQ(services->facts.sources.steam_app_manifest("lostark", lost_ark.string()), std::optional(manifest));
  EXPECT_EQ(services->facts.sources.steam_app_manifest("lostark", (fx.home() / "Elsewhere").string()), std::nullopt);

  const auto before = std::chrono::system_clock::now() - 2s;
  const auto now = parse_rfc3339(services->facts.now_text());
  const auto after = std::chrono::system_clock::now() + 2s;
  ASSERT_TRUE(now);
  EXPECT_GE(now->seconds, std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
  EXPECT_LE(now->seconds, std::chrono::duration_cast<std::chrono::seconds>(after.time_since_epoch()).count());

  EXPECT_EQ(services->roaming_folder(), std::optional(fx.roaming_folder()));
  EXPECT_EQ(services->wine_prefix, fx.wine_prefix());

  const auto entry = services->read_entry("Ridod Mapper");
  ASSERT_TRUE(entry) << entry.error();
  ASSERT_TRUE(*entry);
  EXPECT_EQ((*entry)->display_version, std::optional<std::string>("1.0.0"));
  EXPECT_EQ((*entry)->install_location, std::optional<std::string>("C:\\Tools\\Mapper"));
  const auto absent = services->read_entry("Ridod Absent");
  ASSERT_TRUE(absent) << absent.error();
  EXPECT_FALSE(*absent);
}

// The tools read the shell's exiting flag as the exit sets and a cancelled
// update clears it.
TEST_F(ToolsSeams, TheExitingFlagIsTheShells) {
  const auto services = start_tools();
  ASSERT_TRUE(services && services->is_exiting);
  ASSERT_FALSE(shell::is_exiting());
  EXPECT_FALSE(services->is_exiting());
  (void)shell::set_exiting();
  EXPECT_TRUE(services->is_exiting());
  shell::clear_exiting();
  EXPECT_FALSE(services->is_exiting());
}

// Once reporting started at its setup step (which sets up the log sink in
// the home's roaming folder), a tool's lines reach the log sink and a
// failed start is a program error of "tools.launch": logged with its code
// and queued.
TEST_F(ToolsSeams, TheToolsLinesAndStartFailuresReachTheLogSinkAndTheReports) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::fresh_process);
  const auto services = start_tools();
  ASSERT_TRUE(services && services->log && services->record_event);
  fill_report_exit_parts(fx.context(), parts);
  ASSERT_TRUE(register_reports_feature(fx.context()));
  ASSERT_TRUE(compose_reports(fx.context()));
  reports_feature_switch(fx.context())(true);
  log::LogSink* sink = log::installed_log_sink();
  ASSERT_NE(sink, nullptr);

  services->log("[tools] seam line 7311");
  EXPECT_NE(sink->tail().find("[tools] seam line 7311"), std::string::npos) << sink->tail();

  content_rules::ToolEntry entry;
  entry.id = "mapper";
  entry.game = "poe2";
  services->record_event("exit", "7311", entry, std::nullopt);
  EXPECT_NE(sink->tail().find("op=tools.launch code=exit:7311"), std::string::npos) << sink->tail();
  const auto queued = fx.queued_reports_holding("exit:7311");
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_NE(queued[0].find(R"("op":"tools.launch")"), std::string::npos) << queued[0];
  parts.flush_reports_for_exit();
}

}  // namespace
}  // namespace ridod::program
