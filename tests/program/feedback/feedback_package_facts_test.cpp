// The facts of a feedback package as the program composes feedback over a
// temporary home:
// - the game finder's: an install of Path of Exile where its official
//   client installs in the home's Wine prefix is a candidate with its
//   folder and executable, and an install record of Throne and Liberty's
//   VK Play edition whose folder is gone is a lead;
// - the newest error reports: those the program's reports service queued
//   in this home's roaming folder, once reporting runs there and is on.
//
// Its own test program: the program's finder service keeps the machine it
// read for a few seconds, so what is found in this home must not follow
// another test's finding in the same process; and reporting, once
// started, is process-wide.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "commands/reports/capture.hpp"
#include "commands/reports/reports_state.hpp"
#include "core/json/json.hpp"
#include "program/feedback/compose.hpp"
#include "program/feedback/feedback_commands.hpp"
#include "program/reports/compose.hpp"
#include "program/reports/reports_seam.hpp"
#include "program/support/program_fixture.hpp"
#include "program/tools/compose.hpp"
#include "support/own_process_case.hpp"
#include "support/temp_dir.hpp"

namespace ridod::program {
namespace {

namespace stdfs = std::filesystem;

TEST(FeedbackFinderFacts, ThePackageNamesTheInstallsAndLeadsOfTheHomesWinePrefix) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::fresh_process);
  testing::ProgramFixture fx;
  open_reports(fx.context());
  open_feedback(fx.context());
  const auto& finder = fx.context().states().feedback->services().facts.finder;
  ASSERT_TRUE(finder.candidates && finder.leads && finder.app_manifest);

  const auto folder = fx.drive_c() / "Program Files (x86)" / "Grinding Gear Games" / "Path of Exile";
  ridod::testing::write_bytes(folder / "Content.ggpk", "GGPK");
  ridod::testing::write_bytes(folder / "PathOfExile.exe", "MZ");
  std::ofstream(fx.wine_prefix() / "user.reg", std::ios::app)
      << "[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\GCGAME_0.3000012] 1\n"
      << "\"DisplayName\"=\"Throne and Liberty\"\n"
      << "\"InstallLocation\"=\"C:\\\\Games\\\\VK Play\\\\Throne and Liberty\"\n\n";

  const auto candidates = finder.candidates("poe1");
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(stdfs::canonical(candidates.front().path), stdfs::canonical(folder));
  EXPECT_EQ(candidates.front().exe, std::optional<std::string>((folder / "PathOfExile.exe").string()));
  EXPECT_TRUE(finder.candidates("gta6").empty());

  const auto leads = finder.leads("throneAndLiberty");
  ASSERT_TRUE(leads.is_array()) << json::to_canonical_text(leads);
  ASSERT_EQ(leads.as_array().size(), 1u) << json::to_canonical_text(leads);
  const auto* source = leads.as_array().front().as_object().find("source");
  ASSERT_TRUE(source && source->is_string()) << json::to_canonical_text(leads);
  EXPECT_EQ(source->as_string(), "vkplay");
  // No Steam copy of the game in the home: no manifest covers its folder.
  EXPECT_EQ(finder.app_manifest("poe1", folder.string()), std::nullopt);
}

// A report as one of the maker's tools leaves it in its report folder.
std::string tool_report_text(const std::string& app, const std::string& game) {
  return R"({"schema":1,"app":")" + app + R"(","version":"1.2","commit":"ABCDEFABCDEFABCDEFABCDEFABCDEFABCDEFABCD",)"
         R"("channel":"stable","os":{"version":"10","arch":"x64"},"kind":"toolReport","code":7,)"
         R"("message":"tool failed","game":{"key":")" + game + R"("},"at":"2026-01-05T16:09:10+08:00"})";
}

TEST(FeedbackRecentReports, ThePackageCarriesTheReportsTheProgramQueuedWhileReportingIsOn) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::fresh_process);
  testing::ProgramFixture fx;
  shell::ProgramExitParts parts;
  open_reports(fx.context());
  open_feedback(fx.context());
  open_tools(fx.context(), parts);
  ASSERT_TRUE(register_tools_feature(fx.context()));
  const auto& recent = fx.context().states().feedback->services().facts.recent_reports;
  ASSERT_TRUE(recent);
  const auto before = recent(5);
  ASSERT_TRUE(before) << before.error();
  EXPECT_TRUE(before->empty()) << "reporting has not started";

  ASSERT_TRUE(compose_reports(fx.context()));
  reports_feature_switch(fx.context())(true);
  fx.plant_tools_catalogue({R"({"id": "mapper", "game": "poe2", "name": "mapper", "contract": {"min": 1, "max": 1},)"
                            R"( "install": {"uninstallKey": "Ridod mapper"}})"});
  const auto local = *fx.context().folders().local_data;
  ridod::testing::write_bytes(local / "reports" / "mapper" / "01.json", tool_report_text("mapper", "poe2"));
  auto* state = reports::installed_reports_state();
  ASSERT_NE(state, nullptr);
  ASSERT_TRUE(reports::collect_tool_reports(*state));

  const auto queued = recent(5);
  ASSERT_TRUE(queued) << queued.error();
  ASSERT_EQ(queued->size(), 1u);
  const auto text = json::to_canonical_text(queued->front());
  EXPECT_NE(text.find(R"("app":"mapper")"), std::string::npos) << text;

  // With reporting switched off the package carries none of them.
  reports_feature_switch(fx.context())(false);
  const auto off = recent(5);
  ASSERT_TRUE(off) << off.error();
  EXPECT_TRUE(off->empty());
  fx.context().states().reports->flush_for_exit();
}

}  // namespace
}  // namespace ridod::program
