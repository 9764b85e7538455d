/*
 * Binds the discovery commands to the functions that answer them. Each register function builds a
 * table of names and handlers, and one helper enters it in the dispatcher. The handlers run long
 * after registration and hold the runtime, and where needed the finder service, by reference, so
 * both must outlive the last call.
 */
#include "program/discovery/game_finder_commands.hpp"

#include <initializer_list>
#include <memory>
#include <string_view>

#include "commands/game_finder/finder_rules_source.hpp"
#include "commands/game_finder/folder_scan_commands.hpp"
#include "commands/game_finder/game_art.hpp"
#include "commands/game_finder/game_finder_commands.hpp"
#include "commands/game_finder/local_facts.hpp"
#include "program/discovery/compose.hpp"
#include "program/discovery/scan_environment.hpp"

namespace ridod::program {
namespace {

// A deferred handler takes the call over and answers it later, while a synchronous one returns its
// answer. The name is only a view, which suits the string literals used here.
struct DeferredEntry {
  std::string_view name;
  shell::DeferredCommandBody body;
};

struct SyncEntry {
  std::string_view name;
  shell::CommandBody body;
};

bool register_table(shell::Dispatcher& dispatcher, std::initializer_list<DeferredEntry> deferred,
                    std::initializer_list<SyncEntry> synchronous = {}) {
  // The &= does not stop at a refusal: if the first of two entries is refused, the second is still
  // registered and the result is false.
  bool all = true;
  for (const auto& entry : deferred) all &= dispatcher.register_deferred_command(entry.name, entry.body);
  for (const auto& entry : synchronous) all &= dispatcher.register_command(entry.name, entry.body);
  return all;
}

}  // namespace

bool register_game_finder_commands(ProgramContext& ctx) {
  auto& runtime = ctx.runtime();
  auto& service = discovery::finder_service();
  // The function itself is kept, not its result: registration runs before the setup step makes the
  // loader, so calling it here would give null.
  const game_finder::LoaderSource loader = program_finder_rules_loader;
  return register_table(
      ctx.dispatcher(),
      {{"find_game_installs",
        [&runtime, &service, loader](shell::CommandCall call) {
          game_finder::answer_find_game_installs(std::move(call), runtime, service, loader);
        }},
       {"find_game_leads", [&runtime, &service, loader](shell::CommandCall call) {
          game_finder::answer_find_game_leads(std::move(call), runtime, service, loader);
        }}});
}

bool register_game_art_commands(ProgramContext& ctx) {
  auto& runtime = ctx.runtime();
  auto& service = discovery::finder_service();
  // Made once per registration and shared by the handler's copies, so calls to game_art use the
  // same services.
  auto services = std::make_shared<const game_finder::ArtServices>();
  return register_table(
      ctx.dispatcher(),
      {{"game_art",
        [&runtime, &service, services](shell::CommandCall call) {
          game_finder::answer_game_art(std::move(call), runtime, service, services);
        }},
       {"game_hero_local", [&runtime, &service](shell::CommandCall call) {
          game_finder::answer_game_hero_local(std::move(call), runtime, service);
        }}});
}

// The two existence checks and the header description need neither runtime nor service, so their
// functions are entered directly without a lambda.
bool register_local_facts_commands(ProgramContext& ctx) {
  auto& runtime = ctx.runtime();
  auto& service = discovery::finder_service();
  return register_table(
      ctx.dispatcher(),
      {{"game_folder_check",
        [&runtime](shell::CommandCall call) { game_finder::answer_game_folder_check(std::move(call), runtime); }},
       {"file_exists", game_finder::answer_file_exists},
       {"dir_exists", game_finder::answer_dir_exists},
       {"measure_install_size",
        [&runtime](shell::CommandCall call) { game_finder::answer_measure_install_size(std::move(call), runtime); }},
       {"game_local_facts",
        [&runtime, &service](shell::CommandCall call) {
          game_finder::answer_game_local_facts(std::move(call), runtime, service);
        }}},
      {{"game_header_description", game_finder::answer_game_header_description}});
}

bool register_folder_scan_commands(ProgramContext& ctx) {
  auto& runtime = ctx.runtime();
  // Scan and cancel are handed the same source, again as a function rather than a value read now.
  // Cancel is registered as synchronous, so its answer does not wait on a deferred one.
  const game_finder::ScanEnvironmentSource environment = program_scan_environment;
  return register_table(
      ctx.dispatcher(),
      {{"find_legacy_game_folder",
        [&runtime, environment](shell::CommandCall call) {
          game_finder::answer_find_legacy_game_folder(std::move(call), runtime, environment);
        }}},
      {{"cancel_game_folder_scan", [environment](const shell::CommandCall& call) {
          return game_finder::answer_cancel_game_folder_scan(call, environment);
        }}});
}

}  // namespace ridod::program
