/*
 * Gives the pending backup record and the installation record their JSON form, and decides whether
 * a parsed record may be used. Loading runs in a fixed order: capped read, parse, acceptance test;
 * a failure at any step gives the same empty answer. The place a record may lie at is worked out
 * from the record's own values, so code that stores one must take its name from the functions
 * here. No state is shared beyond the static JSON tables.
 */
#include "saves/snapshot/pending_backup.hpp"

#include <algorithm>

#include "core/crypto/sha256.hpp"
#include "core/fs/durable_write.hpp"
#include "core/fs/file_read.hpp"
#include "core/fs/path_safety.hpp"
#include "platform/fs.hpp"

namespace ridod::saves {

namespace stdfs = std::filesystem;

// The words are the stored form: renaming one makes files written before unreadable. The table is
// built on the first call and kept, so the returned reference stays valid.
const json::EnumTable<SaveExitKind>& json_enum(json::Tag<SaveExitKind>) {
  static const json::EnumTable<SaveExitKind> table(
      "SaveExitKind",
      {{"normal", SaveExitKind::normal}, {"after_crash", SaveExitKind::after_crash}, {"unobserved", SaveExitKind::unobserved}});
  return table;
}

const json::EnumTable<BackupRetryReason>& json_enum(json::Tag<BackupRetryReason>) {
  static const json::EnumTable<BackupRetryReason> table("RetryReason", {{"disk_full", BackupRetryReason::disk_full},
                                                                        {"file_in_use", BackupRetryReason::file_in_use},
                                                                        {"other", BackupRetryReason::other}});
  return table;
}

// Every word of the two tables is written; nothing else can come out.
json::Value retry_reason_code_value(BackupRetryReason reason) {
  auto value = json::to_value(reason);
  return value ? std::move(*value) : json::Value();
}

// When the conversion fails nothing is appended, and the text built so far stays as it was.
void write_retry_reason_json(std::string& out, BackupRetryReason reason) {
  if (auto text = json::to_json_text(reason)) out += *text;
}

json::JsonResult<BackupRetryReason> read_retry_reason(std::string_view text) {
  return json::from_text<BackupRetryReason>(text);
}

void write_save_exit_kind_json(std::string& out, SaveExitKind kind) {
  if (auto text = json::to_json_text(kind)) out += *text;
}

json::JsonResult<SaveExitKind> read_save_exit_kind(std::string_view text) { return json::from_text<SaveExitKind>(text); }

const json::RecordForm<BackupRetry>& json_record(json::Tag<BackupRetry>) {
  static const auto declared = json::RecordForm<BackupRetry>("Retry", json::Casing::camel, json::UnknownKeys::refuse)
                                   .field("reason", &BackupRetry::reason)
                                   .field("attempts", &BackupRetry::attempts)
                                   .field("next_at", &BackupRetry::next_at);
  return declared;
}

// The order of the field calls is the order on disk, both for the written object and for the array
// form. The two fields marked as defaulted must stay last, because an array can leave out values
// only at its end: 14 fields less these two give the shortest array of 12.
const json::RecordForm<PendingBackup>& json_record(json::Tag<PendingBackup>) {
  constexpr json::FieldOptions left_out{.skip_if_none = true};
  constexpr json::FieldOptions trailing{.defaulted = true, .skip_if_none = true};
  static const auto declared =
      json::RecordForm<PendingBackup>("Pending", json::Casing::camel, json::UnknownKeys::refuse)
          .field("retry", &PendingBackup::retry, left_out)
          .field("exit", &PendingBackup::exit, left_out)
          .field("launched_at", &PendingBackup::launched_at, left_out)
          .field("key", &PendingBackup::key)
          .field("scope", &PendingBackup::scope)
          .field("store_key", &PendingBackup::store_key)
          .field("installation", &PendingBackup::installation)
          .field("slot", &PendingBackup::slot)
          .field("profile_root", &PendingBackup::profile_root, left_out)
          .field("profile_token", &PendingBackup::profile_token, left_out)
          .field("profile_origin", &PendingBackup::profile_origin, left_out)
          .field("declaration", &PendingBackup::declaration)
          .field("cloud_account", &PendingBackup::cloud_account, trailing)
          .field("processes", &PendingBackup::processes, json::FieldOptions{.defaulted = true, .skip_if_empty = true});
  return declared;
}

const json::RecordForm<PbzInstallation>& json_record(json::Tag<PbzInstallation>) {
  static const auto declared =
      json::RecordForm<PbzInstallation>("Installation", json::Casing::camel, json::UnknownKeys::refuse)
          .field("root", &PbzInstallation::root)
          .field("id", &PbzInstallation::id)
          .field("declaration", &PbzInstallation::declaration)
          .field("processes", &PbzInstallation::processes);
  return declared;
}

json::JsonResult<std::string> write_pending_backup_text(const PendingBackup& pending) {
  return json::to_json_text(pending, json::Style::compact);
}
json::JsonResult<PendingBackup> read_pending_backup_record(std::string_view text) {
  return json::from_text<PendingBackup>(text);
}
// The refresh below compares this text byte for byte with the file, so a change of style or field
// order makes it rewrite records whose values are the same.
json::JsonResult<std::string> write_pbz_installation_text(const PbzInstallation& installation) {
  return json::to_json_text(installation, json::Style::compact);
}
json::JsonResult<PbzInstallation> read_pbz_installation_record(std::string_view text) {
  return json::from_text<PbzInstallation>(text);
}

namespace {

// Both length limits are inclusive. The lower limit also keeps out the empty string, which the
// digit test alone would pass.
bool pending_is_hex(std::string_view text, std::size_t at_least, std::size_t at_most, bool lower_only) {
  if (text.size() < at_least || text.size() > at_most) return false;
  return std::all_of(text.begin(), text.end(), [&](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (!lower_only && c >= 'A' && c <= 'F');
  });
}

// The path is normalized as text only, without touching the disk: "/a/x/../b" and "/a/b" give one
// name, while links are not resolved and a difference in letter case or a trailing separator gives
// another name.
std::string pending_path_digest(const stdfs::path& path) {
  return crypto::sha256_hex(path.lexically_normal().generic_string()) + ".json";
}

// The size is tested first, so an empty member list is refused before its first element is read.
bool pending_is_pbz_declaration(const payload::VersionSaveSync& declaration) {
  return declaration.members.size() == 1 && declaration.members[0].relative_path == pbz_save_member_path;
}

// One comparison covers three rules: the list holds "PBZ.exe", is sorted and has no repeats. An
// empty list fails, since its canonical form has one name.
bool pending_is_canonical(const std::vector<std::string>& processes) {
  return processes == canonical_process_list(processes);
}

// A folder in the form places are compared in: lexically normal, without
// a trailing separator.
stdfs::path pending_folder_form(const stdfs::path& folder) {
  stdfs::path normal = folder.lexically_normal();
  // After normalizing, a trailing separator shows as an empty file name, and the parent path drops
  // just that: "/a/b/" becomes "/a/b".
  return normal.has_filename() ? normal : normal.parent_path();
}

}  // namespace

// Sorting has to come before the removal of repeats, which only drops equal neighbours. Uppercase
// letters sort before lowercase ones, so "b.exe" and "a.exe" become "PBZ.exe", "a.exe", "b.exe".
// Applying it twice changes nothing, and the canonical test relies on that.
std::vector<std::string> canonical_process_list(std::vector<std::string> names) {
  names.emplace_back(pbz_process_name);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::string live_pending_backup_name(const PendingBackup& pending) {
  if (pending.scope.game == pbz_game_key) return "pbz-" + pending.store_key + ".json";
  return pending_path_digest(pending.profile_root ? *pending.profile_root : pending.slot);
}

std::string pbz_installation_name(const stdfs::path& root) { return pending_path_digest(root); }

// The values are tested first and the place last, because the allowed places are built from those
// values.
bool accept_pending_backup(const PendingBackup& pending, const stdfs::path& folder, const stdfs::path& file) {
  // Both keys become part of file names below; with hex digits alone they cannot bring in a
  // separator or a "..". The key must be lowercase, while the store key may use either case.
  if (!pending_is_hex(pending.key, 32, 32, true) || !pending_is_hex(pending.store_key, 64, 64, false)) return false;
  const bool pbz = pending.scope.game == pbz_game_key;
  if (!pbz && pending.scope.game != "gta6") return false;
  if (!pending.scope.install || !pending_is_hex(*pending.scope.install, 12, 128, false)) return false;
  if (!pending.installation.is_absolute()) return false;
  // For this game the store key is also the scope's local player, and the slot is the installation
  // folder itself. The folders are compared as normalized text, so "/g/./p" equals "/g/p".
  if (pbz) {
    if (pending.scope.local_player != pending.store_key) return false;
    if (pending.slot.lexically_normal() != pending.installation.lexically_normal()) return false;
    if (!pending_is_pbz_declaration(pending.declaration) || !pending_is_canonical(pending.processes)) return false;
  }
  // The file must lie where the record itself says it lies, the whole path
  // and not its name alone: a record copied into another folder under its
  // own name belongs to no launch of this data folder.
  const stdfs::path at = file.lexically_normal();
  const stdfs::path home = pending_folder_form(folder);
  if (at == home / live_pending_backup_name(pending)) return true;
  if (at == home / ("frozen-" + pending.key) / "pending.json") return true;
  // Each prefix ends in its own dash and the key follows directly. The retry reason inside the
  // record is not compared with the prefix.
  for (const char* kind : {"unprotected-disk-", "unprotected-in-use-", "unprotected-other-"})
    if (at == home / (kind + pending.key + ".json")) return true;
  return false;
}

// The file name must be the digest of the root inside the record, so a record whose file was
// renamed or whose root was changed no longer loads.
bool accept_pbz_installation(const PbzInstallation& installation, const stdfs::path& file) {
  if (!installation.root.is_absolute()) return false;
  if (file.filename().string() != pbz_installation_name(installation.root)) return false;
  if (!pending_is_hex(installation.id, 12, 128, false)) return false;
  if (!pending_is_pbz_declaration(installation.declaration) || !pending_is_canonical(installation.processes)) return false;
  return std::all_of(installation.processes.begin(), installation.processes.end(), [](const std::string& name) {
    // A bare file name with something before the extension is required: "a.exe" has five
    // characters and passes, ".exe" has four and fails. The extension is matched in lowercase
    // only.
    return name.find_first_of("/\\") == std::string::npos && name.size() > 4 && name.ends_with(".exe");
  });
}

std::optional<PendingBackup> load_pending_backup(const stdfs::path& folder, const stdfs::path& file) {
  auto text = fs::read_regular_file_capped(file, pending_backup_cap);
  if (!text) return std::nullopt;
  auto pending = read_pending_backup_record(*text);
  if (!pending || !accept_pending_backup(*pending, folder, file)) return std::nullopt;
  // The place is set only after acceptance; the parsed text has no field for it.
  pending->read_from.file = file;
  return std::move(*pending);
}

std::optional<PbzInstallation> load_pbz_installation(const stdfs::path& file) {
  auto text = fs::read_regular_file_capped(file, pending_backup_cap);
  if (!text) return std::nullopt;
  auto installation = read_pbz_installation_record(*text);
  if (!installation || !accept_pbz_installation(*installation, file)) return std::nullopt;
  return std::move(*installation);
}

bool pbz_installation_record_exists(const stdfs::path& local_data_folder) {
  const stdfs::path folder = local_data_folder / "local-saves" / "pbz" / "installations";
  // Any state other than a complete chain, a missing folder included, ends here before anything is
  // listed.
  if (fs::check_path_chain_plain_dirs(folder) != fs::PathChainState::complete) return false;
  auto listing = platform::list_directory(folder);
  if (!listing) return false;
  for (const auto& entry : *listing) {
    // The first record that loads settles the answer; entries that do not load are passed over, so
    // a stray file does no harm to the search.
    if (load_pbz_installation(folder / entry.name)) return true;
  }
  return false;
}

stdfs::path pbz_installation_record_path(const stdfs::path& local_data_folder, const stdfs::path& root) {
  return local_data_folder / "local-saves" / "pbz" / "installations" / pbz_installation_name(root);
}

// The file name is derived from the root, so the acceptance test can only fail on the record's
// other values. It runs before any disk access.
bool refresh_pbz_installation_record(const stdfs::path& local_data_folder, const PbzInstallation& installation) {
  const stdfs::path file = pbz_installation_record_path(local_data_folder, installation.root);
  if (!accept_pbz_installation(installation, file)) return false;
  auto text = write_pbz_installation_text(installation);
  if (!text) return false;
  // A file that is missing, too large or unreadable counts as different and goes on to the write.
  if (auto stored = fs::read_regular_file_capped(file, pending_backup_cap); stored && *stored == *text) return true;
  return fs::write_file_atomically(file, *text).has_value();
}

}  // namespace ridod::saves
