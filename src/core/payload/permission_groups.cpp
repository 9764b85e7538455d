#include "core/payload/permission_groups.hpp"

namespace ridod::payload {

const json::EnumTable<PermissionGroup>& json_enum(json::Tag<PermissionGroup>) {
  static const auto table = json::EnumTable<PermissionGroup>::sequential(
      "PermissionGroup", {"download_read", "download", "managed_read", "managed_library", "managed", "save_read", "save",
                          "save_cloud_read", "save_cloud", "config_read", "config", "logs_read", "logs", "cache"});
  return table;
}

std::string_view permission_group_word(PermissionGroup group) {
  return *json_enum(json::Tag<PermissionGroup>{}).identifier(group);
}

json::JsonResult<PermissionGroup> read_permission_group(std::string_view text) {
  return json::from_text<PermissionGroup>(text);
}

void write_permission_group(PermissionGroup group, std::string& out) {
  out += '"';
  out += permission_group_word(group);  // the words need no escaping
  out += '"';
}

const json::RecordForm<Binding>& json_record(json::Tag<Binding>) {
  static const auto declared = json::RecordForm<Binding>("Binding", json::Casing::snake, json::UnknownKeys::skip)
                               .field("scope", &Binding::scope)
                               .field("login", &Binding::login)
                               .field("host_instance", &Binding::host_instance)
                               .field("generation", &Binding::generation)
                               .field("release_id", &Binding::release_id, {.defaulted = true})
                               .field("subject_revision", &Binding::subject_revision, {.defaulted = true});
  return declared;
}

}  // namespace ridod::payload
