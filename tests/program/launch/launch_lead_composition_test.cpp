// A launch from a lead as the program's launch services carry it out: the
// game library finds the lead in the home's Wine prefix (an uninstall
// entry of the VK Play edition whose folder is gone) and its launch goes
// to the store's address, while an id no lead has finds nothing.
//
// Its own test program: the program's finder service keeps the machine it
// read for a few seconds, so a lead found in this home must not follow
// another test's finding in the same process.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "commands/launch/launch_target.hpp"
#include "core/json/json.hpp"
#include "discovery/finders.hpp"
#include "program/launch/compose.hpp"
#include "program/support/program_fixture.hpp"
#include "support/own_process_case.hpp"

namespace ridod::program {
namespace {

TEST(LaunchLeadComposition, ALeadOfTheWinePrefixIsLaunchedAtItsStoresAddress) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::fresh_process);
  testing::ProgramFixture fx;
  ASSERT_TRUE(register_launch_feature(fx.context()));
  // Throne and Liberty's VK Play install record, its folder no longer there.
  std::ofstream(fx.wine_prefix() / "user.reg", std::ios::app)
      << "[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\GCGAME_0.3000012] 1\n"
      << "\"DisplayName\"=\"Throne and Liberty\"\n"
      << "\"InstallLocation\"=\"C:\\\\Games\\\\VK Play\\\\Throne and Liberty\"\n\n";

  std::string lead_id;
  for (const auto& lead : discovery::find_game_lead_candidates("throneAndLiberty")) {
    if (lead.source == "vkplay") lead_id = lead.id;
  }
  ASSERT_FALSE(lead_id.empty()) << "the game library finds the planted record as a lead";

  const auto call = [&](const std::string& id) {
    json::Object args{{"gameKey", "throneAndLiberty"}, {"leadId", id}};
    return fx.call("launch_game_lead", json::to_canonical_text(json::Value(std::move(args))));
  };
  const auto unknown = call(lead_id + "-other");
  ASSERT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.value, json::Value(std::string(launch::no_target_text)));

  // The lead's target is the store's address; with no program for it on
  // this machine the store's own "did not answer" text comes back.
  const auto launched = call(lead_id);
  if (!launched.ok) {
    EXPECT_EQ(launched.value, json::Value(launch::store_unanswered_text("vkplay://play/0.3000012")))
        << json::to_canonical_text(launched.value);
  }
}

}  // namespace
}  // namespace ridod::program
