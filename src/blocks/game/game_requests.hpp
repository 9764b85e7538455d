// What a game page sends with every call of its host: the request (a name
// and its argument record) and the page's own folder settings.
//
// The readers accept exactly the published forms and nothing else: a
// request is {"name", "args"} (keys in either order) or [name, args]; an
// argument record is an object by key or an array by position, and a key
// it does not list is refused. Every identifier is a JSON string: a number
// where a string belongs is refused, never converted. The readers judge
// form only; what a value means is for the host. A reader's own error text
// stays inside the host, which answers the page with fixed texts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "core/base/result.hpp"
#include "core/json/block_requests.hpp"
#include "core/json/json.hpp"
#include "games/argument_reply_records.hpp"
#include "games/game_host_args.hpp"

namespace ridod::blocks::game {

using payload::CompatibilityArgs;
using payload::Empty;
using payload::LaunchArgs;
using payload::ScanArgs;
using payload::SetLaunchOptions;
using payload::CompatibilityMode;
using payload::SearchDepth;

struct SelectArgs {
  std::string version_id;
  friend bool operator==(const SelectArgs&, const SelectArgs&) = default;
};
const json::RecordForm<SelectArgs>& json_record(json::Tag<SelectArgs>);

// `version_id` may be null (none); in the array form its element must be
// there.
struct DirectoryArgs {
  std::string directory;
  std::optional<std::string> version_id;
  friend bool operator==(const DirectoryArgs&, const DirectoryArgs&) = default;
};
const json::RecordForm<DirectoryArgs>& json_record(json::Tag<DirectoryArgs>);

struct Target {
  std::string version_id;
  std::string install_id;
  friend bool operator==(const Target&, const Target&) = default;
};
const json::RecordForm<Target>& json_record(json::Tag<Target>);

struct StopArgs {
  std::string session_id;
  bool force_only = false;
  friend bool operator==(const StopArgs&, const StopArgs&) = default;
};
const json::RecordForm<StopArgs>& json_record(json::Tag<StopArgs>);

struct CloseOperation {
  std::string operation_id;
  friend bool operator==(const CloseOperation&, const CloseOperation&) = default;
};
const json::RecordForm<CloseOperation>& json_record(json::Tag<CloseOperation>);

// The sixteen request kinds, in their published order.
enum class RequestKind : std::uint8_t {
  state,
  select_version,
  pick_directory,
  select_found_directory,
  launch,
  launch_options,
  set_launch_options,
  compatibility,
  close,
  close_status,
  close_force,
  close_cancel,
  inspect_directory,
  rescan,
  find_directory,
  stop_target,
};

using RequestArgs = std::variant<Empty, SelectArgs, DirectoryArgs, LaunchArgs, Target, SetLaunchOptions,
                                 CompatibilityArgs, StopArgs, CloseOperation, ScanArgs>;

struct Request {
  RequestKind kind = RequestKind::state;
  RequestArgs args;
  friend bool operator==(const Request&, const Request&) = default;
};

// The request's name as the page's table writes it ("game.stop" reads as
// the close request and is written "game.close").
std::string_view request_name(RequestKind kind);

// The name as a kind (seventeen names for sixteen kinds); an "unknown
// variant" text otherwise.
Result<RequestKind, std::string> match_game_block_request_name(std::string_view name);

Result<Request, std::string> read_game_block_request(const json::Value& value);

// The page's folder settings.
struct CurrentDirectory {
  std::string directory;
  std::optional<std::string> version_id;
  friend bool operator==(const CurrentDirectory&, const CurrentDirectory&) = default;
};
const json::RecordForm<CurrentDirectory>& json_record(json::Tag<CurrentDirectory>);

struct Settings {
  std::optional<std::string> selected_version_id;
  std::optional<CurrentDirectory> current;
  std::map<std::string, std::string> remembered;  // versionId -> folder
  friend bool operator==(const Settings&, const Settings&) = default;
};
const json::RecordForm<Settings>& json_record(json::Tag<Settings>);

Result<Settings, std::string> read_folder_settings_value(const json::Value& value);

}  // namespace ridod::blocks::game
