/*
 * Fills the services of the engine road and registers five Path of Exile commands. Two are bound
 * directly and without services; three are deferred and receive the runtime and the shared
 * services with each call. The services hold functions, so folders and running games are looked up
 * when a body asks, not at registration.
 */
#include "program/localization/poe_engine_commands.hpp"

#include <memory>

#include "commands/game_adapters/game_files.hpp"
#include "commands/poe_engine/engine_binding.hpp"

namespace ridod::program {

namespace stdfs = std::filesystem;

poe_engine::EngineServices program_engine_services(std::function<void(std::string_view, json::Value)> emit) {
  poe_engine::EngineServices services;
  services.emit = std::move(emit);
  // A package folder that cannot be prepared therefore fails the request that needed it, with the
  // folder's own error, and not the program's start.
  services.engine_root = []() -> Result<stdfs::path, std::string> {
    auto folder = game_adapters::prepare_package_folder();
    if (!folder) return fail(std::move(folder).error());
    return *folder / "ridod-poe-chinese";
  };
  services.resources = [] { return poe_engine::application_resources_folder(); };
  services.check_game_not_running = [](const stdfs::path& install) {
    return game_adapters::check_game_not_running("poe1", install);
  };
  return services;
}

bool register_poe_engine_commands(shell::Dispatcher& d, async::Runtime& runtime,
                                  poe_engine::EngineServices services) {
  using Road = void (*)(shell::CommandCall, async::Runtime&, const poe_engine::EngineServicesRef&);
  struct RoadCommand {
    std::string_view name;
    Road body;
  };
  static constexpr RoadCommand deferred[] = {
      {"poe_execute_chinese3", &poe_engine::answer_poe_execute_chinese3},
      {"poe_restore_chinese3", &poe_engine::answer_poe_restore_chinese3},
      {"poe_execute_localization", &poe_engine::answer_poe_execute_localization},
  };
  // One const object serves the three deferred handlers and lives as long as one of them does.
  // Nothing may be added to the services after this point.
  auto shared = std::make_shared<const poe_engine::EngineServices>(std::move(services));
  bool all = d.register_command("poe_validate_game_path", &poe_engine::answer_poe_validate_game_path);
  all &= d.register_command("poe_detect_client_type", &poe_engine::answer_poe_detect_client_type);
  for (const auto& [name, body] : deferred) {
    all &= d.register_deferred_command(name, [&runtime, shared, body = body](shell::CommandCall call) {
      body(std::move(call), runtime, shared);
    });
  }
  return all;
}

}  // namespace ridod::program
