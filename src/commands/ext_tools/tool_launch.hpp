// Starting one of the maker's tools, and what came of the start.
//
// Every start gives the tool one argument list of a fixed form (launch
// contract 1): "--ridod-launch", the contract, the home folder (the local
// data folder), the language, the action, and only those optional values
// (game folder, region, view, game and its process id) that pass their
// tests; a value that fails is left out silently. A tool is started from
// its installed executable (found through its uninstall entry) in its
// install folder, detached: a session of its own, no standard streams. A
// PE tool runs through Wine in the configured prefix, and its path
// arguments are then written in the Windows form the tool sees.
//
// After a start the launch watches the process for up to 10 seconds:
// still running (or unreadable) is "running", an end with code 0 is
// "handedOff" (it passed its work to an instance already running), any
// other end is "exitedEarly" with the code, and a start that failed is
// "spawnFailed" with the system's code. The watch never ends the tool.
//
// Every launch attempt, refusals included, is recorded in the last-launch
// file (feedback/last-launch.json in the roaming folder, at most 128 tools,
// written whole through a temporary file), which tool.state and the
// feedback diagnostics read.
#pragma once

#include <array>
#include <chrono>
#include <span>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/ext_tools/install_registry.hpp"
#include "content_rules/tools_manifest.hpp"
#include "core/base/io_error.hpp"
#include "core/base/result.hpp"
#include "core/json/json.hpp"
#include "discovery/installed_apps.hpp"
#include "platform/process_list.hpp"

namespace ridod::ext_tools {

enum class ToolAction : std::uint8_t { open, play, update, auto_open, quit, show_overlay, collect_diagnostics };
std::string_view tool_action_name(ToolAction action);
// The six actions `ext_tool_launch` accepts, spelled exactly.
std::optional<ToolAction> parse_launch_action(std::string_view text);

struct ToolExitView {
  enum class Kind : std::uint8_t { running, handed_off, exited_early, spawn_failed } kind = Kind::running;
  std::optional<std::int32_t> code;  // exit code, or the OS code (none: unknown)
  friend bool operator==(const ToolExitView&, const ToolExitView&) = default;
};
json::Value tool_exit_view_value(const ToolExitView& view);

inline constexpr std::uint32_t launch_contract_version = 1;
inline constexpr std::size_t path_argument_max_bytes = 1024;

// 1 to 32 bytes of "-", "0"-"9", "a"-"z".
bool is_tool_argument_word(std::string_view text);

// How path values reach the tool: as they are, or in Wine's Windows form
// (none when the path has no such form: the value is left out).
using PathForm = std::function<std::optional<std::string>(const std::string& native)>;

std::vector<std::string> build_tool_command_line(const std::string& home, ToolAction action,
                                                 const std::optional<std::string>& game_dir,
                                                 const std::optional<std::string>& region,
                                                 const std::optional<std::string>& view, const PathForm& form = {});
Result<std::vector<std::string>, std::string> build_tool_action_command_line(
    const std::string& home, ToolAction action, const std::optional<std::string>& game_dir,
    const std::optional<std::string>& region, std::string_view tool_game, std::optional<std::uint32_t> game_pid,
    const PathForm& form = {});

// The argument list of a diagnostics start: the open list's form for the
// action collectDiagnostics with the game folder, then the game and the
// diagnostics folder. Refused ("诊断上下文不合规") unless both folders are
// absolute, the diagnostics folder lies inside "feedback" of the home
// folder without ".." parts, the game key is ASCII letters and digits, and
// a given game folder is a safe path argument.
inline constexpr std::string_view diagnostics_context_invalid_text = "诊断上下文不合规";
Result<std::vector<std::string>, std::string> build_diagnostics_command_line(
    const std::filesystem::path& home, std::string_view game, const std::optional<std::string>& game_dir,
    const std::filesystem::path& diagnostics_folder, const PathForm& form = {});

// The installed paths of a tool: executable and install folder.
struct ToolStartTarget {
  std::filesystem::path executable;
  std::filesystem::path folder;
};
std::optional<ToolStartTarget> tool_start_target(const discovery::InstallLookup& lookup);

// The process start of a tool: Wine for a PE executable, else directly.
platform::ChildCommand tool_start_command(const ToolStartTarget& target, const std::vector<std::string>& args,
                                          bool windows_image, const std::filesystem::path& wine_prefix);
bool is_windows_image(const std::filesystem::path& executable);

// A start of a tool is tried once more only when the system refused it
// for access: on Windows the first start leaves the program's job and the
// second stays inside it; here both start the tool the same detached way.
// Any other failure is final at once, and so is the second result.
using ToolStartFn = std::function<Result<platform::DetachedChild, IoError>(const platform::ChildCommand&)>;
bool is_tool_start_retried(const IoError& error);
Result<platform::DetachedChild, IoError> start_tool_process(const ToolStartFn& start,
                                                            const platform::ChildCommand& command);

// The game folder a GTA6 tool may be given to play: an absolute folder
// without "." or ".." parts, whose canonical form is valid UTF-8, is a
// folder, and none of whose ancestors is a link; each listed name in it a
// regular file, not a link. The canonical folder text, or none.
std::optional<std::string> check_game_folder_files(std::span<const std::string_view> names,
                                                   std::string_view folder);
inline constexpr std::string_view play_tool_id = "trellan-doctor";
inline constexpr std::array<std::string_view, 2> play_game_files = {"game_scarlett_master.exe", "shaders.rpf"};
// True when GTA6 or one of its launchers runs, or the list cannot be read.
bool is_gta6_or_launcher_running(const Result<std::vector<platform::RunningProcess>, IoError>& snapshot);

// Polls the started process (every 100 ms) up to `limit`.
ToolExitView watch_tool_early_exit(const Result<platform::DetachedChild, IoError>& started,
                                   std::chrono::milliseconds limit);

// The last launches: id to {"at","result"}, loaded from the file on first
// use.
class LastLaunches {
public:
  void record(const std::optional<std::filesystem::path>& roaming_folder, const std::string& id,
              const json::Value& result, const std::string& at);
  std::map<std::string, json::Value> records(const std::optional<std::filesystem::path>& roaming_folder) const;

private:
  mutable std::mutex mutex_;
  std::map<std::string, json::Value> records_;
};
inline constexpr std::size_t last_launch_max_tools = 128;
std::filesystem::path last_launch_path(const std::filesystem::path& roaming_folder);
// {"kind":"rejected","message":text}.
json::Value rejected_launch_value(const std::string& message);

// What a launch needs around it.
struct LaunchHooks {
  std::function<discovery::InstallLookup(const content_rules::InstallInfo&)> locate;
  // The home folder (the local data folder) or its failure text.
  std::function<Result<std::filesystem::path, std::string>()> data_folder;
  std::function<std::optional<std::filesystem::path>()> roaming_folder;
  std::filesystem::path wine_prefix;
  std::function<Result<platform::DetachedChild, IoError>(const platform::ChildCommand&)> start;
  // The process list the play action's running-game check reads (unset:
  // the system's).
  std::function<Result<std::vector<platform::RunningProcess>, IoError>()> snapshot;
  std::function<bool()> is_exiting;
  std::function<std::string()> now_text;
  // Records the error-report event of an early end or failed start (kind,
  // code text, tool id, game key, game folder); unset: nothing recorded.
  std::function<void(std::string_view kind, const std::string& code, const content_rules::ToolEntry& entry,
                     const std::optional<std::string>& game_dir)>
      record_event;
  std::chrono::milliseconds watch_limit{10000};
};

inline constexpr std::string_view exiting_launch_text = "Lanternhall正在退出";
inline constexpr std::string_view not_installed_launch_text = "这个工具没装好";
inline constexpr std::string_view launch_refused_text = "工具正在安装或Lanternhall正在退出";
inline constexpr std::string_view play_folder_refused_text = "游戏文件夹未通过校验";
inline constexpr std::string_view play_game_running_text = "游戏正在运行";

struct LaunchRequest {
  ToolAction action = ToolAction::open;
  std::optional<std::string> game_dir;
  std::optional<std::string> region;
  std::optional<std::uint32_t> game_pid;
  std::optional<std::string> view;
};

// The launch core (blocking), with its last-launch record.
Result<ToolExitView, std::string> launch_tool(const LaunchHooks& hooks, ToolInstallRegistry& registry,
                                              LastLaunches& last, const content_rules::ToolEntry& entry,
                                              const LaunchRequest& request);

// Starts a tool to collect its diagnostics into `diagnostics_folder`
// (inside the home's "feedback" folder): no watch, not counted as a
// launch, refused while the tool installs, runtime work runs or the
// program exits.
inline constexpr std::string_view diagnostics_not_installed_text = "工具未安装";
inline constexpr std::string_view diagnostics_start_failed_text = "工具诊断启动失败";
Result<void, std::string> start_tool_diagnostics(const LaunchHooks& hooks, ToolInstallRegistry& registry,
                                                 const content_rules::ToolEntry& entry,
                                                 std::optional<std::string> game_dir,
                                                 const std::filesystem::path& diagnostics_folder);

}  // namespace ridod::ext_tools
