/*
 * Keeps the pages' event listeners in one list behind a mutex and turns an emit into the scripts
 * that deliver it. Each listener ties a view label and an event to a handler number; an emit
 * selects the matching ones and returns one callback script for each, which the caller has to run.
 * The free functions read a listener's target from JSON and check the characters of an event name.
 */
#include "shell/core/events.hpp"

#include <algorithm>

#include "shell/core/ipc.hpp"

namespace ridod::shell {

std::uint64_t EventHub::listen(std::string_view view_label, std::string_view event, EventTarget target,
                               std::uint64_t handler) {
  std::lock_guard lock(mutex_);
  // Incremented before use, so the first id is 1 and an id is not given out again after its
  // listener is removed.
  const std::uint64_t id = ++next_id_;
  listeners_.push_back({id, std::string(view_label), std::string(event), std::move(target), handler});
  return id;
}

void EventHub::unlisten(std::string_view view_label, std::string_view event, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  std::erase_if(listeners_, [&](const Listener& l) {
    // All three must match; an id given with another view or event removes nothing and reports
    // nothing.
    return l.id == id && l.event == event && l.view_label == view_label;
  });
}

void EventHub::forget_view(std::string_view view_label) {
  std::lock_guard lock(mutex_);
  std::erase_if(listeners_, [&](const Listener& l) { return l.view_label == view_label; });
}

std::vector<EventDelivery> EventHub::deliveries(std::string_view event, const json::Value& payload,
                                                std::optional<std::string_view> to_label) const {
  std::vector<EventDelivery> out;
  std::lock_guard lock(mutex_);
  for (const Listener& l : listeners_) {
    if (l.event != event) continue;
    // For example, a listener of view "a" restricted to label "b" hears emits to "a" or to "b",
    // but none sent to everyone. An unrestricted one in "a" hears emits to "a" and to everyone.
    if (to_label.has_value()) {
      // An addressed emit reaches the views of that label, and listeners
      // that asked for emits to that label.
      const bool addressed = l.view_label == *to_label ||
                             (l.target.kind == EventTarget::Kind::any_label && l.target.label == *to_label);
      if (!addressed) continue;
    } else if (l.target.kind == EventTarget::Kind::any_label && l.target.label != l.view_label) {
      // A listener restricted to another label hears only emits addressed to it.
      continue;
    }
    json::Object body;
    body.insert_or_assign("event", json::Value(l.event));
    body.insert_or_assign("id", json::Value(l.id));
    body.insert_or_assign("payload", payload);
    // The handler number picks the callback in the page; the listener's id only travels inside the
    // body.
    out.push_back({l.view_label, run_callback_script(l.handler, json::Value(std::move(body)))});
  }
  return out;
}

std::size_t EventHub::listener_count() const {
  std::lock_guard lock(mutex_);
  return listeners_.size();
}

Result<EventTarget, std::string> read_event_target(const json::Value& value) {
  if (!value.is_object()) return fail(std::string("event target must be an object"));
  const json::Value* kind = value.as_object().find("kind");
  if (kind == nullptr || !kind->is_string()) return fail(std::string("event target needs a kind"));
  if (kind->as_string() == "Any") return EventTarget{};
  if (kind->as_string() == "AnyLabel") {
    const json::Value* label = value.as_object().find("label");
    if (label == nullptr || !label->is_string()) return fail(std::string("event target needs a label"));
    return EventTarget{EventTarget::Kind::any_label, label->as_string()};
  }
  return fail("unknown event target kind " + kind->as_string());
}

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  // The ranges are spelled out instead of using the C character functions, so the result does not
  // depend on the locale, and bytes of non-ASCII text are refused.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_';
  });
}

}  // namespace ridod::shell
