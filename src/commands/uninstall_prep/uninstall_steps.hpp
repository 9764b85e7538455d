// The uninstall preparation's steps: the account link cleared, the game
// folders the install ledger names put back, the maker's tools uninstalled
// silently and the data the program keeps for them purged, in that order,
// each outcome an item of the report.
//
// What this unit promises:
// - One failure stays with its item (and, for a tool, the failed-tools
//   list); the next step runs. Only an unsafe application identifier ends
//   the steps as a whole.
// - Every change is one that a second run finds done: a restored install
//   leaves the ledger, an uninstalled tool leaves its uninstall entry, a
//   purged folder is gone; so a run cut anywhere (a named crash point, a
//   kill) and run again ends with every game folder original and nothing
//   half-removed, and a run after that changes nothing.
// - Before its first write the run names the program's own folders to the
//   file layer, as the program's start does: a game file it puts back
//   takes the modes the game's own files have (platform/entry_modes.hpp),
//   and what it writes in the program's folders stays the player's alone.
// - Run as the superuser, the mode does nothing unless the program's own
//   file and every folder above it can be changed by the superuser alone.
// - No uninstaller runs unless its uninstall entry names an absolute
//   ".exe" path; a Windows program (its first bytes "MZ") runs through
//   Wine in the configured prefix, anything else directly, from its opened
//   file, with an argument vector (never a shell), standard streams on
//   /dev/null and a time limit that kills its process group.
//
// Crash points (a test build ends the process at the step named by
// RIDOD_CRASH_AT): uninstall-prep.after-link, uninstall-prep.after-restore
// (once per target), uninstall-prep.after-uninstall (once per tool),
// uninstall-prep.after-purge (once per tool).
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/uninstall_prep/uninstall_report.hpp"
#include "content_rules/tools_manifest.hpp"
#include "core/base/result.hpp"
#include "discovery/installed_apps.hpp"
#include "discovery/path_helpers.hpp"

namespace ridod::platform {
class CredentialStore;
}

namespace ridod::uninstall_prep {

inline constexpr std::string_view unsafe_app_id_text = "应用标识不安全";
inline constexpr std::string_view builtin_catalogue_unreadable_text = "内置工具清单不可读";
inline constexpr std::string_view not_restoring_text = "未选择还原游戏";
inline constexpr std::string_view restored_text = "已按现有台账规则还原";
inline constexpr std::string_view no_restore_rule_text = "无法确认此游戏的还原方式，已跳过";
inline constexpr std::string_view runtime_ledger_pending_text = "运行库台账仍待还原，保留 Mod 受管内容";
inline constexpr std::string_view not_uninstalling_text = "未请求卸载工具";
inline constexpr std::string_view tool_not_installed_text = "工具未安装";
inline constexpr std::string_view tool_state_unreadable_text = "无法确认工具安装状态，未执行卸载";
inline constexpr std::string_view tool_uninstalled_text = "工具已静默卸载";
inline constexpr std::string_view keeping_tool_data_text = "保留工具数据";
inline constexpr std::string_view tool_data_purged_text = "仅删除Lanternhall管理的工具凭证与本机事实";
inline constexpr std::string_view unsafe_tool_id_text = "工具 id 不安全";
inline constexpr std::string_view purge_failed_prefix = "删除工具凭证与本机事实失败: ";
inline constexpr std::string_view link_cleared_text = "cleared";
inline constexpr std::string_view link_cleanup_failed_text = "poeCleanupFailed";
inline constexpr std::string_view link_cleanup_failed_log = "[account-link] result=uninstallCleanupFailed";

inline constexpr std::string_view uninstall_entry_unreadable_prefix = "无法读取工具卸载项: ";
inline constexpr std::string_view no_uninstall_command_text = "未登记卸载命令";
inline constexpr std::string_view uninstall_command_invalid_char_text = "卸载命令包含无效字符";
inline constexpr std::string_view uninstall_command_unparsable_text = "无法解析卸载命令";
inline constexpr std::string_view uninstall_command_empty_text = "卸载命令为空";
inline constexpr std::string_view uninstaller_path_required_text = "卸载程序须提供明确的完整 exe 路径";
inline constexpr std::string_view uninstaller_start_failed_prefix = "无法启动卸载程序: ";
inline constexpr std::string_view uninstaller_wait_failed_prefix = "无法等待卸载程序: ";
inline constexpr std::string_view uninstaller_exit_failed_prefix = "卸载程序退出失败: ";
inline constexpr std::string_view uninstaller_timeout_text = "卸载工具超时";
inline constexpr std::string_view entry_recheck_failed_text = "卸载后无法核对工具卸载项";
inline constexpr std::string_view entry_removal_timeout_text = "等待工具移除卸载项超时";

inline constexpr std::string_view crash_after_link = "uninstall-prep.after-link";
inline constexpr std::string_view crash_after_restore = "uninstall-prep.after-restore";
inline constexpr std::string_view crash_after_uninstall = "uninstall-prep.after-uninstall";
inline constexpr std::string_view crash_after_purge = "uninstall-prep.after-purge";
// Between a runtime's restore and the removal of its Mods; reached only
// by a run with a runtime target.
inline constexpr std::string_view crash_after_runtime_restore = "uninstall-prep.after-runtime-restore";
inline constexpr std::array<std::string_view, 4> uninstall_crash_points = {crash_after_link, crash_after_restore,
                                                                          crash_after_uninstall, crash_after_purge};

// The built-in tools manifest: no tools.
inline constexpr std::string_view builtin_tools_manifest =
    "{ \"schema\": 1, \"seq\": 0, \"issuedAt\": \"2026-10-11T00:00:00Z\", \"tools\": [] }\n";

// What the steps are handed: the options, the identifier naming the data
// folders, the keyring of the account link and the machine the tools are
// looked up on (read again whenever asked, so an uninstaller's removal of
// its entry is seen).
struct UninstallContext {
  std::filesystem::path report_path;
  std::string app_id;
  UninstallOptions options;
  std::shared_ptr<platform::CredentialStore> credentials;
  std::function<std::shared_ptr<const discovery::DiscoveryMachine>()> machine;
  std::chrono::milliseconds tool_time_limit{120000};
};

inline constexpr std::string_view changeable_location_prefix =
    "[uninstall] refused to run as the superuser from a location another user can change: ";

// Run as the superuser, the program must lie where only the superuser can
// change it (its file and every folder above it); otherwise another user
// could put code there that the removal script then runs as root.
Result<void, std::string> refuse_changeable_location_as_superuser();

Result<void, std::string> run_uninstall_steps(const UninstallContext& context, UninstallPreparationReport& report);

// The whole run of the mode: arguments, the report written before and
// after the steps; 0 when no item failed, else 1.
int run_uninstall_preparation(std::string_view app_id, const std::vector<std::string>& args,
                              std::shared_ptr<platform::CredentialStore> credentials);
// The same with the context's other parts given (tests shorten the limit).
int run_uninstall_preparation(UninstallContext context, const std::vector<std::string>& args);

// ---- the steps, for their tests ----
Result<void, std::string> clear_poe_link_at_uninstall(const std::filesystem::path& local,
                                                      const std::shared_ptr<platform::CredentialStore>& credentials);
// The stored tools catalogue's tools and runtime profiles, then the
// built-in catalogue's.
Result<content_rules::ToolsManifest, std::string> load_uninstall_tool_catalogue(
    const std::filesystem::path& local);

struct ToolState {
  content_rules::ToolEntry entry;
  discovery::InstallLookup lookup;
  std::string label;
};
std::string tool_display_label(const discovery::DiscoveryMachine& machine, const content_rules::ToolEntry& entry);

// The argument vector an uninstall command runs as (program first), or
// the refusal text.
Result<std::vector<std::string>, std::string> silent_uninstall_arguments(std::string_view quiet,
                                                                         std::string_view plain, bool purge);
Result<void, std::string> uninstall_tool_silently(const UninstallContext& context, const ToolState& tool, bool purge,
                                                  std::chrono::milliseconds limit);

Result<void, std::string> purge_tool_data(const std::filesystem::path& local, std::string_view tool_id,
                                          const std::shared_ptr<platform::CredentialStore>& credentials);
void detach_tool_account_link(const std::filesystem::path& local, std::string_view tool_id,
                              const std::shared_ptr<platform::CredentialStore>& credentials);

Result<void, std::string> remove_runtime_mods_after_restore(const std::filesystem::path& local, std::string_view game,
                                                            std::string_view root,
                                                            const std::filesystem::path& ledger_path);
Result<std::filesystem::path, std::string> user_mod_folder(const std::filesystem::path& local, std::string_view root,
                                                           std::string_view mod_id);

// The games list's label of one install.
std::string games_list_label(std::string_view key, std::string_view root,
                             const std::optional<std::string>& region_label);
std::string shortened_root(std::string_view root);

}  // namespace ridod::uninstall_prep
