// Bringing a Path of Exile 2 client back to the game's own bytes from the
// install ledger.
//
// What this unit promises:
// - A backup intent that an interrupted index protocol left pending (the
//   ".ridod-orig" copy never verified) no longer blocks every later
//   apply and restore: while the index still hashes to the receipt's
//   source digest, the index is the game's own, so the pending record and
//   its unverified copy are dropped. With another index the copy cannot
//   be trusted and the index is reported as needing repair.
// - An install the ledger does not know is clean only when the folder
//   shows no trace of an earlier localization; otherwise it needs Steam's
//   file check ("steamVerifyRequired").
// - The program's index still in place is put back from its verified
//   backup. Then the index on disk is walked: a bundle named like ours
//   that it points at is put right through the ledger when the receipt
//   lists it, and reported as needing repair otherwise. Only when nothing
//   needs repair is the whole install restored through the ledger, which
//   keeps an index the client rewrote since (a game update) as it is.
// - The ledger is changed in memory; the caller saves it.
#pragma once

#include <filesystem>

#include "commands/ledger/file_checks.hpp"
#include "commands/poe_localization/localization_ledger.hpp"

namespace ridod::poe_localization {

inline constexpr std::string_view poe2_index_missing_after_restore_text = "还原后缺少 PoE2 index";
inline constexpr std::string_view poe2_path_outside_install_text = "PoE2 台账路径越界";

// Drops a pending index backup intent of the install while the index on
// disk is the receipt's source; true when one was dropped.
LocResult<bool> drop_unfinished_poe2_backup_intent(InstallLedgerStore& store, const std::filesystem::path& root);

LocResult<ledger::RestoreResultView> restore_poe2_from_ledger(InstallLedgerStore& store,
                                                              const std::filesystem::path& root);

}  // namespace ridod::poe_localization
