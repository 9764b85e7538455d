/*
 * Builds the services that game launches run on and binds four launch commands to them. The caller
 * takes the services from program_launch_services, may still add to them, and hands them to
 * register_launch_commands, whose handlers then share that one object. Each call is moved into its
 * command's body together with the program's runtime.
 */
#include "program/launch/launch_commands.hpp"

#include "commands/launch_commands/launch_commands.hpp"
#include "discovery/finders.hpp"

namespace ridod::program {

std::shared_ptr<launch_commands::LaunchCommandServices> program_launch_services() {
  auto services = std::make_shared<launch_commands::LaunchCommandServices>();
  services->launch.ports = launch::desktop_launch_ports();
  services->launch.find_target = [](std::string_view game_key, std::string_view folder)
      -> Result<std::optional<launch::LaunchTarget>, std::string> {
    return discovery::find_install_launch_target(game_key, folder);
  };
  services->launch.find_lead_target = [](std::string_view game_key, std::string_view lead_id)
      -> Result<std::optional<launch::LaunchTarget>, std::string> {
    return discovery::find_lead_launch_target(game_key, lead_id);
  };
  // The runtime's repair before a launch is the launch feature's to add.
  return services;
}

bool register_launch_commands(ProgramContext& ctx, std::shared_ptr<launch_commands::LaunchCommandServices> services) {
  struct Entry {
    std::string_view name;
    launch_commands::LaunchCommandBody body;
  };
  static constexpr Entry table[] = {
      {"launch_game", launch_commands::answer_launch_game_call},
      {"launch_game_lead", launch_commands::answer_launch_game_lead_call},
      {"game_running", launch_commands::answer_game_running_call},
      {"open_install_folder", launch_commands::answer_open_install_folder_call},
  };
  bool all = true;
  for (const auto& entry : table) {
    // The &= does not short-circuit: a refused name makes the result false while the later entries
    // are still registered. The handler copies the body's pointer and shares the services, but
    // holds the runtime by reference, so the runtime must outlive it.
    all &= ctx.dispatcher().register_deferred_command(
        entry.name, [body = entry.body, &runtime = ctx.runtime(), services](shell::CommandCall call) {
          body(std::move(call), runtime, services);
        });
  }
  return all;
}

}  // namespace ridod::program
