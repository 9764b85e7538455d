// Running a tool's registered uninstaller: its uninstall entry's
// "QuietUninstallString", else "UninstallString", split by the Windows
// command-line rules into an argument vector (never handed to a shell),
// the program's Windows path mapped through the prefix's drive table and
// started under Wine in that prefix. The process group is killed when
// the time limit passes ("卸载工具超时"). With purge, "/RIDOD_PURGE=1" is
// added unless the uninstaller is msiexec or already carries it (any
// letter case).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "content_rules/tools_manifest.hpp"
#include "core/base/result.hpp"
#include "discovery/path_helpers.hpp"

namespace ridod::runtime_api {

inline constexpr std::string_view uninstall_timeout_text = "卸载工具超时";
inline constexpr std::string_view uninstall_failed_prefix = "卸载工具失败: ";
inline constexpr std::string_view no_uninstaller_text = "卸载工具失败: 没有卸载命令";

// The arguments of a Windows command line, as the C runtime splits them.
std::vector<std::string> split_windows_command_line(std::string_view line);

// The argument vector to run (program first), purge argument included.
std::vector<std::string> uninstall_arguments(std::string_view command_line, bool purge);

Result<void, std::string> run_tool_uninstaller(const discovery::DiscoveryMachine& machine,
                                               const content_rules::ToolEntry& entry, bool purge,
                                               std::chrono::seconds limit);

}  // namespace ridod::runtime_api
