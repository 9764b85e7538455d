/*
 * Changes the mods of one game root so that a stopped run can be undone or completed later.
 * run_mod_transaction first recovers what an earlier run left, then prepare checks the input and
 * writes a snapshot and an index, and commit acts on them. Undoing works from those two files and
 * not from memory, so commit simply returns at its first failure and leaves the way back to the
 * recovery code. The index's committed flag sets the direction: false leads back to the snapshot,
 * true leads on to cleaning up.
 */
#include "commands/community_mods/transaction/mod_transaction.hpp"

#include <set>

#include "commands/community_mods/failure_records.hpp"
#include "commands/community_mods/mod_plan.hpp"
#include "commands/community_mods/state_file.hpp"
#include "commands/community_mods/transaction/receipts.hpp"
#include "commands/game_runtime/journal/journal.hpp"
#include "core/fs/durable_write.hpp"
#include "core/fs/file_read.hpp"
#include "core/fs/path_safety.hpp"
#include "core/log/log.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"

namespace ridod::mod_transaction {

namespace stdfs = std::filesystem;
using community_mods::Rollback;

ModRelease::ModRelease(content_rules::ModEntry entry, stdfs::path staging_dir)
    : entry_(std::move(entry)), staging_dir_(std::move(staging_dir)) {}
// The source's path is emptied explicitly, because a moved-from path has no promised value and the
// source's destructor would delete the folder this object now owns.
ModRelease::ModRelease(ModRelease&& other) noexcept
    : entry_(std::move(other.entry_)), staging_dir_(std::exchange(other.staging_dir_, {})) {}
// The folder held so far is deleted before the new one is taken over. Without the self check, an
// object assigned to itself would delete its own package.
ModRelease& ModRelease::operator=(ModRelease&& other) noexcept {
  if (this != &other) {
    drop();
    entry_ = std::move(other.entry_);
    staging_dir_ = std::exchange(other.staging_dir_, {});
  }
  return *this;
}
ModRelease::~ModRelease() { drop(); }
// Also runs after commit has moved the folder into the store; the path is still set then, but it
// names the old staging place and not the store copy. The result is ignored because a destructor
// has nobody to report it to.
void ModRelease::drop() noexcept {
  if (staging_dir_.empty()) return;
  (void)remove_dir_tree_checked(staging_dir_);
  staging_dir_.clear();
}

Result<void, RuntimeStatus> write_index(const stdfs::path& folder, const TransactionIndex& index);

namespace {

// What prepare hands to commit: the transaction folder, the index already on disk and the full
// state to write.
struct Prepared {
  stdfs::path folder;
  TransactionIndex index;
  community_mods::State next;
};

// For failures after which nothing is left to undo: no leftover, rollback clean.
TransactionFailure clean_failure(RuntimeStatus status) { return TransactionFailure{std::move(status), false, Rollback::clean}; }

// Notes a directory that does not exist yet, so that a rollback removes just the directories this
// transaction brought in. With "mods/store/a" missing and "mods/store" present, only
// "mods/store/a" is noted. The text is relative to the data folder with forward slashes, and a
// directory shared by two releases is noted once.
Result<void, RuntimeStatus> add_created_dir(const stdfs::path& data_folder, const stdfs::path& dir,
                                            std::vector<std::string>& created) {
  if (path_exists(dir)) return ok;
  const auto relative = dir.lexically_relative(data_folder);
  if (relative.empty() || relative.begin()->string() == "..") return fail(classify_failure_prefix_error());
  auto text = relative.generic_string();
  std::replace(text.begin(), text.end(), '\\', '/');
  if (std::find(created.begin(), created.end(), text) == created.end()) created.push_back(text);
  return ok;
}

Result<Prepared, RuntimeStatus> prepare(const TransactionInputs& in) {
  const auto folder = RIDOD_TRY(mod_transaction_dir(in.data_folder, in.game, in.root));
  RIDOD_TRY_VOID(fs::refuse_link_or_reparse_path(folder));
  // Recovery has already run for this root, so a folder still here has no index and holds nothing
  // that is needed, such as a snapshot written just before a kill.
  if (path_exists(folder)) RIDOD_TRY_VOID(remove_dir_tree_checked(folder));
  auto current = RIDOD_TRY(community_mods::read_mods_state(in.data_folder));

  TransactionIndex index;
  index.game = in.game;
  index.root = in.root.string();
  index.install_id = community_mods::mod_root_id(in.root);
  index.state_existed = path_exists(community_mods::mods_state_path(in.data_folder));
  const auto staging_top = in.data_folder / "mods" / "staging";
  std::set<std::string> seen;
  for (const auto& release : in.releases) {
    const auto& entry = release.entry();
    // One id may occur once per batch, even with two different versions, and every release must
    // belong to the game being changed.
    if (entry.game != in.game || !seen.insert(entry.id).second) {
      return fail(classify_failure_text(release_batch_mismatch_text));
    }
    const auto store_dir = RIDOD_TRY(community_mods::resolve_mod_store_dir(in.data_folder, entry.id, entry.version));
    const auto receipt_id = RIDOD_TRY(serialize_mod_receipt(entry));
    const auto receipt = RIDOD_TRY(mod_receipt_path(in.data_folder, receipt_id));
    RIDOD_TRY_VOID(fs::refuse_link_or_reparse_path(release.staging_dir()));
    RIDOD_TRY_VOID(verify_managed_mod_files(release.staging_dir(), entry));
    // The index stores the staging folder relative to the staging top, so recovery can rebuild it
    // from the data folder. A folder elsewhere gives a path starting with ".." and is refused.
    const auto stage = release.staging_dir().lexically_relative(staging_top);
    if (stage.empty() || stage.begin()->string() == ".." || stage.is_absolute()) {
      return fail(classify_failure_prefix_error());
    }
    // The two existed flags are fixed here, before anything is moved. They tell commit what to
    // skip and a rollback what it must not delete, and they are independent: a store copy may
    // exist while its receipt does not.
    const bool existed = path_exists(store_dir);
    if (existed) RIDOD_TRY_VOID(verify_stored_mod_version(in.data_folder, entry));
    const bool receipt_existed = path_exists(receipt);
    if (receipt_existed) RIDOD_TRY_VOID(read_verified_mod_receipt(in.data_folder, receipt_id));
    index.stores.push_back(TransactionStore{entry, stage.generic_string(), receipt_id, existed, receipt_existed});
    for (const auto& dir : {store_dir.parent_path(), in.data_folder / "mods" / "store", in.data_folder / "mods" / "receipts"}) {
      RIDOD_TRY_VOID(add_created_dir(in.data_folder, dir, index.created_dirs));
    }
  }
  // Recovery runs this same check before it acts, so an index it would refuse must not reach the
  // disk.
  RIDOD_TRY_VOID(validate_mod_transaction_index(in.data_folder, index));

  // Entries of other games and roots come from the current file, those of this root only from the
  // desired state. If the file holds A for this root and B for another, and the desired state
  // holds C for this root, the result is B and C.
  community_mods::State next;
  for (auto& entry : current.entries) {
    if (!(entry.game == in.game && entry.install_id == index.install_id)) next.entries.push_back(entry);
  }
  for (const auto& entry : in.desired.entries) {
    if (entry.game == in.game && entry.install_id == index.install_id) next.entries.push_back(entry);
  }
  if (auto made = platform::make_directories(folder); !made) return fail(classify_failure_io_error(made.error()));
  // The index is what makes recovery act, and recovery fails without a snapshot, so the snapshot
  // has to be on disk first. A kill between the two writes leaves a folder that counts as no
  // transaction.
  RIDOD_TRY_VOID(write_mod_state_snapshot(folder / "state.bin", select_root_state_entries(current.entries, in.game, in.root)));
  platform::crash_point(crash_after_snapshot);
  RIDOD_TRY_VOID(write_index(folder, index));
  platform::crash_point(crash_after_index);
  return Prepared{folder, std::move(index), std::move(next)};
}


// Applies the prepared change in an order that recovery relies on: journals before the files they
// cover, content before the state that names it, and the committed flag last.
Result<void, RuntimeStatus> commit(TransactionInputs& in, Prepared& p) {
  const auto key = runtime_ledger_key(in.game);
  if (in.runtime_files) {
    // Asked before the journal is written, so a running game stops the change before any store
    // copy is moved.
    RIDOD_TRY_VOID(in.running(in.game, in.root));
    RIDOD_TRY_VOID(runtime_journal::write_runtime_journal(in.root, in.ledger_path, key, *in.runtime_files, p.folder / "game"));
  }
  if (!in.user_files.empty()) {
    RIDOD_TRY_VOID(runtime_journal::write_runtime_journal(in.data_folder, in.ledger_path, key, in.user_files,
                                                          p.folder / "user"));
  }
  if (in.runtime_files || !in.user_files.empty()) platform::crash_point(crash_after_runtime_journals);
  const auto staging_top = in.data_folder / "mods" / "staging";
  for (const auto& store : p.index.stores) {
    const auto store_dir =
        RIDOD_TRY(community_mods::resolve_mod_store_dir(in.data_folder, store.entry.id, store.entry.version));
    // The index is not updated after each move. Its existed flag, false here, is enough for a
    // rollback to remove the copy whether or not the move took place.
    if (!store.existed) {
      if (auto made = platform::make_directories(store_dir.parent_path()); !made) {
        return fail(classify_failure_io_error(made.error()));
      }
      const auto stage = RIDOD_TRY(fs::join_checked_relative_path(staging_top, store.stage));
      RIDOD_TRY_VOID(fs::move_file_replace_checked(stage, store_dir));
      platform::crash_point(crash_after_store_move);
    }
    if (!store.receipt_existed) {
      RIDOD_TRY_VOID(write_mod_receipt(in.data_folder, store.receipt_id, store.entry));
      platform::crash_point(crash_after_receipt);
    }
  }
  // Written after the store copies and receipts, so the state on disk does not name content that
  // has yet to arrive.
  RIDOD_TRY_VOID(community_mods::write_mods_state(p.next, in.data_folder));
  platform::crash_point(crash_after_state);
  if (in.finish_progress) in.finish_progress();
  // Runs only when there are files to journal; with an empty list there is no "user" journal that
  // could undo the step.
  if (in.user_step && !in.user_files.empty()) RIDOD_TRY_VOID(in.user_step());
  if (in.runtime_files) {
    // Asked again because the game may have been started while the packages were being moved.
    RIDOD_TRY_VOID(in.running(in.game, in.root));
    if (in.runtime_step) RIDOD_TRY_VOID(in.runtime_step());
    platform::crash_point(crash_after_runtime_step);
    // The ledger's own bytes are written back through the atomic writer before the commit mark, so
    // the mark follows a ledger that has passed through it.
    if (path_exists(in.ledger_path)) {
      const auto bytes = RIDOD_TRY(fs::read_regular_file_capped(in.ledger_path, max_runtime_ledger_bytes));
      RIDOD_TRY_VOID(fs::write_file_atomically(in.ledger_path, bytes));
      platform::crash_point(crash_after_ledger);
    }
  }
  // The turning point: a kill before this write is rolled back, a kill after it is carried through
  // to the new data.
  p.index.committed = true;
  RIDOD_TRY_VOID(write_index(p.folder, p.index));
  platform::crash_point(crash_after_committed);
  // The new data is already in force, so a failure here must not reach the caller, who would take
  // it for a rollback. What remains is picked up by a later run for this root.
  if (auto cleaned = finish_mod_transaction(in.data_folder, in.root, in.game, p.folder, p.index); !cleaned) {
    log::write_log_line(std::string(cleanup_deferred_log_prefix) +
                        cleaned.error().detail.message.value_or(cleaned.error().display()));
  } else {
    platform::crash_point(crash_after_finish);
  }
  return ok;
}

std::string status_text(const RuntimeStatus& status) { return status.detail.message.value_or(status.display()); }

}  // namespace

// Called twice per successful run, first with committed false and then with true. The atomic write
// matters for the second call, since a half-written index could be read as neither.
Result<void, RuntimeStatus> write_index(const stdfs::path& folder, const TransactionIndex& index) {
  const auto path = folder / "active.json";
  RIDOD_TRY_VOID(fs::refuse_link_or_reparse_path(path));
  const auto text = RIDOD_TRY(write_mod_transaction_index_text(index));
  if (text.size() > max_metadata_bytes) return fail(classify_failure_text(metadata_too_large_text));
  return fs::write_file_atomically(path, text);
}

// Takes the inputs by value, so the releases live until this function returns and their staging
// folders are dropped on every way out, early failures included.
Result<void, TransactionFailure> run_mod_transaction(TransactionInputs in) {
  if (auto leftover = recover_mod_transaction_of_root(in.data_folder, in.root, in.game, in.ledger_path, in.running);
      !leftover) {
    const bool running = is_game_running_outcome(leftover.error());
    // The caller's change has not begun at this point; the failure belongs to the earlier
    // transaction, which leftover = true tells.
    return fail(TransactionFailure{std::move(leftover).error(), true, running ? Rollback::pending : Rollback::partial});
  }
  auto prepared = prepare(in);
  if (!prepared) return fail(clean_failure(std::move(prepared).error()));
  auto committed = commit(in, *prepared);
  if (committed) return ok;
  auto failure = std::move(committed).error();
  // The same recovery a later start would run is used at once, reading the index that is still
  // marked uncommitted.
  auto rolled = recover_mod_transaction_of_root(in.data_folder, in.root, in.game, in.ledger_path, in.running);
  if (rolled) return fail(clean_failure(std::move(failure)));
  const auto& why = rolled.error();
  const bool running = is_game_running_outcome(why);
  // When the game blocks the rollback, the status becomes the waiting one, so callers can see that
  // closing the game helps; otherwise the commit's own failure is kept. The message holds both in
  // either case: "A" and "B" become "A; Mod 回滚待恢复: B".
  RuntimeStatus combined = running ? why : failure;
  combined.detail.message = status_text(failure) + std::string(rollback_pending_note) + status_text(why);
  return fail(TransactionFailure{std::move(combined), false, running ? Rollback::pending : Rollback::partial});
}

}  // namespace ridod::mod_transaction
