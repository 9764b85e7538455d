// The installs whose runtime the uninstall preparation has put back but
// whose Mods it has not removed yet: "mods/uninstall-pending.json" in the
// local data folder.
//
// Why it exists: restoring a runtime drops the runtime's entries from the
// install ledger, and the ledger is what names the targets of the next
// run. A run cut between the runtime restore and the Mods removal would
// leave the program's Mods (stored content, receipts, player folders,
// state entries) behind for good, since no later run would meet that
// install again. The install is noted here before its runtime is
// restored and settled once its Mods are gone, so the next run finishes
// the removal.
//
// What this unit promises:
// - A missing file is an empty list. The file is written through the one
//   durable writer (temporary sibling, flushed, renamed); links on its
//   path are refused; a file over 1 MiB or one that does not parse is an
//   error, and nothing is written over it.
// - Noting an install already listed, or settling one not listed, changes
//   nothing on disk. Settling the last install removes the file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"

namespace ridod::uninstall_prep {

struct PendingModRemoval {
  std::string game;  // the game key, without "-runtime"
  std::string root;  // the install root as the ledger named it
  friend bool operator==(const PendingModRemoval&, const PendingModRemoval&) = default;
};

inline constexpr std::uint64_t max_pending_removals_bytes = 1048576;

std::filesystem::path pending_mod_removals_path(const std::filesystem::path& local);
Result<std::vector<PendingModRemoval>, std::string> read_pending_mod_removals(const std::filesystem::path& local);
Result<void, std::string> note_pending_mod_removal(const std::filesystem::path& local, const PendingModRemoval& install);
Result<void, std::string> settle_pending_mod_removal(const std::filesystem::path& local,
                                                     const PendingModRemoval& install);

}  // namespace ridod::uninstall_prep
