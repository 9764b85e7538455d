/*
 * Takes a runtime install back out in a fixed order: unfinished journals are rolled back, the mod
 * list is filtered, recorded mod files are deleted, and the restore engine handles the remaining
 * records. The ledger is loaded once, changed in memory and written back after the file changes it
 * describes. `restore_runtime_mod_files` runs the same removal, but first holds the list from
 * `runtime_removal_files` against the outer journal, so that list has to cover whatever the
 * removal may touch.
 */
#include "commands/game_runtime/engine/runtime_removal.hpp"

#include <algorithm>

#include "commands/game_runtime/engine/engine_text.hpp"
#include "commands/game_runtime/engine/folder_probes.hpp"
#include "commands/game_runtime/engine/marker.hpp"
#include "commands/game_runtime/engine/mods_txt.hpp"
#include "commands/game_runtime/engine/running_check.hpp"
#include "commands/game_runtime/journal/journal.hpp"
#include "commands/ledger/bookkeeping.hpp"
#include "commands/ledger/ledger_store.hpp"
#include "commands/ledger/restore.hpp"
#include "core/fs/durable_write.hpp"
#include "core/fs/path_safety.hpp"
#include "core/text/path_text.hpp"
#include "platform/system.hpp"

namespace ridod::runtime_engine {

namespace stdfs = std::filesystem;

namespace {

bool listed_in(const stdfs::path& path, const std::vector<stdfs::path>& list) {
  const auto text = ledger::path_text(path);
  return std::any_of(list.begin(), list.end(),
                     [&](const stdfs::path& p) { return text::paths_equal_normalized(ledger::path_text(p), text); });
}

Result<void, RuntimeStatus> store_ledger(const stdfs::path& ledger_path, const ledger::Ledger& l) {
  auto saved = ledger::save_install_ledger(ledger_path, l);
  if (!saved) return fail(classify_failure_owned_text(std::move(saved).error()));
  return ok;
}

}  // namespace

Result<ledger::RestoreResultView, RuntimeStatus> remove_runtime_from_root(
    const stdfs::path& root, std::string_view game_key, std::string_view base, const stdfs::path& ledger_path,
    const std::vector<std::string>& verified_mod_names, GameCheck check) {
  // Ledger records use this derived key, "gta6-runtime" for "gta6", while the process checks take
  // the plain game key. `runtime_removal_files` must build the same key to find the same records.
  const std::string key = std::string(game_key) + "-runtime";
  const auto root_text = ledger::path_text(root);
  RIDOD_TRY_VOID(check_game_stopped(check, game_key, root));
  // Recovery is given the ledger path and so has to finish before the ledger is loaded; a copy
  // loaded earlier could be out of date and would later be saved over the recovered one.
  RIDOD_TRY_VOID(runtime_journal::recover_all_runtime_journals(root, ledger_path, key));
  auto loaded = ledger::load_ledger_file(ledger_path);
  if (!loaded) return fail(classify_failure_owned_text(std::move(loaded).error()));
  auto l = std::move(*loaded);
  // The paths deleted further down come from these records, so they are checked against the root
  // before any of them is used.
  if (auto checked = ledger::check_ledger_records_in_root(l, key, root_text); !checked) {
    return fail(classify_failure_owned_text(std::move(checked).error()));
  }
  const auto mods_txt = RIDOD_TRY(fs::join_checked_relative_path(root, under_base(base, "ue4ss/Mods/mods.txt")));
  const auto mods_text = ledger::path_text(mods_txt);
  auto marker = RIDOD_TRY(read_runtime_marker(root, base));
  std::vector<std::string> names;
  // A marker that is present wins over the caller's names, even when it lists no mods.
  if (marker) {
    for (const auto& mod : marker->mods) names.push_back(mod.name);
  } else {
    names = verified_mod_names;
  }

  // Names are checked before anything changes: a bad name found only after
  // the mods.txt step would leave that step done with the wrong names, and
  // the next run would no longer find mods.txt recorded to filter it.
  for (const auto& name : names) {
    if (!is_valid_mod_name(name)) return fail(engine_message(mod_restore_name_text));
  }

  std::uint64_t mods_restored = 0;
  std::uint64_t mods_removed = 0;
  const bool mods_recorded = std::any_of(l.entries.begin(), l.entries.end(), [&](const ledger::Entry& e) {
    return text::paths_equal_normalized(e.path, mods_text);
  });
  // Once this step is stored, the mods.txt record is gone, so a later run skips the block and
  // leaves the player's file alone.
  if (mods_recorded) {
    // Without a marker or names, the runtime's lines cannot be told from the player's.
    if (!marker && names.empty()) return fail(engine_message(marker_lost_text));
    auto current = RIDOD_TRY(read_file_if_present(mods_txt));
    const auto filtered = build_mods_txt(current, names, {});
    // Looked up now because the record that names the backup is erased below.
    const auto backup = ledger::find_ledger_backup_path(l, key, root_text, mods_txt);
    RIDOD_TRY_VOID(check_game_stopped(check, game_key, root));
    // A recorded backup keeps mods.txt in place even when the filtered text is empty. Without one,
    // leftover lines still keep the file, and only an empty result deletes it. The filtered text
    // is written rather than the backup's, so lines added since the install survive.
    if (backup || !filtered.empty()) {
      RIDOD_TRY_VOID(fs::write_file_synced(mods_txt, filtered));
      platform::crash_point(crash_removal_after_mods_written);
      // The backup goes only after the new text is written, so a failed write still leaves it.
      if (backup) RIDOD_TRY_VOID(fs::remove_file_checked(*backup));
      mods_restored = 1;
    } else {
      RIDOD_TRY_VOID(fs::remove_file_checked(mods_txt));
      mods_removed = 1;
    }
    // With the record gone, the restore engine below no longer handles mods.txt and cannot undo
    // the filtering.
    std::erase_if(l.entries, [&](const ledger::Entry& e) {
      return ledger::entry_of_install(e, key, root_text) && text::paths_equal_normalized(e.path, mods_text);
    });
    RIDOD_TRY_VOID(store_ledger(ledger_path, l));
    platform::crash_point(crash_removal_after_mods_recorded);
  }

  RIDOD_TRY_VOID(check_game_stopped(check, game_key, root));
  for (const auto& name : names) {
    const auto folder = RIDOD_TRY(fs::join_checked_relative_path(root, under_base(base, "ue4ss/Mods/" + name)));
    const auto folder_text = ledger::path_text(folder);
    // Only recorded files are deleted, so a file the player added to a mod folder stays. The
    // entries themselves remain for the restore step.
    for (const auto& e : l.entries) {
      if (!ledger::entry_of_install(e, key, root_text)) continue;
      auto inside = text::relative_path_under_root(folder_text, e.path);
      // No value means the path lies outside the folder, and an empty one means the folder itself.
      if (!inside || inside->empty()) continue;
      RIDOD_TRY_VOID(fs::remove_file_checked(stdfs::path(e.path)));
    }
  }
  platform::crash_point(crash_removal_after_mod_files);

  // The folders the runtime created may hold the player's files by now
  // (the lines kept in mods.txt, mods of their own): they leave only when
  // empty, never as whole trees.
  for (auto it = l.created_dirs.begin(); it != l.created_dirs.end();) {
    if (!ledger::dir_of_install(*it, key, root_text)) {
      ++it;
      continue;
    }
    l.empty_dirs.push_back(ledger::EmptyDir{it->game, it->root, it->path});
    // `erase` returns the next element, so only the skipping branch advances the iterator.
    it = l.created_dirs.erase(it);
  }
  auto restored = ledger::restore_install_from_ledger(l, key, root_text);
  // Saved before the restore's result is looked at, so a restore that fails part way still has its
  // bookkeeping on disk. If saving fails too, that error is the one reported.
  RIDOD_TRY_VOID(store_ledger(ledger_path, l));
  if (!restored) return fail(classify_failure_owned_text(std::move(restored).error()));
  // The mods.txt record was erased before the restore ran, so the file is added to the counts
  // here, as either restored or removed.
  restored->restored += mods_restored;
  restored->removed += mods_removed;
  return std::move(*restored);
}

Result<std::optional<std::vector<stdfs::path>>, RuntimeStatus> runtime_removal_files(
    const stdfs::path& root, std::string_view game_key, std::string_view base, const stdfs::path& ledger_path) {
  using Files = std::optional<std::vector<stdfs::path>>;
  const std::string key = std::string(game_key) + "-runtime";
  const auto root_text = ledger::path_text(root);
  auto loaded = ledger::load_ledger_file(ledger_path);
  if (!loaded) return fail(classify_failure_owned_text(std::move(loaded).error()));
  const auto& l = *loaded;
  // An empty optional, unlike a list, tells the caller there is nothing to take out.
  if (!ledger::ledger_has_install(l, key, root_text)) return Files{};
  if (auto checked = ledger::check_ledger_records_in_root(l, key, root_text); !checked) {
    return fail(classify_failure_owned_text(std::move(checked).error()));
  }
  std::vector<stdfs::path> files;
  auto add = [&](const stdfs::path& p) {
    // mods.txt is added first and may also be a ledger entry; this test keeps it from being listed
    // twice.
    if (!listed_in(p, files)) files.push_back(p);
  };
  add(RIDOD_TRY(fs::join_checked_relative_path(root, under_base(base, "ue4ss/Mods/mods.txt"))));
  for (const auto& e : l.entries) {
    if (!ledger::entry_of_install(e, key, root_text)) continue;
    const stdfs::path target(e.path);
    add(target);
    add(ledger::with_suffix(target, ".tmp"));
    if (e.backup) add(stdfs::path(*e.backup));
  }
  return Files{std::move(files)};
}

Result<ledger::RestoreResultView, RuntimeStatus> restore_runtime_mod_files(
    const stdfs::path& root, std::string_view game_key, std::string_view base, const stdfs::path& ledger_path,
    const std::vector<std::string>& mod_folder_names, const std::vector<stdfs::path>& journalled) {
  const auto files = RIDOD_TRY(runtime_removal_files(root, game_key, base, ledger_path));
  // Nothing recorded counts as success, and the game check and journal recovery are not reached.
  if (!files) return ledger::RestoreResultView{};
  // The whole list is compared before the removal starts, so one unsaved file refuses everything.
  for (const auto& file : *files) {
    if (!listed_in(file, journalled)) return fail(engine_message(restore_outside_journal_text));
  }
  return remove_runtime_from_root(root, game_key, base, ledger_path, mod_folder_names);
}

}  // namespace ridod::runtime_engine
