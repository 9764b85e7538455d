#include "core/payload/single_field_writers.hpp"

namespace ridod::payload {

json::JsonResult<void> writer_status(const json::Writer& w) {
  if (w.failed()) return fail(*w.failure());
  return ok;
}

const json::EnumTable<CloudPauseReason>& json_enum(json::Tag<CloudPauseReason>) {
  static const auto table = json::EnumTable<CloudPauseReason>::sequential("CloudPauseReason", {"capacity", "other"});
  return table;
}

void write_cloud_pause_reason_json(CloudPauseReason reason, std::string& out) {
  out += '"';
  out += *json_enum(json::Tag<CloudPauseReason>{}).identifier(reason);
  out += '"';
}

json::JsonResult<CloudPauseReason> read_cloud_pause_reason(std::string_view text) {
  return json::from_text<CloudPauseReason>(text);
}

json::JsonResult<void> write_field_exit_code(json::Writer& w, const std::optional<std::int32_t>& v) {
  return write_single_field(w, "exit_code", v);
}

json::JsonResult<void> write_field_exit_code_value(json::Writer& w, const std::optional<std::int32_t>& v) {
  return write_single_field(w, "exitCode", v);
}

json::JsonResult<void> write_field_tag(json::Writer& w, const std::optional<std::string>& v) {
  return write_single_field(w, "tag", v);
}

json::JsonResult<void> write_field_writer(json::Writer& w, PermissionGroup writer) {
  return write_single_field(w, "writer", writer);
}

}  // namespace ridod::payload
