// The install ledger's records and their exact JSON text.
//
// "install_ledger.json" is the one record of every change the program's
// installs make in game folders: each file written or deleted with where
// its original was kept (`Entry`), the folders an install created whole
// (`DirEntry`), the folders it created to hold files and removes again when
// they are empty (`EmptyDir`, also for folders whose removal was deferred),
// and the Path of Exile localization receipts (`Receipt`).
//
// What this unit promises:
// - Reading is strict about what it knows and lenient about what it does
//   not: a key no record lists is skipped (and so lost on the next save);
//   a key given twice, a value of the wrong type, a number outside its
//   width or with a fraction, a missing required key, a byte-order mark or
//   anything after the closing brace makes the whole text damaged. Every
//   record may also be given as an array of its values in key order, with
//   missing trailing values at their defaults.
// - Writing gives the same bytes for the same record: two blanks per
//   level, ": " after keys, "[]" for an empty array, no line break at the
//   end, non-ASCII text as UTF-8, members in the declared order, members
//   marked "only when" left out otherwise, receipts in ascending byte
//   order of their keys.
// - `fingerprint_*` give the content fingerprint the ledger stores: the
//   length and the 64-bit FNV-1a hash as 16 lowercase hexadecimal digits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/json/json.hpp"

namespace ridod::ledger {

// The content fingerprint of a file.
struct Fp {
  std::uint64_t size = 0;
  std::string sum;
  friend bool operator==(const Fp&, const Fp&) = default;
};

// Size and modification time (milliseconds since 1970) of a target when
// the bookkeeping last prepared it; in memory only, never stored.
struct TargetStamp {
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
  friend bool operator==(const TargetStamp&, const TargetStamp&) = default;
};

struct Entry {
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
  std::optional<Fp> written;
  bool removed = false;
  std::optional<TargetStamp> target_stamp;  // never stored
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

// ---- Path of Exile localization receipts ----
enum class Language { zh_tw, zh_cn };
enum class LocalizationPlanProblem {
  source_changed,
  target_missing,
  target_already_exists,
  required_tables_missing,
  required_fonts_missing,
};
enum class LocalizationWarning { version_mismatch, legacy_package_unverified_sources, language_slot_skipped };

struct Payload {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;
  std::optional<std::string> source_sha256;
};
struct SkippedFile {
  std::string path;
  LocalizationPlanProblem reason = LocalizationPlanProblem::source_changed;
};
struct CompatibilityConfirmation {
  std::vector<LocalizationWarning> reasons;
  std::string package_source_index_sha256;
};
struct Version {
  Language language = Language::zh_cn;
  std::string version;
  std::string source_index_sha256;
};
struct Receipt {
  std::optional<std::vector<std::string>> clean_restore;
  std::optional<Language> language;
  std::optional<std::string> version;
  std::string source_index_sha256;
  std::string applied_index_sha256;
  std::vector<Payload> files;
  std::vector<Payload> physical;
  bool committed = false;
  std::optional<std::string> verified_at;
  std::vector<Version> history;
  std::vector<SkippedFile> skipped_files;
  std::optional<CompatibilityConfirmation> compatibility_confirmation;
};

struct Ledger {
  std::vector<Entry> entries;
  std::map<std::string, Receipt> poe_localization;
  std::vector<DirEntry> created_dirs;
  std::vector<EmptyDir> empty_dirs;
  std::vector<EmptyDir> deferred_empty_dirs;
};

// The key of a Path of Exile install's receipt: the folder's comparable
// text ("/" as "\", no trailing separator, lowercased, no verbatim
// prefix), prefixed with "poe2:" for Path of Exile 2. Never fails.
enum class PoeGame { poe1, poe2 };
std::string poe_install_key(std::string_view folder, PoeGame game);

// A new entry: no backup, no version, nothing written, every flag clear.
Entry make_entry(std::string_view game, std::string_view root, std::string_view path,
                 std::optional<std::string> backup);

// The whole text as a ledger, or the parse failure's text (damaged).
Result<Ledger, std::string> parse_ledger_text(std::string_view text);
// The indented text the ledger file holds.
std::string write_ledger_text(const Ledger& ledger);
// The same keys in the same order, without spaces or line breaks: the form
// a caller hashes, so the same records always give the same bytes.
std::string write_install_ledger_compact(const Ledger& ledger);

// ---- fingerprints ----
inline constexpr std::size_t fingerprint_block_size = 1048576;
inline constexpr std::uint64_t fnv1a64_offset_basis = 0xcbf29ce484222325ULL;
inline constexpr std::uint64_t fnv1a64_prime = 0x100000001b3ULL;

// Continues an FNV-1a hash over more bytes.
std::uint64_t fnv1a64_update(std::uint64_t hash, std::string_view bytes);
// 16 lowercase hexadecimal digits, zero-padded.
std::string fnv1a64_text(std::uint64_t hash);
Fp fingerprint_bytes(std::string_view bytes);
// The file's fingerprint, none when its metadata or content cannot be read.
std::optional<Fp> fingerprint_file(const std::filesystem::path& path);

// The JSON declarations, found by argument-dependent lookup.
const json::RecordForm<Fp>& json_record(json::Tag<Fp>);
const json::RecordForm<Entry>& json_record(json::Tag<Entry>);
const json::RecordForm<DirEntry>& json_record(json::Tag<DirEntry>);
const json::RecordForm<EmptyDir>& json_record(json::Tag<EmptyDir>);
const json::RecordForm<Payload>& json_record(json::Tag<Payload>);
const json::RecordForm<SkippedFile>& json_record(json::Tag<SkippedFile>);
const json::RecordForm<CompatibilityConfirmation>& json_record(json::Tag<CompatibilityConfirmation>);
const json::RecordForm<Version>& json_record(json::Tag<Version>);
const json::RecordForm<Receipt>& json_record(json::Tag<Receipt>);
const json::RecordForm<Ledger>& json_record(json::Tag<Ledger>);
const json::EnumTable<Language>& json_enum(json::Tag<Language>);
const json::EnumTable<LocalizationPlanProblem>& json_enum(json::Tag<LocalizationPlanProblem>);
const json::EnumTable<LocalizationWarning>& json_enum(json::Tag<LocalizationWarning>);

}  // namespace ridod::ledger
