// What a block page was admitted for (`PermissionGroup`) and who the
// admitted caller is (`Binding`: its page scope, login, host instance,
// page generation, block release and subject revision).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "core/payload/task_scope.hpp"

namespace ridod::payload {

// Read as one of the fourteen words, or as {"word": null}; "download" and
// "download_read" are different groups.
enum class PermissionGroup : std::uint8_t {
  download_read,
  download,
  managed_read,
  managed_library,
  managed,
  save_read,
  save,
  save_cloud_read,
  save_cloud,
  config_read,
  config,
  logs_read,
  logs,
  cache,
};
const json::EnumTable<PermissionGroup>& json_enum(json::Tag<PermissionGroup>);

std::string_view permission_group_word(PermissionGroup group);
// One group from JSON text: leading white space, then the word as a string
// or the one-key object form; nothing may follow but white space.
json::JsonResult<PermissionGroup> read_permission_group(std::string_view text);
// Appends the word in double quotes to JSON text being written.
void write_permission_group(PermissionGroup group, std::string& out);

// {"scope", "login", "host_instance", "generation", "release_id",
// "subject_revision"}: all six always written (subject_revision null when
// absent). release_id may be left out (empty), subject_revision left out
// or null (absent); other keys are skipped; the array of the six values
// reads too and may end after generation. Equal when all six are equal.
struct Binding {
  Scope scope;
  std::uint64_t login = 0;
  std::string host_instance;
  std::uint32_t generation = 0;
  std::string release_id;
  std::optional<std::uint64_t> subject_revision;
  friend bool operator==(const Binding&, const Binding&) = default;
};
const json::RecordForm<Binding>& json_record(json::Tag<Binding>);

}  // namespace ridod::payload
