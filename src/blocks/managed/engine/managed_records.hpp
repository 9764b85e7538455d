// The checked records of one managed installation: the state file
// "ledger.json" (`Snapshot`), the journal "active.json" (`Decision`) and the
// rollback receipt "recovered.json" (`RecoveryReceipt`), each stored as a
// `Checked` envelope {"payload": ..., "checksum": ...}.
//
// What this unit promises:
// - One canonical form: compact JSON, keys in the declared order, maps in
//   byte order of their keys, no trailing line break. The checksum is the
//   lowercase SHA-256 hex of the payload's canonical text, so equal content
//   always has equal checksums and a file reformatted by hand (other key
//   order, white space) still verifies, while any changed value or added
//   key does not.
// - An envelope longer than 8 MiB is never written ("Mod 事务元数据超过上限");
//   exactly 8 MiB is. Readers read at most 16 MiB. A record's envelope can
//   be measured without writing it (`measure_checked_record`).
// - Writes go through the durable writer (a flushed "durable-tmp" sibling
//   moved over the target), links on the path refused; a failed write keeps
//   the previous file.
// - A stored record that does not parse, carries an unknown key, or whose
//   checksum differs is `InconsistentState`; a missing file is none.
// - Optional parts are written as the installation's files have always
//   had them: `lastOperation` as null when absent, `lastReceipt` and
//   `disabledMods` left out when absent or empty, `gta6Mod` only when true,
//   `repairBackup` only when present.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "blocks/foundation/managed_states.hpp"
#include "blocks/managed/engine/managed_error.hpp"
#include "core/json/json.hpp"

namespace ridod::blocks {
// {"changedCount", "restoredCount", "keptCount", "unprocessed"}: the engine's
// receipt as the managed records store it.
const json::RecordForm<Receipt>& json_record(json::Tag<Receipt>);
}  // namespace ridod::blocks

namespace ridod::managed {

inline constexpr std::uint64_t checked_record_write_cap = 8ULL * 1024 * 1024;
inline constexpr std::uint64_t checked_record_read_cap = 16ULL * 1024 * 1024;
inline constexpr std::string_view record_too_large_text = "Mod 事务元数据超过上限";
// Sizes at or above this are refused wherever a stamp is read from a record.
inline constexpr std::uint64_t max_stamp_size = std::uint64_t{1} << 53;

// Size and lowercase SHA-256 hex of a file's bytes, {"size", "sha256"}.
struct FileStamp {
  std::uint64_t size = 0;
  std::string sha256;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
const json::RecordForm<FileStamp>& json_record(json::Tag<FileStamp>);
// Both absent, or both present with equal size and digest.
bool same_content(const std::optional<FileStamp>& a, const std::optional<FileStamp>& b);
// A size below 2^53 and 64 lowercase hex digits.
bool is_valid_stamp(const FileStamp& stamp);
bool is_lower_hex_sha256(std::string_view text);

// The installation a record belongs to: {"game", "installId", "root"}.
struct InstallScope {
  std::string game;
  std::string install_id;
  std::string root;
  friend bool operator==(const InstallScope&, const InstallScope&) = default;
};
const json::RecordForm<InstallScope>& json_record(json::Tag<InstallScope>);

// {"artifactId", "version", "sha256"}.
struct Artifact {
  std::string artifact_id;
  std::string version;
  std::string sha256;
  friend bool operator==(const Artifact&, const Artifact&) = default;
};
const json::RecordForm<Artifact>& json_record(json::Tag<Artifact>);

// {"displayName" (left out when empty), "version", "explicit", "references"}.
struct Selection {
  std::string display_name;
  std::string version;
  bool explicit_choice = false;
  std::set<std::string> references;
  friend bool operator==(const Selection&, const Selection&) = default;
};
const json::RecordForm<Selection>& json_record(json::Tag<Selection>);

// {"itemId", "artifact"}.
struct FullReceipt {
  std::string item_id;
  Artifact artifact;
  friend bool operator==(const FullReceipt&, const FullReceipt&) = default;
};
const json::RecordForm<FullReceipt>& json_record(json::Tag<FullReceipt>);

// One managed game file.
struct FileReceipt {
  std::string path;  // the planned case; the map key is upper-cased
  std::string owner;
  std::string version;
  Artifact artifact;
  std::optional<std::string> track;
  std::optional<FileStamp> original;  // none: the file did not exist before
  std::optional<FileStamp> repair_backup;
  FileStamp written;
  std::optional<bool> gta6_mod;  // written only when true
  bool is_gta6_mod() const { return gta6_mod.value_or(false); }
  friend bool operator==(const FileReceipt&, const FileReceipt&) = default;
};
const json::RecordForm<FileReceipt>& json_record(json::Tag<FileReceipt>);

// {"selection", "artifact", "paths"}.
struct DisabledMod {
  Selection selection;
  Artifact artifact;
  std::vector<std::string> paths;
  friend bool operator==(const DisabledMod&, const DisabledMod&) = default;
};
const json::RecordForm<DisabledMod>& json_record(json::Tag<DisabledMod>);

// What a transaction did: counts and the owners left unprocessed with
// their reasons (shared with the task states).
using blocks::Receipt;
// Adds one kept change of `owner` for `reason`: `keptCount` grows by one on
// every call, the owner is listed once with each reason once.
void record_name_in_ordered_set(Receipt& receipt, const std::string& owner, payload::RestoreBlockerKind reason);

// The managed state of one installation ("ledger.json").
struct Snapshot {
  std::uint8_t schema = 1;
  InstallScope scope;
  std::optional<std::string> last_operation;
  std::optional<Receipt> last_receipt;
  std::map<std::string, FullReceipt> full_by_track;
  std::map<std::string, Selection> selections;
  std::map<std::string, FileReceipt> files;  // upper-cased path -> receipt
  std::map<std::string, DisabledMod> disabled_mods;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};
const json::RecordForm<Snapshot>& json_record(json::Tag<Snapshot>);

// One game file a transaction writes.
struct Change {
  std::string path;
  std::string owner;
  std::optional<FileStamp> before;  // none: the file does not exist
  std::optional<FileStamp> after;   // none: the file is removed
  bool initialize_options = false;
  std::optional<bool> gta6_mod;  // written only when true
  bool is_gta6_mod() const { return gta6_mod.value_or(false); }
  friend bool operator==(const Change&, const Change&) = default;
};
const json::RecordForm<Change>& json_record(json::Tag<Change>);

// The vantle runtime's part of a GTA6 installation's layout.
struct Gta6Adapter {
  std::string adapter_id;
  std::string slot;  // the runtime folder below the game root
  std::string track;
  std::optional<std::string> data_root;
  std::string title_id;
  friend bool operator==(const Gta6Adapter&, const Gta6Adapter&) = default;
};
const json::RecordForm<Gta6Adapter>& json_record(json::Tag<Gta6Adapter>);

struct PbzResources {
  friend bool operator==(const PbzResources&, const PbzResources&) = default;
};
// "PbzResources", or {"Gta6": {...}}.
using Adapter = std::variant<PbzResources, Gta6Adapter>;

// Where an installation's managed files go: {"root", "adapter", "protected"}.
struct Layout {
  std::string root;
  Adapter adapter;
  std::vector<std::string> protected_paths;
  const Gta6Adapter* gta6() const { return std::get_if<Gta6Adapter>(&adapter); }
  friend bool operator==(const Layout&, const Layout&) = default;
};
const json::RecordForm<Layout>& json_record(json::Tag<Layout>);

// The journal of the transaction in progress ("active.json").
struct Decision {
  std::string operation_id;
  InstallScope scope;
  std::string prior_checksum;
  std::string next_checksum;
  std::vector<Change> files;
  std::uint64_t attempted = 0;
  std::optional<Layout> recovery_layout;
  friend bool operator==(const Decision&, const Decision&) = default;
};
const json::RecordForm<Decision>& json_record(json::Tag<Decision>);

// The receipt of a rollback that had to keep files ("recovered.json").
struct RecoveryReceipt {
  InstallScope scope;
  std::string operation_id;
  Receipt files;
  friend bool operator==(const RecoveryReceipt&, const RecoveryReceipt&) = default;
};
const json::RecordForm<RecoveryReceipt>& json_record(json::Tag<RecoveryReceipt>);

// ---- Canonical text, checksums and the envelope ------------------------------------------
ManagedResult<std::string> canonical_text(const Snapshot& payload);
ManagedResult<std::string> canonical_text(const Decision& payload);
ManagedResult<std::string> canonical_text(const RecoveryReceipt& payload);
ManagedResult<std::string> canonical_text(const FileStamp& payload);

// The checksum of a state; also what a state is compared by.
ManagedResult<std::string> checksum_snapshot(const Snapshot& payload);
ManagedResult<std::string> checksum_decision(const Decision& payload);
ManagedResult<std::string> checksum_recovery_receipt(const RecoveryReceipt& payload);
ManagedResult<std::string> checksum_file_stamp(const FileStamp& payload);

// The envelope's bytes: {"payload":<canonical payload>,"checksum":"<hex>"}.
template <class T>
ManagedResult<std::string> serialize_checked_record(const std::string& checksum, const T& payload) {
  auto text = canonical_text(payload);
  if (!text) return fail(std::move(text).error());
  std::string out = "{\"payload\":";
  out += *text;
  out += ",\"checksum\":";
  out += json::to_canonical_text(json::Value(checksum));
  out += "}";
  return out;
}

// The length of the envelope a writer would write for `payload` (a
// checksum is always 64 digits), so a plan can be refused before any of
// its work when a record it ends with would not stay within
// `checked_record_write_cap`.
ManagedResult<std::uint64_t> measure_checked_record(const Snapshot& payload);
ManagedResult<std::uint64_t> measure_checked_record(const Decision& payload);

// Writers: checksum, envelope, size cap, durable write. The error of a
// refused or failed write is a status (its text says why).
Result<void, RuntimeStatus> write_managed_snapshot(const std::filesystem::path& path, const Snapshot& payload);
Result<void, RuntimeStatus> write_managed_decision(const std::filesystem::path& path, const Decision& payload);
Result<void, RuntimeStatus> write_managed_transaction_metadata(const std::filesystem::path& path,
                                                               const RecoveryReceipt& payload);
Result<void, RuntimeStatus> write_checked_file_stamp(const std::filesystem::path& path, const FileStamp& payload);

// Parses an envelope (object with exactly "payload" and "checksum" in any
// order, or the two-element array) and verifies the checksum. Any fault is
// `InconsistentState`.
ManagedResult<Snapshot> parse_checked_snapshot(std::string_view text);
ManagedResult<Decision> parse_checked_decision(std::string_view text);
ManagedResult<RecoveryReceipt> parse_checked_recovery_receipt(std::string_view text);
ManagedResult<FileStamp> parse_checked_file_stamp(std::string_view text);

// Reads a record file (links refused, 16 MiB cap): none when missing,
// `InconsistentState` when damaged, `Io` when unreadable.
ManagedResult<std::optional<Snapshot>> read_managed_snapshot(const std::filesystem::path& path);
ManagedResult<std::optional<Decision>> read_managed_decision(const std::filesystem::path& path);
ManagedResult<std::optional<RecoveryReceipt>> read_recovery_receipt(const std::filesystem::path& path);
ManagedResult<std::optional<FileStamp>> read_checked_file_stamp(const std::filesystem::path& path);

}  // namespace ridod::managed

namespace ridod::json {
template <>
struct Codec<managed::Adapter> {
  static std::string expected();
  static JsonResult<managed::Adapter> read_text(TextReader& r);
  static JsonResult<managed::Adapter> read_value(Value& v, const ReadContext& ctx);
  static void write(Writer& w, const managed::Adapter& adapter);
};
}  // namespace ridod::json
