// The runtime's commands as the program registers them, over a temporary
// home: removing a tool that runs asks it to quit the way the exit does,
// and the removal goes on once it has quit; the settles of unfinished mod
// transactions and the runtime's mod operation are the mods operations'.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "commands/community_mods/operation/mod_operations.hpp"
#include "commands/community_mods/state_file.hpp"
#include "commands/game_runtime/api/ensure.hpp"
#include "commands/game_runtime/api/runtime_services.hpp"
#include "commands/game_runtime/api/status.hpp"
#include "core/json/json.hpp"
#include "core/text/path_text.hpp"
#include "program/mods/compose.hpp"
#include "program/reports/compose.hpp"
#include "program/runtime/compose.hpp"
#include "program/support/program_fixture.hpp"
#include "program/tools/compose.hpp"
#include "shell/core/lifecycle.hpp"

namespace ridod::program {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

std::string read_text(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The debug text of the mods operations' busy failure, as the page shows it.
constexpr std::string_view busy_debug_text = "RuntimeStatus { state: Failed, detail: Detail { reason: Some(Other), "
                                             "os_code: None, message: Some(\"Mod 操作尚未完成\") } }";

class RuntimeComposition : public ::testing::Test {
protected:
  testing::ProgramFixture fx;
  shell::ProgramExitParts parts;

  // The tools and the runtime, opened and registered in the program's order.
  void start_program_parts() {
    open_reports(fx.context());
    open_tools(fx.context(), parts);
    ASSERT_TRUE(register_tools_feature(fx.context()));
    ASSERT_TRUE(register_runtime_feature(fx.context()));
  }
  // A "pbz" root of the home whose mods state names a mod, so it is the
  // mods operations' own.
  stdfs::path plant_root_with_mods() {
    const auto root = fx.home() / "Games" / "VevidovORO";
    stdfs::create_directories(root);
    ridod::testing::write_bytes(root / "PBZ.exe", "MZ");
    community_mods::State state;
    community_mods::Entry entry;
    entry.game = "pbz";
    entry.install_id = text::hash_normalized_root_path(root.string());
    entry.mod_id = "lantern-lights";
    entry.installed_version = "1.0.0";
    state.entries.push_back(entry);
    EXPECT_TRUE(community_mods::write_mods_state(state, fx.data_folder()));
    return root;
  }
};

// A tool's removal looks for the runtime in the roots the lifecycle
// watches (the page's installs of the game), read when it asks.
TEST_F(RuntimeComposition, TheRuntimeReadsTheRootsTheLifecycleWatchesWhenItAsks) {
  start_program_parts();
  const auto services = fx.context().states().runtime_services;
  ASSERT_TRUE(services && services->watched_roots);
  EXPECT_TRUE(services->watched_roots("pbz").empty());
  const auto root = (fx.home() / "Games" / "PBZ").string();
  ASSERT_TRUE(fx.shell().lifecycle().replace_watch(
      {shell::Install{"pbz", std::nullopt, root}, shell::Install{"gta6", std::nullopt, "/elsewhere"}}));
  EXPECT_EQ(services->watched_roots("pbz"), std::vector<stdfs::path>{root});
  EXPECT_EQ(services->watched_roots("gta6"), std::vector<stdfs::path>{"/elsewhere"});
  EXPECT_TRUE(services->watched_roots("poe2").empty());
}

TEST_F(RuntimeComposition, RemovingARunningToolAsksItToQuitAndGoesPastTheQuitStep) {
  const auto exe = fx.install_tool("Ridod Obey", "Obey", "obey.exe", RIDOD_STUB_TOOL);
  ridod::testing::write_bytes(exe.string() + ".mode", "obey");
  fx.plant_tools_catalogue({R"({"id": "obey", "game": "poe2", "name": "Obedient", "contract": {"min": 1, "max": 1},)"
                            R"( "install": {"uninstallKey": "Ridod Obey", "exe": "obey.exe"}})"});
  start_program_parts();
  testing::RunningTool tool(exe);
  ASSERT_TRUE(tool.started());
  // The tool runs: its process shows its image.
  for (int i = 0; i < 100 && read_text(exe.string() + ".args").empty(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(tool.ended_within(0ms));

  const auto removed = fx.call("ext_tool_remove", R"({"id": "obey", "purge": false})");
  ASSERT_TRUE(removed.ok) << json::to_canonical_text(removed.value);
  const auto& steps = removed.value.as_object().find("steps")->as_array();
  ASSERT_GE(steps.size(), 2u) << json::to_canonical_text(removed.value);
  EXPECT_EQ(json::to_canonical_text(steps[0]),
            R"({"detail":null,"skipped":false,"step":"quit","success":true,"warning":false})");
  EXPECT_EQ(steps[1].as_object().find("step")->as_string(), "gameStopped");

  // Asked to quit with the quit action, it ended on its own with 0 rather
  // than being ended by force.
  const auto status = tool.ended_within(5s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_NE(read_text(exe.string() + ".args").find("--ridod-action=quit\n"), std::string::npos);
}

// The runtime settles a root's or a game's unfinished mod transactions and
// runs its runtime operation through the mods operations' own driver: while
// another mod operation holds the operations' slot, each answers "busy" (the
// settles) or the operations' busy failure (the runtime operation) without
// waiting, the latter as its status's debug text); once the slot is free, a
// home with nothing pending is settled.
TEST_F(RuntimeComposition, TheModSettlesAndTheRuntimeOperationAreTheModOperationsOwn) {
  const auto root = fx.home() / "Games" / "VevidovORO";
  stdfs::create_directories(root);
  ridod::testing::write_bytes(root / "PBZ.exe", "MZ");
  start_program_parts();
  ASSERT_TRUE(register_mods_feature(fx.context()));
  const auto services = fx.context().states().runtime_services;
  ASSERT_TRUE(services && services->settle_mod_transaction && services->settle_mod_transactions_of_game &&
              services->settle_mod_transactions_at_each_root && services->community_mods_operation);

  {
    auto held = mod_operations::mod_operation_slot().try_take();
    ASSERT_TRUE(held);
    const auto of_root = services->settle_mod_transaction("pbz", root.string());
    ASSERT_TRUE(of_root);
    EXPECT_TRUE(*of_root);
    const auto of_game = services->settle_mod_transactions_of_game("pbz");
    ASSERT_TRUE(of_game);
    EXPECT_TRUE(*of_game);
    const auto at_each_root = services->settle_mod_transactions_at_each_root("pbz");
    ASSERT_TRUE(at_each_root);
    EXPECT_TRUE(*at_each_root);
    const auto operation = services->community_mods_operation("pbz", root.string());
    ASSERT_FALSE(operation);
    EXPECT_EQ(operation.error(), busy_debug_text);
  }

  const auto of_root = services->settle_mod_transaction("pbz", root.string());
  ASSERT_TRUE(of_root);
  EXPECT_FALSE(*of_root);
  const auto at_each_root = services->settle_mod_transactions_at_each_root("pbz");
  ASSERT_TRUE(at_each_root);
  EXPECT_FALSE(*at_each_root);
}

// A root the mods state names is the mods operations' own: `runtime_ensure`
// there runs their runtime operation and, when it fails (another mod
// operation holds the slot), rejects with the failure status's debug text,
// its class and OS code with its message, not the message alone.
TEST_F(RuntimeComposition, AnEnsureOnARootWithModsRejectsWithTheFailedModOperationsDebugText) {
  start_program_parts();
  ASSERT_TRUE(register_mods_feature(fx.context()));
  const auto root = plant_root_with_mods();

  auto held = mod_operations::mod_operation_slot().try_take();
  ASSERT_TRUE(held);
  const auto reply =
      fx.call("runtime_ensure", R"({"game":"pbz","root":")" + root.string() + R"(","reason":"page"})");
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.value, json::Value(std::string(busy_debug_text))) << json::to_canonical_text(reply.value);
}

// The background repair of such a root, while another mod operation holds
// the mods' slot, hears the program's own mods operation refuse: it knows
// that answer for the busy slot, so the check met another operation and is
// owed, and the root is not shown failed.
TEST_F(RuntimeComposition, ARepairThatMeetsTheModsSlotHearsTheBusyAnswerAndIsOwed) {
  start_program_parts();
  ASSERT_TRUE(register_mods_feature(fx.context()));
  const auto root = plant_root_with_mods();
  const auto services = fx.context().states().runtime_services;
  ASSERT_TRUE(services && services->community_mods_operation);
  runtime_api::clear_runtime_state_cache();

  auto held = mod_operations::mod_operation_slot().try_take();
  ASSERT_TRUE(held);
  const auto refused = services->community_mods_operation("pbz", root.string());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(runtime_api::is_mod_operation_busy_answer(refused.error())) << refused.error();
  EXPECT_EQ(runtime_api::run_runtime_repair_check(*services, "pbz", root.string(), "gameExited"),
            runtime_api::RepairCheckOutcome::met_another_operation);
  EXPECT_EQ(runtime_api::cached_runtime_status("pbz", root.string()), std::nullopt) << "nothing published";
  // Another failure of the operation is no such answer.
  EXPECT_FALSE(runtime_api::is_mod_operation_busy_answer(std::string(runtime_api::community_mods_unavailable_text)));
}

}  // namespace
}  // namespace ridod::program
