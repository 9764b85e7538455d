// Starting with the session, hidden in the tray: the XDG autostart entry
// "ridod_tidewell.desktop" whose command is the program's path in double
// quotes followed by " --minimized".
#pragma once

#include <filesystem>
#include <string>

#include "core/base/result.hpp"

namespace ridod::shell {

// $XDG_CONFIG_HOME/autostart (default ~/.config/autostart).
Result<std::filesystem::path, std::string> autostart_folder();
std::filesystem::path autostart_entry_path(const std::filesystem::path& folder);

// The entry text for a program path; fails with the path texts.
Result<std::string, std::string> autostart_entry_text(const std::string& program_path);

Result<void, std::string> set_autostart(const std::filesystem::path& folder, bool on,
                                        const std::filesystem::path& program_path);
// True when the entry exists with a non-empty command; false when the entry
// or its folder is missing. Any other failure reads "读取开机自启失败: "
// followed by the system's error text.
Result<bool, std::string> read_autostart_entry(const std::filesystem::path& folder);

// The running program's own path (from /proc/self/exe).
Result<std::filesystem::path, std::string> current_program_path();

}  // namespace ridod::shell
