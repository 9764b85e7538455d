// The request forms of the configuration block: the page's request value
// {"name": "config.…", "args": {...}} (or [name, args]) read into a
// `ConfigCall`. Every member that a record does not list is refused, names
// are matched byte for byte, an optional string may be a string, null or
// missing (null and missing mean the same), and every record also takes
// the array of its members in declared order. The preview's variant is
// chosen by its member "intent" ("write" or "restore").
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>

#include "core/json/json.hpp"

namespace ridod::blocks::config {

struct ReadArgs {
  std::string install_id;
  std::optional<std::string> config_id;
  friend bool operator==(const ReadArgs&, const ReadArgs&) = default;
};
struct PickDirectoryArgs {
  std::string install_id;
  std::string config_id;
  std::string key_id;
  friend bool operator==(const PickDirectoryArgs&, const PickDirectoryArgs&) = default;
};
struct WriteArgs {
  std::string install_id;
  std::string config_id;
  std::optional<std::string> file_version;
  std::map<std::string, json::Value> values;
  friend bool operator==(const WriteArgs&, const WriteArgs&) = default;
};
struct RestoreArgs {
  std::string install_id;
  std::optional<std::string> config_id;
  friend bool operator==(const RestoreArgs&, const RestoreArgs&) = default;
};
struct PreviewArgs {
  std::variant<WriteArgs, RestoreArgs> intent;
  friend bool operator==(const PreviewArgs&, const PreviewArgs&) = default;
};
struct ApplyArgs {
  std::string plan_id;
  std::string request_id;
  friend bool operator==(const ApplyArgs&, const ApplyArgs&) = default;
};
struct UndoArgs {
  std::string install_id;
  std::string operation_id;
  std::string request_id;
  friend bool operator==(const UndoArgs&, const UndoArgs&) = default;
};
struct StateReadArgs {
  std::string install_id;
  std::optional<std::string> operation_id;
  friend bool operator==(const StateReadArgs&, const StateReadArgs&) = default;
};
struct ConfigCall {
  std::variant<ReadArgs, PickDirectoryArgs, PreviewArgs, ApplyArgs, UndoArgs, StateReadArgs> call;
  friend bool operator==(const ConfigCall&, const ConfigCall&) = default;
};

const json::RecordForm<ReadArgs>& json_record(json::Tag<ReadArgs>);
const json::RecordForm<PickDirectoryArgs>& json_record(json::Tag<PickDirectoryArgs>);
const json::RecordForm<WriteArgs>& json_record(json::Tag<WriteArgs>);
const json::RecordForm<RestoreArgs>& json_record(json::Tag<RestoreArgs>);
const json::InternalForm<PreviewArgs>& json_internal(json::Tag<PreviewArgs>);
const json::RecordForm<ApplyArgs>& json_record(json::Tag<ApplyArgs>);
const json::RecordForm<UndoArgs>& json_record(json::Tag<UndoArgs>);
const json::RecordForm<StateReadArgs>& json_record(json::Tag<StateReadArgs>);
const json::AdjacentForm<ConfigCall>& json_adjacent(json::Tag<ConfigCall>);

// The page's request value as a call; the failure's text is the reader's
// own and is never shown to the page.
Result<ConfigCall, std::string> read_config_call(const json::Value& request);

}  // namespace ridod::blocks::config
