/*
 * Turns a page's JSON call into a Request, and its folder settings into Settings. Reading goes in
 * two steps: the JSON layer fills a WireRequest, whose variant has one alternative per wire name,
 * and from_wire then folds that into the smaller Request, where two names may share a kind. The
 * json_record and json_adjacent functions declare the forms that the JSON layer reads by. Three
 * lists of seventeen run in parallel here (alternatives, names, kinds) and must stay in step.
 */
#include "blocks/game/game_requests.hpp"

#include <array>

namespace ridod::blocks::game {
namespace {

using json::FieldOptions;
using json::RecordForm;

// The wire form: seventeen names, "game.stop" right after "game.close".
struct WireRequest {
  // Argument types repeat, so the position and not the type tells which name was sent. Position 9,
  // for example, is a StopArgs, "game.stop" in wire_names and RequestKind::close in wire_kinds. An
  // alternative added or moved here needs the same change in both arrays, in json_adjacent and in
  // the count given to make_index_sequence.
  std::variant<Empty, SelectArgs, DirectoryArgs, DirectoryArgs, LaunchArgs, Target, SetLaunchOptions,
               CompatibilityArgs, StopArgs, StopArgs, CloseOperation, CloseOperation, CloseOperation, DirectoryArgs,
               Empty, ScanArgs, StopArgs>
      call;
};

constexpr std::array<std::string_view, 17> wire_names{
    "game.state",          "game.selectversion", "game.pickdirectory",   "host.select-found-directory",
    "game.launch",         "game.launchoptions", "game.setlaunchoptions", "game.compatibility",
    "game.close",          "game.stop",          "host.close-status",    "host.close-force",
    "host.close-cancel",   "host.inspect-directory", "host.rescan",      "host.find-directory",
    "host.stop-target"};

// RequestKind::close stands twice, at 8 and 9, because both stop names lead to the same request.
// From there on a position is one higher than the enum value, so a kind cannot be had by casting
// the index.
constexpr std::array<RequestKind, 17> wire_kinds{
    RequestKind::state,          RequestKind::select_version, RequestKind::pick_directory,
    RequestKind::select_found_directory, RequestKind::launch, RequestKind::launch_options,
    RequestKind::set_launch_options, RequestKind::compatibility, RequestKind::close,
    RequestKind::close,          RequestKind::close_status,   RequestKind::close_force,
    RequestKind::close_cancel,   RequestKind::inspect_directory, RequestKind::rescan,
    RequestKind::find_directory, RequestKind::stop_target};

const json::AdjacentForm<WireRequest>& json_adjacent(json::Tag<WireRequest>) {
  static const json::AdjacentForm<WireRequest> declared(
      "Request", &WireRequest::call,
      {wire_names[0], wire_names[1], wire_names[2], wire_names[3], wire_names[4], wire_names[5], wire_names[6],
       wire_names[7], wire_names[8], wire_names[9], wire_names[10], wire_names[11], wire_names[12], wire_names[13],
       wire_names[14], wire_names[15], wire_names[16]});
  return declared;
}

// Moves the wire alternative into the record the kind carries.
template <std::size_t I>
bool take_alternative(WireRequest& wire, Request& out) {
  // Changes nothing on a mismatch, which lets from_wire try one index after another on the same
  // objects.
  if (wire.call.index() != I) return false;
  out.kind = wire_kinds[I];
  // Has to get by index, since std::get by type does not compile for a type that a variant holds
  // twice. RequestArgs lists each type once, so the assignment picks its alternative by type.
  out.args = std::move(std::get<I>(wire.call));
  return true;
}
template <std::size_t... I>
Request from_wire(WireRequest wire, std::index_sequence<I...>) {
  // The fold stops at the first index that matches, so the arguments are moved out once.
  Request out;
  (take_alternative<I>(wire, out) || ...);
  return out;
}

}  // namespace

const RecordForm<SelectArgs>& json_record(json::Tag<SelectArgs>) {
  static const auto declared = RecordForm<SelectArgs>("SelectArgs").field("version_id", &SelectArgs::version_id);
  return declared;
}

// Field order is part of the form: in an array, directory comes first and version_id second.
const RecordForm<DirectoryArgs>& json_record(json::Tag<DirectoryArgs>) {
  static const auto declared = RecordForm<DirectoryArgs>("DirectoryArgs")
                                   .field("directory", &DirectoryArgs::directory)
                                   .field("version_id", &DirectoryArgs::version_id);
  return declared;
}

const RecordForm<Target>& json_record(json::Tag<Target>) {
  static const auto declared = RecordForm<Target>("Target")
                                   .field("version_id", &Target::version_id)
                                   .field("install_id", &Target::install_id);
  return declared;
}

// Of the two fields just force_only is marked as defaulted; its value in a fresh StopArgs is
// false.
const RecordForm<StopArgs>& json_record(json::Tag<StopArgs>) {
  static const auto declared = RecordForm<StopArgs>("StopArgs")
                                   .field("session_id", &StopArgs::session_id)
                                   .field("force_only", &StopArgs::force_only, FieldOptions{.defaulted = true});
  return declared;
}

const RecordForm<CloseOperation>& json_record(json::Tag<CloseOperation>) {
  static const auto declared =
      RecordForm<CloseOperation>("CloseOperation").field("operation_id", &CloseOperation::operation_id);
  return declared;
}

const RecordForm<CurrentDirectory>& json_record(json::Tag<CurrentDirectory>) {
  static const auto declared = RecordForm<CurrentDirectory>("CurrentDirectory")
                                   .field("directory", &CurrentDirectory::directory)
                                   .field("version_id", &CurrentDirectory::version_id);
  return declared;
}

const RecordForm<Settings>& json_record(json::Tag<Settings>) {
  static const auto declared =
      RecordForm<Settings>("Settings")
          .field("selected_version_id", &Settings::selected_version_id, FieldOptions{.defaulted = true})
          .field("current", &Settings::current, FieldOptions{.defaulted = true})
          .field("remembered", &Settings::remembered, FieldOptions{.defaulted = true});
  return declared;
}

// The first match wins, so close gives "game.close" at position 8 and never "game.stop" at 9. A
// value outside the enum falls back to "game.state".
std::string_view request_name(RequestKind kind) {
  for (std::size_t i = 0; i < wire_kinds.size(); ++i) {
    if (wire_kinds[i] == kind) return wire_names[i];
  }
  return wire_names[0];
}

// Compares the exact bytes, so "Game.State" is unknown. The error text lists all the wire names in
// table order.
Result<RequestKind, std::string> match_game_block_request_name(std::string_view name) {
  for (std::size_t i = 0; i < wire_names.size(); ++i) {
    if (wire_names[i] == name) return wire_kinds[i];
  }
  std::string text = "unknown variant `" + std::string(name) + "`, expected one of ";
  for (std::size_t i = 0; i < wire_names.size(); ++i) {
    if (i > 0) text += ", ";
    text += "`" + std::string(wire_names[i]) + "`";
  }
  return fail(std::move(text));
}

Result<Request, std::string> read_game_block_request(const json::Value& value) {
  auto wire = json::from_value<WireRequest>(value);
  if (!wire) return fail(wire.error().display());
  return from_wire(std::move(*wire), std::make_index_sequence<17>{});
}

Result<Settings, std::string> read_folder_settings_value(const json::Value& value) {
  auto settings = json::from_value<Settings>(value);
  if (!settings) return fail(settings.error().display());
  return std::move(*settings);
}

}  // namespace ridod::blocks::game
