/*
 * Translates between the text the page bridge uses and the shell's values: path to command name,
 * body to arguments, answer to envelope, callback number to script. Answers and messages can be
 * given as a value or as JSON text, which is put in as it stands. A page channel builds on the
 * callback scripts by wrapping each message with a running index.
 */
#include "shell/core/ipc.hpp"

#include <charconv>

#include "core/json/json.hpp"
#include "shell/core/assets.hpp"
#include "shell/core/dispatcher.hpp"

namespace ridod::shell {

std::optional<std::string> ipc_command_from_path(std::string_view path) {
  if (!path.starts_with(ipc_path_prefix)) return std::nullopt;
  // The prefix is matched on the raw path and only the rest is decoded: "/__ipc/get%5Fstate" names
  // "get_state".
  std::string name = percent_decode_lossy(path.substr(ipc_path_prefix.size()));
  if (name.empty()) return std::nullopt;
  return name;
}

std::optional<json::Value> ipc_payload_from_body(std::string_view body) {
  // The search finds nothing in an empty body or in one of blanks alone, so neither goes to the
  // parser.
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return json::Value(json::Object{});
  auto value = json::from_text<json::Value>(body);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::string ipc_envelope(bool ok, const json::Value& value) {
  json::Object envelope;
  envelope.insert_or_assign("ok", json::Value(ok));
  envelope.insert_or_assign(ok ? "value" : "error", value);
  // Keys of a value tree are written in byte order: "error"/"ok" or
  // "ok"/"value"; the page reads them by name.
  return json::to_text(json::Value(std::move(envelope)));
}

// The text must be one complete JSON value, as it is not checked here. For the text 5 the result
// is {"ok":true,"value":5} or {"error":5,"ok":false}, the key order `ipc_envelope` also writes.
std::string ipc_envelope_written(bool ok, std::string_view text) {
  std::string envelope = ok ? R"({"ok":true,"value":)" : R"({"error":)";
  envelope += text;
  envelope += ok ? "}" : R"(,"ok":false})";
  return envelope;
}

std::optional<std::uint64_t> channel_id_from_argument(const json::Value& value) {
  constexpr std::string_view marker = "__CHANNEL__:";
  if (!value.is_string()) return std::nullopt;
  std::string_view text = value.as_string();
  if (!text.starts_with(marker)) return std::nullopt;
  text.remove_prefix(marker.size());
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // The number must fill the rest of the text: "__CHANNEL__:7" gives 7, while "__CHANNEL__:7x",
  // "__CHANNEL__:", "__CHANNEL__:0" and a number beyond 64 bits give nothing.
  if (ec != std::errc() || end != text.data() + text.size() || id == 0) return std::nullopt;
  return id;
}

std::string run_callback_script(std::uint64_t id, const json::Value& payload) {
  return run_callback_script_written(id, json::to_text(payload));
}

std::string run_callback_script_written(std::uint64_t id, std::string_view payload) {
  // The check in front makes the script do nothing in a page that has no bridge object.
  return "window.__RIDOD_IPC__ && window.__RIDOD_IPC__.runCallback(" + std::to_string(id) + ", " +
         std::string(payload) + ");";
}

bool NumberedPageChannel::send(const json::Value& message) {
  if (!run) return false;
  json::Object envelope;
  // `fetch_add` returns the old value, so indexes start at 0 and concurrent sends get different
  // ones. The index is used up even if `run` then answers false.
  envelope.insert_or_assign("index", json::Value(next.fetch_add(1)));
  envelope.insert_or_assign("message", message);
  return run(label, run_callback_script(id, json::Value(std::move(envelope))));
}

bool NumberedPageChannel::send_written(std::string_view message) {
  if (!run) return false;
  json::Writer envelope(json::Style::compact);
  envelope.begin_object();
  envelope.key("index");
  envelope.unsigned_int(next.fetch_add(1));
  envelope.key("message");
  envelope.raw(message);
  envelope.end_object();
  auto text = std::move(envelope).finish();
  if (!text) return false;
  return run(label, run_callback_script_written(id, *text));
}

Result<std::shared_ptr<NumberedPageChannel>, json::Value> open_watch_channel(
    const CommandCall& call, std::function<bool(const std::string& label, const std::string& script)> run) {
  auto value = command_argument<json::Value>(call, "channel");
  if (!value) return fail(std::move(value).error());
  const auto id = channel_id_from_argument(*value);
  if (!id) return fail(json::Value("invalid args `channel` for command `" + call.name + "`: not a channel"));
  auto channel = std::make_shared<NumberedPageChannel>();
  channel->label = call.caller.label;
  channel->id = *id;
  channel->run = std::move(run);
  return channel;
}

}  // namespace ridod::shell
