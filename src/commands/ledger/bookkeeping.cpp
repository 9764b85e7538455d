/*
 * Keeps an install's in-memory records in step with the game files on disk. For a normal file,
 * replace_ledger_entry_for_install saves the original and notes the target's stamp; after the
 * caller has written the file, refresh_recorded_file_digest compares a new stamp with the noted
 * one and commits the entry. The PoE2 index takes another path: record_poe2_backup_intent adds a
 * pending entry before the backup exists, and clear_poe2_backup_intent lowers the flag later.
 * Drift counting and later installs read the same size, time, digest and committed fields, so
 * changing when one is set affects them too.
 */
#include "commands/ledger/bookkeeping.hpp"

#include <algorithm>
#include <cctype>

#include "core/text/path_text.hpp"
#include "platform/fs.hpp"

namespace ridod::ledger {

namespace stdfs = std::filesystem;

namespace {

// A version is recorded only when given and not blank, and then untrimmed.
std::optional<std::string> recorded_version(const std::optional<std::string>& version) {
  if (!version || is_blank_text(*version)) return std::nullopt;
  return version;
}

// Compares the path alone, not the game or root, and the first match wins. The functions that add
// entries look here first, which keeps a file to one entry even if it was recorded under another
// root.
std::optional<std::size_t> find_entry_for_path(const std::vector<Entry>& entries, std::string_view path) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (text::paths_equal_normalized(entries[i].path, path)) return i;
  }
  return std::nullopt;
}

// Gives none when the file cannot be examined or its time lies before the epoch, so a caller has
// to read a missing stamp as "unknown", not as "unchanged".
std::optional<TargetStamp> stamp_of(const stdfs::path& path) {
  auto status = platform::metadata_follow(path);
  if (!status) return std::nullopt;
  auto ms = mtime_millis(status->modified);
  if (!ms) return std::nullopt;
  return TargetStamp{status->size, *ms};
}

}  // namespace

bool entry_of_install(const Entry& e, std::string_view game, std::string_view root) {
  return e.game == game && text::paths_equal_for_game(game, root, e.root);
}
bool dir_of_install(const DirEntry& d, std::string_view game, std::string_view root) {
  return d.game == game && text::paths_equal_for_game(game, root, d.root);
}
bool empty_dir_of_install(const EmptyDir& d, std::string_view game, std::string_view root) {
  return d.game == game && text::paths_equal_for_game(game, root, d.root);
}

// Stops at the first bad record and returns its message. Records of other installs are skipped, so
// a bad one there does not block this install. drop_ledger_entry_and_backup runs this before
// deleting, because the recorded paths decide which file goes.
Result<void, std::string> check_ledger_records_in_root(const Ledger& ledger, std::string_view game,
                                                       std::string_view root) {
  RIDOD_TRY_VOID(check_path_inside_install_root(root, root));
  for (const auto& e : ledger.entries) {
    if (!entry_of_install(e, game, root)) continue;
    RIDOD_TRY_VOID(check_path_inside_install_root(root, e.path));
    if (e.backup) {
      // Being inside the root is not enough, since a backup could still name some other game file.
      // For "a.pak" the accepted names are "a.pak.bak" and "a.pak.ridod-orig" in the same folder.
      if (!is_expected_backup_path(e.path, *e.backup)) return fail(std::string(backup_out_of_bounds_text));
      RIDOD_TRY_VOID(check_path_inside_install_root(root, *e.backup));
    }
    if (e.poe2_backup_pending) {
      const auto index = path_text(stdfs::path(std::string(root)) / "Bundles2" / "_.index.bin");
      // A pending flag is valid for one file per install, Bundles2/_.index.bin of a poe2 root, and
      // just with the ".ridod-orig" backup. The ".bak" name passed the test above but is refused
      // here.
      const bool sound = game == "poe2" && text::paths_equal_normalized(e.path, index) && e.backup &&
                         stdfs::path(*e.backup).compare(with_suffix(stdfs::path(e.path), ".ridod-orig")) == 0;
      if (!sound) return fail(std::string(poe2_intent_out_of_bounds_text));
    }
  }
  for (const auto& d : ledger.created_dirs) {
    if (dir_of_install(d, game, root)) RIDOD_TRY_VOID(check_path_inside_install_root(root, d.path));
  }
  for (const auto* list : {&ledger.empty_dirs, &ledger.deferred_empty_dirs}) {
    for (const auto& d : *list) {
      if (!empty_dir_of_install(d, game, root)) continue;
      // The path check accepts the root itself, as the first call in this function shows, so the
      // root needs its own refusal in these two lists.
      if (text::paths_equal_normalized(d.path, root)) return fail(std::string(dir_record_is_root_text));
      RIDOD_TRY_VOID(check_path_inside_install_root(root, d.path));
    }
  }
  return ok;
}

// Forgets what was written and backed up but keeps the game, root, path and target stamp, so the
// entry still stands for the same file and can be filled again. An index out of range throws from
// at().
void reset_ledger_entry_record(std::vector<Entry>& entries, std::size_t index) {
  auto& e = entries.at(index);
  e.backup.reset();
  e.game_version.reset();
  e.written.reset();
  e.official.clear();
  e.written_size = 0;
  e.written_mtime = 0;
  e.committed = false;
  e.removed = false;
}

// Works in three cases: the target is missing, it has an entry already, or it is new to the
// ledger. Call it before the write, because the backup is copied from the target as it is now.
// When a copy fails the error is returned before the entry is changed or added, though a stale
// ".bak" may already be gone.
Result<void, std::string> replace_ledger_entry_for_install(std::vector<Entry>& entries, std::string_view game,
                                                           std::string_view root, const stdfs::path& target,
                                                           const std::optional<Fp>& new_content,
                                                           const std::optional<std::string>& game_version,
                                                           MustExist must_exist) {
  const auto target_text = path_text(target);
  const auto bak = bak_sibling_path(target);
  auto found = find_entry_for_path(entries, target_text);
  // Holds the fingerprints that mark a file as ours: the content about to be installed and the
  // content recorded last time. Both are needed, as after an update of the mod the disk still
  // holds the older one.
  std::vector<Fp> prints;
  if (new_content) prints.push_back(*new_content);
  if (found && entries[*found].written) prints.push_back(*entries[*found].written);

  // A ".bak" sibling holding this program's content is no original.
  if (path_readable(bak) && file_matches_any_digest(bak, prints)) {
    (void)clear_readonly_attribute(bak);
    (void)platform::remove_file(bak);
  }

  auto status = platform::metadata_follow(target);
  // With no target there is nothing to copy. A known entry whose backup is gone too is reset,
  // while one with a readable backup keeps it, since that copy is still the original.
  if (!status) {
    if (found) {
      auto& e = entries[*found];
      if (e.backup && !path_readable(stdfs::path(*e.backup))) {
        reset_ledger_entry_record(entries, *found);
        entries[*found].game_version = recorded_version(game_version);
      }
      // Without a stamp the next refresh cannot take the file for unchanged, so it records a
      // digest once the file exists.
      entries[*found].target_stamp.reset();
    } else {
      auto e = make_entry(game, root, target_text, std::nullopt);
      e.game_version = recorded_version(game_version);
      entries.push_back(std::move(e));
    }
    return ok;
  }

  // True when the target already holds our content, by size and digest. It blocks each backup
  // below, because such a copy would pass for the original.
  const bool localized = file_matches_any_digest(target, prints);
  std::size_t index = 0;
  if (found) {
    index = *found;
    auto& e = entries[index];
    const auto ms = mtime_millis(status->modified);
    // An unreadable time counts as changed. With a recorded size of 100 and time of 5000, a file
    // of 120 bytes, or one of 100 bytes with time 5001, is changed.
    const bool changed_since_write = !ms || status->size != e.written_size || *ms != e.written_mtime;
    bool make_backup = false;
    // A committed file that changed since our write was replaced by something else, such as a game
    // update, so the old backup no longer fits and a new one is taken. Otherwise a copy is made
    // just when the recorded backup has vanished.
    if (e.committed && changed_since_write) {
      make_backup = true;
    } else if (e.backup && !path_readable(stdfs::path(*e.backup))) {
      make_backup = true;
    }
    if (make_backup && !localized) {
      // Copy first, then update the entry: if the copy fails, the entry still names its earlier
      // backup and version. The copy replaces a ".bak" that is already there.
      RIDOD_TRY_VOID(copy_file_to_backup(target, bak));
      e.backup = path_text(bak);
      e.game_version = recorded_version(game_version);
    }
  } else {
    const bool bak_exists = path_readable(bak);
    // Our content is in place, no entry knows it and no original is left, since a ".bak" with our
    // content was removed above. A caller that needs an original gets the repair message, and no
    // entry is added.
    if (must_exist == MustExist::yes && !bak_exists && localized) {
      RestoreResultView names;
      record_relative_path_under_root(names, root, target_text);
      return fail(format_file_list_message(names.needs_repair_files, names.needs_repair_files.size(),
                                           already_cleared_note));
    }
    bool made = false;
    // An existing ".bak" that survived the check above is taken as the original and must not be
    // overwritten by the current target.
    if (!bak_exists && !localized) {
      RIDOD_TRY_VOID(copy_file_to_backup(target, bak));
      made = true;
    }
    auto e = make_entry(game, root, target_text, path_text(bak));
    // The version describes the backup's content, so it is set just when the copy was made now. A
    // ".bak" found on disk may stem from another version.
    if (made) e.game_version = recorded_version(game_version);
    entries.push_back(std::move(e));
    index = entries.size() - 1;
  }
  // Taken last, right before the caller writes, so that refresh_recorded_digest can tell whether
  // the file was touched after this point.
  entries[index].target_stamp = stamp_of(target);
  return ok;
}

namespace {

// Commits an entry after the write. It returns silently, with the entry unchanged, when the path
// has no entry or the file cannot be stamped, so committed stays as it was.
void refresh_recorded_digest(Ledger& ledger, const stdfs::path& target, const Fp* read_back) {
  auto found = find_entry_for_path(ledger.entries, path_text(target));
  if (!found) return;
  auto stamp = stamp_of(target);
  if (!stamp) return;
  auto& e = ledger.entries[*found];
  // An equal stamp means the file was not rewritten since the entry was prepared, so the recorded
  // digest stays. Otherwise the caller's fingerprint is used if its size agrees with the disk, and
  // the file is hashed if not: a read-back of 100 bytes is dropped when the file now has 120.
  if (!(e.target_stamp && *e.target_stamp == *stamp)) {
    e.written = read_back && read_back->size == stamp->size ? *read_back : fingerprint_file(target);
  }
  e.written_size = stamp->size;
  e.written_mtime = stamp->mtime_ms;
  e.committed = true;
  e.removed = false;
  // The stamp serves one write. Left in place, it could make a later refresh skip a digest it
  // needs.
  e.target_stamp.reset();
}

}  // namespace

void refresh_recorded_file_digest(Ledger& ledger, const stdfs::path& target) {
  refresh_recorded_digest(ledger, target, nullptr);
}

void refresh_recorded_file_digest(Ledger& ledger, const stdfs::path& target, const Fp& read_back) {
  refresh_recorded_digest(ledger, target, &read_back);
}

// Marks a file as installed without a known digest. Because written is empty, detect_install_drift
// passes over the entry instead of comparing it with outdated content.
void ledger_entry_for_install_or_insert(Ledger& ledger, std::string_view game, std::string_view root,
                                        const stdfs::path& target) {
  const auto text = path_text(target);
  auto found = find_entry_for_path(ledger.entries, text);
  if (!found) {
    ledger.entries.push_back(make_entry(game, root, text, std::nullopt));
    found = ledger.entries.size() - 1;
  }
  ledger.entries[*found].written.reset();
  ledger.entries[*found].committed = true;
}

// Succeeds without change when no entry matches, so it can be repeated. The backup goes first and
// the entry last: if the deletion fails, the entry still names the file and the call can be tried
// again.
Result<void, std::string> drop_ledger_entry_and_backup(Ledger& ledger, std::string_view game, std::string_view root,
                                                       const stdfs::path& target) {
  RIDOD_TRY_VOID(check_ledger_records_in_root(ledger, game, root));
  const auto text = path_text(target);
  for (std::size_t i = 0; i < ledger.entries.size(); ++i) {
    auto& e = ledger.entries[i];
    if (!entry_of_install(e, game, root) || !text::paths_equal_normalized(e.path, text)) continue;
    if (e.backup && path_readable(stdfs::path(*e.backup))) {
      const stdfs::path backup(*e.backup);
      (void)clear_readonly_attribute(backup);
      auto removed = platform::remove_file(backup);
      if (!removed) return fail(std::string(backup_delete_failed_prefix) + removed.error().display());
    }
    ledger.entries.erase(ledger.entries.begin() + static_cast<std::ptrdiff_t>(i));
    // Leaves at once, since erase has invalidated the reference and shifted the later indexes.
    return ok;
  }
  return ok;
}

// Reports a target that holds the expected content although no entry records it. A text comes back
// when the ".bak" is missing or holds that same content, so no original is at hand; a ".bak" with
// other content gives none. A failed probe also returns its error as the text.
std::optional<std::string> describe_untracked_install_state(const Ledger& ledger, std::string_view root,
                                                            const stdfs::path& target,
                                                            const std::optional<Fp>& expected) {
  if (!expected) return std::nullopt;
  if (find_entry_for_path(ledger.entries, path_text(target))) return std::nullopt;
  if (!file_matches_any_digest(target, {*expected})) return std::nullopt;
  const auto bak = bak_sibling_path(target);
  auto probe = probe_path_kind(bak);
  if (!probe) return std::move(probe).error();
  if (std::holds_alternative<PathMissing>(*probe) || file_matches_any_digest(bak, {*expected})) {
    RestoreResultView names;
    record_relative_path_under_root(names, root, path_text(target));
    return format_file_list_message(names.needs_repair_files, names.needs_repair_files.size(), stopped_before_note);
  }
  return std::nullopt;
}

// Adds the entry before the backup is made and returns the path to copy to. An index already
// recorded, or a backup file already on disk, is refused, so an earlier original is not
// overwritten.
Result<stdfs::path, std::string> record_poe2_backup_intent(Ledger& ledger, std::string_view root,
                                                           const stdfs::path& index) {
  const auto backup = with_suffix(index, ".ridod-orig");
  RIDOD_TRY_VOID(check_path_inside_install_root(root, path_text(index)));
  RIDOD_TRY_VOID(check_path_inside_install_root(root, path_text(backup)));
  const std::string refused = std::string(restore_first_category) + " steamVerifyRequired";
  if (find_entry_for_path(ledger.entries, path_text(index))) return fail(refused);
  auto status = platform::metadata_follow(backup);
  if (status) return fail(refused);
  // Just "not found" proves the backup name is free. Another error could hide an existing file, so
  // it ends the call.
  if (!status.error().is_not_found()) return fail(status.error().display());
  auto e = make_entry("poe2", root, path_text(index), path_text(backup));
  e.snapshot_backup = true;
  e.poe2_backup_pending = true;
  e.target_stamp = stamp_of(index);
  ledger.entries.push_back(std::move(e));
  return backup;
}

// Lowers the flag and leaves the entry with its backup path. A second call fails, because the flag
// is already down.
Result<void, std::string> clear_poe2_backup_intent(Ledger& ledger, const stdfs::path& index) {
  auto found = find_entry_for_path(ledger.entries, path_text(index));
  if (!found || !ledger.entries[*found].poe2_backup_pending) return fail(std::string(poe2_intent_missing_text));
  ledger.entries[*found].poe2_backup_pending = false;
  return ok;
}

bool poe2_backup_pending_for(const Ledger& ledger, std::string_view root, const stdfs::path& index) {
  const auto text = path_text(index);
  return std::any_of(ledger.entries.begin(), ledger.entries.end(), [&](const Entry& e) {
    return e.poe2_backup_pending && entry_of_install(e, "poe2", root) && text::paths_equal_normalized(e.path, text);
  });
}

bool ledger_has_install(const Ledger& ledger, std::string_view game, std::string_view root) {
  return std::any_of(ledger.entries.begin(), ledger.entries.end(),
                     [&](const Entry& e) { return entry_of_install(e, game, root); }) ||
         std::any_of(ledger.created_dirs.begin(), ledger.created_dirs.end(),
                     [&](const DirEntry& d) { return dir_of_install(d, game, root); }) ||
         std::any_of(ledger.empty_dirs.begin(), ledger.empty_dirs.end(),
                     [&](const EmptyDir& d) { return empty_dir_of_install(d, game, root); });
}

// Counts entries and created folders, not the two empty-folder lists. With no paths given, each
// such record of the install is outside, so the answer is whether one exists.
bool ledger_has_records_outside(const Ledger& ledger, std::string_view game, std::string_view root,
                                const std::vector<std::string>& paths) {
  auto outside = [&](const std::string& path) {
    return paths.empty() || std::none_of(paths.begin(), paths.end(), [&](const std::string& p) {
             return text::paths_equal_normalized(path, p);
           });
  };
  for (const auto& e : ledger.entries) {
    if (entry_of_install(e, game, root) && outside(e.path)) return true;
  }
  for (const auto& d : ledger.created_dirs) {
    if (dir_of_install(d, game, root) && outside(d.path)) return true;
  }
  return false;
}

std::uint64_t detect_install_drift(const Ledger& ledger, std::string_view game, std::string_view root) {
  std::uint64_t count = 0;
  for (const auto& e : ledger.entries) {
    if (!e.committed || !entry_of_install(e, game, root)) continue;
    const stdfs::path target(e.path);
    // For a file recorded as removed the test is reversed: it has drifted when it is back on disk.
    if (e.removed) {
      if (path_readable(target)) ++count;
      continue;
    }
    if (!e.written) continue;
    auto stamp = stamp_of(target);
    // A matching stamp spares hashing the file. If just the time moved, say from 5000 to 6000, the
    // digest decides, and equal content is not drift.
    if (stamp && stamp->size == e.written_size && stamp->mtime_ms == e.written_mtime) continue;
    if (!file_matches_any_digest(target, {*e.written})) ++count;
  }
  for (const auto& d : ledger.created_dirs) {
    if (!d.committed || !dir_of_install(d, game, root)) continue;
    auto status = platform::metadata_follow(stdfs::path(d.path));
    if (!status || !status->is_directory()) ++count;
  }
  return count;
}

namespace {

// An entry whose backup is gone is reset first, so it does not go on promising an original. An
// entry found by path keeps its own game and root; the arguments are used for a new one.
void record_written_file(Ledger& ledger, std::string_view game, std::string_view root, const stdfs::path& file,
                         const Fp* read_back) {
  const auto text = path_text(file);
  if (auto found = find_entry_for_path(ledger.entries, text)) {
    const auto& e = ledger.entries[*found];
    if (e.backup && !path_readable(stdfs::path(*e.backup))) reset_ledger_entry_record(ledger.entries, *found);
  } else {
    ledger.entries.push_back(make_entry(game, root, text, std::nullopt));
  }
  refresh_recorded_digest(ledger, file, read_back);
}

}  // namespace

void record_written_file_in_ledger(Ledger& ledger, std::string_view game, std::string_view root,
                                   const stdfs::path& file) {
  record_written_file(ledger, game, root, file, nullptr);
}

void record_written_file_in_ledger(Ledger& ledger, std::string_view game, std::string_view root,
                                   const stdfs::path& file, const Fp& read_back) {
  record_written_file(ledger, game, root, file, &read_back);
}

std::optional<stdfs::path> find_ledger_backup_path(const Ledger& ledger, std::string_view game, std::string_view root,
                                                   const stdfs::path& file) {
  const auto text = path_text(file);
  for (const auto& e : ledger.entries) {
    if (e.game == game && text::paths_equal_for_game(game, root, e.root) && text::paths_equal_normalized(e.path, text)) {
      // The first matching entry settles the answer. A returned path comes from the record and may
      // not exist on disk.
      if (!e.backup) return std::nullopt;
      return stdfs::path(*e.backup);
    }
  }
  return std::nullopt;
}

void record_created_empty_dir(Ledger& ledger, std::string_view game, std::string_view root,
                              const stdfs::path& folder) {
  const auto text = path_text(folder);
  auto same = [&](const EmptyDir& d) {
    return d.game == game && text::paths_equal_for_game(game, root, d.root) && text::paths_equal_normalized(d.path, text);
  };
  // Taken off the deferred list even if the folder is already in empty_dirs, so that it does not
  // stand in both. Repeating the call adds nothing.
  std::erase_if(ledger.deferred_empty_dirs, same);
  if (std::none_of(ledger.empty_dirs.begin(), ledger.empty_dirs.end(), same)) {
    ledger.empty_dirs.push_back(EmptyDir{std::string(game), std::string(root), text});
  }
}

namespace {

template <class Record, class Belongs>
void replace_records(std::vector<Record>& current, const std::vector<Record>& saved, Belongs belongs) {
  std::erase_if(current, belongs);
  for (const auto& record : saved) {
    if (belongs(record)) current.push_back(record);
  }
}

}  // namespace

void restore_ledger_records_for_root(Ledger& current, const Ledger& saved, std::string_view game,
                                     std::string_view root) {
  replace_records(current.entries, saved.entries, [&](const Entry& e) { return entry_of_install(e, game, root); });
  replace_records(current.created_dirs, saved.created_dirs,
                  [&](const DirEntry& d) { return dir_of_install(d, game, root); });
  replace_records(current.empty_dirs, saved.empty_dirs,
                  [&](const EmptyDir& d) { return empty_dir_of_install(d, game, root); });
  replace_records(current.deferred_empty_dirs, saved.deferred_empty_dirs,
                  [&](const EmptyDir& d) { return empty_dir_of_install(d, game, root); });
}

Ledger copy_ledger_records_for(const Ledger& ledger, std::string_view game, std::string_view root) {
  Ledger copy;
  // Starting from an empty ledger, the erase step finds nothing and the matching records are all
  // that gets copied.
  restore_ledger_records_for_root(copy, ledger, game, root);
  return copy;
}

std::vector<GameRoot> collect_distinct_game_roots(const Ledger& ledger) {
  std::vector<GameRoot> out;
  auto add = [&](const std::string& game, const std::string& root) {
    std::string used = root;
    // For example "/g/Lost Ark/EFGame" becomes "/g/Lost Ark", so records made with either form
    // yield one pair. The folder name is compared without regard to ASCII case.
    if (game == "lostark") {
      const stdfs::path p(root);
      auto name = p.filename().string();
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (name == "efgame") used = path_text(p.parent_path());
    }
    const bool known = std::any_of(out.begin(), out.end(), [&](const GameRoot& g) {
      return g.game == game && text::paths_equal_for_game(game, g.root, used);
    });
    if (!known) out.push_back({game, used});
  };
  for (const auto& e : ledger.entries) add(e.game, e.root);
  for (const auto& d : ledger.created_dirs) add(d.game, d.root);
  for (const auto& d : ledger.empty_dirs) add(d.game, d.root);
  for (const auto& d : ledger.deferred_empty_dirs) add(d.game, d.root);
  return out;
}

}  // namespace ridod::ledger
