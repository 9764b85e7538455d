// Install receipts of community mods: "mods/receipts/<receipt id>.json",
// named by the SHA-256 of their own canonical text, so one id names one
// catalogue entry text for ever and a receipt whose content no longer
// matches its name is caught.
//
// What this unit promises:
// - The receipt text is {"entry":<value>} compact, the entry in its stored
//   value form (`upstream.permissionEvidenceRef` kept) with the keys of
//   every object in ascending byte order; strings escaped the ordinary way,
//   other characters as UTF-8. Field order on input never changes it.
// - A text over 8 MiB is refused ("Mod 回执超过上限"); an id that is not 64
//   lowercase hexadecimal characters is refused ("Mod 回执标识无效") before
//   any file is touched.
// - Reading verifies by serializing again: a pretty-printed copy of the same
//   entry verifies, any changed field gives "Mod 回执内容不符".
// - A receipt is written once through the durable writer and never
//   rewritten while it exists.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/community_mods/mod_records.hpp"
#include "content_rules/mods_catalog.hpp"
#include "core/base/failure.hpp"
#include "core/base/result.hpp"
#include "core/json/json.hpp"

namespace ridod::mod_transaction {

using content_rules::ModEntry;

inline constexpr std::uint64_t max_receipt_bytes = 8388608;
inline constexpr std::string_view receipt_too_large_text = "Mod 回执超过上限";
inline constexpr std::string_view receipt_id_invalid_text = "Mod 回执标识无效";
inline constexpr std::string_view receipt_mismatch_text = "Mod 回执内容不符";
inline constexpr std::string_view metadata_too_large_text = "Mod 事务元数据超过上限";

// The record of a receipt file: one key, `entry`.
struct ModReceipt {
  ModEntry entry;
};
const json::RecordForm<ModReceipt>& json_record(json::Tag<ModReceipt>);
// An object or a one-element array; unknown keys skipped.
Result<ModReceipt, RuntimeStatus> read_mod_receipt_record(std::string_view text);

bool is_lower_hex_sha256(std::string_view text);

// The entry value (stored form, keys sorted) as compact JSON text.
Result<std::string, RuntimeStatus> write_mod_entry_value_text(const ModEntry& entry);
Result<std::string, RuntimeStatus> write_mod_receipt_text(const ModEntry& entry);
// The receipt id of an entry.
Result<std::string, RuntimeStatus> serialize_mod_receipt(const ModEntry& entry);
Result<std::filesystem::path, RuntimeStatus> mod_receipt_path(const std::filesystem::path& data_folder,
                                                              std::string_view receipt_id);
Result<ModEntry, RuntimeStatus> read_verified_mod_receipt(const std::filesystem::path& data_folder,
                                                          std::string_view receipt_id);
// Writes the receipt file of an entry (links refused, durable write).
Result<void, RuntimeStatus> write_mod_receipt(const std::filesystem::path& data_folder, std::string_view receipt_id,
                                              const ModEntry& entry);

// Whether a receipt read for a state entry stands for what the entry says
// is installed: the same mod, version, game and folder. An operation that
// meets one that does not fails with `receipt_scope_text`.
bool receipt_matches_entry(const ModEntry& receipt, const community_mods::Entry& entry);
inline constexpr std::string_view receipt_scope_text = "Mod 回执作用域不符";

// One entry of a receipt's scope list: the identifier of the record it
// covers and the path that record is stored under.
struct ReceiptScopeEntry {
  std::string record_id;
  std::string stored_path;
};

// Whether the scope list holds an entry for the record `record_id` stored
// at `path`: the identifier compared byte for byte, the path by
// `text::paths_equal_normalized` (case, separators and the verbatim prefix
// do not count). The walk stops at the first entry that matches; an entry
// that matches only one of the two does not count. An operation whose
// record is not in its receipt's scope fails with `receipt_scope_text`.
bool list_contains_scope_entry(std::span<const ReceiptScopeEntry> scope, std::string_view record_id,
                               std::string_view path);

// The mod folders (the names the mod list and the placement marker use)
// of the state's entries of one game and install root whose receipts read,
// verify and match their entry, in state order, each as its receipt names
// it. An entry whose receipt does not is left out: nothing vouches for
// what it names.
std::vector<std::string> verified_mod_names_for_install(const std::filesystem::path& data_folder,
                                                        const community_mods::State& state, std::string_view game,
                                                        const std::filesystem::path& root);

}  // namespace ridod::mod_transaction
