#include "program/launch/compose.hpp"

#include <cstdio>

#include "commands/ext_tools/ext_tools_commands.hpp"
#include "commands/game_runtime/api/ensure.hpp"
#include "commands/game_runtime/api/repair_cycle.hpp"
#include "commands/game_runtime/api/runtime_commands.hpp"
#include "commands/game_runtime/api/status.hpp"
#include "commands/launch_commands/launch_commands.hpp"
#include "program/launch/launch_commands.hpp"
#include "program/saves/auto_backup_wiring.hpp"
#include "platform/process.hpp"
#include "shell/core/lifecycle.hpp"

namespace ridod::program {

bool register_launch_feature(ProgramContext& ctx) {
  // The launch waits for the runtime's repair of the install; the services
  // are read at each launch, after the commands made them.
  auto services = program_launch_services();
  services->launch.repair_runtime = [&ctx](std::string_view game_key, std::string_view folder) {
    if (const auto runtime = ctx.states().runtime_services) {
      (void)runtime_api::repair_runtime_before_launch(*runtime, game_key, folder, "beforeLaunch");
    }
  };
  // VevidovORO's launch goes through its save protection where its folder
  // has an installation record: the automatic backups own both.
  services->launch.find_save_protection = [&ctx](std::string_view folder) -> std::optional<launch::ProtectedOpen> {
    const auto backups = ctx.states().auto_backups;
    if (!backups) return std::nullopt;
    auto record = backups->find_pbz_installation_record(std::filesystem::path(folder));
    if (!record) return std::nullopt;
    return launch::ProtectedOpen([backups, record = std::move(*record)](const launch::OpenTarget& open) {
      return backups->launch_pbz_with_save_restore(record, open);
    });
  };
  return register_launch_commands(ctx, std::move(services));
}

void compose_launch(ProgramContext& ctx) {
  // The watcher's thread runs until the lifecycle's final exit, detached:
  // what it reads it holds itself (the tools' and the runtime's services
  // exist from command registration), never the context.
  const auto tools = ctx.states().tools;
  const auto tool_services = ctx.states().tool_services;
  const auto runtime_services = ctx.states().runtime_services;
  // The same snapshots tell the tray which of the maker's tools run.
  auto observe_tools = [tools, tool_services, cell = ctx.shell_cell_handle()](
                           const std::vector<platform::RunningProcess>& snapshot) {
    if (!tools || !tool_services) return;
    std::vector<shell::TrayToolEntry> running;
    for (auto& [id, title] : ext_tools::running_tool_titles(tools, tool_services, snapshot)) {
      running.push_back({std::move(id), std::move(title)});
    }
    cell->with_host([&](shell::ShellHost& host) { host.show_running_tools(std::move(running)); });
  };
  // At the end of every cycle the runtime's automatic repairs are decided;
  // one that met another operation is launched again at the next cycle.
  auto cycle = std::make_shared<runtime_api::RepairCycleState>();
  auto repairs = [runtime_services, &runtime = ctx.runtime(), cycle](
                     const std::vector<launch::WatchedInstall>& installs,
                     const std::vector<launch::GameProcessEvent>& events) {
    if (!runtime_services) return;
    std::vector<runtime_api::WatchedRoot> watched;
    for (const auto& install : installs) watched.push_back({install.game, install.install_root});
    std::vector<runtime_api::ProcessChange> changes;
    for (const auto& event : events) {
      changes.push_back({event.install.game, event.install.install_root,
                         event.state == launch::ProcessState::exited ? "exited" : "started"});
    }
    runtime_api::run_runtime_repair_cycle(*cycle, *runtime_services, watched, changes,
                                          runtime_api::automatic_repair_launcher(runtime_services, runtime, cycle->due));
  };
  if (!launch_commands::start_game_process_watcher(
          ctx.shell().lifecycle().watch(),
          [sink = ctx.emitter()](json::Value payload) { sink("game-process", std::move(payload)); },
          platform::snapshot_running_processes, std::move(observe_tools), std::move(repairs))) {
    std::fputs("[launch] the game-process watcher could not be started\n", stderr);
  }
}

}  // namespace ridod::program
