// Removing one of the maker's external tools: the restore of the game
// folders it placed its mod in, the fixed step list (quit, gameStopped,
// restore, gameStopped, uninstall, purge), the removal body behind
// `ext_tool_remove` with the guards of an automatic removal, and the
// automatic removal record that ends automatic attempts after three like
// failures of one installation.
//
// What this unit promises:
// - `remove_tool_from_game_roots` holds the game-file lock from its first
//   step to its last; each selected placement is checked for a running
//   game and has its unfinished journals rolled back first; where no other
//   installed tool and no community mod needs the runtime, the whole
//   runtime leaves the root (the player's mods.txt lines stay), otherwise
//   only the tool's mod leaves, under its journal. An unreadable install
//   ledger is left untouched: the root's reclaim ledger
//   ("runtime-reclaim-<sha256 of game:root>/ledger.json" beside it) stands
//   in. A failure ends the run at once and sends no event.
// - `run_tool_removal_steps` stops at the first failed record; a warning
//   record does not stop it.
// - The record "tools/<id>/auto-remove.json" is written whole through a
//   temporary file; a reader sees the old or the new record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/game_runtime/api/ensure.hpp"
#include "commands/game_runtime/api/runtime_services.hpp"
#include "core/base/result.hpp"
#include "core/json/value.hpp"

namespace ridod::runtime_api {

inline constexpr std::string_view ledger_folder_missing_text = "缺少台账目录";
inline constexpr std::string_view files_changed_warning = "文件已变化，保留无法确认的游戏文件";
inline constexpr std::string_view automatic_warning = "游戏文件归属未能确认";
inline constexpr std::string_view tool_not_listed_text = "清单里没有这个工具";
inline constexpr std::string_view removal_incomplete_text = "工具移除未完整完成";
inline constexpr std::string_view invalid_record_text = "invalid automatic removal record";
inline constexpr std::string_view invalid_tool_id_text = "invalid tool id";
inline constexpr std::string_view unsafe_tool_id_text = "工具 id 不安全";
inline constexpr std::string_view purge_failed_prefix = "删除工具凭证与本机事实失败: ";

struct ToolRemovalRequest {
  std::string game;
  std::optional<content_rules::GameMod> tool_game_mod;
  std::string tool_id;
  std::filesystem::path ledger_path;
  std::vector<std::filesystem::path> candidate_roots;
  std::vector<content_rules::RuntimeProfile> runtime_profiles;
  std::filesystem::path app_data_dir;
  std::string process_game;
  bool automatic = false;
};
// Success carries the warning, if any.
Result<std::optional<std::string>, std::string> remove_tool_from_game_roots(const RuntimeServices& services,
                                                                            const ToolRemovalRequest& request);

struct RuntimeStepResult {
  std::string step;
  bool success = true;
  bool skipped = false;
  bool warning = false;
  std::optional<std::string> detail;
  friend bool operator==(const RuntimeStepResult&, const RuntimeStepResult&) = default;
};
json::Value step_result_value(const RuntimeStepResult& step);
json::Value steps_answer_value(const std::vector<RuntimeStepResult>& steps);

struct ToolRemovalSteps {
  bool restore = false;
  bool purge = false;  // already: manual, purge asked and the entry's purgeOnUninstall
  bool automatic = false;
  content_rules::ToolEntry entry;
  ToolRemovalRequest request;
};
Result<void, std::string> check_game_stopped_for_removal(const RuntimeServices& services, std::string_view game,
                                                         bool restore, bool automatic);
std::vector<RuntimeStepResult> run_tool_removal_steps(const RuntimeServices& services, const ToolRemovalSteps& input);

// ---- the automatic removal record
std::string_view skip_reason_word(SkipReason reason);
std::optional<SkipReason> match_skip_reason(std::string_view word);
// Every skip reason's word, in the order of `SkipReason`.
std::span<const std::string_view> skip_reason_words();

struct AutoRemoveFailure {
  std::uint32_t schema = 1;
  std::string identity;
  std::string reason;
  std::uint32_t consecutive = 1;
};
using RemovalOutcome = std::variant<std::vector<RuntimeStepResult>, std::string>;

Result<std::filesystem::path, std::string> auto_remove_record_path(const std::filesystem::path& data_folder,
                                                                   std::string_view tool_id);
Result<std::optional<AutoRemoveFailure>, std::string> read_auto_remove_record(const std::filesystem::path& data_folder,
                                                                              std::string_view tool_id);
Result<void, std::string> delete_auto_remove_record(const std::filesystem::path& data_folder,
                                                    std::string_view tool_id);
Result<void, std::string> record_automatic_removal_outcome(const std::filesystem::path& data_folder,
                                                           std::string_view tool_id, std::string_view identity,
                                                           const RemovalOutcome& outcome);
std::string installed_tool_identity(const content_rules::ToolEntry& entry, const UninstallEntry& uninstall);
std::optional<std::string> automatic_removal_failure_reason(const RemovalOutcome& outcome);
std::vector<RuntimeStepResult> record_automatic_removal_skip(const RuntimeServices& services,
                                                             std::string_view tool_id, SkipReason reason);
std::string format_automatic_removal_log(std::string_view tool_id, const std::optional<std::string>& version,
                                         const RemovalOutcome& outcome);
bool is_valid_tool_id(std::string_view id);

// Before the runtime leaves the roots of a game: every unfinished
// community-mod transaction of the game is settled, any running process of
// the game stopping it. Its failure is the removal's error text; "Mod
// 操作尚未完成" while a mod operation holds the slot.
inline constexpr std::string_view mod_operation_busy_text = "Mod 操作尚未完成";
Result<void, std::string> restore_game_runtime_all_roots(const RuntimeServices& services,
                                                         const std::filesystem::path& data_folder,
                                                         std::string_view game);

// The body of `ext_tool_remove` after its guards (which hold the permit):
// the step list or one error text.
struct RemovalJob {
  content_rules::ToolEntry entry;
  std::filesystem::path data_folder;
  std::filesystem::path ledger_path;
  bool automatic = false;
  bool purge = false;
};
RemovalOutcome remove_external_tool(const RuntimeServices& services, const RemovalJob& job);

// The whole command: guards, body, reports. Rejections are the error.
Result<std::vector<RuntimeStepResult>, std::string> ext_tool_remove(const RuntimeServices& services,
                                                                    std::string_view id, bool purge, bool automatic);

}  // namespace ridod::runtime_api
