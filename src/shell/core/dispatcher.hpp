// The command dispatcher: matches a call's name (whole, exact, 8 to 32
// bytes) against the commands whose bodies are registered, reads their
// arguments, runs synchronous commands on the calling (main) thread and
// hands the others to the runtime as detached tasks.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/base/result.hpp"
#include "core/json/json.hpp"

namespace ridod::shell {

// Who called: the label of the calling web view and the origin of the frame
// that made the call (the app origin for a same-origin request).
struct CallerInfo {
  std::string label;
  std::string frame_origin;
};

using CommandAnswer = Result<json::Value, json::Value>;

// Answers a call exactly once; later answers are ignored. Copies share the
// same call.
//
// An answer may also be given as text already written (`resolve_written`:
// one complete JSON value, whose keys keep the order they were written
// in). A caller that can send text as it stands gives a `WrittenSink`;
// for any other the text is read back into a value first.
class Resolver {
public:
  using Sink = std::function<void(bool ok, json::Value value)>;
  using WrittenSink = std::function<void(bool ok, std::string text)>;
  Resolver() = default;
  explicit Resolver(Sink sink, WrittenSink written = {});

  void resolve(json::Value value) const { answer(true, std::move(value)); }
  void resolve_written(std::string text) const;
  void reject(json::Value value) const { answer(false, std::move(value)); }
  void answer(const CommandAnswer& result) const;
  bool answered() const noexcept { return state_ && state_->done.load(); }

private:
  void answer(bool ok, json::Value value) const;
  struct State {
    Sink sink;
    WrittenSink written;
    std::atomic<bool> done{false};
  };
  std::shared_ptr<State> state_;
};

struct CommandCall {
  std::string name;
  // The argument object; nothing when the call carried raw bytes.
  std::optional<json::Value> payload;
  CallerInfo caller;
  Resolver resolver;
};

// Reads one argument of a call with the command's failure text.
template <class T>
Result<T, json::Value> command_argument(const CommandCall& call, std::string_view key) {
  const json::Value* payload = call.payload ? &*call.payload : nullptr;
  auto value = json::read_argument<T>(payload, call.name, key);
  if (!value) return fail(json::Value(std::move(value).error()));
  return std::move(*value);
}

// Reads one optional argument: missing or null is none, anything else must
// read as `T` or the call fails with the command's failure text.
template <class T>
Result<std::optional<T>, json::Value> optional_command_argument(const CommandCall& call, std::string_view key) {
  json::note_argument_key(call.name, key);
  if (!call.payload || !call.payload->is_object()) return std::optional<T>{};
  const json::Value* value = call.payload->as_object().find(key);
  if (value == nullptr || value->is_null()) return std::optional<T>{};
  auto read = command_argument<T>(call, key);
  if (!read) return fail(std::move(read).error());
  return std::optional<T>(std::move(*read));
}

using CommandBody = std::function<CommandAnswer(const CommandCall&)>;
// The body of a task command that answers later: it receives the call and
// answers it through the call's resolver exactly once, for example when a
// coroutine it started ends.
using DeferredCommandBody = std::function<void(CommandCall)>;

class Dispatcher {
public:
  // `spawn` starts a piece of work on the asynchronous runtime, detached.
  explicit Dispatcher(std::function<void(std::function<void()>)> spawn);

  // Registers a body for a command of the application's table; a name
  // outside the table, one registered twice or an empty body is a
  // programming error: it stops a debug build at once and answers false in
  // any other, which the caller must not ignore.
  [[nodiscard]] bool register_command(std::string_view name, CommandBody body);
  // The same for a task command whose body answers later; a synchronous
  // command of the table cannot be registered this way.
  [[nodiscard]] bool register_deferred_command(std::string_view name, DeferredCommandBody body);

  // True when the name was recognised: the call has been answered, or
  // handed to a task that will answer it. False leaves the call unanswered.
  // A body that throws answers its call as failed ("command <name>
  // failed: ..."); the exception never leaves the dispatcher.
  bool dispatch_command(CommandCall call) const;

  bool has_command(std::string_view name) const;

private:
  struct Entry {
    bool synchronous;
    CommandBody body;
    DeferredCommandBody deferred;
  };
  std::function<void(std::function<void()>)> spawn_;
  std::unordered_map<std::string, Entry> entries_;
};

// Passes only the web view labelled "main" calling from a frame at the
// app's own origin, once the block-preview state is registered.
bool is_main_app_origin_caller(const CallerInfo& caller, bool preview_registered);

}  // namespace ridod::shell
