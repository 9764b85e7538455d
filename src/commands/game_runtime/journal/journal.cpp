/*
 * Saves the files a transaction may touch and puts them back when it did not commit.
 * write_runtime_journal stores copies first and active.json last; the presence of that index is
 * the one sign that a journal is open. recover_runtime_journal replays the copies, merges the
 * saved ledger records into the current ledger, and ends in remove_runtime_journal, the same
 * function that commits a finished transaction. The position of a file in the index links it to
 * its copy, so writer and reader must keep the same order.
 */
#include "commands/game_runtime/journal/journal.hpp"

#include <algorithm>
#include <set>

#include "commands/ledger/bookkeeping.hpp"
#include "commands/ledger/ledger_records.hpp"
#include "commands/ledger/ledger_store.hpp"
#include "core/crypto/sha256.hpp"
#include "core/fs/durable_write.hpp"
#include "core/fs/file_read.hpp"
#include "core/fs/path_safety.hpp"
#include "core/text/path_text.hpp"
#include "core/text/unicode.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"

namespace ridod::runtime_journal {

namespace stdfs = std::filesystem;

namespace {

std::string text_of(const stdfs::path& path) { return text::lossy_utf8(path.native()); }

RuntimeStatus message(std::string_view text) { return classify_failure_text(text); }

RuntimeStatus io(IoError error) { return classify_failure_io_error(std::move(error)); }

// False stands for every failed lookup, not just for a missing path. Where the difference matters,
// as for listed files and the ledger, the code looks at the error itself.
bool readable(const stdfs::path& path) { return static_cast<bool>(platform::metadata_follow(path)); }

// The root-relative "/"-separated text of a path inside the root.
std::optional<std::string> relative_text(const stdfs::path& root, const stdfs::path& path) {
  auto relative = text::relative_path_under_root(text_of(root), text_of(path));
  if (!relative) return std::nullopt;
  auto out = text::lossy_utf8(relative->generic_string());
  // generic_string converts only separators the platform knows, so backslashes are replaced as
  // well. Recovery sorts folders by counting "/" and relies on this form.
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// The number is the file's place in Index::files. Absent files use up a number without a copy:
// with the second of three files absent, the folder holds 0.bin and 2.bin.
stdfs::path copy_path(const stdfs::path& journal, std::size_t position) {
  return journal / (std::to_string(position) + ".bin");
}

// The folder lies beside the ledger, outside the saved file list, and its name depends on key and
// root_part alone, so a later run finds it again without stored state.
std::filesystem::path named_dir(const stdfs::path& ledger_path, std::string_view key, std::string_view root_part) {
  const std::string digest = crypto::sha256_hex(std::string(key) + ":" + std::string(root_part));
  return ledger_path.parent_path() / (std::string(journal_prefix) + digest);
}

// Reads under the same size cap that the writer enforces. A file that does not parse is a failure
// here; the callers decide whether that stops them.
Result<Index, RuntimeStatus> read_index(const stdfs::path& journal) {
  auto bytes = RIDOD_TRY(fs::read_regular_file_capped(journal / "active.json", journal_index_cap));
  auto index = json::from_text<Index>(bytes);
  if (!index) return fail(classify_failure_display(index.error().display()));
  return std::move(*index);
}

}  // namespace

// The form is built on the first call and then shared. The field names are the stored format:
// renaming one would keep recovery from reading journals that are still open.
const json::RecordForm<Saved>& json_record(json::Tag<Saved>) {
  static const auto declared = json::RecordForm<Saved>("Saved", json::Casing::snake, json::UnknownKeys::skip)
                               .field("relative", &Saved::relative)
                               .field("existed", &Saved::existed);
  return declared;
}

const json::RecordForm<Index>& json_record(json::Tag<Index>) {
  static const auto declared = json::RecordForm<Index>("Index", json::Casing::snake, json::UnknownKeys::skip)
                               .field("root", &Index::root)
                               .field("game", &Index::game)
                               .field("files", &Index::files)
                               .field("dirs", &Index::dirs)
                               .field("ledger_existed", &Index::ledger_existed);
  return declared;
}

// Hashes the root's normalized form, so that spellings which normalize alike lead to the same
// folder.
stdfs::path runtime_journal_dir(const stdfs::path& root, const stdfs::path& ledger_path, std::string_view ledger_key) {
  return named_dir(ledger_path, ledger_key, text::hash_normalized_root_path(text_of(root)));
}

// Uses the root's text as given, so another spelling of the same root gives another name. The
// folder scan in recover_all_runtime_journals covers such cases by comparing the root stored in
// the index.
stdfs::path legacy_runtime_journal_dir(const stdfs::path& root, const stdfs::path& ledger_path,
                                       std::string_view ledger_key) {
  return named_dir(ledger_path, ledger_key, text_of(root));
}

Result<stdfs::path, RuntimeStatus> begin_runtime_journal(const stdfs::path& root, const stdfs::path& ledger_path,
                                                         std::string_view ledger_key,
                                                         const std::vector<stdfs::path>& files) {
  return write_runtime_journal(root, ledger_path, ledger_key, files,
                               runtime_journal_dir(root, ledger_path, ledger_key));
}

// Returns the journal folder, which the caller needs for the commit. A failure before the index is
// written can leave the folder and some copies behind, but recovery does not count that as open.
Result<stdfs::path, RuntimeStatus> write_runtime_journal(const stdfs::path& root, const stdfs::path& ledger_path,
                                                         std::string_view ledger_key,
                                                         const std::vector<stdfs::path>& files,
                                                         const stdfs::path& journal) {
  RIDOD_TRY_VOID(fs::refuse_link_or_reparse_path(journal));
  // An index that could not be looked at may be an open journal's: begun
  // over it, this one's copies and index would replace the ones its
  // rollback needs.
  if (auto index = platform::metadata_follow(journal / "active.json"); index) {
    return fail(message(journal_open_text));
  } else if (!index.error().is_not_found()) {
    return fail(io(std::move(index).error()));
  }
  // The folder may already exist from a begin that stopped early or a commit that was cut off. It
  // is used again, and copies with the same numbers are overwritten.
  if (auto made = platform::make_directories(journal); !made) return fail(io(std::move(made).error()));

  // The set drops files named twice and fixes the order that gives the positions. The whole list
  // is validated in this pass, before the first copy is written.
  std::set<std::string> relatives;
  for (const auto& file : files) {
    auto relative = relative_text(root, file);
    if (!relative) return fail(message(journal_path_outside_text));
    RIDOD_TRY_VOID(fs::join_checked_relative_path(root, *relative));
    relatives.insert(std::move(*relative));
  }

  Index index;
  index.root = text_of(root);
  index.game = std::string(ledger_key);
  std::set<std::string> created;
  std::size_t position = 0;
  for (const auto& relative : relatives) {
    auto path = RIDOD_TRY(fs::join_checked_relative_path(root, relative));
    auto status = platform::metadata_follow(path);
    if (status) {
      auto bytes = RIDOD_TRY(fs::read_regular_file_capped(path, journal_copy_cap));
      RIDOD_TRY_VOID(fs::write_file_synced(copy_path(journal, position), bytes));
    } else if (!status.error().is_not_found()) {
      // A file that could not be looked at is not a file that was not
      // there: noted as absent, a rollback would delete it.
      return fail(io(std::move(status).error()));
    }
    // Walks up from the file to the root and notes folders that are not there yet, so a rollback
    // can remove them. For Mods/X/a.txt with only Mods present, "Mods/X" is noted.
    for (auto folder = path.parent_path(); !folder.empty(); folder = folder.parent_path()) {
      const auto shown = text_of(folder);
      if (text::paths_equal_normalized(shown, text_of(root))) break;
      auto inside = relative_text(root, folder);
      if (!inside) break;
      if (!readable(folder)) created.insert(*inside);
      // The parent of a filesystem root is itself, not an empty path, so the loop condition alone
      // would not end there.
      if (folder.parent_path() == folder) break;
    }
    // Pushed for absent files too, in step with position; skipping one would tie later files to
    // the wrong copies.
    index.files.push_back({relative, status && status->is_regular()});
    ++position;
  }
  // A ledger that could not be looked at is not one that was not there:
  // noted as absent, the rollback would give this root's records back from
  // an empty set.
  auto ledger_status = platform::metadata_follow(ledger_path);
  if (!ledger_status && !ledger_status.error().is_not_found()) return fail(io(std::move(ledger_status).error()));
  const bool ledger_existed = static_cast<bool>(ledger_status);
  if (ledger_existed) {
    auto bytes = RIDOD_TRY(fs::read_regular_file_capped(ledger_path, journal_index_cap));
    RIDOD_TRY_VOID(fs::write_file_synced(journal / "ledger.bin", bytes));
  }
  index.dirs.assign(created.begin(), created.end());
  index.ledger_existed = ledger_existed;
  auto text = json::to_json_text(index);
  if (!text) return fail(classify_failure_display(text.error().display()));
  // The reader refuses an index above this cap, so writing one would open a journal that could not
  // be rolled back. It is refused while the game root is still unchanged.
  if (text->size() > journal_index_cap) return fail(message(journal_index_too_large_text));
  platform::crash_point(crash_begin_after_copies);
  // This write opens the journal. It comes after the copies and the ledger copy, so an index that
  // can be seen has its data in place, and it is atomic, so no half-written index is found.
  RIDOD_TRY_VOID(fs::write_file_atomically(journal / "active.json", *text));
  return journal;
}

// Retiring the index is the moment of commit, hence it goes first. If the copies were deleted
// before it, a crash in between would leave an open journal with nothing to restore from.
Result<void, RuntimeStatus> remove_runtime_journal(const stdfs::path& journal) {
  RIDOD_TRY_VOID(fs::retire_file(journal / "active.json"));
  auto entries = platform::list_directory(journal);
  if (!entries) return fail(io(std::move(entries).error()));
  for (const auto& entry : *entries) {
    const auto path = journal / entry.name;
    RIDOD_TRY_VOID(fs::refuse_link_or_reparse_path(path));
    // Entries that are not regular files are left alone, and the folder removal below then fails
    // because the folder is not empty.
    if (entry.type == platform::FileType::regular) RIDOD_TRY_VOID(fs::remove_file_checked(path));
  }
  if (auto removed = platform::remove_directory(journal); !removed) return fail(io(std::move(removed).error()));
  return ok;
}

// Can be run again after stopping halfway: the copies are only read here and the index stays until
// the last call. Returning ok also covers the case that there was no open journal.
Result<void, RuntimeStatus> recover_runtime_journal(const stdfs::path& root, const stdfs::path& ledger_path,
                                                    std::string_view ledger_key, const stdfs::path& journal) {
  RIDOD_TRY_VOID(fs::refuse_link_or_reparse_path(journal));
  // Only an index that is not there means nothing to roll back.
  if (auto open = platform::metadata_follow(journal / "active.json"); !open) {
    if (open.error().is_not_found()) return ok;
    return fail(io(std::move(open).error()));
  }
  auto index = RIDOD_TRY(read_index(journal));
  // Guards against replaying copies into another game's folder, since the relative paths would fit
  // any root.
  if (!text::paths_equal_normalized(index.root, text_of(root)) || index.game != ledger_key) {
    return fail(message(journal_root_mismatch_text));
  }
  // Every path is checked before anything changes.
  for (std::size_t i = 0; i < index.files.size(); ++i) {
    RIDOD_TRY_VOID(fs::join_checked_relative_path(root, index.files[i].relative));
    if (index.files[i].existed) RIDOD_TRY_VOID(fs::refuse_link_or_reparse_path(copy_path(journal, i)));
  }
  for (const auto& dir : index.dirs) RIDOD_TRY_VOID(fs::join_checked_relative_path(root, dir));
  RIDOD_TRY_VOID(fs::refuse_link_or_reparse_path(ledger_path));

  // Stays empty when there was no ledger at begin, which gives this key and root no records to get
  // back.
  ledger::Ledger saved;
  if (index.ledger_existed) {
    auto bytes = RIDOD_TRY(fs::read_regular_file_capped(journal / "ledger.bin", journal_index_cap));
    auto parsed = ledger::parse_ledger_text(bytes);
    if (!parsed) return fail(classify_failure_owned_text(std::move(parsed).error()));
    saved = std::move(*parsed);
  }
  // The ledger is loaded as it is now and only the records of this key and root are replaced.
  // Writing ledger.bin back whole would lose what other games recorded since begin.
  auto current = ledger::load_ledger_file(ledger_path);
  if (!current) return fail(classify_failure_owned_text(std::move(current).error()));
  ledger::restore_ledger_records_for_root(*current, saved, ledger_key, text_of(root));

  for (std::size_t i = 0; i < index.files.size(); ++i) {
    auto path = RIDOD_TRY(fs::join_checked_relative_path(root, index.files[i].relative));
    if (index.files[i].existed) {
      auto bytes = RIDOD_TRY(fs::read_regular_file_capped(copy_path(journal, i), journal_copy_cap));
      RIDOD_TRY_VOID(fs::write_file_synced(path, bytes));
    } else {
      RIDOD_TRY_VOID(fs::remove_file_checked(path));
    }
  }
  platform::crash_point(crash_recover_after_files);

  // Without a ledger at begin, and with no game root left in it after the merge, the file exists
  // only because of this transaction and is retired. Records of another root keep it.
  if (index.ledger_existed || !ledger::collect_distinct_game_roots(*current).empty()) {
    RIDOD_TRY_VOID(fs::write_file_atomically(ledger_path, ledger::write_ledger_text(*current)));
  } else {
    RIDOD_TRY_VOID(fs::retire_file(ledger_path));
  }
  platform::crash_point(crash_recover_after_ledger);

  auto dirs = index.dirs;
  // Deepest first by the number of slashes: "a/b/c" has 2 and "a" has 0, so a folder is tried
  // after those inside it.
  std::stable_sort(dirs.begin(), dirs.end(), [](const std::string& a, const std::string& b) {
    return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
  });
  // The result of the removal is ignored on purpose: a folder may be gone already or hold files
  // the transaction did not create, and neither should stop the rollback.
  for (const auto& dir : dirs) {
    auto path = RIDOD_TRY(fs::join_checked_relative_path(root, dir));
    (void)platform::remove_directory(path);
  }
  platform::crash_point(crash_recover_after_dirs);
  // Comes last, because once the index is retired the steps above are not repeated.
  return remove_runtime_journal(journal);
}

// Tries the two computable names first, then scans the ledger's folder for journals of this key
// and root under another name. The first failure ends it, so a caller that gets ok can begin a new
// journal.
Result<void, RuntimeStatus> recover_all_runtime_journals(const stdfs::path& root, const stdfs::path& ledger_path,
                                                         std::string_view ledger_key) {
  RIDOD_TRY_VOID(recover_runtime_journal(root, ledger_path, ledger_key,
                                         legacy_runtime_journal_dir(root, ledger_path, ledger_key)));
  RIDOD_TRY_VOID(
      recover_runtime_journal(root, ledger_path, ledger_key, runtime_journal_dir(root, ledger_path, ledger_key)));
  const auto folder = ledger_path.parent_path();
  if (!readable(folder)) return ok;
  auto entries = platform::list_directory(folder);
  if (!entries) return fail(io(std::move(entries).error()));
  for (const auto& entry : *entries) {
    if (!text::lossy_utf8(entry.name).starts_with(journal_prefix)) continue;
    const auto journal = folder / entry.name;
    RIDOD_TRY_VOID(fs::refuse_link_or_reparse_path(journal));
    // No index means a leftover that is not open, and the scan passes it by.
    if (!readable(journal / "active.json")) continue;
    auto index = read_index(journal);
    // An index that cannot be read does not tell whose journal it is, so it must not block this
    // root. Under one of the two names tried above, the same index would have ended the call with
    // a failure.
    if (!index) continue;
    if (index->game != ledger_key || !text::paths_equal_normalized(index->root, text_of(root))) continue;
    RIDOD_TRY_VOID(recover_runtime_journal(root, ledger_path, ledger_key, journal));
  }
  return ok;
}

}  // namespace ridod::runtime_journal
