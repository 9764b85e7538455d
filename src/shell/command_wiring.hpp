// Which library gives each command of the command table its body. The
// table names every one of the application's commands: a command whose
// body is not built yet is marked so, and the dispatcher answers it with
// `not_built_text` instead of leaving the front end with a bare "not
// found". At start the shell checks the table against what was really
// registered, so the table cannot claim a body that is missing nor hide
// one that exists. docs/commands-not-built.md is generated from it: a
// library that gives a command its body sets the owner here and runs
// `ridod_command_list docs/commands-not-built.md`.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/dispatcher.hpp"

namespace ridod::shell {

enum class CommandOwner : std::uint8_t {
  not_built,
  shell_app,     // ridod_shell_gtk: the shell's own commands (app_commands.cpp)
  shell_signed,  // ridod_shell_signed: the signed sources and the block app
  sessions,      // ridod_shell_signed: the sign-in sessions (session_commands.cpp)
  game_finder,   // ridod_game_finder: the game library's finder commands
  launch,        // ridod_launch_commands: launching games and whether they run
  shell_reports, // ridod_shell_reports: the error-report and localization record commands
  feedback,      // ridod_shell_feedback: the feedback commands
  shell_downloads,  // ridod_shell_downloads: block-page downloads and the cache commands
  block_preferences,  // ridod_shell_signed: the preferences block's command
  block_pages,   // ridod_shell_signed (block_page_commands.cpp): page admission, the hardware and tool hosts
  block_configuration,  // ridod_shell_signed: the configuration block's watch and its end
  block_game,    // ridod_shell_signed (game_block_commands.cpp): the game block host
  ext_tools,     // ridod_ext_tools: the maker's tools catalogue, probes and the files the tools read
  account_link,  // ridod_shell_account_link: the Path of Exile account link
  mods_catalog,  // ridod_mods_catalog: the community-mods catalogue and its pictures
  ledger,        // ridod_ledger_commands: the install ledger's drift and backup queries
  runtime,       // ridod_runtime_api: the game runtime's commands and the removal of external tools
  game_adapters, // ridod_game_adapters: the Lost Ark, Throne and Liberty and Aion 2 localizations, the notice check
  poe_engine,    // ridod_poe_engine: the Path of Exile client probes and the localization engine road
  local_saves,   // ridod_shell_saves (local_save_commands.cpp): the local saves block's calls and watch
  poe_language,  // ridod_poe_language: the Path of Exile language packages' status, patches and resets
  mods,          // ridod_mod_operations: the community-mod operations and their status
  aion2_voice,   // ridod_aion2_voice: the Aion 2 voice pack's download, install, status and restore
  cloud_settings,  // ridod_shell_signed (cloud_save_commands.cpp): the cloud-save settings and the network-back report
  cloud_host,    // ridod_shell_saves (cloud_host_commands.cpp): the cloud-save block's calls, watch and launch-check skip
};

struct CommandWiring {
  std::string_view name;
  CommandOwner owner;
};

// One entry per command of the command table, in the table's order.
std::span<const CommandWiring> command_wiring();
// not_built for a name outside the table.
CommandOwner command_owner(std::string_view name);
// The library that registers the bodies of an owner ("" for not_built).
std::string_view command_owner_library(CommandOwner owner);

// "Command <name> is not built yet".
std::string not_built_text(std::string_view name);

// Registers the not-built answer of every command marked so.
[[nodiscard]] bool register_not_built_commands(Dispatcher& dispatcher);

// The commands of the table whose registration disagrees with the table,
// given the owners whose bodies were registered and the not-built answers:
// an owned command without a body, a body the table does not know of, or
// a not-built command left unanswered. Empty when the wiring holds.
std::vector<std::string> wiring_mismatches(const Dispatcher& dispatcher,
                                           std::span<const CommandOwner> registered_owners);

// The text of docs/commands-not-built.md.
std::string not_built_commands_markdown();

}  // namespace ridod::shell
