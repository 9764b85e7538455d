// The page's command channel: POSTs to ridod://localhost/__ipc/<command>
// carrying the JSON argument object, answered with HTTP 200 and a JSON
// envelope {"ok": true, "value": …} or {"ok": false, "error": …}.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/json/value.hpp"

namespace ridod::shell {

inline constexpr std::string_view ipc_path_prefix = "/__ipc/";

// The command named by a request path, percent-decoded; nothing when the
// path is not under the IPC prefix or names nothing.
std::optional<std::string> ipc_command_from_path(std::string_view path);

// The argument object of a request body; nothing when the body is not JSON
// (the call then counts as a bytes payload). An empty body is an empty
// object.
std::optional<json::Value> ipc_payload_from_body(std::string_view body);

std::string ipc_envelope(bool ok, const json::Value& value);
// The same envelope around an answer already written as JSON text, which
// goes into it unchanged.
std::string ipc_envelope_written(bool ok, std::string_view text);

// The marker a page channel serialises to: "__CHANNEL__:<id>".
std::optional<std::uint64_t> channel_id_from_argument(const json::Value& value);

// The script that delivers `payload` to callback `id` in the top frame.
std::string run_callback_script(std::uint64_t id, const json::Value& payload);
// The same for a payload already written as JSON text.
std::string run_callback_script_written(std::uint64_t id, std::string_view payload);

// One page channel of a watch: numbered messages ({"index", "message"}) to
// the channel's callback in the calling view, through `run`, which runs a
// script in the view of that label and answers false once no shell is
// there to take it: the channel is closed then, and a watch pushing into
// it ends.
struct NumberedPageChannel {
  std::string label;
  std::uint64_t id = 0;
  std::atomic<std::uint64_t> next{0};
  std::function<bool(const std::string& label, const std::string& script)> run;
  // False when no view can be reached.
  bool send(const json::Value& message);
  // The same for a message already written as one JSON value, which goes
  // out as it stands (its keys in the order they were written).
  bool send_written(std::string_view message);
};

struct CommandCall;
// The channel a watch command's "channel" argument names, in the view that
// called, its messages run through `run`. Refused with the argument's own
// error, or "invalid args `channel` for command `<name>`: not a channel".
Result<std::shared_ptr<NumberedPageChannel>, json::Value> open_watch_channel(
    const CommandCall& call, std::function<bool(const std::string& label, const std::string& script)> run);

}  // namespace ridod::shell
