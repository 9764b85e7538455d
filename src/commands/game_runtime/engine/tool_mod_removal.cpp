/*
 * Takes mods out of a placed runtime, one transaction for each mod.
 * remove_tool_mod_for_mod_transaction first settles journals left open, gathers paths and the
 * shortened marker into a RemovalPlan, opens a journal and hands both plan and ledger to
 * apply_tool_mod_removal. The ledger is changed in memory by the file and folder steps and is
 * saved after the last of them, just before the journal is retired. remove_tool_mods_within drives
 * that for several mods, once it has compared the predicted file list with what an outer journal
 * saved.
 */
#include "commands/game_runtime/engine/tool_mod_removal.hpp"

#include <algorithm>

#include "commands/game_runtime/engine/engine_text.hpp"
#include "commands/game_runtime/engine/folder_probes.hpp"
#include "commands/game_runtime/engine/marker.hpp"
#include "commands/game_runtime/engine/mods_txt.hpp"
#include "commands/game_runtime/engine/running_check.hpp"
#include "commands/game_runtime/journal/journal.hpp"
#include "commands/ledger/bookkeeping.hpp"
#include "commands/ledger/file_checks.hpp"
#include "commands/ledger/ledger_store.hpp"
#include "commands/ledger/restore.hpp"
#include "core/fs/durable_write.hpp"
#include "core/fs/file_read.hpp"
#include "core/fs/path_safety.hpp"
#include "core/text/path_text.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"

namespace ridod::runtime_engine {

namespace stdfs = std::filesystem;

// Works in two passes over the same list. The first deletes what the ledger says was installed,
// the second hands the whole list to the restore engine, so that backups come back into places
// already cleared.
Result<void, RuntimeStatus> restore_tool_mod_files_from_ledger(ledger::Ledger& l, std::string_view key,
                                                               std::string_view root_text,
                                                               const std::vector<stdfs::path>& mod_files) {
  for (const auto& file : mod_files) {
    const auto text = ledger::path_text(file);
    // A path counts as recorded only when the entry belongs to this key and root and the paths
    // match after normalizing. A file on the list without such an entry is not deleted here.
    const bool recorded = std::any_of(l.entries.begin(), l.entries.end(), [&](const ledger::Entry& e) {
      return ledger::entry_of_install(e, key, root_text) && text::paths_equal_normalized(e.path, text);
    });
    if (recorded) RIDOD_TRY_VOID(fs::remove_file_checked(file));
  }
  std::vector<std::string> files;
  for (const auto& file : mod_files) files.push_back(ledger::path_text(file));
  auto restored = ledger::restore_install_files_from_ledger(l, key, root_text, files);
  if (!restored) return fail(classify_failure_owned_text(std::move(restored).error()));
  return ok;
}

// Works from the ledger's created_dirs, not from a walk of the disk, so a folder that was not
// recorded is not a candidate. Records of removed folders leave the ledger in memory; the caller
// has to save it.
Result<void, RuntimeStatus> remove_tool_mod_folders(ledger::Ledger& l, std::string_view key,
                                                    std::string_view root_text, const stdfs::path& mod_folder,
                                                    const std::function<Result<void, RuntimeStatus>()>& game_check) {
  // The mod's created folders, innermost first.
  const auto mod_folder_text = ledger::path_text(mod_folder);
  // Copies, not references: the loop below erases from l.created_dirs while it still reads the
  // path of the current folder.
  std::vector<ledger::DirEntry> folders;
  for (const auto& d : l.created_dirs) {
    if (d.game == key && text::paths_equal_normalized(d.root, root_text) &&
        text::relative_path_under_root(mod_folder_text, d.path)) {
      folders.push_back(d);
    }
  }
  // Iterators of one path object: two temporaries would compare iterators
  // of different paths.
  auto depth = [](const std::string& p) {
    // Counts path components: "a/b" gives 2 and "a/b/c" gives 3, so the inner folder sorts first.
    // Removing "a/b" first would fail because "a/b/c" is still in it.
    const stdfs::path path(p);
    return std::distance(path.begin(), path.end());
  };
  std::stable_sort(folders.begin(), folders.end(),
                   [&](const ledger::DirEntry& a, const ledger::DirEntry& b) { return depth(a.path) > depth(b.path); });
  for (const auto& d : folders) {
    RIDOD_TRY_VOID(game_check());
    const stdfs::path folder(d.path);
    RIDOD_TRY_VOID(fs::refuse_link_or_reparse_path(folder));
    auto removed = platform::remove_directory(folder);
    // A folder that is already gone is treated like one just removed. Its record is dropped too,
    // otherwise the ledger would go on naming a folder that does not exist.
    if (removed || removed.error().is_not_found()) {
      std::erase_if(l.created_dirs, [&](const ledger::DirEntry& x) {
        return x.game == key && text::paths_equal_normalized(x.root, root_text) &&
               text::paths_equal_normalized(x.path, d.path);
      });
      continue;
    }
    // The removal is tried first and the folder is listed only after it failed, to tell the
    // reasons apart. Entries inside explain the failure and are accepted; an empty folder, or one
    // that cannot be listed, reports the error of the removal itself.
    auto listing = platform::list_directory(folder);
    if (listing && !listing->empty()) continue;  // a player's file keeps it
    return fail(classify_failure_io_error(std::move(removed).error()));
  }
  return ok;
}

namespace {

// Everything the apply step needs, worked out before the journal opens, so that a bad path or an
// unreadable marker ends the call while there is nothing to roll back.
struct RemovalPlan {
  std::string game_key;
  std::string key;
  stdfs::path root;
  std::string root_text;
  std::string base;
  std::string mod_name;
  std::vector<stdfs::path> mod_files;
  stdfs::path mods_list;
  stdfs::path marker_path;
  Marker marker;  // without the removed record
  stdfs::path ledger_path;
  stdfs::path journal;
  GameCheck check = GameCheck::at_install;
};

// Binds the check to the plan's mode, game and root, so the folder loop, the two list writes and
// the rollback ask the same question.
Result<void, RuntimeStatus> run_game_check(const RemovalPlan& plan) {
  return check_game_stopped(plan.check, plan.game_key, plan.root);
}

// Turns the plain string error of the ledger functions into a RuntimeStatus, which lets
// RIDOD_TRY_VOID pass it on from functions of this file.
Result<void, RuntimeStatus> owned_text(Result<void, std::string> step) {
  if (!step) return fail(classify_failure_owned_text(std::move(step).error()));
  return ok;
}

// Must run with the journal at plan.journal open. It returns at the first failed step and undoes
// nothing itself; the caller rolls back.
Result<void, RuntimeStatus> apply_tool_mod_removal(RemovalPlan& plan, ledger::Ledger& l) {
  // The mod's own files, then what it replaced back from the backups.
  RIDOD_TRY_VOID(owned_text(ledger::check_ledger_records_in_root(l, plan.key, plan.root_text)));
  RIDOD_TRY_VOID(restore_tool_mod_files_from_ledger(l, plan.key, plan.root_text, plan.mod_files));
  platform::crash_point(crash_tool_mod_after_files);

  const auto mod_folder =
      RIDOD_TRY(fs::join_checked_relative_path(plan.root, under_base(plan.base, "ue4ss/Mods/" + plan.mod_name)));
  // Comes after the files, since a folder can be removed only once it is empty. The lambda repeats
  // the game check for each folder, as the game may start between two of them.
  RIDOD_TRY_VOID(remove_tool_mod_folders(l, plan.key, plan.root_text, mod_folder, [&] { return run_game_check(plan); }));
  platform::crash_point(crash_tool_mod_after_folders);

  // Its enabled lines of mods.txt; every other line stays.
  // Only a list that is not there reads as empty: a passing failure to
  // look at it must not write an empty list over the player's lines.
  const auto current = RIDOD_TRY(read_file_if_present(plan.mods_list));
  const auto filtered = build_mods_txt(current, {plan.mod_name}, {});
  RIDOD_TRY_VOID(run_game_check(plan));
  RIDOD_TRY_VOID(fs::write_file_synced(plan.mods_list, filtered));
  // The file was just rewritten, so a digest recorded for its former content would no longer fit.
  // This changes the ledger in memory; the save below makes it last.
  ledger::refresh_recorded_file_digest(l, plan.mods_list);
  platform::crash_point(crash_tool_mod_after_mods_list);

  RIDOD_TRY_VOID(run_game_check(plan));
  const auto marker_text = RIDOD_TRY(encode_runtime_marker(plan.marker));
  RIDOD_TRY_VOID(fs::write_file_synced(plan.marker_path, marker_text));
  ledger::refresh_recorded_file_digest(l, plan.marker_path);
  platform::crash_point(crash_tool_mod_after_marker);

  // The ledger is saved after the files it describes, and retiring the journal is the commit.
  // Stopped anywhere before that, the open index still leads the next recovery back to the
  // starting state.
  RIDOD_TRY_VOID(owned_text(ledger::save_install_ledger(plan.ledger_path, l)));
  return runtime_journal::remove_runtime_journal(plan.journal);
}

}  // namespace

// A successful return means either that the mod was taken out or that the marker has no record
// with this id. A missing marker is a failure, because without it the mod's files are not known.
Result<void, RuntimeStatus> remove_tool_mod_for_mod_transaction(std::string_view game_key, const stdfs::path& root,
                                                                std::string_view base, const stdfs::path& ledger_path,
                                                                std::string_view mod_id, GameCheck check) {
  // Ledger records and journals of the runtime are kept under their own key: game key "abc"
  // becomes "abc-runtime".
  const std::string key = std::string(game_key) + "-runtime";
  RIDOD_TRY_VOID(check_game_running_at_install(game_key, root));
  // Has to come before the marker and the ledger are read, because a rollback can rewrite both.
  // The game check stands before it since the rollback writes into the game root.
  RIDOD_TRY_VOID(runtime_journal::recover_all_runtime_journals(root, ledger_path, key));
  auto marker = RIDOD_TRY(read_runtime_marker(root, base));
  if (!marker) return fail(engine_message(tool_marker_missing_text));
  const auto found = std::find_if(marker->mods.begin(), marker->mods.end(),
                                  [&](const ModRecord& m) { return m.id == mod_id; });
  if (found == marker->mods.end()) return ok;

  RemovalPlan plan;
  plan.game_key = std::string(game_key);
  plan.key = key;
  plan.root = root;
  plan.root_text = ledger::path_text(root);
  plan.base = std::string(base);
  plan.ledger_path = ledger_path;
  plan.check = check;
  auto loaded = ledger::load_ledger_file(ledger_path);
  if (!loaded) return fail(classify_failure_owned_text(std::move(loaded).error()));
  auto l = std::move(*loaded);
  // Copied out first: erase invalidates the iterator, and the name and file list are needed
  // afterwards.
  const ModRecord removed = *found;
  marker->mods.erase(found);
  plan.marker = std::move(*marker);
  plan.mod_name = removed.name;
  for (const auto& file : removed.files) plan.mod_files.push_back(RIDOD_TRY(fs::join_checked_relative_path(root, file)));
  // Checked before the journal begins, so records that fail the check end the call with the game
  // root untouched by this removal.
  RIDOD_TRY_VOID(owned_text(ledger::check_ledger_records_in_root(l, key, plan.root_text)));
  plan.mods_list = RIDOD_TRY(fs::join_checked_relative_path(root, under_base(base, "ue4ss/Mods/mods.txt")));
  plan.marker_path = RIDOD_TRY(fs::join_checked_relative_path(root, under_base(base, marker_relative_path)));

  // Backup siblings are listed along with the files, because restoring can use up a backup and a
  // rollback must be able to bring it back.
  std::vector<stdfs::path> journal_files;
  auto add = [&](const stdfs::path& p) {
    journal_files.push_back(ledger::bak_sibling_path(p));
    journal_files.push_back(p);
  };
  for (const auto& file : plan.mod_files) add(file);
  add(plan.mods_list);
  add(plan.marker_path);
  plan.journal = RIDOD_TRY(runtime_journal::begin_runtime_journal(root, ledger_path, key, journal_files));

  auto applied = apply_tool_mod_removal(plan, l);
  if (applied) return ok;
  // Rolling back writes to the game root as well, so it needs the same check. If that fails, its
  // failure is returned and the journal stays open.
  RIDOD_TRY_VOID(run_game_check(plan));
  RIDOD_TRY_VOID(runtime_journal::recover_all_runtime_journals(root, ledger_path, key));
  // After a completed rollback the caller gets the failure that stopped the removal, not the
  // success of the rollback.
  return applied;
}

// With A, B and C in the marker and B in kept, the result is A and C. Ids in kept that the marker
// lacks have no effect.
Result<std::vector<std::string>, RuntimeStatus> tool_mods_leaving(const stdfs::path& root, std::string_view base,
                                                                  const std::vector<std::string>& kept) {
  std::vector<std::string> out;
  const auto marker = RIDOD_TRY(read_runtime_marker(root, base));
  if (!marker) return out;
  for (const auto& m : marker->mods) {
    if (std::find(kept.begin(), kept.end(), m.id) == kept.end()) out.push_back(m.id);
  }
  return out;
}

// Each file of a chosen mod adds three paths, and the two shared lists add two each: one mod with
// two files gives 3 + 3 + 4 = 10. Paths are listed whether or not they exist on disk.
Result<std::vector<stdfs::path>, RuntimeStatus> tool_mods_removal_files(const stdfs::path& root, std::string_view base,
                                                                       const std::vector<std::string>& mod_ids) {
  std::vector<stdfs::path> out;
  // No ids means no removal, so not even mods.txt and the marker are named. Without this return
  // the four shared paths would still be listed.
  if (mod_ids.empty()) return out;
  const auto marker = RIDOD_TRY(read_runtime_marker(root, base));
  if (!marker) return out;
  auto add = [&](const stdfs::path& p) {
    out.push_back(ledger::bak_sibling_path(p));
    out.push_back(p);
  };
  for (const auto& m : marker->mods) {
    if (std::find(mod_ids.begin(), mod_ids.end(), m.id) == mod_ids.end()) continue;
    for (const auto& file : m.files) {
      const auto target = RIDOD_TRY(fs::join_checked_relative_path(root, file));
      add(target);
      // The sibling the ledger's restore copies a backup through.
      out.push_back(ledger::with_suffix(target, ".tmp"));
    }
  }
  add(RIDOD_TRY(fs::join_checked_relative_path(root, under_base(base, "ue4ss/Mods/mods.txt"))));
  add(RIDOD_TRY(fs::join_checked_relative_path(root, under_base(base, marker_relative_path))));
  return out;
}

// Each mod commits by itself, so a failure at the second leaves the first one removed; undoing
// that is up to the outer journal. That journal must not be a runtime journal of the same key and
// root, because the first inner call would recover it before starting.
Result<void, RuntimeStatus> remove_tool_mods_within(std::string_view game_key, const stdfs::path& root,
                                                    std::string_view base, const stdfs::path& ledger_path,
                                                    const std::vector<std::string>& kept,
                                                    const std::vector<stdfs::path>& journalled, GameCheck check) {
  const auto leaving = RIDOD_TRY(tool_mods_leaving(root, base, kept));
  if (leaving.empty()) return ok;
  const auto files = RIDOD_TRY(tool_mods_removal_files(root, base, leaving));
  const auto saved = [&](const stdfs::path& file) {
    const auto text = ledger::path_text(file);
    return std::any_of(journalled.begin(), journalled.end(), [&](const stdfs::path& p) {
      return text::paths_equal_normalized(ledger::path_text(p), text);
    });
  };
  // Checks the files of all leaving mods together. Checking mod by mod could refuse the second
  // after the first had already been taken out.
  if (!std::all_of(files.begin(), files.end(), saved)) {
    return fail(engine_message(tool_removal_outside_journal_text));
  }
  // One at a time, since each call reads the marker and the ledger again and so builds on what the
  // call before it wrote.
  for (const auto& id : leaving) {
    RIDOD_TRY_VOID(remove_tool_mod_for_mod_transaction(game_key, root, base, ledger_path, id, check));
  }
  return ok;
}

}  // namespace ridod::runtime_engine
