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

#include "shell/core/dispatcher.hpp"

namespace ridod::shell {

// A command's owner is the feature that registers its body: its name is
// the feature's folder `src/program/<owner>/`, its library
// `ridod_program_<owner>` and its tests' folder `tests/program/<owner>/`.
enum class CommandOwner : std::uint8_t {
  not_built,
  app,             // the shell's own commands: quit, window, lifecycle, open request, runtime notice, autostart
  signed_content,  // signed sources, sessions, the block app, page admission, preferences and configuration watch
  discovery,       // the game library's finder, art, local facts and folder scan commands
  launch,          // launching games and whether they run
  reports,         // the error-report and localization record commands
  feedback,        // the feedback commands
  downloads,       // block-page downloads and the cache commands
  game,            // the game block host
  tools,           // the maker's tools catalogue, installs, launches, consent and the files the tools read
  account_link,    // the Path of Exile account link
  mods,            // the community-mods catalogue and the mod operations
  ledger,          // the install ledger's drift and backup queries
  runtime,         // the game runtime's commands and the removal of external tools
  localization,    // the games' localizations and the Aion 2 voice pack
  saves,           // the local saves and cloud-save blocks and the cloud-save settings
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
// The owner's feature name ("" for not_built).
std::string_view command_owner_name(CommandOwner owner);
// Every owner but not_built, in the enum's order: the features whose
// bodies the whole program registers.
std::span<const CommandOwner> every_command_owner();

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
