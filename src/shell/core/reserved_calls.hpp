// The arguments of the shell's own reserved commands ("shell:event_listen",
// "shell:window", ...), read without the window that carries them out.
//
// The GTK host answers these commands itself, on the main thread, so no
// program-side reader sees them; their arguments are read here instead,
// by the same `command_argument` every command's reader uses, so that a
// call the page makes in a form the shell never accepts is refused with
// the common "invalid args `key` ..." text and every key a reader asks for
// is named to whoever observes argument keys (the check of the front
// end's calls holds the page's calls against this reader).
//
// Only the reading lives here. What the values then mean (a valid event
// name, a known window operation, an address that may be opened) is the
// handler's judgement, answered with the handler's own texts.
//
// The update feed's reserved commands ("shell:update_*") are the
// program's, not the shell's: `find_reserved_command` does not name them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/base/result.hpp"
#include "core/json/value.hpp"
#include "shell/core/dispatcher.hpp"

namespace ridod::shell {

enum class ReservedCommand {
  event_listen,
  event_unlisten,
  event_emit,
  event_emit_to,
  app_version,
  app_data_dir,
  open,
  dialog_message,
  dialog_ask,
  dialog_open,
  window,
  relaunch,
};

// The reserved command a call's name names (whole, exact); nothing for a
// name that is not the shell's own.
std::optional<ReservedCommand> find_reserved_command(std::string_view name);

namespace reserved {
struct NoArguments {};
struct EventListen {
  std::string event;
  json::Value target;  // read as an event target by the handler
  std::uint64_t handler = 0;
};
struct EventUnlisten {
  std::string event;
  std::uint64_t event_id = 0;
};
struct EventEmit {
  std::string event;
  std::optional<json::Value> payload;
  // Only "shell:event_emit_to" carries one.
  std::optional<json::Value> target;
};
struct Open {
  std::string path;
};
struct DialogMessage {
  std::string message;
  std::optional<std::string> title;
};
struct DialogOpen {
  std::optional<bool> directory;
  std::optional<std::string> title;
};
struct Window {
  std::string op;
  std::optional<std::string> edge;
};
}  // namespace reserved

using ReservedArguments =
    std::variant<reserved::NoArguments, reserved::EventListen, reserved::EventUnlisten, reserved::EventEmit,
                 reserved::Open, reserved::DialogMessage, reserved::DialogOpen, reserved::Window>;

// Reads the arguments of `call`, a call of `command`; a failure is the
// reader's refusal, the text the call is answered with.
Result<ReservedArguments, json::Value> read_reserved_call(ReservedCommand command, const CommandCall& call);

}  // namespace ridod::shell
