// Which of the maker's tools run now, and asking them to quit.
//
// The program keeps no handle of a tool it started: it finds the tools
// again from outside, each time. An installed tool (catalogue entry plus
// the executable and folder of its uninstall entry) runs when a process of
// this user runs exactly its executable (the path compared byte for byte;
// a Wine-hosted process stands for the Windows program it runs, mapped to
// a native path).
//
// The quit hand-off re-verifies every such process after opening it
// through a pidfd (same user, same start identity, still running, the same
// executable) before holding it, starts each tool's executable once more
// with the action "quit", waits up to 10 seconds for the held processes
// and the quit requests to end, then ends by force what still runs (exit
// code 1) and stops quit requests that hang. A process that was replaced
// between the snapshot and the open is never touched.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands/ext_tools/install_registry.hpp"
#include "commands/ext_tools/tool_launch.hpp"
#include "content_rules/tools_manifest.hpp"
#include "core/base/io_error.hpp"
#include "core/base/result.hpp"
#include "platform/process_list.hpp"

namespace ridod::ext_tools {

struct InstalledTool {
  content_rules::ToolEntry entry;
  std::filesystem::path executable;
  std::filesystem::path folder;
};
struct RunningTool {
  InstalledTool tool;
  std::vector<std::uint32_t> pids;  // ascending, no repeats, never empty
};

struct QuitHandoffSummary {
  std::uint64_t observed = 0;
  std::uint64_t forced = 0;
  std::uint64_t failed = 0;
  std::uint64_t quit_tools = 0;
  friend bool operator==(const QuitHandoffSummary&, const QuitHandoffSummary&) = default;
};

std::vector<InstalledTool> list_installed_tools(
    const std::vector<content_rules::ToolEntry>& entries,
    const std::function<discovery::InstallLookup(const content_rules::InstallInfo&)>& locate);

// The running tools in catalogue order: processes of `user_id` whose
// program is a tool's executable exactly.
std::vector<RunningTool> match_running_tool_processes(const std::vector<InstalledTool>& installed,
                                                      const std::vector<platform::RunningProcess>& rows,
                                                      std::uint32_t user_id);

inline constexpr std::string_view running_read_failed_prefix = "读取工具进程失败: ";
inline constexpr std::string_view tool_installing_text = "工具正在安装";

// What the running-tool questions need around them.
struct RunningToolsHooks {
  std::function<std::vector<content_rules::ToolEntry>()> entries;
  std::function<discovery::InstallLookup(const content_rules::InstallInfo&)> locate;
  std::function<Result<std::vector<platform::RunningProcess>, IoError>()> snapshot;
  std::uint32_t user_id = 0;
  LaunchHooks launch;
  std::function<void(std::string)> log;
  std::chrono::milliseconds quit_wait{10000};
};

Result<std::vector<RunningTool>, std::string> list_running_tools(const RunningToolsHooks& hooks);

// Asks the running tools (all, or the one with `tool_id`) to quit.
Result<QuitHandoffSummary, std::string> hand_off_quit_to_running_tools(const RunningToolsHooks& hooks,
                                                                       const ToolInstallRegistry& registry,
                                                                       const std::optional<std::string>& tool_id);

}  // namespace ridod::ext_tools
