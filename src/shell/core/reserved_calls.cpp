/*
 * Turns a reserved call's name into an enum value and its arguments into a typed struct.
 * find_reserved_command looks up the name, and read_reserved_call picks the reader for that
 * command, which fills one alternative of the ReservedArguments variant. A refused argument goes
 * back as the JSON error instead of a struct. Nothing is kept between calls.
 */
#include "shell/core/reserved_calls.hpp"

#include <array>
#include <utility>

namespace ridod::shell {

namespace {

// The count must equal the rows: one row too many does not compile, while a larger count would add
// entries pairing an empty name with event_listen, the enum's zero value.
constexpr std::array<std::pair<std::string_view, ReservedCommand>, 12> reserved_names{{
    {"shell:event_listen", ReservedCommand::event_listen},
    {"shell:event_unlisten", ReservedCommand::event_unlisten},
    {"shell:event_emit", ReservedCommand::event_emit},
    {"shell:event_emit_to", ReservedCommand::event_emit_to},
    {"shell:app_version", ReservedCommand::app_version},
    {"shell:app_data_dir", ReservedCommand::app_data_dir},
    {"shell:open", ReservedCommand::open},
    {"shell:dialog_message", ReservedCommand::dialog_message},
    {"shell:dialog_ask", ReservedCommand::dialog_ask},
    {"shell:dialog_open", ReservedCommand::dialog_open},
    {"shell:window", ReservedCommand::window},
    {"shell:relaunch", ReservedCommand::relaunch},
}};

// Arguments are read in the order written and the first refusal ends the read, so a call with both
// event and handler wrong is answered for event.
Result<ReservedArguments, json::Value> read_event_listen(const CommandCall& call) {
  reserved::EventListen read;
  read.event = RIDOD_TRY(command_argument<std::string>(call, "event"));
  read.target = RIDOD_TRY(command_argument<json::Value>(call, "target"));
  read.handler = RIDOD_TRY(command_argument<std::uint64_t>(call, "handler"));
  return ReservedArguments(std::move(read));
}

Result<ReservedArguments, json::Value> read_event_unlisten(const CommandCall& call) {
  reserved::EventUnlisten read;
  read.event = RIDOD_TRY(command_argument<std::string>(call, "event"));
  // The call spells this key eventId, unlike the field, so renaming the field must leave the
  // string alone.
  read.event_id = RIDOD_TRY(command_argument<std::uint64_t>(call, "eventId"));
  return ReservedArguments(std::move(read));
}

Result<ReservedArguments, json::Value> read_event_emit(const CommandCall& call, ReservedCommand command) {
  reserved::EventEmit read;
  read.event = RIDOD_TRY(command_argument<std::string>(call, "event"));
  read.payload = RIDOD_TRY(command_argument<std::optional<json::Value>>(call, "payload"));
  // For event_emit the key is not read, so target stays nullopt even when the call carries one.
  if (command == ReservedCommand::event_emit_to) read.target = RIDOD_TRY(command_argument<json::Value>(call, "target"));
  return ReservedArguments(std::move(read));
}

Result<ReservedArguments, json::Value> read_open(const CommandCall& call) {
  return ReservedArguments(reserved::Open{RIDOD_TRY(command_argument<std::string>(call, "path"))});
}

Result<ReservedArguments, json::Value> read_dialog_message(const CommandCall& call) {
  reserved::DialogMessage read;
  read.message = RIDOD_TRY(command_argument<std::string>(call, "message"));
  read.title = RIDOD_TRY(command_argument<std::optional<std::string>>(call, "title"));
  return ReservedArguments(std::move(read));
}

Result<ReservedArguments, json::Value> read_dialog_open(const CommandCall& call) {
  reserved::DialogOpen read;
  read.directory = RIDOD_TRY(command_argument<std::optional<bool>>(call, "directory"));
  read.title = RIDOD_TRY(command_argument<std::optional<std::string>>(call, "title"));
  return ReservedArguments(std::move(read));
}

Result<ReservedArguments, json::Value> read_window(const CommandCall& call) {
  reserved::Window read;
  read.op = RIDOD_TRY(command_argument<std::string>(call, "op"));
  read.edge = RIDOD_TRY(command_argument<std::optional<std::string>>(call, "edge"));
  return ReservedArguments(std::move(read));
}

}  // namespace

std::optional<ReservedCommand> find_reserved_command(std::string_view name) {
  for (const auto& [reserved_name, command] : reserved_names) {
    if (reserved_name == name) return command;
  }
  return std::nullopt;
}

Result<ReservedArguments, json::Value> read_reserved_call(ReservedCommand command, const CommandCall& call) {
  switch (command) {
    case ReservedCommand::event_listen:
      return read_event_listen(call);
    case ReservedCommand::event_unlisten:
      return read_event_unlisten(call);
    case ReservedCommand::event_emit:
    case ReservedCommand::event_emit_to:
      return read_event_emit(call, command);
    case ReservedCommand::open:
      return read_open(call);
    case ReservedCommand::dialog_message:
    // Both dialogs take the same arguments, so the variant does not tell them apart; whoever
    // carries the call out has to keep the command value.
    case ReservedCommand::dialog_ask:
      return read_dialog_message(call);
    case ReservedCommand::dialog_open:
      return read_dialog_open(call);
    case ReservedCommand::window:
      return read_window(call);
    case ReservedCommand::app_version:
    case ReservedCommand::app_data_dir:
    case ReservedCommand::relaunch:
      // These take no arguments and the call is not looked at, so extra keys are not refused. With
      // no default label, an enumerator added without a case would also end up as NoArguments.
      break;
  }
  return ReservedArguments(reserved::NoArguments{});
}

}  // namespace ridod::shell
