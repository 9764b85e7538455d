/*
 * Changes game configuration files as one recorded operation that can be kept, rolled back after
 * an interruption, or prepared for undo. `write_config_changes` saves the old bytes in a journal,
 * sets a pending marker, swaps the files one by one and finally names the operation in the ledger,
 * which is the commit. `settle_config_operation` reads the same three records: a committed
 * operation keeps its files, any other has its attempted files restored, and then the work files
 * and the marker go. The marker stays even after a successful write and blocks further writes,
 * undo and pruning, so a settle has to follow each write that set it.
 */
#include "blocks/configuration/config_journal.hpp"

#include <algorithm>
#include <utility>

#include "core/crypto/sha256.hpp"
#include "core/fs/durable_write.hpp"
#include "core/fs/path_safety.hpp"
#include "core/json/record_file.hpp"
#include "core/log/log.hpp"
#include "core/text/path_text.hpp"
#include "platform/system.hpp"

namespace ridod::blocks::config {
namespace stdfs = std::filesystem;

// The index counts from zero, so the third item of a step "x" gives "x.2".
std::string item_crash_point(std::string_view step, std::size_t index) {
  return std::string(step) + "." + std::to_string(index);
}

// ---- Records ------------------------------------------------------------------------
const json::RecordForm<Pending>& json_record(json::Tag<Pending>) {
  // Built once, on the first call, and shared afterwards. The quoted names are the keys in the
  // stored records, so renaming one also changes how records already on disk are read; this holds
  // for the other forms below too.
  static const auto declared = json::RecordForm<Pending>("Pending", json::Casing::snake)
                               .field("operation", &Pending::operation)
                               .field("attempted", &Pending::attempted);
  return declared;
}
const json::RecordForm<KeyHistory>& json_record(json::Tag<KeyHistory>) {
  static const auto declared = json::RecordForm<KeyHistory>("KeyHistory", json::Casing::snake)
                               .field("original", &KeyHistory::original)
                               .field("written", &KeyHistory::written);
  return declared;
}
const json::RecordForm<FileHistory>& json_record(json::Tag<FileHistory>) {
  static const auto declared = json::RecordForm<FileHistory>("FileHistory", json::Casing::snake)
                               .field("config_id", &FileHistory::config_id)
                               .field("keys", &FileHistory::keys);
  return declared;
}
const json::RecordForm<PreviousLedger>& json_record(json::Tag<PreviousLedger>) {
  // Holds only the part of a ledger that a journal remembers, without `directories` and
  // `committed`.
  static const auto declared = json::RecordForm<PreviousLedger>("PreviousLedger", json::Casing::snake)
                               .field("files", &PreviousLedger::files)
                               .field("initialized", &PreviousLedger::initialized);
  return declared;
}
const json::RecordForm<Ledger>& json_record(json::Tag<Ledger>) {
  static const auto declared = json::RecordForm<Ledger>("Ledger", json::Casing::snake)
                               .field("files", &Ledger::files)
                               .field("initialized", &Ledger::initialized)
                               .field("directories", &Ledger::directories)
                               .field("committed", &Ledger::committed);
  return declared;
}
const json::RecordForm<Original>& json_record(json::Tag<Original>) {
  static const auto declared = json::RecordForm<Original>("Original", json::Casing::snake)
                               .field("file", &Original::file)
                               .field("before", &Original::before)
                               .field("after_sha256", &Original::after_sha256);
  return declared;
}
const json::RecordForm<Journal>& json_record(json::Tag<Journal>) {
  // The operation is stored inside the journal although the file name carries it too. Settling,
  // undo and pruning compare the two, so a journal under the wrong name is not acted on.
  static const auto declared = json::RecordForm<Journal>("Journal", json::Casing::snake)
                               .field("operation", &Journal::operation)
                               .field("originals", &Journal::originals)
                               .field("previous", &Journal::previous);
  return declared;
}
namespace journal_detail {

constexpr std::string_view ledger_name = "ledger.json";
constexpr std::string_view pending_name = "pending.json";
constexpr std::string_view backups_name = "backups";

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }
std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

template <class T>
ConfigResult<std::optional<T>> read_record(const stdfs::path& path) {
  // An empty result is passed on as success, and the caller decides what it means: no pending
  // operation, an empty ledger, or, for a journal that settling needs, a failure.
  if (!fs::refuse_link_or_reparse_path(path)) return fail(TaskError::failed);
  auto read = json::read_capped_json_record<T>(path, max_config_record_bytes);
  if (!read) return fail(TaskError::failed);
  return std::move(*read);
}

template <class T>
ConfigResult<void> write_record(const stdfs::path& path, const T& record) {
  auto text = json::to_json_text(record);
  // Writing keeps to the same limit as reading. A record too large to be read back is refused
  // before it replaces the one on disk.
  if (!text || text->size() > max_config_record_bytes) return fail(TaskError::failed);
  if (!fs::write_file_atomically(path, *text)) return fail(TaskError::failed);
  return ok;
}

bool link_free(const stdfs::path& path) { return static_cast<bool>(fs::refuse_link_or_reparse_path(path)); }

// A missing file equals only a missing expectation. An empty file is not a missing one: no file
// against "" is false, and so is the reverse.
bool same_content(const std::optional<LockedConfigFile>& file, const std::optional<std::string>& expected) {
  if (!file) return !expected;
  return expected && file->bytes == *expected;
}
bool same_content(const std::optional<std::string>& file, const std::optional<std::string>& expected) {
  if (!file) return !expected;
  return expected && *file == *expected;
}

// A move refused because another program holds the file open is "busy":
// the page may try again once the game or tool has let go of it.
TaskError move_error(const IoError& error) {
  const auto code = error.os_code();
  if (code && (*code == win_error::sharing_violation || *code == win_error::lock_violation)) return TaskError::busy;
  return TaskError::failed;
}

// Moves without replacing; a failing move is `failed` (`busy` when the
// file is held open).
ConfigResult<void> move_no_replace(const stdfs::path& from, const stdfs::path& to) {
  if (!link_free(from) || !link_free(to)) return fail(TaskError::unavailable);
  if (auto moved = platform::rename_no_replace(from, to); !moved) return fail(move_error(moved.error()));
  return ok;
}

// Replaces `target` with `source`, keeping the old target under `backup`.
ConfigResult<void> replace_keeping(const stdfs::path& source, const stdfs::path& target, const stdfs::path& backup,
                                   const std::string& crash_between) {
  // The swap takes two moves, and between them `target` does not exist. If it stops there, the old
  // file is intact under `backup`, which is the state a rollback recognises. A `backup` that
  // already exists is refused as busy, because it may be the only copy of earlier content.
  if (!link_free(source) || !link_free(target) || !link_free(backup)) return fail(TaskError::unavailable);
  auto existing = platform::metadata_no_follow(backup);
  if (existing) return fail(TaskError::busy);
  if (!existing.error().is_not_found()) return fail(TaskError::failed);
  if (auto moved = platform::rename_no_replace(target, backup); !moved) return fail(move_error(moved.error()));
  platform::crash_point(crash_between);
  if (auto moved = platform::rename_no_replace(source, target); !moved) return fail(move_error(moved.error()));
  return ok;
}

ConfigResult<void> write_fresh_file_synced(const stdfs::path& path, std::string_view bytes) {
  if (!link_free(path)) return fail(TaskError::unavailable);
  auto file = platform::File::open(path, {.mode = platform::OpenMode::write_new, .no_follow = true});
  if (!file) return fail(TaskError::failed);
  // Empty content skips the write but still creates and syncs the file, so a change to "" leaves
  // an empty file rather than none. The sync comes before the caller moves the file into place, so
  // the new name does not point at bytes that are still unwritten.
  if (!bytes.empty() && !file->write_all(bytes)) return fail(TaskError::failed);
  if (!file->sync() || !file->close()) return fail(TaskError::failed);
  return ok;
}

ConfigResult<void> remove_file_if_present(const stdfs::path& path) {
  if (!link_free(path)) return fail(TaskError::unavailable);
  auto removed = platform::remove_file(path);
  // A file that is already gone counts as removed, so a settle that runs a second time passes over
  // work it has done before.
  if (!removed && !removed.error().is_not_found()) return fail(TaskError::failed);
  return ok;
}

// Tells whether the bytes are something other than what the operation wrote. An original without
// an after digest stands for a deletion, so any bytes found there count as different.
bool after_digest_differs(const Original& original, const std::string& bytes) {
  return !original.after_sha256 || crypto::sha256_hex(bytes) != *original.after_sha256;
}

// Capital letters are refused, so one number has one spelling apart from leading zeros, which
// `padded` evens out.
bool is_hex_number(std::string_view text, std::size_t max_digits) {
  if (text.empty() || text.size() > max_digits) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A hexadecimal number of at most 32 digits as a comparable key: the
// digits padded on the left.
std::string padded(std::string_view digits, std::size_t width) {
  // The caller has to bound the digits first, since `width - digits.size()` is unsigned and would
  // wrap. Padding makes text order equal number order: at width 4, "a" and "10" become "000a" and
  // "0010", while unpadded "a" would sort above "10".
  return std::string(width - digits.size(), '0') + std::string(digits);
}

}  // namespace journal_detail

using namespace journal_detail;

// ---- Paths ---------------------------------------------------------------------------
ConfigResult<stdfs::path> config_root_path(const stdfs::path& data_folder, std::string_view install_id,
                                           const stdfs::path& install_path) {
  const std::string install_text = install_path.string();
  auto normalized = text::normalize_windows_path_text(install_text);
  if (!link_free(install_path)) return fail(TaskError::unavailable);
  // Id and path both go into the hash, so the same id at another path gets records of its own. The
  // digest also turns a path of any length into one folder name of 64 hex digits.
  const std::string name = crypto::sha256_hex("gta6/" + std::string(install_id) + "/" + normalized);
  stdfs::path root = data_folder / "managed-config" / name;
  if (!link_free(root)) return fail(TaskError::unavailable);
  return root;
}

bool is_admitted_config_file(std::string_view relative) {
  return std::find(admitted_config_files.begin(), admitted_config_files.end(), relative) !=
         admitted_config_files.end();
}

ConfigResult<stdfs::path> resolve_config_file(const stdfs::path& game_root, std::string_view relative) {
  // The name has to equal an admitted entry character for character, and this is tested before any
  // path is built. Another letter case or separator is therefore not permitted.
  if (!is_admitted_config_file(relative)) return fail(TaskError::not_permitted);
  auto joined = fs::join_checked_relative_path(game_root, relative);
  if (!joined) return fail(TaskError::unavailable);
  return std::move(*joined);
}

bool is_valid_operation_id(std::string_view operation) {
  // The id becomes part of file names, so it may hold neither dots nor separators. Those would let
  // it leave the folder or blur the ending that is appended to it.
  if (operation.empty() || operation.size() > 128) return false;
  return std::all_of(operation.begin(), operation.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

ConfigResult<stdfs::path> config_backup_path(const stdfs::path& root, std::string_view operation) {
  if (!is_valid_operation_id(operation)) return fail(TaskError::failed);
  return root / backups_name / (std::string(operation) + ".json");
}

ConfigResult<stdfs::path> config_work_path(const stdfs::path& file, std::string_view operation, std::string_view tag) {
  if (!is_valid_operation_id(operation)) return fail(TaskError::failed);
  const std::string name = file.filename().string();
  if (name.empty()) return fail(TaskError::failed);
  // The work file sits beside the game file, so the moves stay within one folder. For "a.json",
  // operation "mods-1-2-3" and tag "staged" the name is ".ridod-a.json-mods-1-2-3.staged". The
  // name depends on nothing else, which lets a settle after a restart find the same files.
  return file.parent_path() / (".ridod-" + name + "-" + std::string(operation) + "." + std::string(tag));
}

// ---- Records on disk -------------------------------------------------------------
ConfigResult<std::optional<Pending>> read_config_pending(const stdfs::path& root) {
  return read_record<Pending>(root / pending_name);
}

ConfigResult<std::optional<std::string>> read_config_pending_operation(const stdfs::path& root) {
  auto pending = RIDOD_TRY(read_config_pending(root));
  if (!pending) return std::optional<std::string>();
  return std::optional<std::string>(std::move(pending->operation));
}

ConfigResult<Ledger> read_config_ledger(const stdfs::path& root) {
  auto ledger = RIDOD_TRY(read_record<Ledger>(root / ledger_name));
  // Before the first commit there is no ledger, and an empty one stands in for it.
  return ledger ? std::move(*ledger) : Ledger{};
}

ConfigResult<std::optional<Journal>> read_config_journal(const stdfs::path& path) { return read_record<Journal>(path); }

ConfigResult<void> write_config_pending(const stdfs::path& path, const Pending& pending) {
  return write_record(path, pending);
}

ConfigResult<void> write_config_ledger(const stdfs::path& root, const Ledger& ledger) {
  return write_record(root / ledger_name, ledger);
}

// ---- Game files --------------------------------------------------------------------
ConfigResult<std::optional<LockedConfigFile>> read_locked_config_file(const stdfs::path& path) {
  if (!link_free(path)) return fail(TaskError::unavailable);
  auto file = platform::File::open(path, {.mode = platform::OpenMode::read, .no_follow = true});
  if (!file) {
    if (file.error().is_not_found()) return std::optional<LockedConfigFile>();
    // Any failure to open other than a missing file is answered as busy, so the caller does not
    // take a file it could not look into for an absent one.
    return fail(TaskError::busy);
  }
  auto status = file->metadata();
  if (!status) return fail(TaskError::failed);
  if (!status->is_regular() || status->size > max_game_config_bytes) return fail(TaskError::unavailable);
  // One byte more than the limit is asked for, because the file may grow after its size was read.
  // A file of exactly the limit passes, and the extra byte arriving shows that it is too large.
  std::string bytes(max_game_config_bytes + 1, '\0');
  auto read = file->read_full(std::as_writable_bytes(std::span(bytes.data(), bytes.size())));
  if (!read) return fail(TaskError::failed);
  if (*read > max_game_config_bytes) return fail(TaskError::unavailable);
  bytes.resize(*read);
  // The open handle travels with the bytes, so the file stays held for as long as the caller keeps
  // this result.
  return std::optional<LockedConfigFile>(LockedConfigFile{std::move(*file), std::move(bytes)});
}

ConfigResult<std::optional<std::string>> read_config_file_bytes(const stdfs::path& path) {
  // The handle closes when this returns, so the bytes are a snapshot and the file may change right
  // after.
  auto locked = RIDOD_TRY(read_locked_config_file(path));
  if (!locked) return std::optional<std::string>();
  return std::optional<std::string>(std::move(locked->bytes));
}

ConfigResult<std::optional<std::string>> read_config_file_at(const stdfs::path& game_root, std::string_view relative) {
  auto path = RIDOD_TRY(resolve_config_file(game_root, relative));
  return read_config_file_bytes(path);
}

// ---- Writing -------------------------------------------------------------------------
ConfigResult<void> write_config_changes(const RootContext& context, std::string_view operation,
                                        const std::vector<ChangeItem>& items, Ledger new_ledger,
                                        const StillCurrentCheck& still_current) {
  // A caller without a check passes an empty function, which counts as still current.
  const auto check = [&]() -> ConfigResult<void> { return still_current ? still_current() : ConfigResult<void>(ok); };
  if (items.size() > max_change_items) return fail(TaskError::failed);
  auto pending = RIDOD_TRY(read_config_pending(context.root));
  // An earlier operation is not settled yet. Writing on would replace its marker and with it the
  // only pointer to what has to be rolled back.
  if (pending) return fail(TaskError::busy);
  auto ledger = RIDOD_TRY(read_config_ledger(context.root));

  Journal journal;
  journal.operation = std::string(operation);
  // Taken from the ledger as it is before this operation, so an undo can later return to it.
  journal.previous = PreviousLedger{ledger.files, ledger.initialized};
  for (const auto& item : items) {
    Original original;
    original.file = item.file;
    // A missing `before` means the file did not exist, and a missing `content` means it is to be
    // deleted. Both are stored as absent values, apart from empty text.
    if (item.before) original.before = bytes_of(*item.before);
    if (item.content) original.after_sha256 = crypto::sha256_hex(*item.content);
    journal.originals.push_back(std::move(original));
  }
  RIDOD_TRY_VOID(check());
  auto backup = RIDOD_TRY(config_backup_path(context.root, operation));
  // The journal reaches the disk before the marker that leads to it. In the other order a stop in
  // between would leave a marker without a journal, which settling can only answer with a failure.
  RIDOD_TRY_VOID(write_record(backup, journal));
  platform::crash_point(crash_write_after_journal);
  const stdfs::path pending_path = context.root / pending_name;
  // Zero attempted files: a settle from here has nothing to restore and only clears the marker.
  RIDOD_TRY_VOID(write_config_pending(pending_path, Pending{std::string(operation), 0}));
  platform::crash_point(crash_write_after_pending);

  for (std::size_t i = 0; i < items.size(); ++i) {
    const ChangeItem& item = items[i];
    RIDOD_TRY_VOID(check());
    auto target = RIDOD_TRY(resolve_config_file(context.game_root, item.file));
    auto held = RIDOD_TRY(read_locked_config_file(target));
    // The file has to be exactly what the change was planned on, otherwise somebody else's edit
    // would be lost. `held` stays open until after the swap.
    if (!same_content(held, item.before)) return fail(TaskError::unavailable);
    auto previous = RIDOD_TRY(config_work_path(target, operation, "previous"));
    auto staged = RIDOD_TRY(config_work_path(target, operation, "staged"));
    if (!target.has_parent_path()) return fail(TaskError::failed);
    if (!platform::make_directories(target.parent_path())) return fail(TaskError::failed);
    // The count goes up before the file is touched, so it may name a file that never changed but
    // cannot miss one that did. A stop during the third item (i = 2) leaves 3, and settling looks
    // at items 2, 1 and 0.
    RIDOD_TRY_VOID(write_config_pending(pending_path, Pending{std::string(operation), i + 1}));
    platform::crash_point(item_crash_point(crash_write_after_attempted, i));
    // The old file becomes the "previous" copy a rollback restores from;
    // the game may have written it moments ago, so its bytes reach the
    // disk before it is moved aside, or a power cut could leave a rollback
    // nothing but an empty copy to put back.
    if (held && !held->handle.sync()) return fail(TaskError::failed);
    if (!item.content) {
      RIDOD_TRY_VOID(check());
      RIDOD_TRY_VOID(move_no_replace(target, previous));
      platform::crash_point(item_crash_point(crash_write_after_set_aside, i));
    } else {
      RIDOD_TRY_VOID(write_fresh_file_synced(staged, *item.content));
      platform::crash_point(item_crash_point(crash_write_after_staged, i));
      // Staging writes and syncs a whole file, which takes time, so the check is asked again right
      // before the swap.
      RIDOD_TRY_VOID(check());
      if (held) {
        RIDOD_TRY_VOID(replace_keeping(staged, target, previous, item_crash_point(crash_write_after_set_aside, i)));
      } else {
        RIDOD_TRY_VOID(move_no_replace(staged, target));
      }
    }
    platform::crash_point(item_crash_point(crash_write_after_replace, i));
    if (held) {
      held.reset();
      // Reads the old file back under its new name. What was moved aside has to be what the
      // journal holds, or a rollback would restore something else.
      auto kept = RIDOD_TRY(read_config_file_bytes(previous));
      if (!same_content(kept, item.before)) return fail(TaskError::unavailable);
    }
    auto now = RIDOD_TRY(read_config_file_bytes(target));
    if (!same_content(now, item.content)) return fail(TaskError::unavailable);
  }
  platform::crash_point(crash_write_before_commit);
  // This ledger write is the commit. Before it, a settle puts the old files back; after it, the
  // new ones stay. The marker is left for that settle to remove.
  new_ledger.committed = std::string(operation);
  RIDOD_TRY_VOID(write_config_ledger(context.root, new_ledger));
  platform::crash_point(crash_write_after_commit);
  return ok;
}

// ---- Settling ------------------------------------------------------------------------
namespace journal_detail {

// Puts one attempted file back to what it held before the operation.
ConfigResult<void> roll_back_original(const RootContext& context, std::string_view operation, const Original& original,
                                      std::size_t index, const GameRunningCheck& game_running) {
  auto target = RIDOD_TRY(resolve_config_file(context.game_root, original.file));
  auto previous_path = RIDOD_TRY(config_work_path(target, operation, "previous"));
  auto held = RIDOD_TRY(read_locked_config_file(target));
  auto previous = RIDOD_TRY(read_config_file_bytes(previous_path));
  auto displaced_path = RIDOD_TRY(config_work_path(target, operation, "displaced"));
  auto displaced = RIDOD_TRY(read_config_file_bytes(displaced_path));
  // A displaced copy comes from an earlier rollback that was cut off. If it is not what the
  // operation wrote, it belongs to somebody else and is left where it is.
  if (displaced && after_digest_differs(original, *displaced)) return fail(TaskError::busy);

  std::optional<std::string> expected;
  // The copy set aside goes before the journal's bytes. With neither, `expected` stays empty,
  // which means the file did not exist and has to be gone again.
  if (previous) {
    expected = *previous;
  } else if (original.before) {
    expected = text_of(*original.before);
  }
  if (same_content(held, expected)) return ok;  // already back (or never changed)
  // The file is neither the old content nor what the operation wrote, so it was changed since and
  // is not overwritten.
  if (held && after_digest_differs(original, held->bytes)) return fail(TaskError::busy);
  // The write's own steps never lead here: a replaced file leaves a "previous" copy before the
  // target goes missing. Something else removed the file, so it is not brought back.
  if (!held && original.after_sha256 && !previous) return fail(TaskError::busy);
  // Asked only once a file really has to change, so a settle with nothing left to restore succeeds
  // while the game runs.
  if (game_running && game_running()) return fail(TaskError::busy);

  // `held` is set in this branch, since a missing file with nothing expected has already returned
  // above.
  if (!expected) {
    // The operation created the file: set it aside and delete it when it is
    // still exactly what was read.
    const std::string read_bytes = held->bytes;
    held.reset();
    RIDOD_TRY_VOID(move_no_replace(target, displaced_path));
    platform::crash_point(item_crash_point(crash_settle_after_displace, index));
    auto moved = RIDOD_TRY(read_config_file_bytes(displaced_path));
    // The handle was closed before the move, so another program could have written in between. In
    // that case the file goes back under its own name and the settle ends as busy.
    if (moved && *moved == read_bytes) {
      RIDOD_TRY_VOID(remove_file_if_present(displaced_path));
    } else {
      RIDOD_TRY_VOID(move_no_replace(displaced_path, target));
      return fail(TaskError::busy);
    }
  } else {
    auto undo_path = RIDOD_TRY(config_work_path(target, operation, "undo"));
    auto undo = RIDOD_TRY(read_config_file_bytes(undo_path));
    // An undo copy left by a settle that was cut off is used again when it is complete. A partial
    // one is removed and written anew.
    if (!same_content(undo, expected)) {
      RIDOD_TRY_VOID(remove_file_if_present(undo_path));
      RIDOD_TRY_VOID(write_fresh_file_synced(undo_path, *expected));
    }
    platform::crash_point(item_crash_point(crash_settle_after_undo_written, index));
    // The target is missing, for example after a stop between the two moves of a replacement, so
    // there is nothing to displace.
    if (!held) {
      RIDOD_TRY_VOID(move_no_replace(undo_path, target));
    } else {
      const std::string read_bytes = held->bytes;
      held.reset();
      RIDOD_TRY_VOID(replace_keeping(undo_path, target, displaced_path,
                                     item_crash_point(crash_settle_after_displace, index)));
      auto moved = RIDOD_TRY(read_config_file_bytes(displaced_path));
      // Differing bytes mean a write slipped in after the read. The displaced copy is kept, and
      // the next settle stops at it as busy instead of deleting it.
      if (!moved || *moved != read_bytes) return fail(TaskError::busy);
      RIDOD_TRY_VOID(remove_file_if_present(displaced_path));
    }
  }
  platform::crash_point(item_crash_point(crash_settle_after_restore, index));
  auto verify = RIDOD_TRY(read_config_file_bytes(target));
  if (!same_content(verify, expected)) return fail(TaskError::busy);
  return ok;
}

}  // namespace journal_detail

ConfigResult<bool> settle_config_operation(const RootContext& context, std::string_view operation,
                                           const GameRunningCheck& game_running) {
  auto ledger = RIDOD_TRY(read_config_ledger(context.root));
  // The result tells whether the operation is committed, not whether this call did any work.
  // Without a marker for this operation it is returned at once, so settling twice gives the same
  // answer.
  const bool committed = ledger.committed && *ledger.committed == operation;
  auto pending = RIDOD_TRY(read_config_pending(context.root));
  if (!pending || pending->operation != operation) return committed;
  auto backup = RIDOD_TRY(config_backup_path(context.root, operation));
  auto journal = RIDOD_TRY(read_config_journal(backup));
  // Besides matching the operation, the journal has to list at least as many files as were
  // attempted. This keeps every `originals[i]` below in range.
  if (!journal || journal->operation != operation || journal->originals.size() > max_change_items ||
      journal->originals.size() < pending->attempted) {
    return fail(TaskError::failed);
  }
  const std::size_t attempted = static_cast<std::size_t>(pending->attempted);
  if (!committed) {
    // Runs backwards so the last change is undone first. With 3 attempted it visits 2, 1 and 0;
    // with 0 the test ends the loop before the unsigned index could wrap.
    for (std::size_t i = attempted; i-- > 0;) {
      RIDOD_TRY_VOID(roll_back_original(context, operation, journal->originals[i], i, game_running));
    }
  }
  // The work files go before the marker: a settle cut off in between runs
  // again and finds every file already settled, while the other order
  // would leave work files that nothing ever removes.
  for (std::size_t i = 0; i < attempted; ++i) {
    auto target = RIDOD_TRY(resolve_config_file(context.game_root, journal->originals[i].file));
    for (const std::string_view tag : {"previous", "staged", "undo", "displaced"}) {
      auto work = RIDOD_TRY(config_work_path(target, operation, tag));
      (void)remove_file_if_present(work);
    }
  }
  platform::crash_point(crash_settle_after_work_files_removed);
  // The marker has to be gone before pruning, which does nothing while one exists.
  if (!fs::remove_file_checked(context.root / pending_name)) return fail(TaskError::failed);
  std::optional<std::string_view> keep;
  if (ledger.committed) keep = *ledger.committed;
  auto pruned = prune_setting_backups(context.root, keep);
  // The operation is already settled here, so a failed pruning is only logged and does not change
  // the answer.
  if (!pruned) {
    log::write_log_line("[blocks] could not prune setting backups: " +
                        std::string(payload::task_error_word(pruned.error())));
  }
  return committed;
}

// ---- Undo ------------------------------------------------------------------------------
ConfigResult<UndoPlan> prepare_config_undo(const RootContext& context, std::string_view operation,
                                           const std::vector<std::string>& page_files) {
  auto pending = RIDOD_TRY(read_config_pending(context.root));
  if (pending) return fail(TaskError::busy);
  auto ledger = RIDOD_TRY(read_config_ledger(context.root));
  // Only the operation committed last can be undone. For an older one, later changes would lie on
  // top of its files.
  if (!ledger.committed || *ledger.committed != operation) return fail(TaskError::unavailable);
  auto backup = config_backup_path(context.root, operation);
  if (!backup) return fail(TaskError::failed);
  auto journal = RIDOD_TRY(read_config_journal(*backup));
  if (!journal || !journal->previous || journal->operation != operation || journal->originals.empty() ||
      journal->originals.size() > max_change_items) {
    return fail(TaskError::unavailable);
  }
  for (const auto& original : journal->originals) {
    // Without an after digest the operation deleted the file, and there is no written content to
    // compare with, so the whole undo is refused.
    if (!original.after_sha256) return fail(TaskError::unavailable);
    if (std::find(page_files.begin(), page_files.end(), original.file) == page_files.end()) {
      return fail(TaskError::unavailable);
    }
    auto bytes = RIDOD_TRY(read_config_file_at(context.game_root, original.file));
    // Each file still has to hold exactly what the operation wrote. One file edited since then
    // refuses the plan for all of them.
    if (!bytes || crypto::sha256_hex(*bytes) != *original.after_sha256) return fail(TaskError::unavailable);
  }
  // Nothing on disk has changed up to here, and no file is held open. The plan describes what was
  // seen during the reads above.
  return UndoPlan{journal->previous, journal->originals};
}

// ---- Pruning -----------------------------------------------------------------------------
ConfigResult<void> prune_setting_backups(const stdfs::path& root, std::optional<std::string_view> protected_operation) {
  auto pending = RIDOD_TRY(read_config_pending(root));
  // The pending operation still needs its journal for a rollback, so no journal is removed until
  // it is settled.
  if (pending) return ok;
  const stdfs::path folder = root / backups_name;
  if (!link_free(folder)) return fail(TaskError::unavailable);
  auto entries = platform::list_directory(folder);
  if (!entries) {
    if (entries.error().is_not_found()) return ok;
    return fail(TaskError::failed);
  }
  struct Candidate {
    bool is_protected = false;
    std::string time;     // padded 128-bit number
    std::string counter;  // padded 64-bit number
    std::string stem;
    stdfs::path path;
  };
  std::vector<Candidate> candidates;
  for (const auto& entry : *entries) {
    if (entry.type != platform::FileType::regular) continue;
    if (!entry.name.ends_with(".json")) continue;
    const std::string stem = entry.name.substr(0, entry.name.size() - 5);
    if (!is_valid_operation_id(stem)) continue;
    std::vector<std::string_view> parts;
    std::string_view rest = stem;
    while (true) {
      const auto dash = rest.find('-');
      // Splits at every dash: "mods-1a-5f3-2" gives "mods", "1a", "5f3" and "2". The last part has
      // no dash after it, and `substr` with `npos` takes the rest.
      parts.push_back(rest.substr(0, dash));
      if (dash == std::string_view::npos) break;
      rest.remove_prefix(dash + 1);
    }
    // Journals whose names have another form are never candidates. They are neither counted nor
    // deleted.
    if (parts.size() != 4 || parts[0] != "mods" || !is_hex_number(parts[1], 8) || !is_hex_number(parts[2], 32) ||
        !is_hex_number(parts[3], 16)) {
      continue;
    }
    const stdfs::path path = folder / entry.name;
    if (!link_free(path)) continue;
    candidates.push_back(Candidate{protected_operation && *protected_operation == stem, padded(parts[2], 32),
                                   padded(parts[3], 16), stem, path});
  }
  // Sorts in descending order, so the protected journal comes first and the rest follow from the
  // highest time down, with the counter deciding between equal times.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return std::tie(a.is_protected, a.time, a.counter, a.stem, a.path) >
           std::tie(b.is_protected, b.time, b.counter, b.stem, b.path);
  });
  // The first `kept_backup_journals` entries stay. If that were 3 with five candidates, indexes 3
  // and 4 would be looked at.
  for (std::size_t i = kept_backup_journals; i < candidates.size(); ++i) {
    auto journal = read_config_journal(candidates[i].path);
    // A journal that cannot be read, or that names another operation than its file does, is left
    // in place. Only a file proven to be the journal its name claims is deleted.
    if (!journal || !*journal || (*journal)->operation != candidates[i].stem) continue;
    if (!fs::remove_file_checked(candidates[i].path)) return fail(TaskError::failed);
  }
  return ok;
}

}  // namespace ridod::blocks::config
