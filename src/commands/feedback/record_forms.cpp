/*
 * Writes ledger, receipt, restore and key-history records as JSON by hand, key by key, so that
 * equal records give equal bytes. write_install_ledger_compact is the outermost writer: it makes
 * its own compact json::Writer and passes it down to the helpers for files, receipts and
 * directories. The other public functions add to a writer the caller has opened. Key order, key
 * spelling and the choice between null and a left-out key are all part of the text, so changing
 * one changes the hash of a ledger that has not changed.
 */
#include "commands/feedback/record_forms.hpp"

namespace ridod::feedback {

namespace {

// Keeps the key present with null for a missing text. Fields that should vanish instead are tested
// by the caller before it writes the key.
void write_optional_text(json::Writer& w, const std::optional<std::string>& text) {
  if (text) {
    w.string(*text);
  } else {
    w.null();
  }
}

void write_texts(json::Writer& w, const std::vector<std::string>& texts) {
  w.begin_array();
  for (const auto& t : texts) w.string(t);
  w.end_array();
}

void write_values(json::Writer& w, const std::vector<json::Value>& values) {
  w.begin_array();
  for (const auto& v : values) w.value(v);
  w.end_array();
}

// Two kinds of absence occur here: backup and written appear as null, while the two flags,
// gameVersion and official are left out altogether.
void write_file_entry(json::Writer& w, const LedgerFileEntry& e) {
  w.begin_object();
  w.key("game");
  w.string(e.game);
  w.key("root");
  w.string(e.root);
  w.key("path");
  w.string(e.path);
  w.key("backup");
  write_optional_text(w, e.backup);
  // Written only when true, so a false flag gives the same bytes as an entry that has no such key.
  if (e.snapshot_backup) {
    w.key("snapshotBackup");
    w.boolean(true);
  }
  if (e.poe2_backup_pending) {
    w.key("poe2BackupPending");
    w.boolean(true);
  }
  if (e.game_version) {
    w.key("gameVersion");
    w.string(*e.game_version);
  }
  if (!e.official.empty()) {
    w.key("official");
    write_texts(w, e.official);
  }
  w.key("writtenSize");
  w.unsigned_int(e.written_size);
  w.key("writtenMtime");
  w.signed_int(e.written_mtime);
  w.key("committed");
  w.boolean(e.committed);
  w.key("written");
  // The key is already out at this point, so one value must follow in either branch.
  if (e.written) {
    w.begin_object();
    w.key("size");
    w.unsigned_int(e.written->size);
    w.key("sum");
    w.string(e.written->sum);
    w.end_object();
  } else {
    w.null();
  }
  w.key("removed");
  w.boolean(e.removed);
  w.end_object();
}

void write_created_dir(json::Writer& w, const DirEntry& d) {
  w.begin_object();
  w.key("game");
  w.string(d.game);
  w.key("root");
  w.string(d.root);
  w.key("path");
  w.string(d.path);
  w.key("files");
  w.unsigned_int(d.files);
  w.key("bytes");
  w.unsigned_int(d.bytes);
  w.key("version");
  w.string(d.version);
  w.key("committed");
  w.boolean(d.committed);
  w.end_object();
}

// Writes a value only; the caller has just written the key it belongs to.
void write_saved_key(json::Writer& w, const std::optional<SavedKey>& key) {
  if (!key) {
    w.null();
    return;
  }
  w.begin_object();
  w.key("name");
  w.string(key->name);
  w.key("value");
  w.string(key->value);
  w.end_object();
}

}  // namespace

// Writes a complete object, so the writer must be at a place where a value may stand, such as
// right after a key.
void write_localization_receipt(const LocalizationReceipt& r, json::Writer& w) {
  w.begin_object();
  // Tests presence, not emptiness: an empty list that is set still gives "cleanRestore":[], and
  // only an unset one leaves the key out. skippedFiles below goes by emptiness instead.
  if (r.clean_restore) {
    w.key("cleanRestore");
    write_texts(w, *r.clean_restore);
  }
  w.key("language");
  write_optional_text(w, r.language);
  w.key("version");
  write_optional_text(w, r.version);
  w.key("sourceIndexSha256");
  w.string(r.source_index_sha256);
  w.key("appliedIndexSha256");
  w.string(r.applied_index_sha256);
  w.key("files");
  write_values(w, r.files);
  w.key("physical");
  write_values(w, r.physical);
  w.key("committed");
  w.boolean(r.committed);
  w.key("verifiedAt");
  write_optional_text(w, r.verified_at);
  w.key("history");
  write_values(w, r.history);
  if (!r.skipped_files.empty()) {
    w.key("skippedFiles");
    write_values(w, r.skipped_files);
  }
  if (r.compatibility_confirmation) {
    w.key("compatibilityConfirmation");
    w.value(*r.compatibility_confirmation);
  }
  w.end_object();
}

// Writes the key and its array but no surrounding object, and gives [] for an empty list. The
// ledger tests for emptiness before calling, so there an empty list leaves no key.
void write_dir_records(json::Writer& w, std::string_view name, const std::vector<EmptyDir>& dirs) {
  w.key(name);
  w.begin_array();
  for (const auto& d : dirs) {
    w.begin_object();
    w.key("game");
    w.string(d.game);
    w.key("root");
    w.string(d.root);
    w.key("path");
    w.string(d.path);
    w.end_object();
  }
  w.end_array();
}

// The top-level keys are in snake case while the records inside use camel case; both spellings
// belong to the hashed text. An empty ledger gives {"entries":[],"created_dirs":[]}.
void write_install_ledger_compact(const InstallLedger& ledger, std::string& out) {
  json::Writer w(json::Style::compact);
  w.begin_object();
  w.key("entries");
  w.begin_array();
  for (const auto& e : ledger.entries) write_file_entry(w, e);
  w.end_array();
  if (!ledger.poe_localization.empty()) {
    w.key("poe_localization");
    w.begin_object();
    // The map's ascending keys make the receipts come out in the same order however they were
    // added.
    for (const auto& [key, receipt] : ledger.poe_localization) {
      w.key(key);
      write_localization_receipt(receipt, w);
    }
    w.end_object();
  }
  w.key("created_dirs");
  w.begin_array();
  for (const auto& d : ledger.created_dirs) write_created_dir(w, d);
  w.end_array();
  if (!ledger.empty_dirs.empty()) write_dir_records(w, "empty_dirs", ledger.empty_dirs);
  if (!ledger.deferred_empty_dirs.empty()) write_dir_records(w, "deferred_empty_dirs", ledger.deferred_empty_dirs);
  w.end_object();
  // Appends and does not clear, so text the caller already has in out stays in front.
  out += w.text();
}

// Opens and closes nothing, which lets the caller put members of its own in the same object before
// or after these.
void write_restore_result_fields(const RestoreResult& r, json::Writer& w) {
  w.key("restored");
  w.unsigned_int(r.restored);
  w.key("removed");
  w.unsigned_int(r.removed);
  w.key("kept");
  w.unsigned_int(r.kept);
  w.key("stale");
  w.unsigned_int(r.stale);
  w.key("needsRepair");
  w.unsigned_int(r.needs_repair);
  w.key("needsRepairFiles");
  write_texts(w, r.needs_repair_files);
}

// Both sides of a history are written even when unset: a key with no original and a written value
// gives "original":null followed by the written name and value.
void write_journal_key_map(json::Writer& w, std::string_view name, const std::map<std::string, KeyHistory>& keys) {
  w.key(name);
  w.begin_object();
  for (const auto& [id, history] : keys) {
    w.key(id);
    w.begin_object();
    w.key("original");
    write_saved_key(w, history.original);
    w.key("written");
    write_saved_key(w, history.written);
    w.end_object();
  }
  w.end_object();
}

}  // namespace ridod::feedback
