/*
 * Finds the body registered for a call's name, runs it and passes the outcome to the call's
 * resolver. Registration fills the entries; dispatch then runs a body in place or gives it to the
 * spawn function received at construction. A plain body returns its answer, while a deferred body
 * receives the whole call and answers through the resolver itself. Copies of a resolver share one
 * state, whose atomic flag lets the first answer through and drops later ones.
 */
#include "shell/core/dispatcher.hpp"

#include <cassert>

#include "core/log/log.hpp"
#include "shell/core/command_table.hpp"
#include "shell/core/permissions.hpp"

namespace ridod::shell {
namespace {

// A body that throws has a fault of its own; its call is answered as failed
// and the fault logged, so that nothing unwinds into the window toolkit's
// callbacks (which ends the process) and no call is left unanswered.
CommandAnswer run_body(const CommandBody& body, const CommandCall& call) {
  try {
    return body(call);
  } catch (const std::exception& e) {
    log::write_log_line("[commands] " + call.name + " failed unexpectedly: " + e.what());
    return fail(json::Value("command " + call.name + " failed: " + e.what()));
  } catch (...) {
    log::write_log_line("[commands] " + call.name + " failed unexpectedly");
    return fail(json::Value("command " + call.name + " failed"));
  }
}

}  // namespace

Resolver::Resolver(Sink sink, WrittenSink written) : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
  state_->written = std::move(written);
}

void Resolver::resolve_written(std::string text) const {
  if (!state_) return;
  if (state_->written) {
    // The exchange tests and sets the flag in one step, so of two threads answering at once only
    // one reaches a sink. It is done here because this path bypasses `answer`, which does the same
    // for the other sink.
    if (state_->done.exchange(true)) return;
    state_->written(true, std::move(text));
    return;
  }
  // Without a written sink the flag is left alone here, so that `resolve` or `reject` can still
  // claim it. Text that does not parse turns the answer into a rejection.
  auto value = json::from_text<json::Value>(text);
  if (!value) return reject(json::Value(std::string("answer not readable: ") + value.error().display()));
  resolve(std::move(*value));
}

void Resolver::answer(bool ok, json::Value value) const {
  if (!state_) return;
  if (state_->done.exchange(true)) return;
  if (state_->sink) state_->sink(ok, std::move(value));
}

void Resolver::answer(const CommandAnswer& result) const {
  if (result) {
    resolve(result.value());
  } else {
    reject(result.error());
  }
}

Dispatcher::Dispatcher(std::function<void(std::function<void()>)> spawn) : spawn_(std::move(spawn)) {}

bool Dispatcher::register_command(std::string_view name, CommandBody body) {
  const bool valid = permission_set_of(name).has_value() && !entries_.contains(std::string(name)) && body;
  if (!valid) log::write_log_line("[commands] body of " + std::string(name) + " refused");
  assert(valid && "a command outside the command table, registered twice, or without a body");
  if (!valid) return false;
  // Where the body will run is decided once, from the command table; dispatch only reads the
  // stored flag.
  entries_.emplace(std::string(name), Entry{is_synchronous_command(name), std::move(body), {}});
  return true;
}

bool Dispatcher::register_deferred_command(std::string_view name, DeferredCommandBody body) {
  // A synchronous command is refused because its call is answered before dispatch returns, which a
  // body that answers later could not keep to.
  const bool valid = permission_set_of(name).has_value() && !is_synchronous_command(name) &&
                     !entries_.contains(std::string(name)) && body;
  if (!valid) log::write_log_line("[commands] body of " + std::string(name) + " refused");
  assert(valid && "a deferred command outside the task commands, registered twice, or without a body");
  if (!valid) return false;
  entries_.emplace(std::string(name), Entry{false, {}, std::move(body)});
  return true;
}

bool Dispatcher::has_command(std::string_view name) const { return entries_.contains(std::string(name)); }

bool Dispatcher::dispatch_command(CommandCall call) const {
  if (call.name.size() < 8 || call.name.size() > 32) return false;
  auto it = entries_.find(call.name);
  if (it == entries_.end()) return false;
  const Entry& entry = it->second;
  if (entry.synchronous) {
    call.resolver.answer(run_body(entry.body, call));
    return true;
  }
  if (entry.deferred) {
    spawn_([body = entry.deferred, call = std::move(call)]() mutable {
      // The call is moved into the body, so the handlers below need their own copies. The resolver
      // copy shares the call's state: if the body answered before it threw, this rejection is
      // ignored.
      const Resolver resolver = call.resolver;
      const std::string name = call.name;
      try {
        body(std::move(call));
      } catch (const std::exception& e) {
        log::write_log_line("[commands] " + name + " failed unexpectedly: " + e.what());
        resolver.reject(json::Value("command " + name + " failed: " + e.what()));
      } catch (...) {
        log::write_log_line("[commands] " + name + " failed unexpectedly");
        resolver.reject(json::Value("command " + name + " failed"));
      }
    });
    return true;
  }
  spawn_([body = entry.body, call = std::move(call)]() { call.resolver.answer(run_body(body, call)); });
  return true;
}

bool is_main_app_origin_caller(const CallerInfo& caller, bool preview_registered) {
  if (!preview_registered) return false;
  if (caller.label != main_label) return false;
  return caller.frame_origin == app_origin;
}

}  // namespace ridod::shell
