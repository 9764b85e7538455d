// The change journal of a game's configuration files. Every change a block
// page makes to "controls.ini", "data/7952987A/settings.ini" or
// "data/7952987A/menu_style.ini" goes through it, so that:
//
// - an interrupted write is either finished or rolled back: the journal of
//   the operation (the old bytes of every file, the digest of every new
//   content and the ledger as it was) is stored before the first game file
//   changes, and the pending marker counts the files whose step began;
// - a committed write can be undone, and only while every file still holds
//   what the operation wrote;
// - a game file is touched only while it holds exactly what the page was
//   shown, and never while the game runs.
//
// Per installation the journal keeps one work folder (the "root") in the
// local data folder: "managed-config/<sha256 of gta6/<install>/<path>>"
// with "ledger.json", "pending.json" (only while an operation is
// unsettled) and "backups/<operation>.json". Next to each game file lie
// short-lived work files ".ridod-<name>-<operation>.<tag>", tags "staged",
// "previous", "undo" and "displaced".
//
// A root is idle (no pending marker), writing (marker, ledger not naming
// the operation) or committed-unsettled (marker, ledger naming it); a
// settle brings it back to idle, rolling back exactly the attempted files
// of an uncommitted operation, newest first. Settling is idempotent: a file
// already restored and the work files of an interrupted earlier settle are
// recognized. A test build ends the process at each named crash point
// below (RIDOD_CRASH_AT); the steps of one file carry its index
// (".0", ".1", ".2").
//
// Replacing a file keeping its old content aside is two moves on Linux
// (target to the backup name, then the new file to the target), each
// durable; a crash between them leaves the target missing with both the
// old and the new content beside it, which settling reads as "not yet
// replaced". What a move puts in place is on disk before it: the staged
// file is written flushed, and the old file is flushed before it is set
// aside as the "previous" copy a rollback restores from.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/json/json.hpp"
#include "core/payload/config_payloads.hpp"
#include "core/payload/task_records.hpp"
#include "core/payload/task_error.hpp"
#include "platform/fs.hpp"

namespace ridod::blocks::config {

using payload::TaskError;
template <class T>
using ConfigResult = Result<T, TaskError>;

// ---- Limits and names ---------------------------------------------------------------
inline constexpr std::uint64_t max_config_record_bytes = 8388608;
inline constexpr std::uint64_t max_game_config_bytes = 262144;
inline constexpr std::size_t max_change_items = 3;
inline constexpr std::size_t kept_backup_journals = 20;
inline constexpr std::array<std::string_view, 3> admitted_config_files = {
    "controls.ini", "data/7952987A/menu_style.ini", "data/7952987A/settings.ini"};

inline constexpr std::string_view crash_write_after_journal = "config-write.after-journal";
inline constexpr std::string_view crash_write_after_pending = "config-write.after-pending";
inline constexpr std::string_view crash_write_after_attempted = "config-write.after-attempted";
inline constexpr std::string_view crash_write_after_staged = "config-write.after-staged";
inline constexpr std::string_view crash_write_after_set_aside = "config-write.after-set-aside";
inline constexpr std::string_view crash_write_after_replace = "config-write.after-replace";
inline constexpr std::string_view crash_write_before_commit = "config-write.before-commit";
inline constexpr std::string_view crash_write_after_commit = "config-write.after-commit";
inline constexpr std::string_view crash_settle_after_undo_written = "config-settle.after-undo-written";
inline constexpr std::string_view crash_settle_after_displace = "config-settle.after-displace";
inline constexpr std::string_view crash_settle_after_restore = "config-settle.after-restore";
inline constexpr std::string_view crash_settle_after_work_files_removed = "config-settle.after-work-files-removed";
// Steps that happen once per operation, and steps that happen once per file
// (named with the file's index appended).
inline constexpr std::array<std::string_view, 5> config_write_crash_points = {
    crash_write_after_journal, crash_write_after_pending, crash_write_before_commit, crash_write_after_commit,
    crash_settle_after_work_files_removed};
inline constexpr std::array<std::string_view, 7> config_item_crash_points = {
    crash_write_after_attempted,     crash_write_after_staged,    crash_write_after_set_aside,
    crash_write_after_replace,       crash_settle_after_undo_written, crash_settle_after_displace,
    crash_settle_after_restore};
std::string item_crash_point(std::string_view step, std::size_t index);

// ---- Records (snake_case keys, unknown keys refused) ----------------------------
struct Pending {
  std::string operation;
  std::uint64_t attempted = 0;
  friend bool operator==(const Pending&, const Pending&) = default;
};
struct KeyHistory {
  std::optional<payload::SavedKey> original;
  std::optional<payload::SavedKey> written;
  friend bool operator==(const KeyHistory&, const KeyHistory&) = default;
};
struct FileHistory {
  std::string config_id;
  std::map<std::string, KeyHistory> keys;
  friend bool operator==(const FileHistory&, const FileHistory&) = default;
};
struct PreviousLedger {
  std::map<std::string, FileHistory> files;
  std::set<std::string> initialized;
  friend bool operator==(const PreviousLedger&, const PreviousLedger&) = default;
};
struct Ledger {
  std::map<std::string, FileHistory> files;
  std::set<std::string> initialized;
  std::map<std::string, std::string> directories;
  std::optional<std::string> committed;
  friend bool operator==(const Ledger&, const Ledger&) = default;
};
struct Original {
  std::string file;
  std::optional<std::vector<std::uint8_t>> before;
  std::optional<std::string> after_sha256;
  friend bool operator==(const Original&, const Original&) = default;
};
struct Journal {
  std::string operation;
  std::vector<Original> originals;
  std::optional<PreviousLedger> previous;
  friend bool operator==(const Journal&, const Journal&) = default;
};
const json::RecordForm<Pending>& json_record(json::Tag<Pending>);
const json::RecordForm<KeyHistory>& json_record(json::Tag<KeyHistory>);
const json::RecordForm<FileHistory>& json_record(json::Tag<FileHistory>);
const json::RecordForm<PreviousLedger>& json_record(json::Tag<PreviousLedger>);
const json::RecordForm<Ledger>& json_record(json::Tag<Ledger>);
const json::RecordForm<Original>& json_record(json::Tag<Original>);
const json::RecordForm<Journal>& json_record(json::Tag<Journal>);

// The status word of a configuration task row: the task records' own.
using TaskWriteStatus = payload::ConfigTaskState;

// ---- Change sets -------------------------------------------------------------------
struct ChangeItem {
  std::string file;                   // one of the admitted relative paths
  std::optional<std::string> before;  // none: the file did not exist
  std::optional<std::string> content; // none: the change deletes the file
  friend bool operator==(const ChangeItem&, const ChangeItem&) = default;
};

struct RootContext {
  std::filesystem::path root;       // the work folder
  std::filesystem::path game_root;  // the installation folder
};

// Asked before every step that touches a game file: the page is still
// current, the installation is the same and the game is not running.
using StillCurrentCheck = std::function<ConfigResult<void>()>;
// Whether the game runs now; doubt counts as running.
using GameRunningCheck = std::function<bool()>;

// ---- Paths --------------------------------------------------------------------------
ConfigResult<std::filesystem::path> config_root_path(const std::filesystem::path& data_folder,
                                                     std::string_view install_id,
                                                     const std::filesystem::path& install_path);
bool is_admitted_config_file(std::string_view relative);
ConfigResult<std::filesystem::path> resolve_config_file(const std::filesystem::path& game_root,
                                                        std::string_view relative);
bool is_valid_operation_id(std::string_view operation);
ConfigResult<std::filesystem::path> config_backup_path(const std::filesystem::path& root,
                                                       std::string_view operation);
ConfigResult<std::filesystem::path> config_work_path(const std::filesystem::path& file,
                                                     std::string_view operation, std::string_view tag);

// ---- Records on disk -------------------------------------------------------------
ConfigResult<std::optional<Pending>> read_config_pending(const std::filesystem::path& root);
ConfigResult<std::optional<std::string>> read_config_pending_operation(const std::filesystem::path& root);
ConfigResult<Ledger> read_config_ledger(const std::filesystem::path& root);
ConfigResult<std::optional<Journal>> read_config_journal(const std::filesystem::path& path);
ConfigResult<void> write_config_pending(const std::filesystem::path& path, const Pending& pending);
ConfigResult<void> write_config_ledger(const std::filesystem::path& root, const Ledger& ledger);

// ---- Game files --------------------------------------------------------------------
// A file read with its handle kept open until the caller lets it go.
struct LockedConfigFile {
  platform::File handle;
  std::string bytes;
};
// None when the file does not exist. Links: unavailable; an open error
// other than not found (a sharing violation): busy; a folder or over
// 262,144 bytes: unavailable; metadata or read errors: failed.
ConfigResult<std::optional<LockedConfigFile>> read_locked_config_file(const std::filesystem::path& path);
ConfigResult<std::optional<std::string>> read_config_file_bytes(const std::filesystem::path& path);
ConfigResult<std::optional<std::string>> read_config_file_at(const std::filesystem::path& game_root,
                                                             std::string_view relative);

// ---- Operations -------------------------------------------------------------------
// Writes the change set; the commit point is the ledger naming `operation`.
// The pending marker stays: `settle_config_operation` removes it.
ConfigResult<void> write_config_changes(const RootContext& context, std::string_view operation,
                                        const std::vector<ChangeItem>& items, Ledger new_ledger,
                                        const StillCurrentCheck& still_current);

// Settles `operation` when it is the pending one; answers whether the ledger
// shows it committed.
ConfigResult<bool> settle_config_operation(const RootContext& context, std::string_view operation,
                                           const GameRunningCheck& game_running);

struct UndoPlan {
  std::optional<PreviousLedger> previous;
  std::vector<Original> originals;
};
// The committed operation's undo, checked against the files as they are.
ConfigResult<UndoPlan> prepare_config_undo(const RootContext& context, std::string_view operation,
                                           const std::vector<std::string>& page_files);

// Keeps the protected operation's journal and the 19 newest others.
ConfigResult<void> prune_setting_backups(const std::filesystem::path& root,
                                         std::optional<std::string_view> protected_operation);

}  // namespace ridod::blocks::config
