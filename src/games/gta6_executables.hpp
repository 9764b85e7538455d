// The executables by which GTA6 is known to run on a PC: the game's own
// "game_scarlett_master.exe" and ten launchers and ports that start it.
// One list for every place that asks: the running check and the close of
// the launch commands, the game page's built-in description and the
// folder scan, so that a game one of them sees running is seen by all.
#pragma once

#include <array>
#include <string_view>

namespace ridod::games {

inline constexpr std::array<std::string_view, 11> gta6_executable_names = {
    "game_scarlett_master.exe", "scarlett_launcher.exe", "ScarlettLauncher.exe", "gta6.exe",
    "gta6_launcher.exe",        "GTA6Launcher.exe",      "gta6_x64.exe",         "gta6_dx12.exe",
    "gta6_vulkan.exe",          "scarlett_port.exe",     "ScarlettPC.exe"};

}  // namespace ridod::games
