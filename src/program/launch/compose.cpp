#include "program/launch/compose.hpp"

#include <cstdio>

#include "commands/ext_tools/ext_tools_commands.hpp"
#include "commands/game_runtime/api/ensure.hpp"
#include "commands/game_runtime/api/repair_cycle.hpp"
#include "commands/game_runtime/api/runtime_commands.hpp"
#include "commands/game_runtime/api/status.hpp"
#include "commands/launch_commands/launch_commands.hpp"
#include "platform/process.hpp"
#include "shell/core/lifecycle.hpp"

namespace ridod::program {

bool register_launch_feature(ProgramContext& ctx) {
  // The launch waits for the runtime's repair of the install; the services
  // are read at each launch, after the commands made them.
  auto services = launch_commands::program_launch_services();
  services->launch.repair_runtime = [&ctx](std::string_view game_key, std::string_view folder) {
    if (const auto runtime = ctx.states().runtime_services) {
      (void)runtime_api::repair_runtime_before_launch(*runtime, game_key, folder, "beforeLaunch");
    }
  };
  return launch_commands::register_launch_commands(ctx.dispatcher(), ctx.runtime(), std::move(services));
}

void compose_launch(ProgramContext& ctx) {
  // The same snapshots tell the tray which of the maker's tools run.
  auto observe_tools = [&ctx](const std::vector<platform::RunningProcess>& snapshot) {
    const auto state = ctx.states().tools;
    const auto services = ctx.states().tool_services;
    if (!state || !services) return;
    std::vector<shell::TrayToolEntry> tools;
    for (auto& [id, title] : ext_tools::running_tool_titles(state, services, snapshot)) {
      tools.push_back({std::move(id), std::move(title)});
    }
    ctx.shell_cell().with_host([&](shell::ShellHost& host) { host.show_running_tools(std::move(tools)); });
  };
  // At the end of every cycle the runtime's automatic repairs are decided;
  // one that met another operation is launched again at the next cycle.
  auto cycle = std::make_shared<runtime_api::RepairCycleState>();
  auto repairs = [&ctx, cycle](const std::vector<launch::WatchedInstall>& installs,
                               const std::vector<launch::GameProcessEvent>& events) {
    const auto runtime = ctx.states().runtime_services;
    if (!runtime) return;
    std::vector<runtime_api::WatchedRoot> watched;
    for (const auto& install : installs) watched.push_back({install.game, install.install_root});
    std::vector<runtime_api::ProcessChange> changes;
    for (const auto& event : events) {
      changes.push_back({event.install.game, event.install.install_root,
                         event.state == launch::ProcessState::exited ? "exited" : "started"});
    }
    runtime_api::run_runtime_repair_cycle(*cycle, *runtime, watched, changes,
                                          runtime_api::automatic_repair_launcher(runtime, ctx.runtime(), cycle->due));
  };
  if (!launch_commands::start_game_process_watcher(
          ctx.shell().lifecycle().watch(),
          [sink = ctx.emitter()](json::Value payload) { sink("game-process", std::move(payload)); },
          platform::snapshot_running_processes, std::move(observe_tools), std::move(repairs))) {
    std::fputs("[launch] the game-process watcher could not be started\n", stderr);
  }
}

}  // namespace ridod::program
