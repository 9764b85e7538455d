// The composition of saves (feature `saves`): the local saves block, the
// automatic backups around GTA6 page launches, cloud saves (the settings,
// the availability watcher, the cloud-save block host, the upload queue of
// settled run snapshots) and the launch check that may offer a newer cloud
// save before a GTA6 launch.
//
// The order is the program's: the states exist from the start; the
// commands register with the others; the availability watcher starts with
// the sign-in sessions; the cloud-save host's task store is the first the
// foundation opens and the local saves' store opens just before the block
// app (which offers the save words only when it exists); the save tool is
// prepared right after the foundation; the game host takes the launch's
// save seams; the local saves and cloud hosts start after the download
// host.
#pragma once

#include "blocks/logs/log_install_context.hpp"
#include "program/context/context.hpp"

namespace ridod::blocks {
struct FoundationHooks;
}
namespace ridod::blocks::game {
struct GameHostServices;
}

namespace ridod::program {

// Sets the saves' states (local saves, automatic backups, cloud host).
void open_saves(ProgramContext& ctx);
// The local saves, cloud-save block and cloud-save settings commands.
[[nodiscard]] bool register_saves_feature(ProgramContext& ctx);
// Tells the main window whether GTA6 cloud saves are available; needs the
// sign-in sessions started.
void compose_cloud_availability(ProgramContext& ctx);
// The cloud-save host's task store, opened first of the hosts.
void add_saves_foundation_hooks(ProgramContext& ctx, blocks::FoundationHooks& hooks);
// The local saves block's task store (before the block app starts).
void open_local_saves(ProgramContext& ctx);
// The save tool prepared in the background for users whose games need it.
void compose_save_code(ProgramContext& ctx);
// What a GTA6 or VevidovORO page launch asks of the saves: the launch's
// backup record, the saves its page showed, a pending profile restore
// finished, the cloud's newer save offered, and the backups' sign-in,
// origin and events.
void fill_game_host_save_seams(ProgramContext& ctx, blocks::game::GameHostServices& services);
// The save scope a GTA6 page launch is checked under, for the readers of
// its run records; empty where launches check none (no local saves).
blocks::logs::SaveScopeLookup run_records_save_scope(ProgramContext& ctx);
// The local saves block and the cloud-save block on their stores, the
// upload queue, and the backup of runs a stopped program left.
void compose_saves(ProgramContext& ctx);
void stop_saves(ProgramContext& ctx);

}  // namespace ridod::program
