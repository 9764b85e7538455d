// Writers of one field of a record that is being written as JSON text: the
// separator, the key, a colon and the value, into an object the record's
// writer has opened. An absent optional value is written as null, a list
// as brackets around its elements (an empty one as "[]"), an enumeration
// as its quoted identifier, a nested record by its own writer. The writer's
// style decides between the compact and the indented form.
//
// Each member fails at once, writing nothing, when the writer has already
// failed; a failure of the nested writer ends it with that failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"
#include "core/payload/permission_groups.hpp"
#include "core/payload/task_snapshot.hpp"

namespace ridod::payload {

json::JsonResult<void> writer_status(const json::Writer& w);

// The common member: `key` and `value` written by the value's own writer.
template <class T>
json::JsonResult<void> write_single_field(json::Writer& w, std::string_view key, const T& value) {
  RIDOD_TRY_VOID(writer_status(w));
  w.key(key);
  json::write(w, value);
  return writer_status(w);
}

// A map whose entries are written as an object in the map's own order.
template <class Map>
json::JsonResult<void> write_single_field_map(json::Writer& w, std::string_view key, const Map& map) {
  RIDOD_TRY_VOID(writer_status(w));
  w.key(key);
  w.begin_object();
  for (const auto& [name, item] : map) {
    w.key(name);
    json::write(w, item);
  }
  w.end_object();
  return writer_status(w);
}

// ---- Why a cloud-save upload pauses ----------------------------------------
enum class CloudPauseReason : std::uint8_t { capacity, other };
const json::EnumTable<CloudPauseReason>& json_enum(json::Tag<CloudPauseReason>);
// Appends the quoted identifier to JSON text being written.
void write_cloud_pause_reason_json(CloudPauseReason reason, std::string& out);
// From JSON text: the identifier, or {"identifier": null}.
json::JsonResult<CloudPauseReason> read_cloud_pause_reason(std::string_view text);

// ---- The members ----------------------------------------------------------------
// Records owned by other features come in as their own types; this family
// fixes only the key and whether null may stand in the value's place.
template <class T>
json::JsonResult<void> write_field_skipped_uploads(json::Writer& w, const std::vector<T>& v) { return write_single_field(w, "skippedUploads", v); }
template <class T>
json::JsonResult<void> write_field_blobs(json::Writer& w, const std::vector<T>& v) { return write_single_field(w, "blobs", v); }
template <class T>
json::JsonResult<void> write_field_profile_root(json::Writer& w, const std::optional<T>& v) { return write_single_field(w, "profileRoot", v); }
template <class T>
json::JsonResult<void> write_field_catalog(json::Writer& w, const std::optional<T>& v) { return write_single_field(w, "catalog", v); }
template <class T>
json::JsonResult<void> write_field_host_range(json::Writer& w, const std::optional<T>& v) { return write_single_field(w, "host_range", v); }
template <class T>
json::JsonResult<void> write_field_stage_id(json::Writer& w, const std::optional<T>& v) { return write_single_field(w, "stage_id", v); }
template <class T>
json::JsonResult<void> write_field_profile_origin(json::Writer& w, const std::optional<T>& v) { return write_single_field(w, "profileOrigin", v); }
template <class T>
json::JsonResult<void> write_field_authorization(json::Writer& w, const std::optional<T>& v) { return write_single_field(w, "authorization", v); }
template <class T>
json::JsonResult<void> write_field_last_error(json::Writer& w, const std::optional<T>& v) { return write_single_field(w, "lastError", v); }
json::JsonResult<void> write_field_exit_code(json::Writer& w, const std::optional<std::int32_t>& v);
template <class Map>
json::JsonResult<void> write_field_append(json::Writer& w, const Map& ranges) { return write_single_field_map(w, "append", ranges); }
template <class T>
json::JsonResult<void> write_field_declaration(json::Writer& w, const T& v) { return write_single_field(w, "declaration", v); }
template <class T>
json::JsonResult<void> write_field_retry(json::Writer& w, const T& v) { return write_single_field(w, "retry", v); }
template <class T>
json::JsonResult<void> write_field_sources(json::Writer& w, const std::vector<T>& v) { return write_single_field(w, "sources", v); }
// Indented for launch diagnoses, compact for game leads: the writer's style.
template <class T>
json::JsonResult<void> write_field_evidence(json::Writer& w, const std::vector<T>& v) { return write_single_field(w, "evidence", v); }
template <class T>
json::JsonResult<void> write_field_pending_action(json::Writer& w, const std::optional<T>& v) { return write_single_field(w, "pendingAction", v); }
template <class T>
json::JsonResult<void> write_field_unverified_override(json::Writer& w, const std::optional<T>& v) { return write_single_field(w, "unverifiedOverride", v); }
json::JsonResult<void> write_field_exit_code_value(json::Writer& w, const std::optional<std::int32_t>& v);
template <class T>
json::JsonResult<void> write_field_region_hint(json::Writer& w, const std::optional<T>& v) { return write_single_field(w, "regionHint", v); }
template <class T>
json::JsonResult<void> write_field_launch(json::Writer& w, const std::optional<T>& v) { return write_single_field(w, "launch", v); }
json::JsonResult<void> write_field_tag(json::Writer& w, const std::optional<std::string>& v);
template <class T>
json::JsonResult<void> write_field_recovery_layout(json::Writer& w, const std::optional<T>& v) { return write_single_field(w, "recoveryLayout", v); }
template <class T>
json::JsonResult<void> write_field_written(json::Writer& w, const T& v) { return write_single_field(w, "written", v); }

// A journal row's snapshot, written by the snapshot writer of its kind.
template <class State>
json::JsonResult<void> write_field_snapshot(json::Writer& w, const Snapshot<State>& snapshot) {
  return write_single_field(w, "snapshot", snapshot);
}
// The permission group that may take an approval.
json::JsonResult<void> write_field_writer(json::Writer& w, PermissionGroup writer);

}  // namespace ridod::payload
