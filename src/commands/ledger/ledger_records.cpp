/*
 * Maps the install ledger's records to and from JSON text and computes the content fingerprints
 * stored in them. Each record type has a declared form listing its keys, and the JSON reader works
 * from these forms, starting at `Ledger` and going down through the nested records. Writing takes
 * the same forms except for the ledger's top level and its entries, which are written by hand, so
 * those keys exist twice and must be kept in step. Fingerprints are one running hash started from
 * a fixed basis, so a file hashed in blocks and the same bytes held in memory give equal results.
 */
#include "commands/ledger/ledger_records.hpp"

#include <array>
#include <vector>

#include "core/text/path_text.hpp"
#include "platform/fs.hpp"

namespace ridod::ledger {
namespace {

using json::Casing;
using json::FieldOptions;
using json::UnknownKeys;

// Shared option for keys that may be absent from the text: the member then keeps its initial value
// instead of the read failing.
constexpr FieldOptions defaulted{.defaulted = true};

}  // namespace

// The order of the `field` calls is part of the stored format, since it sets the order of writing
// and the meaning of a record given as an array: [12, "ab"] reads as size 12 and sum "ab".
// `declared` is a function-local static, built once on first use, so the returned reference stays
// valid; the other declarations here work the same way.
const json::RecordForm<Fp>& json_record(json::Tag<Fp>) {
  static const auto declared =
      json::RecordForm<Fp>("Fp", Casing::camel, UnknownKeys::skip).field("size", &Fp::size).field("sum", &Fp::sum);
  return declared;
}

// Used for reading entries; `write_entry` produces their text. A new member needs a line in both,
// under the same key and in the same place. It should also be `defaulted`, because a required key
// missing from one entry of an existing ledger makes the whole ledger unreadable. `target_stamp`
// is left out on purpose, as it lives in memory only.
const json::RecordForm<Entry>& json_record(json::Tag<Entry>) {
  static const auto declared = json::RecordForm<Entry>("Entry", Casing::camel, UnknownKeys::skip)
                               .field("game", &Entry::game)
                               .field("root", &Entry::root)
                               .field("path", &Entry::path)
                               .field("backup", &Entry::backup, defaulted)
                               .field("snapshot_backup", &Entry::snapshot_backup, defaulted)
                               .field("poe2_backup_pending", &Entry::poe2_backup_pending,
                                      {.key = "poe2BackupPending", .defaulted = true})
                               .field("game_version", &Entry::game_version, {.defaulted = true, .skip_if_none = true})
                               .field("official", &Entry::official, {.defaulted = true, .skip_if_empty = true})
                               .field("written_size", &Entry::written_size)
                               .field("written_mtime", &Entry::written_mtime)
                               .field("committed", &Entry::committed, defaulted)
                               .field("written", &Entry::written, defaulted)
                               .field("removed", &Entry::removed, defaulted);
  return declared;
}

// Every key is required here, so one folder record lacking, say, "version" fails the parse of the
// entire ledger, not just of that record.
const json::RecordForm<DirEntry>& json_record(json::Tag<DirEntry>) {
  static const auto declared = json::RecordForm<DirEntry>("DirEntry", Casing::camel, UnknownKeys::skip)
                               .field("game", &DirEntry::game)
                               .field("root", &DirEntry::root)
                               .field("path", &DirEntry::path)
                               .field("files", &DirEntry::files)
                               .field("bytes", &DirEntry::bytes)
                               .field("version", &DirEntry::version)
                               .field("committed", &DirEntry::committed);
  return declared;
}

const json::RecordForm<EmptyDir>& json_record(json::Tag<EmptyDir>) {
  static const auto declared = json::RecordForm<EmptyDir>("EmptyDir", Casing::camel, UnknownKeys::skip)
                               .field("game", &EmptyDir::game)
                               .field("root", &EmptyDir::root)
                               .field("path", &EmptyDir::path);
  return declared;
}

// The texts are what stored receipts hold; an enumerator can be renamed freely, but its text must
// stay as it is for existing ledgers to read back.
const json::EnumTable<Language>& json_enum(json::Tag<Language>) {
  static const json::EnumTable<Language> table("Language", {{"zh-TW", Language::zh_tw}, {"zh-CN", Language::zh_cn}});
  return table;
}

const json::EnumTable<LocalizationPlanProblem>& json_enum(json::Tag<LocalizationPlanProblem>) {
  using P = LocalizationPlanProblem;
  static const json::EnumTable<P> table("LocalizationPlanProblem", {{"sourceChanged", P::source_changed},
                                                                    {"targetMissing", P::target_missing},
                                                                    {"targetAlreadyExists", P::target_already_exists},
                                                                    {"requiredTablesMissing", P::required_tables_missing},
                                                                    {"requiredFontsMissing", P::required_fonts_missing}});
  return table;
}

const json::EnumTable<LocalizationWarning>& json_enum(json::Tag<LocalizationWarning>) {
  using W = LocalizationWarning;
  static const json::EnumTable<W> table("LocalizationWarning",
                                        {{"versionMismatch", W::version_mismatch},
                                         {"legacyPackageUnverifiedSources", W::legacy_package_unverified_sources},
                                         {"languageSlotSkipped", W::language_slot_skipped}});
  return table;
}

// `source_sha256` is the one optional key: with no value it is left out of the text, and its
// absence reads back as none.
const json::RecordForm<Payload>& json_record(json::Tag<Payload>) {
  static const auto declared = json::RecordForm<Payload>("Payload", Casing::camel, UnknownKeys::skip)
                               .field("path", &Payload::path)
                               .field("size", &Payload::size)
                               .field("sha256", &Payload::sha256)
                               .field("source_sha256", &Payload::source_sha256,
                                      {.key = "sourceSha256", .defaulted = true, .skip_if_none = true});
  return declared;
}

const json::RecordForm<SkippedFile>& json_record(json::Tag<SkippedFile>) {
  static const auto declared = json::RecordForm<SkippedFile>("SkippedFile", Casing::camel, UnknownKeys::skip)
                               .field("path", &SkippedFile::path)
                               .field("reason", &SkippedFile::reason);
  return declared;
}

const json::RecordForm<CompatibilityConfirmation>& json_record(json::Tag<CompatibilityConfirmation>) {
  static const auto declared =
      json::RecordForm<CompatibilityConfirmation>("CompatibilityConfirmation", Casing::camel, UnknownKeys::skip)
          .field("reasons", &CompatibilityConfirmation::reasons)
          .field("package_source_index_sha256", &CompatibilityConfirmation::package_source_index_sha256,
                 {.key = "packageSourceIndexSha256"});
  return declared;
}

const json::RecordForm<Version>& json_record(json::Tag<Version>) {
  static const auto declared = json::RecordForm<Version>("Version", Casing::camel, UnknownKeys::skip)
                               .field("language", &Version::language)
                               .field("version", &Version::version)
                               .field("source_index_sha256", &Version::source_index_sha256,
                                      {.key = "sourceIndexSha256"});
  return declared;
}

// `language`, `version` and `verified_at` may be absent when read but are not skipped when
// written, whereas `clean_restore`, `skipped_files` and `compatibility_confirmation` disappear
// from the text when they hold nothing.
const json::RecordForm<Receipt>& json_record(json::Tag<Receipt>) {
  static const auto declared =
      json::RecordForm<Receipt>("Receipt", Casing::camel, UnknownKeys::skip)
          .field("clean_restore", &Receipt::clean_restore, {.defaulted = true, .skip_if_none = true})
          .field("language", &Receipt::language, defaulted)
          .field("version", &Receipt::version, defaulted)
          .field("source_index_sha256", &Receipt::source_index_sha256, {.key = "sourceIndexSha256"})
          .field("applied_index_sha256", &Receipt::applied_index_sha256, {.key = "appliedIndexSha256"})
          .field("files", &Receipt::files)
          .field("physical", &Receipt::physical)
          .field("committed", &Receipt::committed)
          .field("verified_at", &Receipt::verified_at, defaulted)
          .field("history", &Receipt::history, defaulted)
          .field("skipped_files", &Receipt::skipped_files, {.defaulted = true, .skip_if_empty = true})
          .field("compatibility_confirmation", &Receipt::compatibility_confirmation,
                 {.defaulted = true, .skip_if_none = true});
  return declared;
}

// The top level uses snake case, unlike the records inside it, which use camel case. The keys and
// the skip conditions must match those in `write_ledger_in`.
const json::RecordForm<Ledger>& json_record(json::Tag<Ledger>) {
  static const auto declared =
      json::RecordForm<Ledger>("Ledger", Casing::snake, UnknownKeys::skip)
          .field("entries", &Ledger::entries)
          .field("poe_localization", &Ledger::poe_localization, {.defaulted = true, .skip_if_empty = true})
          .field("created_dirs", &Ledger::created_dirs, defaulted)
          .field("empty_dirs", &Ledger::empty_dirs, {.defaulted = true, .skip_if_empty = true})
          .field("deferred_empty_dirs", &Ledger::deferred_empty_dirs, {.defaulted = true, .skip_if_empty = true});
  return declared;
}

// The prefix keeps receipts of the two games apart even for one folder: if the normalized text is
// c:\games\poe, the keys are "poe2:c:\games\poe" and plain "c:\games\poe". These keys are stored
// in the ledger, so a change in the normalizing would leave existing receipts unfound.
std::string poe_install_key(std::string_view folder, PoeGame game) {
  const bool poe2 = game == PoeGame::poe2;
  const auto text = text::normalize_install_path_for_game(poe2 ? "poe2" : "poe1", text::normalize_path_for_compare(folder));
  return poe2 ? "poe2:" + text : text;
}

Entry make_entry(std::string_view game, std::string_view root, std::string_view path,
                 std::optional<std::string> backup) {
  Entry e;
  e.game = std::string(game);
  e.root = std::string(root);
  e.path = std::string(path);
  e.backup = std::move(backup);
  return e;
}

// The error is the parser's own text without a prefix; the loaders add their own or hand it on
// when a damaged ledger is set aside.
Result<Ledger, std::string> parse_ledger_text(std::string_view text) {
  auto ledger = json::from_text<Ledger>(text);
  if (!ledger) return fail(ledger.error().display());
  return std::move(*ledger);
}

namespace {

// An entry's flags that are false are left out, which the declared form
// cannot say, so entries are written here key by key.
void write_entry(json::Writer& w, const Entry& e) {
  w.begin_object();
  w.key("game");
  w.string(e.game);
  w.key("root");
  w.string(e.root);
  w.key("path");
  w.string(e.path);
  // The key is written even without a backup, as null, unlike "gameVersion" below, which is
  // dropped when there is no value.
  w.key("backup");
  if (e.backup) {
    w.string(*e.backup);
  } else {
    w.null();
  }
  // Leaving out a false flag loses nothing, because the declared form reads a missing key as
  // false.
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
    json::write(w, e.official);
  }
  w.key("writtenSize");
  w.unsigned_int(e.written_size);
  w.key("writtenMtime");
  w.signed_int(e.written_mtime);
  // "committed" and "removed" are written even when false, unlike the two flags above.
  w.key("committed");
  w.boolean(e.committed);
  w.key("written");
  json::write(w, e.written);
  w.key("removed");
  w.boolean(e.removed);
  w.end_object();
}

}  // namespace

namespace {

// Both public writers go through here and differ only in style, so the indented and the compact
// text cannot drift apart in keys or order.
std::string write_ledger_in(const Ledger& ledger, json::Style style) {
  json::Writer w(style);
  w.begin_object();
  w.key("entries");
  w.begin_array();
  for (const auto& e : ledger.entries) write_entry(w, e);
  w.end_array();
  // The map is sorted by key, so the receipts' order does not depend on the order in which they
  // were added.
  if (!ledger.poe_localization.empty()) {
    w.key("poe_localization");
    json::write(w, ledger.poe_localization);
  }
  // Written even when empty, as "[]", while the two lists after it are left out when empty.
  w.key("created_dirs");
  json::write(w, ledger.created_dirs);
  if (!ledger.empty_dirs.empty()) {
    w.key("empty_dirs");
    json::write(w, ledger.empty_dirs);
  }
  if (!ledger.deferred_empty_dirs.empty()) {
    w.key("deferred_empty_dirs");
    json::write(w, ledger.deferred_empty_dirs);
  }
  w.end_object();
  auto text = std::move(w).finish();
  // Every value here is a plain string, number or boolean: nothing can fail.
  return text ? std::move(*text) : std::string();
}

}  // namespace

std::string write_ledger_text(const Ledger& ledger) { return write_ledger_in(ledger, json::Style::pretty); }

std::string write_install_ledger_compact(const Ledger& ledger) {
  return write_ledger_in(ledger, json::Style::compact);
}

// Each byte is XORed in before the multiplication, which is what makes this FNV-1a rather than
// FNV-1; the product wraps modulo 2^64 as intended. Bytes are taken as unsigned, since a
// sign-extended 0xFF would flip all 64 bits instead of the low eight. Feeding "a" and then "b"
// gives the same hash as feeding "ab", and empty input returns the hash unchanged.
std::uint64_t fnv1a64_update(std::uint64_t hash, std::string_view bytes) {
  for (const unsigned char c : bytes) {
    hash ^= c;
    hash *= fnv1a64_prime;
  }
  return hash;
}

// Fills the digits from the right, four bits at a time: for 0x1F, position 15 gets "f", position
// 14 gets "1", and the remaining positions get "0". The counter must be signed for the loop to end
// after position 0.
std::string fnv1a64_text(std::uint64_t hash) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = digits[hash & 0xF];
    hash >>= 4;
  }
  return out;
}

// Empty input gives size 0 and the basis itself as the sum, "cbf29ce484222325".
Fp fingerprint_bytes(std::string_view bytes) {
  return Fp{bytes.size(), fnv1a64_text(fnv1a64_update(fnv1a64_offset_basis, bytes))};
}

// Reads block by block, so memory use stays at one block however large the file is. For a file
// that does not change meanwhile, the result equals `fingerprint_bytes` over its whole content.
std::optional<Fp> fingerprint_file(const std::filesystem::path& path) {
  auto status = platform::metadata_follow(path);
  if (!status) return std::nullopt;
  auto file = platform::File::open(path, {.mode = platform::OpenMode::read});
  if (!file) return std::nullopt;
  std::vector<std::byte> buffer(fingerprint_block_size);
  std::uint64_t hash = fnv1a64_offset_basis;
  for (;;) {
    auto got = file->read(buffer);
    // A failure partway gives none; the hash of the part read so far would look like a valid
    // fingerprint of other content.
    if (!got) return std::nullopt;
    if (*got == 0) break;
    // Only the `*got` bytes just read are hashed: after a short read the rest of the buffer still
    // holds bytes of an earlier block or its initial zeros.
    hash = fnv1a64_update(hash, std::string_view(reinterpret_cast<const char*>(buffer.data()), *got));
  }
  return Fp{status->size, fnv1a64_text(hash)};
}

}  // namespace ridod::ledger
