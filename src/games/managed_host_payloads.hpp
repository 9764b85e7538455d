// The small records the managed-mods host answers block pages with besides
// its task records: the managed runtime environment, the answer to a plan
// request, an operation handle and a plan ticket. Each is built as a JSON
// object value (its keys then come out in ascending byte order).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/enum_identifiers.hpp"
#include "core/json/json.hpp"

namespace ridod::payload {

enum class ComponentState { ready, missing, unknown };
const json::EnumTable<ComponentState>& json_enum(json::Tag<ComponentState>);

enum class VantleExecutable { present, missing, unknown };
const json::EnumTable<VantleExecutable>& json_enum(json::Tag<VantleExecutable>);

struct InstalledItem {
  std::string item_id;
  std::string version;
  bool current = false;
  VantleExecutable vantle_executable = VantleExecutable::unknown;
};

struct ShaderHeapState {
  std::string state;
  std::optional<std::uint32_t> mib;  // written as null when absent
};

struct ManagedEnvironment {
  std::optional<InstalledItem> installed;  // written as null when absent
  ComponentState d3d12_core = ComponentState::unknown;
  ComponentState vc_runtime = ComponentState::unknown;
  ShaderHeapState shader_heap;
};

json::Value write_component_state_value(ComponentState state);
json::Value write_installed_item_value(const InstalledItem& item);
json::Value write_shader_heap_value(const ShaderHeapState& heap);
json::Value write_managed_environment_value(const ManagedEnvironment& environment);

// {"operationId": id}
json::Value write_operation_handle_value(std::string_view operation_id);

// A plan request that found an operation already running.
struct ExistingOperation {
  std::string operation_id;
};
// A plan the page must confirm; `view` is the managed service's plan view.
struct ConfirmPlan {
  json::Value view;
  ManagedRequestIntent intent = ManagedRequestIntent::install;
  std::vector<std::string> repairs;
};
struct PlanRequestAnswer {
  std::variant<ExistingOperation, ConfirmPlan> answer;
};
// {"kind":"existing","operation":{...}} or
// {"kind":"confirm","view":...,"intent":...,"repairs":[...]}
json::Value write_plan_request_answer_value(const PlanRequestAnswer& answer);

struct PlanTicket {
  std::string plan_id;
  std::chrono::sys_time<std::chrono::nanoseconds> expires_at;
};
json::Value write_plan_ticket_value(const PlanTicket& ticket);


}  // namespace ridod::payload
