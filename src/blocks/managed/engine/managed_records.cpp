#include "blocks/managed/engine/managed_records.hpp"

#include <algorithm>

#include "core/crypto/sha256.hpp"
#include "core/fs/durable_write.hpp"
#include "core/fs/file_read.hpp"
#include "core/fs/path_safety.hpp"

namespace ridod::managed {

namespace {

constexpr json::FieldOptions skip_none{.skip_if_none = true};
constexpr json::FieldOptions skip_empty{.defaulted = true, .skip_if_empty = true};
constexpr json::FieldOptions skip_none_defaulted{.defaulted = true, .skip_if_none = true};

template <class T>
struct Checked {
  T payload;
  std::string checksum;
};

template <class T>
const json::RecordForm<Checked<T>>& json_record(json::Tag<Checked<T>>) {
  static const auto declared = json::RecordForm<Checked<T>>("Checked")
                                   .field("payload", &Checked<T>::payload)
                                   .field("checksum", &Checked<T>::checksum);
  return declared;
}

template <class T>
ManagedResult<std::string> canonical_of(const T& payload) {
  auto text = json::to_json_text(payload, json::Style::compact);
  if (!text) return fail(ManagedInstallError::of(ManagedInstallError::Kind::inconsistent_state));
  return std::move(*text);
}

template <class T>
ManagedResult<std::string> checksum_of(const T& payload) {
  auto text = canonical_of(payload);
  if (!text) return fail(std::move(text).error());
  return crypto::sha256_hex(*text);
}

template <class T>
ManagedResult<std::uint64_t> measure_of(const T& payload) {
  auto bytes = serialize_checked_record(std::string(64, '0'), payload);
  if (!bytes) return fail(std::move(bytes).error());
  return std::uint64_t{bytes->size()};
}

template <class T>
Result<void, RuntimeStatus> write_checked(const std::filesystem::path& path, const T& payload) {
  RIDOD_TRY_VOID(fs::refuse_link_or_reparse_path(path));
  auto checksum = checksum_of(payload);
  if (!checksum) return fail(classify_failure_text(describe(checksum.error())));
  auto bytes = serialize_checked_record(*checksum, payload);
  if (!bytes) return fail(classify_failure_text(describe(bytes.error())));
  if (bytes->size() > checked_record_write_cap) return fail(classify_failure_text(record_too_large_text));
  return fs::write_file_atomically(path, *bytes);
}

template <class T>
ManagedResult<T> parse_checked(std::string_view text) {
  const auto damaged = ManagedInstallError::of(ManagedInstallError::Kind::inconsistent_state);
  auto read = json::from_text<Checked<T>>(text);
  if (!read) return fail(damaged);
  auto recomputed = checksum_of(read->payload);
  if (!recomputed || *recomputed != read->checksum) return fail(damaged);
  return std::move(read->payload);
}

template <class T>
ManagedResult<std::optional<T>> read_checked(const std::filesystem::path& path) {
  if (auto refused = fs::refuse_link_or_reparse_path(path); !refused) return fail(from_status(refused.error()));
  auto status = platform::metadata_no_follow(path);
  if (!status) {
    if (status.error().is_not_found()) return std::optional<T>{};
    return fail(from_io(status.error()));
  }
  auto text = fs::read_regular_file_capped(path, checked_record_read_cap);
  if (!text) return fail(from_status(text.error()));
  auto parsed = parse_checked<T>(*text);
  if (!parsed) return fail(std::move(parsed).error());
  return std::optional<T>(std::move(*parsed));
}

}  // namespace

const json::RecordForm<FileStamp>& json_record(json::Tag<FileStamp>) {
  static const auto declared =
      json::RecordForm<FileStamp>("FileStamp").field("size", &FileStamp::size).field("sha256", &FileStamp::sha256);
  return declared;
}

bool same_content(const std::optional<FileStamp>& a, const std::optional<FileStamp>& b) {
  if (!a || !b) return !a && !b;
  return a->size == b->size && a->sha256 == b->sha256;
}

bool is_lower_hex_sha256(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_valid_stamp(const FileStamp& stamp) { return stamp.size < max_stamp_size && is_lower_hex_sha256(stamp.sha256); }

const json::RecordForm<InstallScope>& json_record(json::Tag<InstallScope>) {
  static const auto declared = json::RecordForm<InstallScope>("Scope")
                                   .field("game", &InstallScope::game)
                                   .field("install_id", &InstallScope::install_id)
                                   .field("root", &InstallScope::root);
  return declared;
}

const json::RecordForm<Artifact>& json_record(json::Tag<Artifact>) {
  static const auto declared = json::RecordForm<Artifact>("Artifact")
                                   .field("artifact_id", &Artifact::artifact_id)
                                   .field("version", &Artifact::version)
                                   .field("sha256", &Artifact::sha256);
  return declared;
}

const json::RecordForm<Selection>& json_record(json::Tag<Selection>) {
  static const auto declared = json::RecordForm<Selection>("Selection")
                                   .field("display_name", &Selection::display_name, skip_empty)
                                   .field("version", &Selection::version)
                                   .field("explicit", &Selection::explicit_choice)
                                   .field("references", &Selection::references);
  return declared;
}

const json::RecordForm<FullReceipt>& json_record(json::Tag<FullReceipt>) {
  static const auto declared = json::RecordForm<FullReceipt>("FullReceipt")
                                   .field("item_id", &FullReceipt::item_id)
                                   .field("artifact", &FullReceipt::artifact);
  return declared;
}

const json::RecordForm<FileReceipt>& json_record(json::Tag<FileReceipt>) {
  static const auto declared = json::RecordForm<FileReceipt>("FileReceipt")
                                   .field("path", &FileReceipt::path)
                                   .field("owner", &FileReceipt::owner)
                                   .field("version", &FileReceipt::version)
                                   .field("artifact", &FileReceipt::artifact)
                                   .field("track", &FileReceipt::track)
                                   .field("original", &FileReceipt::original)
                                   .field("repair_backup", &FileReceipt::repair_backup, skip_none_defaulted)
                                   .field("written", &FileReceipt::written)
                                   .field("gta6_mod", &FileReceipt::gta6_mod,
                                          {.key = "gta6Mod", .defaulted = true, .skip_if_none = true});
  return declared;
}

const json::RecordForm<DisabledMod>& json_record(json::Tag<DisabledMod>) {
  static const auto declared = json::RecordForm<DisabledMod>("DisabledMod")
                                   .field("selection", &DisabledMod::selection)
                                   .field("artifact", &DisabledMod::artifact)
                                   .field("paths", &DisabledMod::paths);
  return declared;
}

}  // namespace ridod::managed

namespace ridod::blocks {
// The engine's receipt as the managed records store it.
const json::RecordForm<Receipt>& json_record(json::Tag<Receipt>) {
  static const auto declared = json::RecordForm<Receipt>("Receipt", json::Casing::camel, json::UnknownKeys::skip)
                                   .field("changed_count", &Receipt::changed_count)
                                   .field("restored_count", &Receipt::restored_count)
                                   .field("kept_count", &Receipt::kept_count)
                                   .field("unprocessed", &Receipt::unprocessed);
  return declared;
}
}  // namespace ridod::blocks

namespace ridod::managed {

void record_name_in_ordered_set(Receipt& receipt, const std::string& owner, payload::RestoreBlockerKind reason) {
  receipt.kept_count += 1;
  receipt.unprocessed[owner].insert(reason);
}

const json::RecordForm<Snapshot>& json_record(json::Tag<Snapshot>) {
  static const auto declared = json::RecordForm<Snapshot>("Snapshot")
                                   .field("schema", &Snapshot::schema)
                                   .field("scope", &Snapshot::scope)
                                   .field("last_operation", &Snapshot::last_operation)
                                   .field("last_receipt", &Snapshot::last_receipt, skip_none_defaulted)
                                   .field("full_by_track", &Snapshot::full_by_track)
                                   .field("selections", &Snapshot::selections)
                                   .field("files", &Snapshot::files)
                                   .field("disabled_mods", &Snapshot::disabled_mods, skip_empty);
  return declared;
}

const json::RecordForm<Change>& json_record(json::Tag<Change>) {
  static const auto declared = json::RecordForm<Change>("Change")
                                   .field("path", &Change::path)
                                   .field("owner", &Change::owner)
                                   .field("before", &Change::before)
                                   .field("after", &Change::after)
                                   .field("initialize_options", &Change::initialize_options)
                                   .field("gta6_mod", &Change::gta6_mod,
                                          {.key = "gta6Mod", .defaulted = true, .skip_if_none = true});
  return declared;
}

const json::RecordForm<Gta6Adapter>& json_record(json::Tag<Gta6Adapter>) {
  static const auto declared = json::RecordForm<Gta6Adapter>("Gta6", json::Casing::snake, json::UnknownKeys::skip)
                                   .field("adapter_id", &Gta6Adapter::adapter_id)
                                   .field("slot", &Gta6Adapter::slot)
                                   .field("track", &Gta6Adapter::track)
                                   .field("data_root", &Gta6Adapter::data_root)
                                   .field("title_id", &Gta6Adapter::title_id);
  return declared;
}

const json::RecordForm<Layout>& json_record(json::Tag<Layout>) {
  static const auto declared = json::RecordForm<Layout>("Layout", json::Casing::snake, json::UnknownKeys::skip)
                                   .field("root", &Layout::root)
                                   .field("adapter", &Layout::adapter)
                                   .field("protected", &Layout::protected_paths);
  return declared;
}

const json::RecordForm<Decision>& json_record(json::Tag<Decision>) {
  static const auto declared = json::RecordForm<Decision>("Decision")
                                   .field("operation_id", &Decision::operation_id)
                                   .field("scope", &Decision::scope)
                                   .field("prior_checksum", &Decision::prior_checksum)
                                   .field("next_checksum", &Decision::next_checksum)
                                   .field("files", &Decision::files)
                                   .field("attempted", &Decision::attempted)
                                   .field("recovery_layout", &Decision::recovery_layout, skip_none_defaulted);
  return declared;
}

const json::RecordForm<RecoveryReceipt>& json_record(json::Tag<RecoveryReceipt>) {
  static const auto declared = json::RecordForm<RecoveryReceipt>("RecoveryReceipt")
                                   .field("scope", &RecoveryReceipt::scope)
                                   .field("operation_id", &RecoveryReceipt::operation_id)
                                   .field("files", &RecoveryReceipt::files);
  return declared;
}

ManagedResult<std::string> canonical_text(const Snapshot& payload) { return canonical_of(payload); }
ManagedResult<std::string> canonical_text(const Decision& payload) { return canonical_of(payload); }
ManagedResult<std::string> canonical_text(const RecoveryReceipt& payload) { return canonical_of(payload); }
ManagedResult<std::string> canonical_text(const FileStamp& payload) { return canonical_of(payload); }

ManagedResult<std::string> checksum_snapshot(const Snapshot& payload) { return checksum_of(payload); }
ManagedResult<std::string> checksum_decision(const Decision& payload) { return checksum_of(payload); }
ManagedResult<std::string> checksum_recovery_receipt(const RecoveryReceipt& payload) { return checksum_of(payload); }
ManagedResult<std::string> checksum_file_stamp(const FileStamp& payload) { return checksum_of(payload); }

ManagedResult<std::uint64_t> measure_checked_record(const Snapshot& payload) { return measure_of(payload); }
ManagedResult<std::uint64_t> measure_checked_record(const Decision& payload) { return measure_of(payload); }

Result<void, RuntimeStatus> write_managed_snapshot(const std::filesystem::path& path, const Snapshot& payload) {
  return write_checked(path, payload);
}
Result<void, RuntimeStatus> write_managed_decision(const std::filesystem::path& path, const Decision& payload) {
  return write_checked(path, payload);
}
Result<void, RuntimeStatus> write_managed_transaction_metadata(const std::filesystem::path& path,
                                                               const RecoveryReceipt& payload) {
  return write_checked(path, payload);
}
Result<void, RuntimeStatus> write_checked_file_stamp(const std::filesystem::path& path, const FileStamp& payload) {
  return write_checked(path, payload);
}

ManagedResult<Snapshot> parse_checked_snapshot(std::string_view text) { return parse_checked<Snapshot>(text); }
ManagedResult<Decision> parse_checked_decision(std::string_view text) { return parse_checked<Decision>(text); }
ManagedResult<RecoveryReceipt> parse_checked_recovery_receipt(std::string_view text) {
  return parse_checked<RecoveryReceipt>(text);
}
ManagedResult<FileStamp> parse_checked_file_stamp(std::string_view text) { return parse_checked<FileStamp>(text); }

ManagedResult<std::optional<Snapshot>> read_managed_snapshot(const std::filesystem::path& path) {
  return read_checked<Snapshot>(path);
}
ManagedResult<std::optional<Decision>> read_managed_decision(const std::filesystem::path& path) {
  return read_checked<Decision>(path);
}
ManagedResult<std::optional<RecoveryReceipt>> read_recovery_receipt(const std::filesystem::path& path) {
  return read_checked<RecoveryReceipt>(path);
}
ManagedResult<std::optional<FileStamp>> read_checked_file_stamp(const std::filesystem::path& path) {
  return read_checked<FileStamp>(path);
}

}  // namespace ridod::managed

namespace ridod::json {

std::string Codec<managed::Adapter>::expected() { return "enum Adapter"; }

JsonResult<managed::Adapter> Codec<managed::Adapter>::read_text(TextReader& r) {
  auto value = json::read_text<Value>(r);
  if (!value) return fail(std::move(value).error());
  return read_value(*value, {});
}

JsonResult<managed::Adapter> Codec<managed::Adapter>::read_value(Value& v, const ReadContext& ctx) {
  static constexpr std::string_view names[] = {"PbzResources", "Gta6"};
  if (v.is_string()) {
    if (v.as_string() == "PbzResources") return managed::Adapter(managed::PbzResources{});
    return fail(unknown_variant(v.as_string(), names));
  }
  if (v.is_object() && v.as_object().size() == 1) {
    auto& [key, inner] = *v.as_object().begin();
    if (key == "PbzResources" && inner.is_null()) return managed::Adapter(managed::PbzResources{});
    if (key == "Gta6") {
      auto gta6 = managed::json_record(Tag<managed::Gta6Adapter>{}).read_value(inner, ctx);
      if (!gta6) return fail(std::move(gta6).error());
      return managed::Adapter(std::move(*gta6));
    }
    return fail(unknown_variant(key, names));
  }
  return fail(invalid_type(found_of(v), expected()));
}

void Codec<managed::Adapter>::write(Writer& w, const managed::Adapter& adapter) {
  if (std::holds_alternative<managed::PbzResources>(adapter)) {
    w.string("PbzResources");
    return;
  }
  w.begin_object();
  w.key("Gta6");
  managed::json_record(Tag<managed::Gta6Adapter>{}).write(w, std::get<managed::Gta6Adapter>(adapter));
  w.end_object();
}

}  // namespace ridod::json
