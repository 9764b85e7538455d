// The account link as the program composes it: before its setup step the
// status has no worker to answer; after it the worker answers, on the
// home's local data folder and the install id of the roaming folder; it
// holds the program's own sessions and reads its switch from the tools
// catalogue the program holds.
#include <gtest/gtest.h>

#include <string>

#include "commands/sessions/sessions.hpp"
#include "core/json/json.hpp"
#include "program/account_link/account_link_commands.hpp"
#include "program/account_link/compose.hpp"
#include "program/signed_content/compose.hpp"
#include "program/signed_content/session_commands.hpp"
#include "program/tools/compose.hpp"
#include "program/support/program_fixture.hpp"
#include "support/temp_dir.hpp"

namespace ridod::program {
namespace {

TEST(AccountLinkComposition, TheWorkerAnswersOnTheHomesFoldersOnceComposed) {
  testing::ProgramFixture fx;
  const std::string install_id = "0123456789abcdef0123456789abcdef";
  ridod::testing::write_bytes(fx.roaming_folder() / "diagnostics" / "install-id", install_id);
  auto& ctx = fx.context();
  open_signed(ctx);
  open_account_link(ctx);
  ASSERT_TRUE(register_account_link_feature(ctx));

  // No worker yet: the status is refused.
  const auto before = fx.call("account_link_poe_status", "{}");
  EXPECT_FALSE(before.ok) << json::to_canonical_text(before.value);

  compose_sessions(ctx);
  compose_account_link(ctx);
  const auto services = ctx.states().account_link->services();
  ASSERT_TRUE(services);
  EXPECT_EQ(services->local_folder, fx.data_folder());
  ASSERT_TRUE(services->install_id);
  const auto id = services->install_id();
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, install_id);

  const auto after = fx.call("account_link_poe_status", "{}");
  ASSERT_TRUE(after.ok) << json::to_canonical_text(after.value);
  EXPECT_TRUE(after.value.is_object()) << json::to_canonical_text(after.value);
  // Nobody is signed in: a connect is refused by the sessions' state.
  const auto connect = fx.call("account_link_poe_connect", "{}");
  EXPECT_FALSE(connect.ok) << json::to_canonical_text(connect.value);
  stop_account_link(ctx);
}

TEST(AccountLinkComposition, TheWorkerHoldsTheProgramsSessionsAndItsToolsSwitch) {
  testing::ProgramFixture fx;
  auto& ctx = fx.context();
  shell::ProgramExitParts parts;
  open_signed(ctx);
  open_account_link(ctx);
  ASSERT_TRUE(register_account_link_feature(ctx));
  compose_sessions(ctx);
  compose_account_link(ctx);
  const auto services = ctx.states().account_link->services();
  ASSERT_TRUE(services);
  const auto held = ctx.states().sessions->sessions();
  ASSERT_TRUE(held);
  EXPECT_EQ(services->sessions, held) << "the one sign-in the program keeps";

  // No tools catalogue held yet: the switch is unknown.
  ASSERT_TRUE(services->feature_flag);
  EXPECT_EQ(services->feature_flag(), std::nullopt);
  fx.plant_tools_catalogue({});
  open_tools(ctx, parts);
  ASSERT_TRUE(register_tools_feature(ctx));
  EXPECT_EQ(services->feature_flag(), std::optional<bool>(false)) << "the catalogue does not switch it on";
  stop_account_link(ctx);
}

}  // namespace
}  // namespace ridod::program
