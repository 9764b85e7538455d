// The localization feature's commands as the program registers them: the
// wiring table names the feature the owner of the second game's prepare
// and apply, the game adapters, the Path of Exile language and engine
// commands and the Aion 2 voice pack on the program's own services
// register every command the table gives the feature, and a call reaches
// the second game's prepare body through the dispatcher.
#include <future>

#include <gtest/gtest.h>

#include "core/async/runtime.hpp"
#include "core/json/json.hpp"
#include "program/localization/aion2_voice_commands.hpp"
#include "program/localization/game_adapters_commands.hpp"
#include "program/localization/poe_engine_commands.hpp"
#include "program/localization/poe_language_commands.hpp"
#include "shell/core/command_wiring.hpp"

namespace ridod::program {
using shell::CallerInfo;
using shell::CommandCall;
using shell::Dispatcher;
using shell::Resolver;
using shell::command_owner;
using shell::register_not_built_commands;
using shell::wiring_mismatches;
namespace {

TEST(ShellPoeLanguageCommands, TheSecondGamesPrepareAndApplyAreWiredAndReached) {
  for (std::string_view name : {"poe2_prepare_language_patch", "poe2_apply_language_patch"}) {
    EXPECT_EQ(command_owner(name), shell::CommandOwner::localization) << name;
  }
  async::Runtime runtime{async::Runtime::Options{1, 1}};
  Dispatcher dispatcher{[](std::function<void()> work) { work(); }};
  const auto emit = [](std::string_view, json::Value) {};
  // Every group of the feature, in the program's order and on its services.
  ASSERT_TRUE(program::register_game_adapter_commands(dispatcher, program::program_adapter_services(runtime, emit)));
  auto services = std::make_shared<const poe_language::LanguageServices>(program::program_language_services(emit));
  ASSERT_TRUE(program::register_poe_language_commands(dispatcher, runtime, services));
  ASSERT_TRUE(program::register_poe_engine_commands(dispatcher, runtime, program::program_engine_services(emit)));
  ASSERT_TRUE(program::register_aion2_voice_commands(dispatcher, runtime, emit));
  ASSERT_TRUE(register_not_built_commands(dispatcher));
  const std::array owners{shell::CommandOwner::localization};
  const auto mismatches = wiring_mismatches(dispatcher, owners);
  EXPECT_TRUE(mismatches.empty()) << ::testing::PrintToString(mismatches);

  auto promise = std::make_shared<std::promise<std::pair<bool, json::Value>>>();
  auto future = promise->get_future();
  Resolver resolver([promise](bool ok, json::Value v) { promise->set_value({ok, std::move(v)}); });
  ASSERT_TRUE(dispatcher.dispatch_command(CommandCall{
      "poe2_prepare_language_patch",
      json::from_text<json::Value>(R"({"installPath":"/nonexistent","serverRegionId":7,"language":"zh-TW"})").value(),
      CallerInfo{"main", "ridod://localhost"}, resolver}));
  ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "no answer";
  const auto [ok, value] = future.get();
  EXPECT_FALSE(ok);
  EXPECT_EQ(json::to_text(value), R"("汉化包与当前版本不兼容: PoE2 only accepts zh-CN")");
  runtime.shutdown();
}

}  // namespace
}  // namespace ridod::program
