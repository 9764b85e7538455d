// The journaled transaction that carries one managed change into a game
// folder, and its recovery.
//
// What this unit promises:
// - All or nothing: after `run_managed_install_transaction` returns, and
//   after `recover_managed_install_transaction` following a crash at any
//   point, every game file holds wholly its prior or wholly its next
//   content; the state file ("ledger.json") names the content that is there.
// - The order on disk, each step durable before the next: "ledger.json" and
//   "initialized" once; the blobs (the new contents, which only this run
//   reads and so are not flushed, and the flushed backups of every file
//   about to change); the progress log "active.progress" naming its
//   journal, then the journal "active.json" with `attempted` counting all
//   its files; for each batch of files one flushed line of the log marking
//   the batch started, the batch's ".ridod-" temporary files, each flushed,
//   the moves over the game files, each changed folder flushed (beside
//   them, the blobs of the batch's new contents that no later file reads
//   and no record keeps are removed: only their copies read them); the
//   commit (the new ledger); the clean-up (temporary files, journal
//   retired, log removed, unreferenced blobs and staging pruned). The journal is written
//   once, so its cost grows with the file count, not with its square.
// - Recovery rolls back the files of the batches the log says started (or,
//   for a journal without its log, the journal's own `attempted`), the last
//   first; a file of a started batch that never changed still holds its
//   prior content and is left as it is.
// - The change is computed again right before writing and must equal the
//   confirmed one, else `Conflict(external_change)` before anything is
//   written; the game-idle test and the permit re-check run before every
//   file, so a game start or a withdrawn permit stops it between two files
//   (`Busy`, `Revoked`), and the files already written are rolled back.
// - Rollback never overwrites a file the player changed meanwhile: it is
//   kept, and "recovered.json" lists its owner ("external_change").
// - One rule for a journal, whichever road recovers it (the transaction's
//   own failure, the start-up pass, a task row's recovery, a page's read):
//   the rollback reads nothing of the context but its scope, layout and
//   folder, so a context with or without the game's LocalAppData settles a
//   journal alike.
// - A journal's `priorChecksum` is the checksum of the ledger as written
//   on disk (an older form settled in memory by the loader keeps its own),
//   the one its rollback compares; so a change cut over a ledger of an
//   older form rolls back rather than finding neither of its checksums.
//   The rollback also accepts the checksum of the state as the loader
//   settled it: the previous release's forward path wrote that one, and
//   its journals over an older form are settled alike.
// - A journal of another operation, or a damaged one, is never touched by a
//   transaction; a recovery that cannot finish leaves journal, blobs and
//   staging for a later try.
//
// Crash points (test builds): "managed.after-ledger-init",
// "managed.after-staged-move" (the first staged file moved into the blob
// store), "managed.after-blobs", "managed.after-journal",
// "managed.after-attempted.<i>", the swap's
// "managed.swap.after-temp-flush.<i>" and "managed.swap.after-replace.<i>",
// "managed.after-commit", "managed.cleanup.after-temps"; recovery adds
// "managed.recovery.after-restore.<i>".
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blocks/managed/engine/change.hpp"
#include "blocks/managed/engine/file_swap.hpp"
#include "blocks/managed/engine/managed_error.hpp"
#include "blocks/managed/engine/managed_records.hpp"

namespace ridod::managed {

inline constexpr std::string_view crash_after_ledger_init = "managed.after-ledger-init";
inline constexpr std::string_view crash_after_staged_move = "managed.after-staged-move";
inline constexpr std::string_view crash_after_blobs = "managed.after-blobs";
inline constexpr std::string_view crash_after_journal = "managed.after-journal";
inline constexpr std::string_view crash_after_attempted = "managed.after-attempted";
inline constexpr std::string_view crash_after_commit = "managed.after-commit";
inline constexpr std::string_view crash_cleanup_after_temps = "managed.cleanup.after-temps";
inline constexpr std::string_view crash_recovery_after_restore = "managed.recovery.after-restore";

// The most files one batch of swaps holds (fewer once their bytes pass the
// batch's byte bound); an item of more files is written in several.
inline constexpr std::size_t managed_swap_batch_files = 4096;
inline constexpr std::size_t min_swap_batch_files = 64;
// A batch holds each of its temporary files open until its move (see
// `PreparedSwap`): it takes at most half the handles the process may hold,
// leaving the rest to the program's other work, and never fewer than
// `min_swap_batch_files` nor more than `managed_swap_batch_files`.
std::size_t swap_batch_files_for(std::size_t open_file_limit);

// "<point>.<index>".
std::string indexed_crash_point(std::string_view point, std::size_t index);

struct RecoveryOutcome {
  enum class Kind : std::uint8_t {
    not_journaled,
    committed,
    rolled_back,
    rolled_back_with_receipt,
    recovery_incomplete,
    recovery_failed,
  };
  Kind kind = Kind::not_journaled;
  std::string operation_id;
  Receipt receipt;                           // rolled_back_with_receipt
  std::optional<ManagedInstallError> error;  // recovery_failed
  friend bool operator==(const RecoveryOutcome&, const RecoveryOutcome&) = default;
};

struct TransactionFailure {
  ManagedInstallError error;
  RecoveryOutcome recovery;
};

Result<Receipt, TransactionFailure> run_managed_install_transaction(const ManagedInstallContext& context,
                                                                    std::string_view operation_id,
                                                                    const ManagedChangeSummary& expected,
                                                                    const std::vector<ManagedPlannedItem>& items,
                                                                    const std::map<std::string, FileStamp>& accepted,
                                                                    const WriteGuards& guards);

enum class RecoveryMode : std::uint8_t { transaction, standalone };

// Transaction mode never fails (errors travel in `recovery_failed`);
// standalone answers the error instead.
ManagedResult<RecoveryOutcome> recover_managed_install_transaction(const ManagedInstallContext& context,
                                                                   std::string_view operation_id, RecoveryMode mode,
                                                                   const WriteGuards& guards);

// Removes staging folders and the blobs no `original` of `snapshot` names.
ManagedResult<void> prune_staging_and_blobs(const std::filesystem::path& install_dir, const Snapshot& snapshot);

// A new staging folder for item `index` of the operation.
ManagedResult<std::filesystem::path> write_staging_file(const std::filesystem::path& install_dir,
                                                        std::string_view operation_id, std::size_t index);

}  // namespace ridod::managed
