/*
 * Declares how each argument record is read from JSON and turns a request value into a ConfigCall.
 * Each form is a function-local static, built on its first use and returned by reference from then
 * on. The forms nest: the call's name picks a record, and for a preview the intent member picks
 * the inner one. Because records may also arrive as arrays, the order of the field lines is part
 * of the format.
 */
#include "blocks/configuration/config_requests.hpp"

namespace ridod::blocks::config {

const json::RecordForm<ReadArgs>& json_record(json::Tag<ReadArgs>) {
  static const auto declared = json::RecordForm<ReadArgs>("Read")
                               .field("install_id", &ReadArgs::install_id)
                               .field("config_id", &ReadArgs::config_id);
  return declared;
}
const json::RecordForm<PickDirectoryArgs>& json_record(json::Tag<PickDirectoryArgs>) {
  static const auto declared = json::RecordForm<PickDirectoryArgs>("PickDirectory")
                               .field("install_id", &PickDirectoryArgs::install_id)
                               .field("config_id", &PickDirectoryArgs::config_id)
                               .field("key_id", &PickDirectoryArgs::key_id);
  return declared;
}
const json::RecordForm<WriteArgs>& json_record(json::Tag<WriteArgs>) {
  // The values stay raw JSON here; what a value may be depends on its key, which is checked later
  // when the change is planned.
  static const auto declared = json::RecordForm<WriteArgs>("Write")
                               .field("install_id", &WriteArgs::install_id)
                               .field("config_id", &WriteArgs::config_id)
                               .field("file_version", &WriteArgs::file_version)
                               .field("values", &WriteArgs::values);
  return declared;
}
const json::RecordForm<RestoreArgs>& json_record(json::Tag<RestoreArgs>) {
  static const auto declared = json::RecordForm<RestoreArgs>("Restore")
                               .field("install_id", &RestoreArgs::install_id)
                               .field("config_id", &RestoreArgs::config_id);
  return declared;
}
const json::InternalForm<PreviewArgs>& json_internal(json::Tag<PreviewArgs>) {
  // The words stand in the order of the variant's alternatives: "write" for WriteArgs, "restore"
  // for RestoreArgs.
  static const json::InternalForm<PreviewArgs> declared("Preview", &PreviewArgs::intent, {"write", "restore"}, "intent");
  return declared;
}
const json::RecordForm<ApplyArgs>& json_record(json::Tag<ApplyArgs>) {
  // Carries no install id, so the service compares the stored plan's installation with the
  // caller's instead.
  static const auto declared = json::RecordForm<ApplyArgs>("Apply")
                               .field("plan_id", &ApplyArgs::plan_id)
                               .field("request_id", &ApplyArgs::request_id);
  return declared;
}
const json::RecordForm<UndoArgs>& json_record(json::Tag<UndoArgs>) {
  static const auto declared = json::RecordForm<UndoArgs>("Undo")
                               .field("install_id", &UndoArgs::install_id)
                               .field("operation_id", &UndoArgs::operation_id)
                               .field("request_id", &UndoArgs::request_id);
  return declared;
}
const json::RecordForm<StateReadArgs>& json_record(json::Tag<StateReadArgs>) {
  static const auto declared = json::RecordForm<StateReadArgs>("StateRead")
                               .field("install_id", &StateReadArgs::install_id)
                               .field("operation_id", &StateReadArgs::operation_id);
  return declared;
}
const json::AdjacentForm<ConfigCall>& json_adjacent(json::Tag<ConfigCall>) {
  // The names follow the order of the variant in ConfigCall, for example "config.apply" is the
  // fourth and belongs to ApplyArgs at index 3. The service also picks the permission group by
  // that index, so a new call has to be placed in step in all three.
  static const json::AdjacentForm<ConfigCall> declared(
      "Call", &ConfigCall::call,
      {"config.read", "config.pickdirectory", "config.preview", "config.apply", "config.undo", "config.state"});
  return declared;
}

Result<ConfigCall, std::string> read_config_call(const json::Value& request) {
  auto read = json::from_value<ConfigCall>(request);
  if (!read) return fail(read.error().display());
  return std::move(*read);
}

}  // namespace ridod::blocks::config
