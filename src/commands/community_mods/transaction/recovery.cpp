/*
 * Brings an interrupted mod transaction to an end, using only the index, snapshot and journals in
 * its folder. recover_mod_transaction_of_root checks the index, then either finishes a committed
 * transaction or rolls back an uncommitted one and finishes that. The index stays in place until
 * the cleaning up is nearly done, so a recovery that is itself stopped can start over. Because
 * games and roots share one store, nothing is deleted before the state file and the other pending
 * transactions have been asked whether they still need it.
 */
#include "commands/community_mods/transaction/recovery.hpp"

#include <algorithm>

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

namespace {

RuntimeStatus text_failure(std::string_view text) { return classify_failure_text(text); }

// Whether another game or root has this mod version installed, in which case the shared store copy
// must outlive the rollback. Entries of the root being rolled back do not count: the state may
// already hold its new entries, and they would keep alive the very copy that has to go.
bool is_path_claimed_by_other_install(const std::vector<Entry>& current, std::string_view game,
                                      std::string_view root_id, const TransactionStore& store) {
  return std::any_of(current.begin(), current.end(), [&](const Entry& e) {
    return (e.game != game || e.install_id != root_id) && e.mod_id == store.entry.id &&
           e.installed_version == store.entry.version;
  });
}

// The same question for a receipt file, asked by receipt id because the file is named by it.
bool is_name_claimed_by_other_install(const std::vector<Entry>& current, std::string_view game,
                                      std::string_view root_id, std::string_view receipt_id) {
  return std::any_of(current.begin(), current.end(), [&](const Entry& e) {
    return (e.game != game || e.install_id != root_id) && e.receipt_id == receipt_id;
  });
}

Result<void, RuntimeStatus> remove_created_dirs(const stdfs::path& data_folder, const TransactionIndex& index) {
  auto dirs = index.created_dirs;
  // Deepest first, so that a parent is empty when its turn comes: "mods/store/a" has two slashes
  // and goes before "mods/store" with one.
  std::stable_sort(dirs.begin(), dirs.end(), [](const std::string& a, const std::string& b) {
    return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
  });
  for (const auto& dir : dirs) {
    const auto path = RIDOD_TRY(fs::join_checked_relative_path(data_folder, dir));
    if (!path_exists(path)) continue;
    auto removed = platform::remove_directory(path);
    if (removed) continue;
    // A directory that cannot be removed but still has content is in use by something else and
    // stays. One that is empty, or cannot be listed, is a real failure.
    auto listing = platform::list_directory(path);
    if (listing && !listing->empty()) continue;
    return fail(classify_failure_io_error(removed.error()));
  }
  return ok;
}

// Undoes an uncommitted transaction: journaled files first, then store copies and receipts, then
// the state entries, and the created directories last, since they must be empty by then. It leaves
// the index alone, so after a kill at any step the whole sequence is run again.
Result<void, RuntimeStatus> roll_back(const stdfs::path& data_folder, const stdfs::path& root, std::string_view game,
                                      const stdfs::path& ledger_path, const RunningCheck& running,
                                      const stdfs::path& folder, const TransactionIndex& index) {
  // The snapshot is read and checked before the first change, so a damaged one stops the rollback
  // with nothing touched.
  const auto snapshot = RIDOD_TRY(read_mod_state_snapshot(folder));
  RIDOD_TRY_VOID(check_mod_state_snapshot(snapshot, game, index.install_id, data_folder));
  const auto key = runtime_ledger_key(game);
  // The game only has to be closed when its own files were journaled. Without this journal the
  // rollback goes on even while the game runs.
  if (path_exists(folder / "game" / "active.json")) {
    RIDOD_TRY_VOID(running(game, root));
    RIDOD_TRY_VOID(runtime_journal::recover_all_runtime_journals(root, ledger_path, key));
    RIDOD_TRY_VOID(runtime_journal::recover_runtime_journal(root, ledger_path, key, folder / "game"));
  }
  RIDOD_TRY_VOID(runtime_journal::recover_runtime_journal(data_folder, ledger_path, key, folder / "user"));
  platform::crash_point(crash_recovery_after_journals);
  // Read for the entries of other games and roots; those of this root are replaced further down.
  const auto current = RIDOD_TRY(community_mods::read_mods_state(data_folder));
  // This folder is left out, or the transaction would claim its own new content and nothing could
  // be removed.
  const auto claims = RIDOD_TRY(collect_pending_mod_claims(data_folder, folder));
  // Walks the stores in the reverse of the order in which commit moved them.
  for (auto store = index.stores.rbegin(); store != index.stores.rend(); ++store) {
    // A copy goes only if this transaction brought it in and neither another pending transaction
    // nor another install names it. For example, with existed false but the same id and version in
    // another root's pending index, the copy stays.
    if (!store->existed && !claims.everything && !claims.versions.contains({store->entry.id, store->entry.version}) &&
        !is_path_claimed_by_other_install(current.entries, game, index.install_id, *store)) {
      const auto dir =
          RIDOD_TRY(community_mods::resolve_mod_store_dir(data_folder, store->entry.id, store->entry.version));
      RIDOD_TRY_VOID(remove_dir_tree_checked(dir));
    }
    // Decided apart from the store copy, as either one may have been there before without the
    // other.
    if (!store->receipt_existed && !claims.everything && !claims.receipts.contains(store->receipt_id) &&
        !is_name_claimed_by_other_install(current.entries, game, index.install_id, store->receipt_id)) {
      const auto path = RIDOD_TRY(mod_receipt_path(data_folder, store->receipt_id));
      RIDOD_TRY_VOID(fs::remove_file_checked(path));
    }
  }
  platform::crash_point(crash_recovery_after_deletions);
  // Passes on whether a state file existed at the start, so that having had no file can be told
  // apart from having had one without entries for this root.
  RIDOD_TRY_VOID(restore_mod_state_snapshot(data_folder, game, index.install_id, snapshot, index.state_existed));
  platform::crash_point(crash_recovery_after_restore);
  return remove_created_dirs(data_folder, index);
}

// The folder's own trusted index, for the listing and the claims.
Result<TransactionIndex, RuntimeStatus> read_listed_index(const stdfs::path& data_folder, const stdfs::path& folder) {
  const auto bytes = RIDOD_TRY(fs::read_regular_file_capped(folder / "active.json", max_metadata_bytes));
  auto index = RIDOD_TRY(read_mod_transaction_index(bytes));
  const stdfs::path root(index.root);
  if (!root.is_absolute()) return fail(text_failure(pending_dir_scope_text));
  // The folder is worked out again from the index's own game and root. An index copied into
  // another transaction's folder gives a different path and is refused.
  const auto expected = RIDOD_TRY(mod_transaction_dir(data_folder, index.game, root));
  if (expected != folder) return fail(text_failure(pending_dir_scope_text));
  RIDOD_TRY_VOID(check_mod_transaction_scope(folder / "active.json", index.game, root));
  RIDOD_TRY_VOID(validate_mod_transaction_index(data_folder, index));
  return index;
}

// Holds the index or the reason it could not be read, so one bad folder does not end the listing
// and each caller decides what a bad one means.
struct ListedFolder {
  stdfs::path folder;
  Result<TransactionIndex, RuntimeStatus> index;
};

// No transactions folder means an empty list, while a link on a path or a failed listing fails the
// whole call.
Result<std::vector<ListedFolder>, RuntimeStatus> list_transaction_folders(const stdfs::path& data_folder) {
  const auto top = data_folder / "mods" / "transactions";
  RIDOD_TRY_VOID(fs::refuse_link_or_reparse_path(top));
  std::vector<ListedFolder> out;
  if (!path_exists(top)) return out;
  auto listing = platform::list_directory(top);
  if (!listing) return fail(classify_failure_io_error(listing.error()));
  for (const auto& item : *listing) {
    const auto folder = top / item.name;
    RIDOD_TRY_VOID(fs::refuse_link_or_reparse_path(folder));
    // A folder without an index is no pending transaction: it was left before the index was
    // written or after it was retired.
    if (item.type != platform::FileType::directory || !path_exists(folder / "active.json")) continue;
    out.push_back(ListedFolder{folder, read_listed_index(data_folder, folder)});
  }
  return out;
}

void log_malformed_folder(const stdfs::path& folder, const RuntimeStatus& why) {
  log::write_log_line(std::string(malformed_folder_log_prefix) + folder.string() + ": " +
                      why.detail.message.value_or(why.display()));
}

}  // namespace

// Both parts are needed, because waiting by itself does not say what is being waited for. Callers
// use this to choose between pending and partial.
bool is_game_running_outcome(const RuntimeStatus& status) {
  return status.state == RuntimeState::waiting && status.detail.reason == RuntimeBlockReason::game_running;
}

// The key under which the runtime journals of a game are written and recovered, for example
// "abc-runtime" for "abc". Commit and recovery must both take it from here, or the journals would
// not be matched.
std::string runtime_ledger_key(std::string_view game) { return std::string(game) + "-runtime"; }

// Reads the index and confirms that it belongs to this game and root. Roots are compared by their
// id and not by their text, and the id stored in the index must agree as well, so an index whose
// fields contradict each other is refused.
Result<TransactionIndex, RuntimeStatus> check_mod_transaction_scope(const stdfs::path& index_path,
                                                                    std::string_view game, const stdfs::path& root) {
  const auto bytes = RIDOD_TRY(fs::read_regular_file_capped(index_path, max_metadata_bytes));
  auto index = RIDOD_TRY(read_mod_transaction_index(bytes));
  const auto root_id = community_mods::mod_root_id(root);
  if (index.schema != 1 || index.game != game || community_mods::mod_root_id(index.root) != root_id ||
      index.install_id != root_id || index.stores.size() > max_transaction_stores) {
    return fail(text_failure(scope_mismatch_text));
  }
  return index;
}

// Checks every path the index can lead to, because recovery deletes folders and files by it. It
// runs when an index is built as well as when one is read back, and any single bad part refuses
// the whole index.
Result<void, RuntimeStatus> validate_mod_transaction_index(const stdfs::path& data_folder,
                                                           const TransactionIndex& index) {
  const auto staging = RIDOD_TRY(fs::join_checked_relative_path(data_folder, "mods/staging"));
  for (const auto& store : index.stores) {
    RIDOD_TRY_VOID(community_mods::validate_mod_package_declaration(store.entry));
    if (store.entry.game != index.game) return fail(text_failure(store_entry_mismatch_text));
    // Recomputing the id binds entry and receipt together; an edited entry no longer gives the
    // stored id.
    const auto id = RIDOD_TRY(serialize_mod_receipt(store.entry));
    if (id != store.receipt_id) return fail(text_failure(store_entry_mismatch_text));
    RIDOD_TRY_VOID(community_mods::resolve_mod_store_dir(data_folder, store.entry.id, store.entry.version));
    RIDOD_TRY_VOID(mod_receipt_path(data_folder, store.receipt_id));
    // A stage must be one plain folder name made of the receipt id, a dash and a suffix. Both
    // kinds of slash are refused on every platform, so it cannot name a deeper folder.
    if (store.stage.find_first_of("/\\") != std::string::npos || !store.stage.starts_with(store.receipt_id + "-")) {
      return fail(text_failure(stage_out_of_bounds_text));
    }
    RIDOD_TRY_VOID(fs::join_checked_relative_path(staging, store.stage));
  }
  const auto store_top = data_folder / "mods" / "store";
  const auto receipts = data_folder / "mods" / "receipts";
  for (const auto& dir : index.created_dirs) {
    const auto path = RIDOD_TRY(fs::join_checked_relative_path(data_folder, dir));
    // Seen from "mods/store", "mods/store/a" is "a" and the store itself is ".", and both pass.
    // "mods" becomes ".." and is refused, while "mods/receipts" becomes "../receipts" and passes
    // only through the comparison that follows.
    const auto below = path.lexically_relative(store_top);
    const bool in_store = !below.empty() && below.begin()->string() != "..";
    if (!in_store && path != receipts) return fail(text_failure(created_dir_out_of_bounds_text));
  }
  return ok;
}

// Unreadable folders are logged and left out, since without an index there is no game or root to
// return.
Result<std::vector<PendingModTransaction>, RuntimeStatus> list_pending_mod_transactions(const stdfs::path& data_folder) {
  auto folders = RIDOD_TRY(list_transaction_folders(data_folder));
  std::vector<PendingModTransaction> out;
  for (auto& listed : folders) {
    if (!listed.index) {
      log_malformed_folder(listed.folder, listed.index.error());
      continue;
    }
    out.push_back(PendingModTransaction{listed.index->game, stdfs::path(listed.index->root)});
  }
  return out;
}

// Gathers the versions and receipts that pending transactions other than the excepted one may
// still need. Whoever deletes store content must ask here first.
Result<PendingModClaims, RuntimeStatus> collect_pending_mod_claims(const stdfs::path& data_folder,
                                                                   const stdfs::path& except) {
  auto folders = RIDOD_TRY(list_transaction_folders(data_folder));
  PendingModClaims claims;
  for (auto& listed : folders) {
    if (listed.folder == except) continue;
    if (!listed.index) {
      log_malformed_folder(listed.folder, listed.index.error());
      // What this folder needs cannot be known, so everything counts as claimed and callers delete
      // nothing shared until it has been dealt with.
      claims.everything = true;
      continue;
    }
    for (const auto& store : listed.index->stores) {
      claims.versions.insert({store.entry.id, store.entry.version});
      claims.receipts.insert(store.receipt_id);
    }
    // The index names the new content and the snapshot the old. Both are claimed, since that
    // transaction may still end either way, and a rollback to entries whose store copies are gone
    // would be of no use.
    auto snapshot = read_mod_state_snapshot(listed.folder);
    if (!snapshot) {
      log_malformed_folder(listed.folder, snapshot.error());
      claims.everything = true;
      continue;
    }
    for (const auto& entry : *snapshot) {
      claims.versions.insert({entry.mod_id, entry.installed_version});
      claims.receipts.insert(entry.receipt_id);
    }
  }
  return claims;
}

// No index gives false; an index that cannot be read or belongs elsewhere gives a failure and not
// a guess.
Result<bool, RuntimeStatus> has_uncommitted_mod_transaction(const stdfs::path& data_folder, std::string_view game,
                                                            const stdfs::path& root) {
  const auto folder = RIDOD_TRY(mod_transaction_dir(data_folder, game, root));
  if (!path_exists(folder / "active.json")) return false;
  const auto index = RIDOD_TRY(check_mod_transaction_scope(folder / "active.json", game, root));
  return !index.committed;
}

// Cleans up after a commit as well as after a rollback. It may be repeated after a failure for as
// long as the index is there, so the index is given up only when the rest of the work is done.
Result<void, RuntimeStatus> finish_mod_transaction(const stdfs::path& data_folder, const stdfs::path& root,
                                                   std::string_view game, const stdfs::path& folder,
                                                   const TransactionIndex& index) {
  for (const char* journal : {"game", "user"}) {
    if (path_exists(folder / journal)) RIDOD_TRY_VOID(runtime_journal::remove_runtime_journal(folder / journal));
  }
  const auto staging = RIDOD_TRY(fs::join_checked_relative_path(data_folder, "mods/staging"));
  // After a rollback this removes packages that were still waiting in staging; those moved earlier
  // have already been removed from the store.
  for (const auto& store : index.stores) {
    const auto stage = RIDOD_TRY(fs::join_checked_relative_path(staging, store.stage));
    RIDOD_TRY_VOID(remove_dir_tree_checked(stage));
  }
  const auto snapshot = RIDOD_TRY(read_mod_state_snapshot(folder));
  const auto current = RIDOD_TRY(community_mods::read_mods_state(data_folder));
  const auto claims = RIDOD_TRY(collect_pending_mod_claims(data_folder, folder));
  // Only a commit makes old content superfluous. After a rollback the snapshot's entries are in
  // force again, so their copies must stay.
  if (index.committed && !claims.everything) {
    RIDOD_TRY_VOID(release_superseded_mod_content(data_folder, game, root, snapshot, current.entries, claims));
  }
  // The index goes before the snapshot. The other way round, a kill in between would leave an
  // index without "state.bin", and each later recovery would fail on reading it.
  RIDOD_TRY_VOID(fs::retire_file(folder / "active.json"));
  // Also clears what an interrupted durable write or retirement may have left, since the folder
  // must be empty to be removed.
  for (const char* name : {"state.bin", "active.durable-tmp", "state.durable-tmp", "active.retired", "state.retired"}) {
    RIDOD_TRY_VOID(fs::remove_file_checked(folder / name));
  }
  if (auto removed = platform::remove_directory(folder); !removed) {
    return fail(classify_failure_io_error(removed.error()));
  }
  return ok;
}

// Changes the rollback value in the failure record only if the record still belongs to the
// operation op_id. A newer operation's record is left alone, and an equal value causes no write.
Result<void, RuntimeStatus> set_mods_failure_record_flag(const stdfs::path& data_folder, std::string_view game,
                                                         const stdfs::path& root, std::string_view op_id,
                                                         Rollback rollback) {
  // Held across both the read and the write, so that no other holder of this lock can change the
  // record in between.
  std::lock_guard lock(community_mods::mods_failure_lock());
  auto record = RIDOD_TRY(community_mods::read_mods_failure_record(data_folder, game, root));
  if (!record || record->op_id != op_id || record->rollback == rollback) return ok;
  record->rollback = rollback;
  return community_mods::write_mods_failure_record(data_folder, game, root, *record);
}

// Recovers one root and keeps its failure record in step with the result. With no index there is
// nothing to undo and the call succeeds, though a record marked pending may still be corrected.
Result<void, RuntimeStatus> recover_mod_transaction_of_root(const stdfs::path& data_folder, const stdfs::path& root,
                                                            std::string_view game, const stdfs::path& ledger_path,
                                                            const RunningCheck& running) {
  const auto first = RIDOD_TRY(mod_transaction_dir(data_folder, game, root));
  // Noted before the work starts, because a successful recovery removes the index and the question
  // could not be answered afterwards.
  const bool journal_at_start = path_exists(first / "active.json");
  const auto record = RIDOD_TRY(community_mods::read_mods_failure_record_locked(data_folder, game, root));
  bool followed = false;
  // A pending record is always followed up. A partial one is followed only while an uncommitted
  // index is still there; without it no rollback remains that could make the record clean. An
  // index that cannot be read counts as not there.
  if (record && record->rollback == Rollback::pending) followed = true;
  if (record && record->rollback == Rollback::partial) {
    auto uncommitted = has_uncommitted_mod_transaction(data_folder, game, root);
    followed = uncommitted && *uncommitted;
  }

  auto proper = [&]() -> Result<void, RuntimeStatus> {
    const auto folder = RIDOD_TRY(mod_transaction_dir(data_folder, game, root));
    if (!path_exists(folder / "active.json")) return ok;
    const auto index = RIDOD_TRY(check_mod_transaction_scope(folder / "active.json", game, root));
    RIDOD_TRY_VOID(validate_mod_transaction_index(data_folder, index));
    if (index.committed) return finish_mod_transaction(data_folder, root, game, folder, index);
    RIDOD_TRY_VOID(roll_back(data_folder, root, game, ledger_path, running, folder, index));
    if (followed) {
      // Must come before the finish, which removes the index. After a kill in between, a later run
      // would find no index: it would not follow a partial record at all and would turn a pending
      // one into partial, although the rollback had worked.
      RIDOD_TRY_VOID(set_mods_failure_record_flag(data_folder, game, root, record->op_id, Rollback::clean));
    }
    return finish_mod_transaction(data_folder, root, game, folder, index);
  };
  auto outcome = proper();
  if (followed) {
    // Partial is the answer unless something better is proven. Success with an index at the start
    // gives clean, and a failure due to the running game gives pending. A pending record whose
    // index is already missing ends as partial, because this run rolled nothing back. A finish
    // that fails after the clean mark above also sets it back to partial.
    Rollback value = Rollback::partial;
    if (outcome && journal_at_start) value = Rollback::clean;
    if (!outcome && is_game_running_outcome(outcome.error())) value = Rollback::pending;
    RIDOD_TRY_VOID(set_mods_failure_record_flag(data_folder, game, root, record->op_id, value));
  }
  return outcome;
}

// Chooses between asking about the game at the given root and asking about it anywhere. The second
// form ignores the root and keeps its own copy of the check, as the returned function outlives
// this call.
RunningCheck running_check_of_reach(RunningReach reach, RunningCheck at_root, AnyProcessCheck anywhere) {
  if (reach == RunningReach::at_each_root) return at_root;
  return [anywhere = std::move(anywhere)](std::string_view game, const stdfs::path&) -> Result<void, RuntimeStatus> {
    return anywhere(game);
  };
}

// Recovers every listed root of one game in turn and stops at the first failure, so later roots
// keep their transactions for the next call. The list is taken up front, and the folders that
// recovery removes do not disturb the walk.
Result<void, RuntimeStatus> recover_mod_transactions_of_game(const stdfs::path& data_folder, std::string_view game,
                                                             const stdfs::path& ledger_path,
                                                             const RunningCheck& running) {
  const auto pending = RIDOD_TRY(list_pending_mod_transactions(data_folder));
  for (const auto& item : pending) {
    if (item.game != game) continue;
    RIDOD_TRY_VOID(recover_mod_transaction_of_root(data_folder, item.root, game, ledger_path, running));
  }
  return ok;
}

}  // namespace ridod::mod_transaction
