/*
 * Builds the host's small answers as JSON objects from the inside out: the environment writer
 * calls the item, component and heap writers, and the plan answer wraps an operation handle or a
 * plan view. Enum fields all go through one helper that looks up the word in the enum's own table.
 */
#include "games/managed_host_payloads.hpp"

#include <utility>

#include "core/base/utc_time.hpp"

namespace ridod::payload {
namespace {

// Works for an enum that has a json_enum overload. The lookup result is dereferenced without a
// test, so the value must be one its table lists.
template <class E>
json::Value word_value(E value) {
  return json::Value(*json_enum(json::Tag<E>{}).identifier(value));
}

}  // namespace

// The words are assigned by position, ready 0, missing 1, unknown 2, so this list and the
// enumerators must keep the same order and length.
const json::EnumTable<ComponentState>& json_enum(json::Tag<ComponentState>) {
  static const auto table =
      json::EnumTable<ComponentState>::sequential("ComponentState", {"ready", "missing", "unknown"});
  return table;
}

// Differs from the component words only in the first one, "present" instead of "ready", so the
// tables cannot be exchanged.
const json::EnumTable<VantleExecutable>& json_enum(json::Tag<VantleExecutable>) {
  static const auto table =
      json::EnumTable<VantleExecutable>::sequential("VantleExecutable", {"present", "missing", "unknown"});
  return table;
}

json::Value write_component_state_value(ComponentState state) { return word_value(state); }

json::Value write_installed_item_value(const InstalledItem& item) {
  json::Object o;
  o.insert_or_assign("itemId", item.item_id);
  o.insert_or_assign("version", item.version);
  o.insert_or_assign("current", item.current);
  o.insert_or_assign("vantleExecutable", word_value(item.vantle_executable));
  return json::Value(std::move(o));
}

json::Value write_shader_heap_value(const ShaderHeapState& heap) {
  json::Object o;
  o.insert_or_assign("state", heap.state);
  // A size of 0 is still written as a number; only an absent one becomes null.
  o.insert_or_assign("mib", heap.mib ? json::Value(static_cast<std::uint64_t>(*heap.mib)) : json::Value());
  return json::Value(std::move(o));
}

json::Value write_managed_environment_value(const ManagedEnvironment& environment) {
  json::Object o;
  o.insert_or_assign("installed",
                     environment.installed ? write_installed_item_value(*environment.installed) : json::Value());
  o.insert_or_assign("d3d12Core", write_component_state_value(environment.d3d12_core));
  o.insert_or_assign("vcRuntime", write_component_state_value(environment.vc_runtime));
  o.insert_or_assign("shaderHeap", write_shader_heap_value(environment.shader_heap));
  return json::Value(std::move(o));
}

json::Value write_operation_handle_value(std::string_view operation_id) {
  json::Object o;
  o.insert_or_assign("operationId", operation_id);
  return json::Value(std::move(o));
}

json::Value write_plan_request_answer_value(const PlanRequestAnswer& answer) {
  json::Object o;
  // The kind word tells the page which other keys to expect: operation here, or view, intent and
  // repairs below.
  if (const auto* existing = std::get_if<ExistingOperation>(&answer.answer)) {
    o.insert_or_assign("kind", "existing");
    o.insert_or_assign("operation", write_operation_handle_value(existing->operation_id));
  } else {
    // Relies on the variant having just two alternatives; with a third, std::get would throw
    // std::bad_variant_access here.
    const auto& confirm = std::get<ConfirmPlan>(answer.answer);
    o.insert_or_assign("kind", "confirm");
    o.insert_or_assign("view", confirm.view);
    o.insert_or_assign("intent", word_value(confirm.intent));
    json::Array repairs;
    for (const auto& r : confirm.repairs) repairs.emplace_back(r);
    o.insert_or_assign("repairs", json::Value(std::move(repairs)));
  }
  return json::Value(std::move(o));
}

json::Value write_plan_ticket_value(const PlanTicket& ticket) {
  json::Object o;
  o.insert_or_assign("planId", ticket.plan_id);
  // The expiry is written as UTC text with the Z suffix, not as a number.
  o.insert_or_assign("expiresAt", format_rfc3339(ticket.expires_at, UtcSuffix::z));
  return json::Value(std::move(o));
}

}  // namespace ridod::payload
