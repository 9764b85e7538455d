#include "shell/dispatcher.hpp"

#include "shell/command_table.hpp"
#include "shell/permissions.hpp"

namespace ridod::shell {

Resolver::Resolver(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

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
  if (!permission_set_of(name).has_value() || entries_.contains(std::string(name))) return false;
  entries_.emplace(std::string(name), Entry{is_synchronous_command(name), std::move(body), {}});
  return true;
}

bool Dispatcher::register_deferred_command(std::string_view name, DeferredCommandBody body) {
  if (!permission_set_of(name).has_value() || is_synchronous_command(name) || entries_.contains(std::string(name)))
    return false;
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
    call.resolver.answer(entry.body(call));
    return true;
  }
  if (entry.deferred) {
    spawn_([body = entry.deferred, call = std::move(call)]() mutable {
      const Resolver resolver = call.resolver;
      try {
        body(std::move(call));
      } catch (const std::exception& e) {
        resolver.reject(json::Value(std::string(e.what())));
      }
    });
    return true;
  }
  spawn_([body = entry.body, call = std::move(call)]() {
    CommandAnswer answer = fail(json::Value("command task failed"));
    try {
      answer = body(call);
    } catch (const std::exception& e) {
      answer = fail(json::Value(std::string(e.what())));
    }
    call.resolver.answer(answer);
  });
  return true;
}

bool is_main_app_origin_caller(const CallerInfo& caller, bool preview_registered) {
  if (!preview_registered) return false;
  if (caller.label != main_label) return false;
  return caller.frame_origin == app_origin;
}

}  // namespace ridod::shell
