#include "blocks/runtimes/component_repair.hpp"

#include <atomic>

#include "core/transfer/block_download_messages.hpp"

namespace ridod::blocks {
namespace {

using payload::TaskError;

std::atomic<bool> repair_running{false};

Result<std::string, std::string> string_field(const json::Value* value, std::string_view name) {
  if (value == nullptr) return fail("missing field `" + std::string(name) + "`");
  if (!value->is_string()) return fail("invalid type for `" + std::string(name) + "`, expected a string");
  return value->as_string();
}

Result<std::uint32_t, std::string> mib_field(const json::Value* value) {
  if (value == nullptr) return fail(std::string("missing field `mib`"));
  if (value->kind() == json::Kind::unsigned_int) {
    const auto n = value->as_unsigned();
    if (n > UINT32_MAX) return fail(std::string("invalid value for `mib`, expected u32"));
    return static_cast<std::uint32_t>(n);
  }
  if (value->kind() == json::Kind::signed_int) return fail(std::string("invalid value for `mib`, expected u32"));
  return fail(std::string("invalid type for `mib`, expected u32"));
}

}  // namespace

Result<RepairRequest, std::string> read_repair_request(const json::Value& value) {
  if (value.is_array()) {
    const auto& items = value.as_array();
    if (items.empty() || !items[0].is_string()) return fail(std::string("invalid type, expected a kind"));
    const std::string& kind = items[0].as_string();
    if (kind == "vcruntime") {
      if (items.size() != 2) return fail(std::string("invalid length"));
      return RepairRequest{RepairVcRuntime{RIDOD_TRY(string_field(&items[1], "installId"))}};
    }
    if (kind == "shaderheap") {
      if (items.size() != 3) return fail(std::string("invalid length"));
      auto id = RIDOD_TRY(string_field(&items[1], "installId"));
      return RepairRequest{RepairShaderHeap{std::move(id), RIDOD_TRY(mib_field(&items[2]))}};
    }
    return fail("unknown variant `" + kind + "`, expected `vcruntime` or `shaderheap`");
  }
  if (!value.is_object()) return fail(std::string("invalid type, expected a repair request"));
  const auto& object = value.as_object();
  const json::Value* kind = object.find("kind");
  if (kind == nullptr) return fail(std::string("missing field `kind`"));
  if (!kind->is_string()) return fail(std::string("invalid type for `kind`"));
  const bool shader = kind->as_string() == "shaderheap";
  if (!shader && kind->as_string() != "vcruntime")
    return fail("unknown variant `" + kind->as_string() + "`, expected `vcruntime` or `shaderheap`");
  for (const auto& [name, member] : object) {
    (void)member;
    if (name != "kind" && name != "installId" && !(shader && name == "mib"))
      return fail("unknown field `" + name + "`");
  }
  auto id = RIDOD_TRY(string_field(object.find("installId"), "installId"));
  if (!shader) return RepairRequest{RepairVcRuntime{std::move(id)}};
  return RepairRequest{RepairShaderHeap{std::move(id), RIDOD_TRY(mib_field(object.find("mib")))}};
}

NvidiaPresence nvidia_presence(const AdapterList& adapters) {
  bool zero_vendor = false;
  for (const auto& adapter : adapters.adapters) {
    if (adapter.vendor_id == 0x10DE) return NvidiaPresence::present;
    if (adapter.vendor_id == 0) zero_vendor = true;
  }
  return adapters.complete && !zero_vendor ? NvidiaPresence::absent : NvidiaPresence::unknown;
}

std::string_view repair_outcome_word(RepairOutcome outcome) {
  switch (outcome) {
    case RepairOutcome::done: return "done";
    case RepairOutcome::already: return "already";
    case RepairOutcome::restart_required: return "restart_required";
    case RepairOutcome::manual_required: return "manual_required";
  }
  return "manual_required";
}

Result<RepairOutcome, TaskError> vc_runtime_failure_answer(const VcRuntimeFailure& failure) {
  switch (failure.error) {
    case VcRuntimeError::download_failed:
      if (transfer::is_interrupted_download_message(failure.message)) return fail(TaskError::offline);
      return fail(TaskError::failed);
    case VcRuntimeError::busy: return fail(TaskError::busy);
    case VcRuntimeError::cancelled_by_user: return fail(TaskError::cancelled);
    case VcRuntimeError::interrupted: return fail(TaskError::unavailable);
    case VcRuntimeError::newer_installed: return RepairOutcome::manual_required;
    default: return fail(TaskError::failed);
  }
}

Result<RepairOutcome, TaskError> repair_component(const RepairSeams& seams, RepairSelector selector,
                                                  const std::function<bool()>& still_current) {
  RIDOD_TRY_VOID(seams.resolve_scope());
  if (repair_running.exchange(true)) return fail(TaskError::busy);
  struct Release {
    ~Release() { repair_running.store(false); }
  } release;
  if (!still_current()) return fail(TaskError::unavailable);

  if (selector != RepairSelector::vc_runtime) {
    switch (nvidia_presence(seams.adapters())) {
      case NvidiaPresence::absent: return RepairOutcome::already;
      case NvidiaPresence::unknown: return RepairOutcome::manual_required;
      case NvidiaPresence::present: break;
    }
    auto runtime = detect_vc_runtime(seams.vc_runtime);
    if (!runtime || !is_vc_runtime_current(*runtime)) return RepairOutcome::manual_required;
    auto heap = RIDOD_TRY(seams.shader_heap());
    if (!heap) return RepairOutcome::manual_required;
    auto game_lock = seams.try_lock_game();
    if (!game_lock) return fail(TaskError::busy);
    if (!still_current()) return fail(TaskError::unavailable);
    if (!seams.window_available()) return fail(TaskError::unavailable);
    const auto size = selector == RepairSelector::shader_heap_1024 ? ShaderHeapSize::mib_1024 : ShaderHeapSize::mib_2048;
    const auto set = set_shader_heap(*heap, size, still_current, [] { return true; });
    if (set) return *set == ShaderHeapOutcome::done ? RepairOutcome::done : RepairOutcome::already;
    switch (set.error()) {
      case ShaderHeapError::not_applicable: return RepairOutcome::manual_required;
      case ShaderHeapError::interrupted: return fail(still_current() ? TaskError::busy : TaskError::unavailable);
      case ShaderHeapError::elevation_declined: return fail(TaskError::cancelled);
      default: return fail(TaskError::failed);
    }
  }

  auto runtime = detect_vc_runtime(seams.vc_runtime);
  if (!runtime) return fail(TaskError::failed);
  if (is_vc_runtime_current(*runtime)) return RepairOutcome::already;
  if (!still_current()) return fail(TaskError::unavailable);
  auto installer = seams.download_vc_runtime();
  if (!installer) return seams.map_vc_failure(installer.error());
  if (!*installer) return RepairOutcome::already;
  if (!still_current() || !seams.window_available()) return fail(TaskError::unavailable);
  auto installed = install_vc_runtime(seams.vc_runtime, **installer, still_current);
  if (!installed) return seams.map_vc_failure(installed.error());
  switch (*installed) {
    case VcOutcome::already: return RepairOutcome::already;
    case VcOutcome::done: return RepairOutcome::done;
    case VcOutcome::restart_required: return RepairOutcome::restart_required;
  }
  return fail(TaskError::failed);
}

}  // namespace ridod::blocks
