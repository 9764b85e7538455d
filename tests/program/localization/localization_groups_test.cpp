// Each group of the localization feature as the program registers it,
// alone on a dispatcher: the adapters, the Path of Exile language and
// engine commands and the Aion 2 voice pack each register exactly their
// own commands of the wiring table (the feature's other groups' commands
// are the only ones left without a body), every one owned by the feature,
// whose library is this one.
#include <gtest/gtest.h>

#include "core/async/runtime.hpp"
#include "core/json/json.hpp"
#include "program/localization/aion2_voice_commands.hpp"
#include "program/localization/game_adapters_commands.hpp"
#include "program/localization/poe_engine_commands.hpp"
#include "program/localization/poe_language_commands.hpp"
#include "shell/core/command_wiring.hpp"
#include "shell/wiring_check.hpp"

namespace ridod::program {
namespace {

void ignore_event(std::string_view, json::Value) {}

// Registers one group alone on a dispatcher, with the not-built answers,
// and checks it against the table.
template <class Register>
void expect_group_holds(Register register_group, std::initializer_list<std::string_view> commands) {
  async::Runtime runtime{async::Runtime::Options{1, 1}};
  shell::Dispatcher dispatcher([](std::function<void()> work) { work(); });
  ASSERT_TRUE(register_group(dispatcher, runtime));
  ASSERT_TRUE(shell::register_not_built_commands(dispatcher));
  const std::array owners{shell::CommandOwner::localization};
  EXPECT_TRUE(ridod::testing::group_wiring_holds(dispatcher, owners, commands));
  for (std::string_view name : commands) {
    EXPECT_EQ(shell::command_owner(name), shell::CommandOwner::localization) << name;
  }
  EXPECT_EQ(shell::command_owner_library(shell::CommandOwner::localization), "ridod_program_localization");
  runtime.shutdown();
}

TEST(LocalizationGroupWiring, TheAdaptersRegisterExactlyTheirCommands) {
  expect_group_holds(
      [](shell::Dispatcher& d, async::Runtime& runtime) {
        return register_game_adapter_commands(d, program_adapter_services(runtime, &ignore_event));
      },
      {"localization_notice_rejected", "lostark_validate_game_path", "lostark_execute_localization",
       "lostark_reset_localization", "tl_validate_game_path", "tl_execute_localization", "tl_reset_localization",
       "aion2_validate_game_path", "aion2_execute_localization", "aion2_reset_localization"});
}

TEST(LocalizationGroupWiring, TheLanguageCommandsRegisterExactlyTheirCommands) {
  expect_group_holds(
      [](shell::Dispatcher& d, async::Runtime& runtime) {
        return register_poe_language_commands(
            d, runtime, std::make_shared<const poe_language::LanguageServices>(program_language_services(&ignore_event)));
      },
      {"poe_get_localization_status", "poe_download_language_package", "poe_cancel_language_download",
       "poe_prepare_language_patch", "poe_apply_language_patch", "poe_rollback_language_patch", "poe_reset_localization",
       "poe2_get_localization_status", "poe2_download_language_package", "poe2_cancel_language_download",
       "poe2_prepare_language_patch", "poe2_apply_language_patch", "poe2_reset_localization"});
}

TEST(LocalizationGroupWiring, TheEngineRegistersExactlyItsCommands) {
  expect_group_holds(
      [](shell::Dispatcher& d, async::Runtime& runtime) {
        return register_poe_engine_commands(d, runtime, program_engine_services(&ignore_event));
      },
      {"poe_validate_game_path", "poe_detect_client_type", "poe_execute_localization", "poe_execute_chinese3",
       "poe_restore_chinese3"});
}

TEST(LocalizationGroupWiring, TheVoicePackRegistersExactlyItsCommands) {
  expect_group_holds(
      [](shell::Dispatcher& d, async::Runtime& runtime) {
        return register_aion2_voice_commands(d, runtime, &ignore_event);
      },
      {"aion2_voice_status", "aion2_voice_install", "aion2_voice_restore", "aion2_voice_download",
       "aion2_voice_download_pause", "aion2_voice_download_cancel", "aion2_voice_pending", "aion2_voice_space"});
}

}  // namespace
}  // namespace ridod::program
