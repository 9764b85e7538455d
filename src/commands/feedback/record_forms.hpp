// The exact JSON text of records that other features own and this one
// hashes or passes on: the install ledger with its localization receipts,
// the tally of a restore and the key map of a configuration journal record.
// Keys come in the order written here (not sorted), keys marked "only when"
// are left out otherwise, and the same record always gives the same bytes:
// a confirmation hashes the compact ledger text.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"
#include "core/json/writer.hpp"

namespace ridod::feedback {

struct WrittenStamp {
  std::uint64_t size = 0;
  std::string sum;
};

struct LedgerFileEntry {
  std::string game;
  std::string root;
  std::string path;
  std::optional<std::string> backup;
  bool snapshot_backup = false;
  bool poe2_backup_pending = false;
  std::optional<std::string> game_version;
  std::vector<std::string> official;
  std::uint64_t written_size = 0;
  std::int64_t written_mtime = 0;
  bool committed = false;
  std::optional<WrittenStamp> written;
  bool removed = false;
};

struct DirEntry {
  std::string game;
  std::string root;
  std::string path;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::string version;
  bool committed = false;
};

struct EmptyDir {
  std::string game;
  std::string root;
  std::string path;
};

// The records of the language packages (payloads, versions, skipped files,
// the compatibility confirmation) are written by their own feature; they
// arrive here as the JSON values it made.
struct LocalizationReceipt {
  std::optional<std::vector<std::string>> clean_restore;
  std::optional<std::string> language;
  std::optional<std::string> version;
  std::string source_index_sha256;
  std::string applied_index_sha256;
  std::vector<json::Value> files;
  std::vector<json::Value> physical;
  bool committed = false;
  std::optional<std::string> verified_at;
  std::vector<json::Value> history;
  std::vector<json::Value> skipped_files;
  std::optional<json::Value> compatibility_confirmation;
};

struct InstallLedger {
  std::vector<LedgerFileEntry> entries;
  std::map<std::string, LocalizationReceipt> poe_localization;
  std::vector<DirEntry> created_dirs;
  std::vector<EmptyDir> empty_dirs;
  std::vector<EmptyDir> deferred_empty_dirs;
};

struct RestoreResult {
  std::uint64_t restored = 0;
  std::uint64_t removed = 0;
  std::uint64_t kept = 0;
  std::uint64_t stale = 0;
  std::uint64_t needs_repair = 0;
  std::vector<std::string> needs_repair_files;
};

struct SavedKey {
  std::string name;
  std::string value;
};
struct KeyHistory {
  std::optional<SavedKey> original;
  std::optional<SavedKey> written;
};

// Appends the compact ledger text to `out`.
void write_install_ledger_compact(const InstallLedger& ledger, std::string& out);
// A receipt as a value of an open writer (compact or indented by its style).
void write_localization_receipt(const LocalizationReceipt& receipt, json::Writer& w);
// The tally's members into an object the caller opened.
void write_restore_result_fields(const RestoreResult& result, json::Writer& w);
// `name` and the key map (ascending key ids) into an open object.
void write_journal_key_map(json::Writer& w, std::string_view name, const std::map<std::string, KeyHistory>& keys);
// `name` and the directory records into an open object.
void write_dir_records(json::Writer& w, std::string_view name, const std::vector<EmptyDir>& dirs);

}  // namespace ridod::feedback
