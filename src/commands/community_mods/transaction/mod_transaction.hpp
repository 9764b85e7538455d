// One community-mod change of one game root (store, receipts, the state
// file and the runtime's files) applied as a journaled transaction.
//
// What this unit promises:
// - Before anything else the root's leftover transaction is finished or
//   rolled back; when that fails the failure carries `leftover` and
//   "pending" (game running) or "partial".
// - Preparation checks every staged package, every store copy that exists
//   (a damaged copy is never reused) and every receipt that exists, and
//   changes nothing outside the root's transaction folder. "state.bin" is
//   written before "active.json".
// - The commit moves staging folders into the store, writes missing
//   receipts, writes the state, runs the runtime-owned step inside the
//   "game" and "user" runtime journals, rewrites the runtime ledger, and
//   marks the index committed; only then is the folder cleaned up.
// - A commit failure is rolled back at once; the failure says "clean" when
//   that worked, else carries "; Mod 回滚待恢复: <why>" and "pending" (game
//   running) or "partial". A clean-up failure after the commit is logged
//   ("[mods] committed cleanup deferred: <why>") and is no failure.
// - A process killed at any named point leaves, once recovered, exactly
//   the old or the new data; the crash points are listed below.
// - A release owns its staging folder: a release not moved into the store
//   deletes the folder when it is dropped.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands/community_mods/mod_records.hpp"
#include "commands/community_mods/transaction/recovery.hpp"

namespace ridod::mod_transaction {

inline constexpr std::string_view release_batch_mismatch_text = "Mod 发布批次不符";
inline constexpr std::string_view cleanup_deferred_log_prefix = "[mods] committed cleanup deferred: ";
inline constexpr std::string_view rollback_pending_note = "; Mod 回滚待恢复: ";
inline constexpr std::uint64_t max_runtime_ledger_bytes = 16777216;

inline constexpr std::string_view crash_after_snapshot = "mods-transaction.after-snapshot";
inline constexpr std::string_view crash_after_index = "mods-transaction.after-index";
inline constexpr std::string_view crash_after_store_move = "mods-transaction.after-store-move";
inline constexpr std::string_view crash_after_receipt = "mods-transaction.after-receipt";
inline constexpr std::string_view crash_after_state = "mods-transaction.after-state";
inline constexpr std::string_view crash_after_runtime_journals = "mods-transaction.after-runtime-journals";
inline constexpr std::string_view crash_after_runtime_step = "mods-transaction.after-runtime-step";
inline constexpr std::string_view crash_after_ledger = "mods-transaction.after-ledger";
inline constexpr std::string_view crash_after_committed = "mods-transaction.after-committed";
inline constexpr std::string_view crash_after_finish = "mods-transaction.after-finish";
inline constexpr std::array<std::string_view, 10> transaction_crash_points = {
    crash_after_snapshot,         crash_after_index,        crash_after_store_move, crash_after_receipt,
    crash_after_state,            crash_after_runtime_journals, crash_after_runtime_step, crash_after_ledger,
    crash_after_committed,        crash_after_finish};

// A verified package in its staging folder, owned until moved.
class ModRelease {
public:
  ModRelease(content_rules::ModEntry entry, std::filesystem::path staging_dir);
  ModRelease(ModRelease&& other) noexcept;
  ModRelease& operator=(ModRelease&& other) noexcept;
  ModRelease(const ModRelease&) = delete;
  ModRelease& operator=(const ModRelease&) = delete;
  ~ModRelease();

  const content_rules::ModEntry& entry() const noexcept { return entry_; }
  const std::filesystem::path& staging_dir() const noexcept { return staging_dir_; }

private:
  void drop() noexcept;
  content_rules::ModEntry entry_;
  std::filesystem::path staging_dir_;
};

struct TransactionFailure {
  RuntimeStatus status;
  bool leftover = false;
  community_mods::Rollback rollback = community_mods::Rollback::clean;
};

struct TransactionInputs {
  std::filesystem::path data_folder;
  std::filesystem::path root;
  std::string game;
  std::filesystem::path ledger_path;
  community_mods::State desired;
  std::vector<ModRelease> releases;
  // Files under the root the runtime-owned step may change; none when the
  // game has no managed runtime or runs.
  std::optional<std::vector<std::filesystem::path>> runtime_files;
  // Files under the data folder the runtime-owned step may change.
  std::vector<std::filesystem::path> user_files;
  // The runtime-owned step, run inside the runtime journals.
  std::function<Result<void, RuntimeStatus>()> runtime_step;
  // The changes of `user_files` (the player's kept configuration), run
  // inside the "user" journal after the state is written.
  std::function<Result<void, RuntimeStatus>()> user_step;
  // Reports the progress items once more as "installing".
  std::function<void()> finish_progress;
  RunningCheck running;
};

Result<void, TransactionFailure> run_mod_transaction(TransactionInputs inputs);

}  // namespace ridod::mod_transaction
