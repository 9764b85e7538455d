// The forms of the shell's own commands the account-link page reads, as
// the front end's tests fake them: answered by the commands the program
// registers over a temporary home, and written into tests/wire (see
// support/wire/recorded_forms.hpp).
#include <gtest/gtest.h>

#include "core/json/json.hpp"
#include "program/app/compose.hpp"
#include "program/support/program_fixture.hpp"
#include "support/wire/recorded_forms.hpp"

namespace ridod::program {
namespace {

using ridod::testing::wire::RecordedForms;

TEST(AppWireForms, TheSteamLinkSwitchIsABoolean) {
  testing::ProgramFixture fx;
  ASSERT_TRUE(register_app_feature(fx.context()));
  const auto enabled = fx.call("account_link_steam_enabled", "{}");
  ASSERT_TRUE(enabled.ok) << json::to_canonical_text(enabled.value);
  EXPECT_TRUE(
      RecordedForms::command("account_link_steam_enabled").answer("thisBuild", enabled.value).matches_checked_in());
}

}  // namespace
}  // namespace ridod::program
