// The game runtime's commands as the program registers them, and the
// services the program fills their seams with.
//
// The bodies live in the runtime's library (`commands/game_runtime/api`),
// where they are tested without the program; here each command name is
// given its body, and `RuntimeServices` is filled with the program's own
// owners: the external tools' catalogue, install lookups and quit hand-off
// (a removal asks a running tool to quit as the exit does), the data
// folders, the transfer engine on the program's runtime, the report store,
// the consent files and the log. What comes from the runtime's neighbours
// (the watched installs, the community-mod operations) arrives in
// `ProgramRuntimeInputs`, filled by the feature's composition.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "commands/ext_tools/ext_tools_commands.hpp"
#include "commands/game_runtime/api/runtime_services.hpp"
#include "platform/desktop/desktop.hpp"
#include "shell/core/dispatcher.hpp"

namespace ridod::async {
class Runtime;
}

namespace ridod::program {

// `emit` sends an event to every window; `watched` gives the watched
// installs of a game.
struct ProgramRuntimeInputs {
  std::shared_ptr<ext_tools::ExtToolsState> tools;
  std::shared_ptr<const ext_tools::ExtToolsServices> tool_services;
  async::Runtime* runtime = nullptr;
  std::function<void(std::string_view event, json::Value payload)> emit;
  std::function<std::vector<std::filesystem::path>(std::string_view game)> watched;
  // See `RuntimeServices::community_mods_operation`.
  std::function<Result<RuntimeStatus, std::string>(std::string_view game, std::string_view root)>
      community_mods_operation;
  // See `RuntimeServices::settle_mod_transaction`.
  std::function<Result<bool, RuntimeStatus>(std::string_view game, std::string_view root)> settle_mod_transaction;
  // See `RuntimeServices::settle_mod_transactions_of_game`.
  std::function<Result<bool, RuntimeStatus>(std::string_view game)> settle_mod_transactions_of_game;
  // See `RuntimeServices::settle_mod_transactions_at_each_root`.
  std::function<Result<bool, RuntimeStatus>(std::string_view game)> settle_mod_transactions_at_each_root;
};
std::shared_ptr<const runtime_api::RuntimeServices> program_runtime_services(ProgramRuntimeInputs inputs);

// Registers the runtime's commands with their bodies; `windows` answers
// the full-screen question.
[[nodiscard]] bool register_runtime_commands(shell::Dispatcher& dispatcher, async::Runtime& runtime,
                                             std::shared_ptr<const runtime_api::RuntimeServices> services,
                                             std::shared_ptr<platform::WindowSystem> windows);

}  // namespace ridod::program
