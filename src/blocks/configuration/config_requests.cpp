#include "blocks/configuration/config_requests.hpp"

namespace ridod::blocks::config {

const json::RecordSpec<ReadArgs>& json_record(json::Tag<ReadArgs>) {
  static const auto declared = json::RecordSpec<ReadArgs>("Read")
                               .field("install_id", &ReadArgs::install_id)
                               .field("config_id", &ReadArgs::config_id);
  return declared;
}
const json::RecordSpec<PickDirectoryArgs>& json_record(json::Tag<PickDirectoryArgs>) {
  static const auto declared = json::RecordSpec<PickDirectoryArgs>("PickDirectory")
                               .field("install_id", &PickDirectoryArgs::install_id)
                               .field("config_id", &PickDirectoryArgs::config_id)
                               .field("key_id", &PickDirectoryArgs::key_id);
  return declared;
}
const json::RecordSpec<WriteArgs>& json_record(json::Tag<WriteArgs>) {
  static const auto declared = json::RecordSpec<WriteArgs>("Write")
                               .field("install_id", &WriteArgs::install_id)
                               .field("config_id", &WriteArgs::config_id)
                               .field("file_version", &WriteArgs::file_version)
                               .field("values", &WriteArgs::values);
  return declared;
}
const json::RecordSpec<RestoreArgs>& json_record(json::Tag<RestoreArgs>) {
  static const auto declared = json::RecordSpec<RestoreArgs>("Restore")
                               .field("install_id", &RestoreArgs::install_id)
                               .field("config_id", &RestoreArgs::config_id);
  return declared;
}
const json::InternalSpec<PreviewArgs>& json_internal(json::Tag<PreviewArgs>) {
  static const json::InternalSpec<PreviewArgs> declared("Preview", &PreviewArgs::intent, {"write", "restore"}, "intent");
  return declared;
}
const json::RecordSpec<ApplyArgs>& json_record(json::Tag<ApplyArgs>) {
  static const auto declared = json::RecordSpec<ApplyArgs>("Apply")
                               .field("plan_id", &ApplyArgs::plan_id)
                               .field("request_id", &ApplyArgs::request_id);
  return declared;
}
const json::RecordSpec<UndoArgs>& json_record(json::Tag<UndoArgs>) {
  static const auto declared = json::RecordSpec<UndoArgs>("Undo")
                               .field("install_id", &UndoArgs::install_id)
                               .field("operation_id", &UndoArgs::operation_id)
                               .field("request_id", &UndoArgs::request_id);
  return declared;
}
const json::RecordSpec<StateReadArgs>& json_record(json::Tag<StateReadArgs>) {
  static const auto declared = json::RecordSpec<StateReadArgs>("StateRead")
                               .field("install_id", &StateReadArgs::install_id)
                               .field("operation_id", &StateReadArgs::operation_id);
  return declared;
}
const json::AdjacentSpec<ConfigCall>& json_adjacent(json::Tag<ConfigCall>) {
  static const json::AdjacentSpec<ConfigCall> declared(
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
