/*
 * Undoes an install from its ledger records: puts backups back, deletes the files and folders the
 * install made, and drops each settled record from the `Ledger` in memory. `run_restore` works
 * through created folders, files, possibly empty folders and deferred folders in that order; the
 * public restore functions differ in the records and rules they hand it. A record whose work
 * failed stays for another attempt, and the first error text is returned. Only
 * `restore_originals_from_ledger` takes the lock, loads and saves; callers of the others must save
 * the ledger themselves, after a failure too, because settled records are already gone from it.
 */
#include "commands/ledger/restore.hpp"

#include <algorithm>
#include <cctype>

#include "commands/ledger/bookkeeping.hpp"
#include "commands/ledger/ledger_store.hpp"
#include "core/log/log.hpp"
#include "core/text/path_text.hpp"
#include "games/game_operations.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"

namespace ridod::ledger {

namespace stdfs = std::filesystem;

namespace {

// Handed to `run_restore` by pointer; null switches off both the version and the loader branch.
// Without a `current_version` just the version branch is skipped.
struct Aion2Rules {
  std::optional<std::string> current_version;
  std::vector<std::string> loader_paths;
};

std::vector<Fp> written_list(const Entry& e) {
  if (e.written) return {*e.written};
  return {};
}

// Deletes a file this program wrote; "删除汉化文件失败 <path>: <error>".
Result<void, std::string> delete_written_file(const stdfs::path& target) {
  (void)clear_readonly_attribute(target);
  // Windows refuses to delete a read-only file, hence the call before this one. Its result can be
  // ignored because the removal reports a file that is still locked against deletion.
  auto removed = platform::remove_file(target);
  if (!removed) return fail(path_failure(file_delete_failed_prefix, target, removed.error()));
  return ok;
}

// Deletes a backup; "not found" counts as done.
Result<void, std::string> delete_backup_if_present(const stdfs::path& backup) {
  (void)clear_readonly_attribute(backup);
  auto removed = platform::remove_file(backup);
  if (!removed && !removed.error().is_not_found()) {
    return fail(std::string(backup_delete_failed_prefix) + removed.error().display());
  }
  return ok;
}

Result<void, std::string> restore_from_backup(const stdfs::path& backup, const stdfs::path& target,
                                              RestoreResultView& report) {
  // Copy first, delete the backup second: at every moment the original content exists in at least
  // one of the two places. If the deletion fails, the entry fails and its record stays, although
  // the target is already restored.
  auto copied = replace_file_via_tmp_sibling(backup, target);
  if (!copied) return fail(path_failure(restore_copy_failed_prefix, target, copied.error()));
  platform::crash_point(crash_restore_after_copy);
  RIDOD_TRY_VOID(delete_ledger_backup(backup));
  report.restored += 1;
  return ok;
}

// Step A: the file did not exist before the install.
Result<void, std::string> restore_created_file(const Entry& e, std::string_view game, std::string_view root,
                                               RestoreResultView& report) {
  const stdfs::path target(e.path);
  auto status = platform::metadata_follow(target);
  bool changed = false;
  if (e.target_stamp) {
    if (!status) {
      changed = true;
    } else {
      auto ms = mtime_millis(status->modified);
      changed = !ms || status->size != e.target_stamp->size || *ms != e.target_stamp->mtime_ms;
    }
  }
  if (e.written && status && !changed && !file_matches_any_digest(target, {*e.written})) {
    report.kept += 1;
    return ok;
  }
  if (!status) return ok;
  RIDOD_TRY_VOID(delete_written_file(target));
  report.removed += 1;
  // The parent folders of a game whose name ends in "-runtime" are left alone.
  if (!game.ends_with("-runtime")) prune_empty_parents_to_root(target, root);
  return ok;
}

// Aion 2: the game version changed since the install.
Result<void, std::string> settle_stale_entry(const Entry& e, const stdfs::path& backup, RestoreResultView& report) {
  // The backup belongs to the former game version, so it is deleted and never copied back over the
  // updated game. The target goes only if it still has the digest the install wrote.
  const stdfs::path target(e.path);
  auto status = platform::metadata_follow(target);
  // Stops before anything is deleted when it is unclear whether the target exists.
  if (!status && !status.error().is_not_found()) {
    return fail(path_failure(file_read_failed_prefix, target, status.error()));
  }
  bool deleted = false;
  if (status && file_matches_any_digest(target, written_list(e))) {
    RIDOD_TRY_VOID(delete_written_file(target));
    deleted = true;
  }
  RIDOD_TRY_VOID(delete_backup_if_present(backup));
  // Every path counts as stale plus its outcome. Our file still there: removed 1, game_updated 1.
  // File gone: game_updated 1. File with other content: kept 1.
  report.stale += 1;
  if (deleted) {
    report.removed += 1;
    report.game_updated += 1;
  } else if (!status) {
    report.game_updated += 1;
  } else {
    report.kept += 1;
  }
  return ok;
}

// Aion 2: a loader file, never reported as needing repair.
Result<void, std::string> settle_loader_entry(const Entry& e, const stdfs::path& backup, RestoreResultView& report) {
  const stdfs::path target(e.path);
  const auto written = written_list(e);
  const bool backup_present = path_readable(backup);
  // A backup with the same content as the written file holds no original, unless the entry marks
  // it as a snapshot.
  if (backup_present && (e.snapshot_backup || !file_matches_any_digest(backup, written))) {
    return restore_from_backup(backup, target, report);
  }
  const bool target_present = path_readable(target);
  // Something else has replaced the loader since. That file stays and is counted as restored, and
  // a backup reaching this point is just a copy of what the install wrote.
  if (e.written && target_present && !file_matches_any_digest(target, written)) {
    if (backup_present) (void)delete_backup_if_present(backup);
    report.restored += 1;
    return ok;
  }
  if (backup_present) (void)delete_backup_if_present(backup);
  // Without `committed` the record does not show that the install finished writing the target, so
  // the file stays.
  if (e.committed && target_present) {
    RIDOD_TRY_VOID(delete_written_file(target));
    report.removed += 1;
  }
  return ok;
}

// Step B: a backup is recorded.
Result<void, std::string> restore_backed_up_file(const Entry& e, std::string_view root, RestoreResultView& report,
                                                 const Aion2Rules* aion2) {
  const stdfs::path target(e.path);
  const stdfs::path backup(*e.backup);
  const auto written = written_list(e);
  if (aion2) {
    const auto& v = aion2->current_version;
    // Runs before the loader test, so a loader file from another game version is settled as stale
    // too. Both versions must be known and not blank: "2.1" against "2.2" is stale, a blank one
    // against "2.2" goes on below.
    if (e.game_version && v && !is_blank_text(*e.game_version) && !is_blank_text(*v) && *e.game_version != *v) {
      return settle_stale_entry(e, backup, report);
    }
    const bool loader = std::any_of(aion2->loader_paths.begin(), aion2->loader_paths.end(),
                                    [&](const std::string& p) { return text::paths_equal_normalized(e.path, p); });
    if (loader) return settle_loader_entry(e, backup, report);
  }
  auto probe = probe_path_kind(backup);
  if (!probe) return fail(std::move(probe).error());
  bool lost = std::holds_alternative<PathMissing>(*probe);
  // A backup can exist and still be lost: if its digest equals the written one, it is a copy of
  // the installed file. The exception is a digest listed in `e.official`, where that content is
  // itself an original.
  if (!lost && !e.snapshot_backup && e.written && file_matches_any_digest(backup, written)) {
    auto official = file_sha256_in_list(backup, e.official);
    if (!official) return fail(std::move(official).error());
    lost = !*official;
  }
  if (lost) return settle_lost_ledger_backup(e, root, target, backup, report);

  if (e.committed && e.removed && path_readable(target)) {
    // The game put the deleted file back: the backup is obsolete.
    if (path_readable(backup)) {
      (void)clear_readonly_attribute(backup);
      auto removed = platform::remove_file(backup);
      if (!removed) return fail(std::string(backup_delete_failed_prefix) + removed.error().display());
    }
    report.kept += 1;
    return ok;
  }
  // The backup goes back when no digest can tell whose file this is, when the install did not
  // finish, when the target is missing or unreadable, or when it is still the file the install
  // wrote.
  const bool restore =
      !e.written || !e.committed || !path_readable(target) || file_matches_any_digest(target, written);
  if (!restore) {
    // Changed by the user or a game update after the install wrote it.
    if (path_readable(backup)) {
      (void)clear_readonly_attribute(backup);
      (void)platform::remove_file(backup);
    }
    report.kept += 1;
    return ok;
  }
  return restore_from_backup(backup, target, report);
}

// Measures depth for sorting: "a/b/c" gives 3 and "a/b" gives 2.
std::size_t component_count(std::string_view path) {
  std::size_t n = 0;
  for (const auto& part : stdfs::path(std::string(path))) {
    (void)part;
    ++n;
  }
  return n;
}

// Only an empty folder can be removed, so "a/b/c" must be tried before "a/b". Folders of equal
// depth keep their recorded order.
void sort_inner_first(std::vector<EmptyDir>& dirs) {
  std::stable_sort(dirs.begin(), dirs.end(), [](const EmptyDir& a, const EmptyDir& b) {
    return component_count(a.path) > component_count(b.path);
  });
}

// A folder that cannot be listed answers false, the same as an empty one.
bool folder_has_items(const stdfs::path& folder) {
  auto listing = platform::list_directory(folder);
  return listing && !listing->empty();
}

Result<RestoreResultView, std::string> run_restore(Ledger& ledger, std::string_view game, std::string_view root,
                                                   const Aion2Rules* aion2) {
  // This check and the loop below come before the first change, so a refusal here leaves both disk
  // and ledger untouched.
  RIDOD_TRY_VOID(check_ledger_records_in_root(ledger, game, root));
  for (const auto& e : ledger.entries) {
    if (entry_of_install(e, game, root) && e.poe2_backup_pending) {
      return fail(std::string(poe2_backup_unfinished_text));
    }
  }
  RestoreResultView report;
  std::optional<std::string> first_failure;
  // Later error texts are dropped, but their records stay in the ledger all the same.
  auto remember = [&](std::string text) {
    if (!first_failure) first_failure = std::move(text);
  };

  // Created folders.
  {
    // The list is moved out and rebuilt from the records that must stay: those of other installs
    // and those whose work failed. The entry and folder lists below are handled the same way.
    auto dirs = std::move(ledger.created_dirs);
    ledger.created_dirs.clear();
    for (auto& d : dirs) {
      if (!dir_of_install(d, game, root)) {
        ledger.created_dirs.push_back(std::move(d));
        continue;
      }
      auto removed = [&]() -> Result<void, std::string> {
        // A record naming the root itself would delete the whole game folder.
        if (text::paths_equal_normalized(d.path, root)) return fail(std::string(dir_record_is_root_text));
        RIDOD_TRY_VOID(check_path_inside_install_root(root, d.path));
        // For "data" this is the sibling "data.ridod-tmp". It gets its own check against the root
        // and goes first, so a failure on it keeps the record that leads to it.
        const auto work = d.path + ".ridod-tmp";
        RIDOD_TRY_VOID(check_path_inside_install_root(root, work));
        RIDOD_TRY_VOID(remove_created_directory(stdfs::path(work)));
        RIDOD_TRY_VOID(remove_created_directory(stdfs::path(d.path)));
        return ok;
      }();
      if (removed) {
        // Adds the count stored in the record; nothing is counted on disk.
        report.removed += d.files;
      } else {
        remember(std::move(removed).error());
        ledger.created_dirs.push_back(std::move(d));
      }
    }
    // No file entry is touched while a created folder is still in the way. Folders already removed
    // have lost their records, so a new attempt takes up just the failed ones.
    if (first_failure) return fail(std::move(*first_failure));
  }
  platform::crash_point(crash_restore_after_created_dirs);

  // Files.
  std::vector<Entry> lost;
  {
    auto entries = std::move(ledger.entries);
    ledger.entries.clear();
    for (auto& e : entries) {
      if (!entry_of_install(e, game, root)) {
        ledger.entries.push_back(std::move(e));
        continue;
      }
      // An entry whose backup is lost returns success and shows itself only by raising
      // `needs_repair`, so the counter is compared before and after.
      const auto repairs_before = report.needs_repair;
      auto worked = e.backup ? restore_backed_up_file(e, root, report, aion2) : restore_created_file(e, game, root, report);
      if (!worked) {
        remember(std::move(worked).error());
        ledger.entries.push_back(std::move(e));
      } else if (report.needs_repair != repairs_before) {
        // Held apart until the outcome of the whole run is known: dropped on success, put back
        // into the ledger on failure so that the next attempt reports them again.
        lost.push_back(std::move(e));
      }
      platform::crash_point(crash_restore_after_entry);
    }
  }

  // Folders the install may have left empty, inner ones first.
  {
    auto dirs = std::move(ledger.empty_dirs);
    ledger.empty_dirs.clear();
    sort_inner_first(dirs);
    for (auto& d : dirs) {
      if (!empty_dir_of_install(d, game, root)) {
        ledger.empty_dirs.push_back(std::move(d));
        continue;
      }
      const stdfs::path folder(d.path);
      // Removal is tried first and the folder examined only if that fails, so nothing can slip in
      // between a look and the removal.
      auto removed = platform::remove_directory(folder);
      if (removed || removed.error().is_not_found()) continue;
      auto listing = platform::list_directory(folder);
      if (listing && !listing->empty()) {
        // A folder that still has content is not an error. Its record moves to the deferred list,
        // once only, and is tried again by later calls.
        const bool known = std::any_of(ledger.deferred_empty_dirs.begin(), ledger.deferred_empty_dirs.end(),
                                       [&](const EmptyDir& x) {
                                         return x.game == d.game && text::paths_equal_for_game(game, x.root, d.root) &&
                                                text::paths_equal_normalized(x.path, d.path);
                                       });
        if (!known) ledger.deferred_empty_dirs.push_back(std::move(d));
        continue;
      }
      // Reached when the folder is empty or cannot be listed and still resists removal; that is a
      // real failure.
      remember(std::string(empty_dir_remove_failed_prefix) + removed.error().display());
      ledger.empty_dirs.push_back(std::move(d));
    }
  }

  // Runs after the loop above so that new and older deferred folders are sorted together: if "a/b"
  // was deferred earlier and "a" just now, "a/b" goes first and "a" can follow in the same call.
  auto deferred = cleanup_ledger_directories_deferred(ledger, game, root);
  if (!deferred) remember(std::move(deferred).error());

  if (first_failure) {
    for (auto& e : lost) ledger.entries.push_back(std::move(e));
    return fail(std::move(*first_failure));
  }
  return report;
}

}  // namespace

Result<bool, std::string> cleanup_ledger_directories_deferred(Ledger& ledger, std::string_view game,
                                                              std::string_view root) {
  const bool any = std::any_of(ledger.deferred_empty_dirs.begin(), ledger.deferred_empty_dirs.end(),
                               [&](const EmptyDir& d) { return empty_dir_of_install(d, game, root); });
  // With nothing deferred for this install, the answer is false even if its other records would
  // fail the check below.
  if (!any) return false;
  RIDOD_TRY_VOID(check_ledger_records_in_root(ledger, game, root));
  auto dirs = std::move(ledger.deferred_empty_dirs);
  ledger.deferred_empty_dirs.clear();
  sort_inner_first(dirs);
  bool removed_any = false;
  for (auto& d : dirs) {
    if (!empty_dir_of_install(d, game, root)) {
      ledger.deferred_empty_dirs.push_back(std::move(d));
      continue;
    }
    const stdfs::path folder(d.path);
    auto removed = platform::remove_directory(folder);
    if (removed || removed.error().is_not_found()) {
      // Also set for a folder that was already gone: true means that the ledger lost a record and
      // needs saving, not that a folder was deleted here.
      removed_any = true;
      continue;
    }
    // A folder with content is the expected case and stays silent. Other failures are logged and
    // do not fail the call.
    if (!folder_has_items(folder)) {
      log::write_log_line(std::string(deferred_cleanup_log_prefix) + d.path + ": " + removed.error().display());
    }
    ledger.deferred_empty_dirs.push_back(std::move(d));
  }
  return removed_any;
}

Result<RestoreResultView, std::string> restore_install_from_ledger(Ledger& ledger, std::string_view game,
                                                                   std::string_view root) {
  return run_restore(ledger, game, root, nullptr);
}

Result<RestoreResultView, std::string> restore_install_files_from_ledger(Ledger& ledger, std::string_view game,
                                                                         std::string_view root,
                                                                         const std::vector<std::string>& files) {
  // `run_restore` sees a ledger holding the selected entries and no folder records, so the folder
  // lists of the real ledger are neither used nor changed.
  Ledger scratch;
  std::vector<Entry> rest;
  for (auto& e : ledger.entries) {
    const bool selected = entry_of_install(e, game, root) &&
                          std::any_of(files.begin(), files.end(), [&](const std::string& f) {
                            return text::paths_equal_normalized(e.path, f);
                          });
    (selected ? scratch.entries : rest).push_back(std::move(e));
  }
  auto result = run_restore(scratch, game, root, nullptr);
  // From the loop above until these two lines the real ledger holds moved-from entries, so nothing
  // may return in between. Entries that failed come back from `scratch` at the end of the list,
  // whatever the result.
  ledger.entries = std::move(rest);
  for (auto& e : scratch.entries) ledger.entries.push_back(std::move(e));
  return result;
}

Result<RestoreResultView, std::string> restore_aion2_install_from_ledger(
    Ledger& ledger, std::string_view root, const std::optional<std::string>& current_version,
    const std::vector<std::string>& loader_paths) {
  const Aion2Rules rules{current_version, loader_paths};
  return run_restore(ledger, "aion2", root, &rules);
}

Result<bool, std::string> restore_legacy_bak_backup(const stdfs::path& file) {
  const auto backup = bak_sibling_path(file);
  // False means that there was no readable backup and nothing was changed; a failed copy is an
  // error and leaves the backup where it is.
  if (!path_readable(backup)) return false;
  auto copied = replace_file_via_tmp_sibling(backup, file);
  if (!copied) return fail(path_failure(restore_copy_failed_prefix, file, copied.error()));
  auto removed = platform::remove_file(backup);
  if (!removed) return fail(std::string(backup_delete_failed_prefix) + removed.error().display());
  return true;
}

Result<RestoreResultView, std::string> restore_originals_from_ledger(const stdfs::path& ledger_path,
                                                                     std::string_view game, std::string_view root,
                                                                     const stdfs::path& main_file) {
  // Held from before the load until the function returns, so no other holder of the lock can
  // change the ledger between load and save.
  auto guard = async::lock_game_file_operations();
  auto ledger = load_install_ledger(ledger_path, DamagedLedger::set_aside);
  if (!ledger) return fail(std::move(ledger).error());
  auto result = restore_install_from_ledger(*ledger, game, root);
  // Saved before the result is looked at: a failed restore has still changed files and settled
  // records, and the ledger on disk must follow. If the save fails too, its error is the one
  // returned.
  RIDOD_TRY_VOID(save_install_ledger(ledger_path, *ledger));
  if (!result) return fail(std::move(result).error());
  const auto& r = *result;
  // No count at all means the ledger brought nothing back, be it for lack of entries or because a
  // created file was already gone. Only then is the ".bak" sibling of `main_file` tried.
  if (r.restored == 0 && r.removed == 0 && r.kept == 0 && r.stale == 0 && r.needs_repair == 0) {
    auto legacy = restore_legacy_bak_backup(main_file);
    if (!legacy) return fail(std::move(legacy).error());
    if (!*legacy) return fail(std::string(no_backup_found_text));
    // Success with every count at zero tells the caller that the ".bak" copy was used.
    return RestoreResultView{};
  }
  return result;
}

}  // namespace ridod::ledger
