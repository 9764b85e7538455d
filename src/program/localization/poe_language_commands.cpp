/*
 * Fills the services behind the Path of Exile language commands and registers those commands from
 * one table for both games. The composition completes the services between the two steps, then
 * shares them as const, so the handlers work on one unchanging object.
 */
#include "program/localization/poe_language_commands.hpp"

#include "commands/ledger/ledger_store.hpp"
#include "commands/poe_localization/plan_registry.hpp"
#include "core/fs/data_dirs.hpp"
#include "platform/system.hpp"

#ifndef RIDOD_API_ORIGIN
// Used only when the build has not defined the macro already; a definition on the compiler's
// command line takes precedence. The value reaches the commands as services.api_origin.
#define RIDOD_API_ORIGIN "https://api.ridod.invalid"
#endif

namespace ridod::program {

namespace {

using LanguageBody = void (*)(shell::CommandCall, async::Runtime&, const poe_language::LanguageServicesRef&);

struct LanguageCommand {
  std::string_view name;
  LanguageBody body;
};

constexpr LanguageCommand language_commands[] = {
    {"poe_get_localization_status", &poe_language::answer_poe_get_localization_status},
    {"poe_prepare_language_patch", &poe_language::answer_poe_prepare_language_patch},
    {"poe_apply_language_patch", &poe_language::answer_poe_apply_language_patch},
    {"poe_rollback_language_patch", &poe_language::answer_poe_rollback_language_patch},
    {"poe_reset_localization", &poe_language::answer_poe_reset_localization},
    {"poe2_get_localization_status", &poe_language::answer_poe2_get_localization_status},
    {"poe2_prepare_language_patch", &poe_language::answer_poe2_prepare_language_patch},
    {"poe2_apply_language_patch", &poe_language::answer_poe2_apply_language_patch},
    {"poe2_reset_localization", &poe_language::answer_poe2_reset_localization},
    {"poe_download_language_package", &poe_language::answer_poe_download_language_package},
    {"poe_cancel_language_download", &poe_language::answer_poe_cancel_language_download},
    {"poe2_download_language_package", &poe_language::answer_poe2_download_language_package},
    {"poe2_cancel_language_download", &poe_language::answer_poe2_cancel_language_download},
};

}  // namespace

poe_language::LanguageServices program_language_services(std::function<void(std::string_view, json::Value)> emit) {
  poe_language::LanguageServices services;
  // The data folder and the ledger path are functions, so each is resolved when a command asks and
  // not while the program registers.
  services.local_folder = [] { return fs::resolve_app_data_dir(); };
  services.ledger_path = [] { return ledger::install_ledger_path(); };
  services.running_check = poe_language::check_game_not_running_from;
  services.emit = std::move(emit);
  services.poe2_lookups = poe_language::game_library_poe2_lookups();
  services.available_memory = poe_language::read_available_memory;
  services.now_seconds = poe_language::wall_clock_seconds;
  services.random = platform::fill_random;
  // The services point to the registry without owning it. Copying or moving them keeps them on the
  // same plans, so a plan registered there by one command can be found by another.
  services.registry = &poe_localization::LocalizationRegistry::process_wide();
  services.api_origin = RIDOD_API_ORIGIN;
  // The session source and the engine's restore are still unset here. The caller must assign them
  // before it wraps the services as const, because the handlers cannot be given them later.
  return services;
}

bool register_poe_language_commands(shell::Dispatcher& d, async::Runtime& runtime,
                                    std::shared_ptr<const poe_language::LanguageServices> services) {
  bool all = true;
  for (const auto& [name, body] : language_commands) {
    // The services are shared by all handlers and the runtime is held by reference, so the runtime
    // must outlive them. A refused name turns the result false without stopping the later
    // registrations.
    all &= d.register_deferred_command(name, [&runtime, services, body = body](shell::CommandCall call) {
      body(std::move(call), runtime, services);
    });
  }
  return all;
}

}  // namespace ridod::program
