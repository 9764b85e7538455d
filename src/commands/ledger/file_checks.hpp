// The small file steps every ledger operation shares when it touches a
// game file the install ledger records.
//
// What this unit promises:
// - `check_path_inside_install_root` passes a path only when it lies below
//   the install folder through plain names and no symbolic link sits on
//   the part below the folder; a part that does not exist yet ends the walk
//   without a failure.
// - Contents are hashed only when needed: `file_matches_any_digest` reads
//   a file only when a recorded size equals its size, and
//   `file_sha256_in_list` opens nothing for an empty list.
// - `replace_file_via_tmp_sibling` never opens the target for writing: the
//   copy goes to the target's ".tmp" sibling, is flushed to disk, then
//   renamed over the target, and the folder is flushed after the rename.
//   After a power cut the target holds its old or its new content, never
//   an empty file; a failed rename deletes the copy.
// - Removals never follow a link: `remove_created_directory` removes a
//   folder's tree without entering linked folders.
// - Failure texts are the system's own and are passed up unchanged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/ledger/ledger_records.hpp"
#include "core/base/io_error.hpp"
#include "core/base/result.hpp"
#include "core/json/value.hpp"
#include "platform/fs.hpp"

namespace ridod::ledger {

inline constexpr std::string_view path_outside_root_text = "路径不在安装根内";
inline constexpr std::string_view path_unsafe_text = "路径不安全";
inline constexpr std::string_view path_read_failed_prefix = "读取路径失败: ";
inline constexpr std::string_view path_has_link_text = "路径含链接，未修改";
inline constexpr std::string_view file_read_failed_prefix = "读取文件失败 ";
inline constexpr std::string_view backup_copy_failed_prefix = "备份文件失败 ";
inline constexpr std::string_view created_dir_read_failed_prefix = "读取已创建目录失败: ";
inline constexpr std::string_view created_dir_remove_failed_prefix = "删除已创建目录失败 ";
inline constexpr std::string_view backup_delete_failed_prefix = "删除备份失败: ";
inline constexpr std::string_view file_delete_failed_prefix = "删除汉化文件失败 ";
inline constexpr std::string_view needs_repair_lead_text = "需要先修复游戏文件：有些文件找不到安装前的原版";

// The tally of a restore.
struct RestoreResultView {
  std::vector<std::string> needs_repair_files;
  std::uint64_t restored = 0;
  std::uint64_t removed = 0;
  std::uint64_t kept = 0;
  std::uint64_t stale = 0;
  std::uint64_t needs_repair = 0;
  std::uint64_t game_updated = 0;
  friend bool operator==(const RestoreResultView&, const RestoreResultView&) = default;
};
// Its form for the pages: {"restored","removed","kept","stale","needsRepair",
// "needsRepairFiles"}.
json::Value write_restore_result(const RestoreResultView& result);

// Whether the path's metadata (links followed) can be read.
bool path_readable(const std::filesystem::path& path);
// Empty or only white space.
bool is_blank_text(std::string_view text);

// A path's text as the ledger stores it (invalid bytes as U+FFFD).
std::string path_text(const std::filesystem::path& path);

// Milliseconds since 1970 of a modification time; none before 1970.
std::optional<std::int64_t> mtime_millis(std::chrono::system_clock::time_point time);

Result<void, std::string> check_path_inside_install_root(std::string_view root, std::string_view path);

struct PathMissing {};
using PathProbe = std::variant<PathMissing, platform::FileStatus>;
// Metadata following links; "not found" is missing; any other failure is
// "读取文件失败 <path>: <error>".
Result<PathProbe, std::string> probe_path_kind(const std::filesystem::path& path);

bool file_matches_any_digest(const std::filesystem::path& path, const std::vector<Fp>& digests);
Result<bool, std::string> file_sha256_in_list(const std::filesystem::path& path,
                                              const std::vector<std::string>& digests);
// Failures are returned; every caller ignores them.
Result<void, IoError> clear_readonly_attribute(const std::filesystem::path& path);

std::string format_file_list_message(const std::vector<std::string>& names, std::uint64_t count,
                                     std::string_view note);
bool is_expected_backup_path(std::string_view target, std::string_view backup);
// The file's ".bak" sibling: its whole name followed by ".bak".
std::filesystem::path bak_sibling_path(const std::filesystem::path& path);
// The path's text with `suffix` appended (a sibling, not a child).
std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix);

Result<void, IoError> replace_file_via_tmp_sibling(const std::filesystem::path& source,
                                                   const std::filesystem::path& target);
Result<void, std::string> copy_file_to_backup(const std::filesystem::path& source,
                                              const std::filesystem::path& backup);
Result<void, std::string> remove_created_directory(const std::filesystem::path& folder);
Result<void, std::string> delete_ledger_backup(const std::filesystem::path& backup);
void record_relative_path_under_root(RestoreResultView& report, std::string_view root, std::string_view path);
// Removes empty folders above `file` up to, not including, `root`.
void prune_empty_parents_to_root(const std::filesystem::path& file, std::string_view root);
// The restore's lost-backup step.
Result<void, std::string> settle_lost_ledger_backup(const Entry& entry, std::string_view root,
                                                    const std::filesystem::path& target,
                                                    const std::filesystem::path& backup, RestoreResultView& report);

// "<prefix><path>: <error>"
std::string path_failure(std::string_view prefix, const std::filesystem::path& path, const IoError& error);

}  // namespace ridod::ledger
