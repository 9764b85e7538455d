// Whether a pending backup is still the one its saves belong to: the
// checks every step that reads or snapshots a backup's saves makes first,
// and again right before it commits what it made.
//
// What the unit promises:
// - `check_backup_context_current` answers, the first failing check
//   deciding, `scope_changed` when the deadline is not ahead, when the
//   backup is no longer the record's own (a newer run's record took its
//   place and no frozen copy carries its key), or when the backup no
//   longer matches its game's slot binding.
// - A GTA6 backup matches its binding when the binding of its
//   installation names a runtime folder whose normalized path is the
//   record's installation folder, or whose save profile folder ("p/<scope>"
//   in the runtime folder's profile-state folder) is, and the record's
//   slot folder is that folder's "data/7952987A". A record that names a
//   chosen profile (`profileRoot`) also needs its `profileToken` to pass
//   the profile check and its store key to be the profile root's. No binding (removed, unreadable, the older bare
//   form) is no match. Paths compare lexically normalized, without a
//   trailing separator, and exactly: two folders whose names differ only
//   in case are two folders here.
// - A VevidovORO backup matches its Steam owner while its installation
//   has a kept installation record (one the loader accepts, of the same
//   folder and installation id, the id's letter case aside) and the Steam
//   player whose saves the folder shows now is the backup's owner: that
//   player's owner token for the folder is the record's store key. No
//   record, nobody known (0), another player or no player lookup at all is
//   no match, so the backup waits until its player is back.
// - Nothing here writes; every check reads the disk anew.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "blocks/saves/auto_backup/auto_backup.hpp"

namespace ridod::blocks::auto_backup {

// The record's folders against the runtime folder its binding names now.
bool backup_matches_slot_binding(const std::filesystem::path& local_data_folder, const saves::PendingBackup& pending,
                                 const std::optional<std::filesystem::path>& bound_runtime_root);

// The record against the installation record and the Steam player the
// setup's lookup names now.
bool backup_matches_steam_owner(const AutoBackupSetup& setup, const saves::PendingBackup& pending);

// Checks one to three of the readiness of a backup (see above); with an
// empty `setup.bound_runtime_root` the binding is not asked.
saves::SaveResult<void> check_backup_context_current(const AutoBackupSetup& setup, const saves::PendingBackup& pending,
                                                     std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace ridod::blocks::auto_backup
