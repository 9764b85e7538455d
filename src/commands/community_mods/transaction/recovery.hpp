// Finishing or rolling back the community-mod transaction a game root left
// on disk, and the checks that make a transaction folder trustworthy.
//
// What this unit promises:
// - A committed folder is only finished: runtime journals discarded,
//   leftover staging folders deleted, superseded content released, then the
//   journal ("active.json" retired first) and the folder removed.
// - An uncommitted folder is rolled back: snapshot checked first (nothing
//   changes before), the game-side runtime journal restored only after the
//   running check, the user-side journal restored, added store folders and
//   receipts deleted (last store first) unless another root or another
//   pending transaction uses them, the snapshot put back, created folders
//   removed when empty (deepest first), then finished.
// - Every step is safe to repeat; a second recovery changes nothing.
// - A folder without "active.json" is left alone. A transaction folder that
//   cannot be read or trusted fails the recovery of its own root only: for
//   every other root it counts as claiming everything (nothing it might
//   name is deleted) and is logged ("[mods] malformed transaction folder
//   claims everything: <path>: <why>").
// - The root's failure record is followed when it says "pending", or
//   "partial" with an uncommitted journal; its `rollback` then becomes
//   "clean", "partial" or "pending" after what happened.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "commands/community_mods/transaction/stored_files.hpp"
#include "commands/community_mods/transaction/transaction_records.hpp"

namespace ridod::mod_transaction {

inline constexpr std::string_view scope_mismatch_text = "Mod 事务作用域不符";
inline constexpr std::string_view store_entry_mismatch_text = "Mod 事务条目不符";
inline constexpr std::string_view stage_out_of_bounds_text = "Mod 暂存记录越界";
inline constexpr std::string_view created_dir_out_of_bounds_text = "Mod 目录记录越界";
inline constexpr std::string_view pending_dir_scope_text = "Mod 待恢复目录作用域不符";
inline constexpr std::string_view malformed_folder_log_prefix = "[mods] malformed transaction folder claims everything: ";
inline constexpr std::size_t max_transaction_stores = 1000;

// Named steps of a rollback; a test build ends the process there.
inline constexpr std::string_view crash_recovery_after_journals = "mods-recovery.after-journals";
inline constexpr std::string_view crash_recovery_after_deletions = "mods-recovery.after-deletions";
inline constexpr std::string_view crash_recovery_after_restore = "mods-recovery.after-restore";
inline constexpr std::array<std::string_view, 3> recovery_crash_points = {
    crash_recovery_after_journals, crash_recovery_after_deletions, crash_recovery_after_restore};

// Whether the game runs from a root: success when it does not, the
// game-running outcome when it does, another failure when unknown.
using RunningCheck = std::function<Result<void, RuntimeStatus>(std::string_view game, const std::filesystem::path& root)>;

// How far the recovery of every root of a game asks whether the game
// runs before it restores a root's game-side journal: from that root only
// (the runtime's restore body), or from anywhere, any process with one of
// the game's names (the blocking step before the runtime leaves every
// root of the game).
enum class RunningReach : std::uint8_t { at_each_root, any_process };
using AnyProcessCheck = std::function<Result<void, RuntimeStatus>(std::string_view game)>;
// The running check of a reach: `at_root` for each root, `anywhere` (the
// root not asked) for any process.
RunningCheck running_check_of_reach(RunningReach reach, RunningCheck at_root, AnyProcessCheck anywhere);

// The game-running outcome of the runtime's running checks.
bool is_game_running_outcome(const RuntimeStatus& status);
std::string runtime_ledger_key(std::string_view game);

Result<TransactionIndex, RuntimeStatus> check_mod_transaction_scope(const std::filesystem::path& index_path,
                                                                    std::string_view game,
                                                                    const std::filesystem::path& root);
Result<void, RuntimeStatus> validate_mod_transaction_index(const std::filesystem::path& data_folder,
                                                           const TransactionIndex& index);

struct PendingModTransaction {
  std::string game;
  std::filesystem::path root;
};
// The trusted pending transactions; malformed folders are logged and left
// out.
Result<std::vector<PendingModTransaction>, RuntimeStatus> list_pending_mod_transactions(
    const std::filesystem::path& data_folder);
Result<PendingModClaims, RuntimeStatus> collect_pending_mod_claims(const std::filesystem::path& data_folder,
                                                                   const std::filesystem::path& except);

Result<bool, RuntimeStatus> has_uncommitted_mod_transaction(const std::filesystem::path& data_folder,
                                                            std::string_view game, const std::filesystem::path& root);
Result<void, RuntimeStatus> finish_mod_transaction(const std::filesystem::path& data_folder,
                                                   const std::filesystem::path& root, std::string_view game,
                                                   const std::filesystem::path& transaction_dir,
                                                   const TransactionIndex& index);
Result<void, RuntimeStatus> recover_mod_transaction_of_root(const std::filesystem::path& data_folder,
                                                            const std::filesystem::path& root, std::string_view game,
                                                            const std::filesystem::path& ledger_path,
                                                            const RunningCheck& running);
Result<void, RuntimeStatus> recover_mod_transactions_of_game(const std::filesystem::path& data_folder,
                                                             std::string_view game,
                                                             const std::filesystem::path& ledger_path,
                                                             const RunningCheck& running);

// Rewrites the root's failure record with `rollback` when it still has
// that op id and another value.
Result<void, RuntimeStatus> set_mods_failure_record_flag(const std::filesystem::path& data_folder,
                                                         std::string_view game, const std::filesystem::path& root,
                                                         std::string_view op_id, community_mods::Rollback rollback);

}  // namespace ridod::mod_transaction
