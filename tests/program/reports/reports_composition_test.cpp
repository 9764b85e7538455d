// Error reporting as the program composes it over a temporary home: the
// start at its setup step writes the running marker into the roaming
// folder, the lifecycle's exit steps act on that marker only once
// reporting started, the catalogue's switch reaches every window, and the
// tools whose reports are collected come from the tools' state at the
// moment of each collection.
//
// Reporting is process-wide once started, so the case that must see it
// not started comes first and the started case holds the rest in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/consent/consent.hpp"
#include "commands/consent/consent_store.hpp"
#include "commands/reports/capture.hpp"
#include "commands/reports/crash_note.hpp"
#include "commands/reports/reports_state.hpp"
#include "core/json/json.hpp"
#include "program/reports/compose.hpp"
#include "program/reports/reports_seam.hpp"
#include "program/support/program_fixture.hpp"
#include "program/tools/compose.hpp"
#include "support/own_process_case.hpp"
#include "support/temp_dir.hpp"

namespace ridod::program {
namespace {

namespace stdfs = std::filesystem;

std::string catalogue_tool(const std::string& id, const std::string& game) {
  return R"({"id": ")" + id + R"(", "game": ")" + game + R"(", "name": ")" + id +
         R"(", "contract": {"min": 1, "max": 1}, "install": {"uninstallKey": "Ridod )" + id + R"("}})";
}

// A report as one of the maker's tools leaves it in its report folder.
std::string tool_report_text(const std::string& app, const std::string& game) {
  return R"({"schema":1,"app":")" + app + R"(","version":"1.2","commit":"ABCDEFABCDEFABCDEFABCDEFABCDEFABCDEFABCD",)"
         R"("channel":"stable","os":{"version":"10","arch":"x64"},"kind":"toolReport","code":7,)"
         R"("message":"tool failed","game":{"key":")" + game + R"("},"at":"2026-01-05T16:09:10+08:00"})";
}

class ReportsComposition : public ::testing::Test {
protected:
  testing::ProgramFixture fx;
  shell::ProgramExitParts parts;

  stdfs::path marker() const { return program::ReportsSeam::running_marker_path(fx.roaming_folder()); }
  std::vector<std::string> queued_texts() const {
    std::vector<std::string> out;
    const stdfs::path folder = fx.roaming_folder() / "reports" / "queue";
    if (!stdfs::exists(folder)) return out;
    for (const auto& entry : stdfs::directory_iterator(folder)) out.push_back(ridod::testing::read_bytes(entry.path()));
    return out;
  }
  std::vector<std::string> feature_events() {
    std::vector<std::string> out;
    for (const auto& e : fx.shell().events()) {
      if (e.rfind("reports-feature-changed ", 0) == 0) out.push_back(e);
    }
    return out;
  }
  // The program's open, registration and the setup step, in its order.
  void open_program_features() {
    open_reports(fx.context());
    open_tools(fx.context(), parts);
    fill_report_exit_parts(fx.context(), parts);
    ASSERT_TRUE(register_reports_feature(fx.context()));
    ASSERT_TRUE(register_tools_feature(fx.context()));
  }
};

TEST_F(ReportsComposition, BeforeReportingStartsTheExitStepsLeaveTheRoamingFolderAlone) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::fresh_process);
  open_program_features();
  ASSERT_TRUE(parts.flush_reports_for_exit && parts.remove_running_marker && parts.resume_reports);
  stdfs::create_directories(marker().parent_path());
  // A marker a crashed earlier run left: only a started reporting may
  // take it away, so the exit of a program that never started keeps it.
  ridod::testing::write_bytes(marker(), "left by the last run");
  parts.flush_reports_for_exit();
  parts.remove_running_marker();
  parts.resume_reports();
  EXPECT_EQ(ridod::testing::read_bytes(marker()), "left by the last run");
  stdfs::remove(marker());
  parts.resume_reports();
  EXPECT_FALSE(stdfs::exists(marker()));
}

TEST_F(ReportsComposition, StartedReportingServesTheExitStepsTheSwitchAndTheCatalogueTools) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::fresh_process);
  open_program_features();
  ASSERT_EQ(fx.context().folders().roaming, fx.roaming_folder());
  ASSERT_TRUE(compose_reports(fx.context()));
  EXPECT_TRUE(stdfs::exists(marker())) << marker();

  // Without an error-report switch in the catalogue reporting is on by the
  // user's setting but not available.
  const auto before = fx.call("reports_settings_get", "{}");
  ASSERT_TRUE(before.ok) << json::to_canonical_text(before.value);
  EXPECT_EQ(json::to_canonical_text(before.value), R"({"available":false,"enabled":true})");

  parts.remove_running_marker();
  EXPECT_FALSE(stdfs::exists(marker()));
  parts.resume_reports();
  EXPECT_TRUE(stdfs::exists(marker()));

  const auto on_off = reports_feature_switch(fx.context());
  on_off(true);
  EXPECT_EQ(feature_events(), std::vector<std::string>{"reports-feature-changed true"});
  const auto switched = fx.call("reports_settings_get", "{}");
  ASSERT_TRUE(switched.ok);
  EXPECT_EQ(json::to_canonical_text(switched.value), R"({"available":true,"enabled":true})");

  // The catalogue arrives after reporting started: its tool counts at the
  // next collection, and a tool it does not list is not collected.
  fx.plant_tools_catalogue({catalogue_tool("mapper", "poe2")});
  const stdfs::path local = *fx.context().folders().local_data;
  ridod::testing::write_bytes(local / "reports" / "mapper" / "01.json", tool_report_text("mapper", "poe2"));
  ridod::testing::write_bytes(local / "reports" / "vortex" / "01.json", tool_report_text("vortex", "poe2"));
  auto* state = reports::installed_reports_state();
  ASSERT_NE(state, nullptr);
  ASSERT_TRUE(reports::collect_tool_reports(*state));
  const auto queued = queued_texts();
  ASSERT_EQ(std::count_if(queued.begin(), queued.end(),
                          [](const std::string& t) { return t.find("\"app\":\"mapper\"") != std::string::npos; }),
            1)
      << ::testing::PrintToString(queued);
  EXPECT_EQ(std::count_if(queued.begin(), queued.end(),
                          [](const std::string& t) { return t.find("\"app\":\"vortex\"") != std::string::npos; }),
            0);
  EXPECT_FALSE(stdfs::exists(local / "reports" / "mapper" / "01.json"));
  EXPECT_TRUE(stdfs::exists(local / "reports" / "vortex" / "01.json"));

  on_off(false);
  EXPECT_EQ(feature_events(),
            (std::vector<std::string>{"reports-feature-changed true", "reports-feature-changed false"}));

  // The exit flush is the clean-exit mark: the marker goes with it.
  parts.resume_reports();
  ASSERT_TRUE(stdfs::exists(marker()));
  parts.flush_reports_for_exit();
  EXPECT_FALSE(stdfs::exists(marker()));
}

// The reports service's switch, consent and last crash as the program
// hands them over: the error-report switch of the catalogue the home's data
// folder holds, the consent files stored there, and the crash note left in
// the roaming folder, each read from the home's real files.
TEST_F(ReportsComposition, ItsSwitchConsentAndLastCrashAreTheHomesFiles) {
  const auto& folders = fx.context().folders();
  ASSERT_TRUE(folders.roaming && folders.local_data);
  const program::ReportsSeamOptions options{*folders.roaming, *folders.local_data, "https://api.example.test",
                                          program::NetworkCheck::none, {}};
  const auto before = program::program_reports_options(options);
  ASSERT_TRUE(before.feature_available && before.agreement_accepted);
  EXPECT_FALSE(before.feature_available());
  EXPECT_FALSE(before.agreement_accepted());
  EXPECT_EQ(before.previous_crash_note, "");

  fx.plant_tools_catalogue({}, {}, R"({"errorReports": true})");
  EXPECT_TRUE(before.feature_available());
  consent::ClientState state;
  const consent::Acceptance accepted{consent::agreement_version(consent::current_agreement()), "2026-12-10T08:00:00Z",
                                     consent::ConsentStage::login};
  ASSERT_TRUE(consent::store_consent(*folders.local_data, state, accepted));
  EXPECT_TRUE(before.agreement_accepted());
  const std::string note = "ridod-crash 1\n1767225600\nsegmentation fault\n";
  ridod::testing::write_bytes(reports::crash_note_path(*folders.roaming), note);
  EXPECT_EQ(program::program_reports_options(options).previous_crash_note, note);
}

}  // namespace
}  // namespace ridod::program
