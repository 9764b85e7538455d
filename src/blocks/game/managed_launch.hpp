// The managed start of GTA6: the vantle runtime's own program,
// "Vantle/bin/vantle.exe" of the installation's slot, is started in its
// "bin" folder and handed the game's executable ("run", the game program,
// "--execute").
//
// What this unit promises:
// - A launch is built only from a slot whose runtime program is a regular
//   file reached without links; none otherwise (the plain launch stays).
// - A Windows runtime program starts through Wine in the configured prefix;
//   the game's path is then handed over in Windows form through the
//   prefix's drive table, and a path no drive reaches builds no launch.
//   A native runtime program is handed native paths.
#pragma once

#include <filesystem>
#include <optional>

#include "commands/launch/launch_target.hpp"

namespace ridod::blocks::game {

inline constexpr std::string_view gta6_game_program = "game_scarlett_master.exe";

struct ManagedLaunchTarget {
  launch::ExeTarget target;
  std::filesystem::path runtime_root;  // the slot's "Vantle"
};

std::optional<ManagedLaunchTarget> build_managed_gta6_launch(const std::filesystem::path& slot_folder,
                                                            const std::filesystem::path& game_program,
                                                            const std::filesystem::path& wine_prefix);

}  // namespace ridod::blocks::game
