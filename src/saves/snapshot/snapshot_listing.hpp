// What the saves page sees of stored snapshots and of restores left
// unfinished, and the newest automatic snapshot the unchanged check
// compares with.
//
// - A snapshots folder lists the folders named by a snapshot id (32
//   lowercase hexadecimal digits) whose receipt reads valid; a broken or
//   missing receipt only hides its snapshot, a folder that does not exist
//   lists as empty, and only an unsafe folder, a listing error or an
//   order of making that cannot be read fails.
//   Entries run newest first in the store's order of making
//   (snapshot_order.hpp), which a wall clock set wrong cannot upset.
//   Several folders merge by their creation texts, each folder's own order
//   kept, an entry counting as no later than any newer one of its folder;
//   they keep an id once, where it sorts first.
// - The newest automatic snapshot counts only while its archive still has
//   the digest its receipt names; a damaged one is passed over, so the
//   unchanged check never skips a snapshot because of it.
// - An abandoned restore is a "restore-abandoned-<id>.json" journal of
//   these save targets that neither committed nor rolled back; its copies
//   of the old saves lie in the "original" folder of its work folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.hpp"
#include "core/json/json.hpp"
#include "saves/snapshot/snapshot_receipt.hpp"
#include "saves/store/save_tree.hpp"

namespace ridod::saves {

struct SnapshotListEntry {
  std::string created_at;
  std::uint64_t file_count = 0;
  Reason reason = Reason::manual;
  std::string snapshot_id;
  friend bool operator==(const SnapshotListEntry&, const SnapshotListEntry&) = default;
};
// {"createdAt","fileCount","reason","snapshotId"}.
json::Value write_snapshot_list_entry_value(const SnapshotListEntry& entry);

SaveResult<std::vector<SnapshotListEntry>> list_snapshot_folder(const std::filesystem::path& snapshots_folder);
// The save state's listing over several folders; a failure is the task
// error code "unavailable", "busy" or "failed".
Result<std::vector<SnapshotListEntry>, std::string> list_snapshot_folders(
    const std::optional<std::filesystem::path>& first, const std::vector<std::filesystem::path>& further);

// The content digest of the newest automatic snapshot (of `wanted`, when
// given), or none. A folder that does not exist is an I/O error here.
SaveResult<std::optional<std::string>> find_latest_automatic_snapshot(const std::filesystem::path& snapshots_folder,
                                                                      std::string_view game_key,
                                                                      std::optional<Reason> wanted);

struct AbandonedRestore {
  std::string protection_snapshot_id;
  std::filesystem::path original_directory;
  friend bool operator==(const AbandonedRestore&, const AbandonedRestore&) = default;
};
// {"originalDirectory","protectionSnapshotId"}; fails with "path contains
// invalid UTF-8 characters" for a folder path that is not Unicode.
Result<json::Value, std::string> write_abandoned_restore_value(const AbandonedRestore& restore);
Result<json::Value, std::string> write_abandoned_restore_list(const std::vector<AbandonedRestore>& restores);

std::vector<AbandonedRestore> list_abandoned_restore_records(const std::filesystem::path& restores_folder,
                                                             const std::vector<SaveTarget>& targets);

// One change of a restore preview: {"action","path"}, action "add",
// "replace" or "remove".
enum class ChangeAction : std::uint8_t { add, replace, remove };
struct ChangeEntry {
  std::string path;
  ChangeAction action = ChangeAction::add;
};
json::Value write_change_entry_value(const ChangeEntry& entry);
json::Value write_change_entry_list(const std::vector<ChangeEntry>& entries);

}  // namespace ridod::saves
