/*
 * Fills the services of the game adapters and registers their commands. Nine deferred commands
 * from the table receive the shared services with each call; one more command is bound directly
 * and takes none. The handlers own the services jointly, so these live as long as one handler
 * does.
 */
#include "program/localization/game_adapters_commands.hpp"

#include "platform/process_list.hpp"

namespace ridod::program {

namespace {

using AdapterBody = void (*)(shell::CommandCall, const game_adapters::AdapterServicesRef&);

struct AdapterCommand {
  std::string_view name;
  AdapterBody body;
};

constexpr AdapterCommand adapter_commands[] = {
    {"lostark_validate_game_path", &game_adapters::answer_lost_ark_validate_game_path},
    {"lostark_execute_localization", &game_adapters::answer_lost_ark_execute_localization},
    {"lostark_reset_localization", &game_adapters::answer_lost_ark_reset_localization},
    {"tl_validate_game_path", &game_adapters::answer_tl_validate_game_path},
    {"tl_execute_localization", &game_adapters::answer_tl_execute_localization},
    {"tl_reset_localization", &game_adapters::answer_tl_reset_localization},
    {"aion2_validate_game_path", &game_adapters::answer_aion2_validate_game_path},
    {"aion2_reset_localization", &game_adapters::answer_aion2_reset_localization},
    {"aion2_execute_localization", &game_adapters::answer_aion2_execute_localization},
};

}  // namespace

std::shared_ptr<game_adapters::AdapterServices> program_adapter_services(
    async::Runtime& runtime, std::function<void(std::string_view, json::Value)> emit) {
  auto services = std::make_shared<game_adapters::AdapterServices>();
  // A plain pointer without ownership: the runtime must outlive these services, which the handlers
  // keep alive.
  services->runtime = &runtime;
  services->emit = std::move(emit);
  // Kept as a function so that the process list is taken at each request, not once at
  // registration.
  services->processes = [] { return platform::snapshot_running_processes(); };
  return services;
}

bool register_game_adapter_commands(shell::Dispatcher& d,
                                    std::shared_ptr<const game_adapters::AdapterServices> services) {
  bool all = true;
  for (const auto& [name, body] : adapter_commands) {
    // A refusal does not end the loop: the remaining names are still registered, and one refused
    // name is enough for a final false.
    all &= d.register_deferred_command(name, [services, body = body](shell::CommandCall call) {
      body(std::move(call), services);
    });
  }
  all &= d.register_command("localization_notice_rejected", &game_adapters::answer_localization_notice_rejected);
  return all;
}

}  // namespace ridod::program
