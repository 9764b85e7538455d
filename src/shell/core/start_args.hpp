// The start-up switches, matched whole and byte for byte.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ridod::shell {

inline constexpr std::string_view uninstall_prep_switch = "--ridod-uninstall-prep";
inline constexpr std::string_view minimized_switch = "--minimized";
inline constexpr std::string_view open_request_prefix = "--ridod-open=";
inline constexpr std::string_view automation_switch = "--automation";

bool has_uninstall_prep_switch(std::span<const std::string> args);
bool has_minimized_switch(std::span<const std::string> args);
// Some argument (the program path included) begins with "--ridod-open=".
bool has_open_request(std::span<const std::string> args);
// Setup's and a later start's decision: show unless "--minimized" is given
// without an open request; never while exiting.
bool should_show_main_window(std::span<const std::string> args, bool exiting);

std::vector<std::string> args_from_argv(int argc, char** argv);

}  // namespace ridod::shell
