// GTA6 restores that a crash or an exit cut off, finished at start-up.
//
// A restore of a managed GTA6 installation's saves leaves its journal in
// "local-saves/restores/<key>/restore.json" of the local data folder (the
// key is `gta6_store_key` of the runtime folder, or of the active save
// profile's folder when one is active) until it is settled. At
// start-up, before any page or launch touches the saves, each such
// journal is looked at once:
//
// What the unit promises:
// - Only a journal of an installation whose managed slot binding still
//   names that runtime folder is touched: the journal's folders must be
//   the data folder of the binding's runtime folder or of its active save
//   profile (the journal's own root, `find_gta6_profile_of_save_journal`,
//   normalized texts compared); a journal of a folder the binding no
//   longer names, or of no binding, stays as it is.
// - Nothing waits: the installation's "gta6" lock and the data folder's
//   "gta6-save-files" lock are tried, and a held one leaves the journal
//   for the next start.
// - The game must not run: before every move of the rollback the game of
//   the binding's game folder and the runtime's "bin/vantle.exe" are
//   looked for, and a running one (or a process list that cannot be
//   read) leaves the journal pending for a later start or read.
// - Holding both, a pending journal is rolled back from what is on disk
//   and marked rolled back, with the save set rebuilt from what it
//   recorded (`classify_abandoned_restore_path`); a journal already
//   committed or rolled back, or one that does not classify, is left to
//   the page's next read, which settles its task row and removes it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/named_locks.hpp"

namespace ridod::blocks::saves_local {

// The runtime folder of a GTA6 installation as its managed slot binding
// names it ("<slot folder>/Vantle"); none without a usable binding.
std::optional<std::filesystem::path> find_managed_slot_runtime_root(const std::filesystem::path& local_data_folder,
                                                                    std::string_view install_id);

// Answers the installations whose pending restore was rolled back.
std::vector<std::string> resume_gta6_local_restores(const std::filesystem::path& local_data_folder,
                                                    async::NamedLockTable* locks);

}  // namespace ridod::blocks::saves_local
