/*
 * Ties each installed mod entry to a receipt file whose name is the hash of its content. Writing
 * and checking go through the same text builder: the entry becomes JSON text, the text is hashed
 * to an id, and reading parses the file, rebuilds the text and compares the ids. Every path is
 * built by mod_receipt_path, which checks the id first. The last functions compare verified
 * receipts with the state file's entries.
 */
#include "commands/community_mods/transaction/receipts.hpp"

#include "commands/community_mods/failure_records.hpp"
#include "commands/community_mods/mod_entry_forms.hpp"
#include "core/crypto/sha256.hpp"
#include "core/fs/durable_write.hpp"
#include "core/fs/file_read.hpp"
#include "core/fs/path_safety.hpp"
#include "core/json/json.hpp"
#include "core/text/path_text.hpp"

namespace ridod::mod_transaction {

// An extra key beside "entry" is skipped on reading and does not take part in the check, because
// the id is rebuilt from the parsed entry alone.
const json::RecordForm<ModReceipt>& json_record(json::Tag<ModReceipt>) {
  static const auto declared = json::RecordForm<ModReceipt>("Receipt", json::Casing::camel, json::UnknownKeys::skip)
                                   .field("entry", &ModReceipt::entry);
  return declared;
}

// Uppercase digits are refused too, so one hash has one spelling. Since only 0-9 and a-f pass, an
// id used as a file name cannot hold a separator or a dot.
bool is_lower_hex_sha256(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Result<std::string, RuntimeStatus> write_mod_entry_value_text(const ModEntry& entry) {
  auto value = community_mods::stored_mod_entry_value(entry);
  if (!value) return fail(classify_failure_owned_text(std::move(value).error()));
  json::Writer w;
  w.value(*value);
  auto text = std::move(w).finish();
  if (!text) return fail(classify_failure_owned_text(text.error().display()));
  return std::move(*text);
}

// The value is already JSON and is inserted without escaping. The wrapper adds 10 bytes, so a
// value of 500 bytes gives a text of 510.
Result<std::string, RuntimeStatus> write_mod_receipt_text(const ModEntry& entry) {
  const auto value = RIDOD_TRY(write_mod_entry_value_text(entry));
  std::string text;
  text.reserve(128 + value.size());
  text += "{\"entry\":";
  text += value;
  text += "}";
  return text;
}

// The hash covers the exact bytes of the text. A change to key order, spacing or escaping would
// give new ids, and receipts already on disk would then fail their check.
Result<std::string, RuntimeStatus> serialize_mod_receipt(const ModEntry& entry) {
  const auto text = RIDOD_TRY(write_mod_receipt_text(entry));
  if (text.size() > max_receipt_bytes) return fail(classify_failure_text(receipt_too_large_text));
  return crypto::sha256_hex(text);
}

Result<std::filesystem::path, RuntimeStatus> mod_receipt_path(const std::filesystem::path& data_folder,
                                                              std::string_view receipt_id) {
  // Must stay ahead of the path building, as the id may come from a state file or an index on
  // disk.
  if (!is_lower_hex_sha256(receipt_id)) return fail(classify_failure_text(receipt_id_invalid_text));
  const auto folder = RIDOD_TRY(fs::join_checked_relative_path(data_folder, "mods/receipts"));
  return fs::join_checked_relative_path(folder, std::string(receipt_id) + ".json");
}

Result<ModReceipt, RuntimeStatus> read_mod_receipt_record(std::string_view text) {
  auto record = json::from_text<ModReceipt>(text);
  if (!record) return fail(classify_failure_owned_text(record.error().display()));
  return std::move(*record);
}

Result<ModEntry, RuntimeStatus> read_verified_mod_receipt(const std::filesystem::path& data_folder,
                                                          std::string_view receipt_id) {
  const auto path = RIDOD_TRY(mod_receipt_path(data_folder, receipt_id));
  const auto bytes = RIDOD_TRY(fs::read_regular_file_capped(path, max_receipt_bytes));
  auto record = RIDOD_TRY(read_mod_receipt_record(bytes));
  // Hashes the rebuilt text and not the file's bytes, so layout does not matter but a changed
  // field does.
  const auto id = RIDOD_TRY(serialize_mod_receipt(record.entry));
  if (id != receipt_id) return fail(classify_failure_text(receipt_mismatch_text));
  return std::move(record.entry);
}

// The caller passes the id that serialize_mod_receipt gave for this same entry. The pair is not
// compared here; one that does not belong together would be refused when it is read back.
Result<void, RuntimeStatus> write_mod_receipt(const std::filesystem::path& data_folder, std::string_view receipt_id,
                                              const ModEntry& entry) {
  const auto path = RIDOD_TRY(mod_receipt_path(data_folder, receipt_id));
  RIDOD_TRY_VOID(fs::refuse_link_or_reparse_path(path));
  const auto text = RIDOD_TRY(write_mod_receipt_text(entry));
  if (text.size() > max_receipt_bytes) return fail(classify_failure_text(metadata_too_large_text));
  return fs::write_file_atomically(path, text);
}

// A receipt can be intact and still belong to another mod, so its hash alone does not prove that
// it fits the state entry.
bool receipt_matches_entry(const ModEntry& receipt, const community_mods::Entry& entry) {
  return receipt.id == entry.mod_id && receipt.version == entry.installed_version && receipt.game == entry.game &&
         receipt.install.mod_folder == entry.mod_folder;
}

bool list_contains_scope_entry(std::span<const ReceiptScopeEntry> scope, std::string_view record_id,
                               std::string_view path) {
  for (const auto& entry : scope) {
    // Both parts must match within one entry: with (a, p) and (b, q) in the list, asking for a at
    // q gives false.
    if (entry.record_id == record_id && text::paths_equal_normalized(entry.stored_path, path)) return true;
  }
  return false;
}

std::vector<std::string> verified_mod_names_for_install(const std::filesystem::path& data_folder,
                                                        const community_mods::State& state, std::string_view game,
                                                        const std::filesystem::path& root) {
  const auto install_id = community_mods::mod_root_id(root);
  std::vector<std::string> names;
  for (const auto& entry : state.entries) {
    // Filtered before the receipt is read, so a damaged receipt of another game or root costs
    // nothing here.
    if (entry.game != game || entry.install_id != install_id) continue;
    auto receipt = read_verified_mod_receipt(data_folder, entry.receipt_id);
    // The name the mod list and the placement marker know a mod by is its folder.
    if (receipt && receipt_matches_entry(*receipt, entry)) names.push_back(receipt->install.mod_folder);
  }
  return names;
}

}  // namespace ridod::mod_transaction
