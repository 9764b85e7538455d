// Community mods as the program registers them over a temporary home: the
// operations answer mods_status for a real game root whether or not the
// game runtime is there, and once it is, the runtime's parts the operations
// call are the runtime's own.
#include <gtest/gtest.h>

#include <string>

#include "commands/community_mods/operation/mod_operations.hpp"
#include "commands/game_runtime/api/build_gate.hpp"
#include "commands/game_runtime/api/runtime_services.hpp"
#include "core/json/json.hpp"
#include "program/mods/compose.hpp"
#include "program/reports/compose.hpp"
#include "program/runtime/compose.hpp"
#include "program/support/program_fixture.hpp"
#include "program/tools/compose.hpp"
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

}  // namespace
}  // namespace ridod::program
