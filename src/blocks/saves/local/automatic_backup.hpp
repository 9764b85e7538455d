// Whether the current saves of a save root are protected by an automatic
// backup, as the automatic backup worker's files in
// "local-saves/pending-backups" tell it, and the clearing of the
// unprotected state once a manual snapshot of the root was made.
//
// What the unit promises:
// - The newest "unprotected-disk", "unprotected-in-use" or
//   "unprotected-other" marker of the key (a record of the key named by
//   its own id) gives "unprotected" with "disk_full", "file_in_use" or
//   "other"; a marker whose time cannot be read counts as older than any
//   with a time, and of equal times the one met first stays. A
//   "resolved" marker counts for nothing.
// - Otherwise a frozen marker "frozen-" + key + 32 lowercase hexadecimal
//   digits + ".marker" that is neither a folder nor a link gives
//   "unprotected" with "other"; otherwise there is no status.
// - Nothing here fails a call: a missing or unsafe folder, an unreadable
//   entry or record counts as nothing.
// - Clearing removes the key's frozen markers and its unprotected markers;
//   the worker's live pending records stay.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.hpp"

namespace ridod::blocks::saves_local {

struct AutomaticBackupStatus {
  std::string status;  // "unprotected"
  std::string reason;  // "disk_full", "file_in_use", "other"
  friend bool operator==(const AutomaticBackupStatus&, const AutomaticBackupStatus&) = default;
};

std::optional<AutomaticBackupStatus> compute_automatic_backup_status(const std::filesystem::path& local_data_folder,
                                                                     std::string_view key);
// {"reason","status"}, or null without a status.
json::Value write_save_retry_status(const std::optional<AutomaticBackupStatus>& status);
void clear_pending_backup_markers(const std::filesystem::path& local_data_folder, std::string_view key);

}  // namespace ridod::blocks::saves_local
