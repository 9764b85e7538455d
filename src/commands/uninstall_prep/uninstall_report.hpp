// The uninstall preparation's command line and its report.
//
// The package's removal script runs the program once with no window to
// undo what it did to the machine: `--ridod-uninstall-prep`, `--report`
// and an absolute report path, and any of `--restore-games`,
// `--clear-poe-link`, `--uninstall-tools` and `--purge-tool-data`. Every
// step adds items to one report, written twice: before the first step
// (empty) and after the last, as pretty JSON at the report path and as a
// UTF-16 INI summary beside it ("<path>.ini") that the removal script
// reads.
//
// What this unit promises:
// - `parse_uninstall_arguments` refuses a repeated argument, a text that
//   is not valid Unicode, an unknown option (letter case matters) and a
//   report path that is not absolute, with the fixed texts below; nothing
//   has run when it refuses.
// - `write_uninstall_report` writes nowhere but the checked report path:
//   absolute, plain names, no symbolic link on the way. Each file goes
//   through a temporary sibling and one rename, so a reader sees the old
//   report or the new one, never a mix.
// - The INI text is the same report reduced: counts, joined labels with
//   CR, LF and NUL turned into blanks, at most five repair lines of at most
//   79 characters plus "…".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/ledger/file_checks.hpp"
#include "core/base/result.hpp"

namespace ridod::uninstall_prep {

inline constexpr std::string_view prep_switch = "--ridod-uninstall-prep";
inline constexpr std::string_view repeated_argument_text = "重复的卸载参数";
inline constexpr std::string_view unknown_argument_text = "未知的卸载参数，未执行任何操作";
inline constexpr std::string_view missing_report_path_text = "缺少报告路径";
inline constexpr std::string_view needs_mode_and_path_text = "需要卸载模式及报告文件的完整路径";
inline constexpr std::string_view report_write_failed_prefix = "无法写入卸载报告: ";
inline constexpr std::string_view path_not_absolute_text = "路径必须是完整路径";

struct UninstallOptions {
  bool restore_games = false;
  bool uninstall_tools = false;
  bool purge_tool_data = false;
  bool clear_poe_link = false;
  friend bool operator==(const UninstallOptions&, const UninstallOptions&) = default;
};

struct UninstallRequest {
  UninstallOptions options;
  std::filesystem::path report_path;
};

// The arguments after the program path; the refusal text otherwise.
Result<UninstallRequest, std::string> parse_uninstall_arguments(const std::vector<std::string>& args);

enum class ItemStatus : std::uint8_t { success = 0, failed = 1, skipped = 2 };

struct UninstallItem {
  std::string action;
  std::string target;
  std::string reason;
  std::optional<ledger::RestoreResultView> restore;
  ItemStatus status = ItemStatus::skipped;
};

struct RestoreTarget {
  std::string game;
  std::string root;
};

struct UninstallPreparationReport {
  std::vector<std::string> games;
  std::vector<std::string> tools;
  std::vector<std::string> failed_tools;
  std::vector<UninstallItem> items;
  std::vector<RestoreTarget> restore_targets;  // not written
  std::uint32_t schema = 1;
  bool ledger_ok = false;
  bool catalog_ok = false;

  void push_failed(std::string_view action, std::string_view target, std::string reason);
  void push_item(std::string_view action, std::string_view target, ItemStatus status, std::string_view reason);
  void add_failed_tool(std::string_view label);
  bool any_failed() const;
};

// The name shown for a game key ("-runtime" cut first).
std::string game_display_name(std::string_view key);

std::string uninstall_report_json(const UninstallPreparationReport& report);
std::string uninstall_report_ini(const UninstallPreparationReport& report);
// The INI text as UTF-16 little-endian after the byte-order mark.
std::string utf16le_with_bom(std::string_view utf8);

// The report path with ".ini" appended to its whole text.
std::filesystem::path ini_report_path(const std::filesystem::path& report_path);

// Absolute, then inside its own topmost ancestor through plain names and
// no link: the report path's and the data folders' check.
Result<void, std::string> check_absolute_without_links(const std::filesystem::path& path);

Result<void, std::string> write_uninstall_report(const std::filesystem::path& report_path,
                                                 const UninstallPreparationReport& report);

}  // namespace ridod::uninstall_prep
