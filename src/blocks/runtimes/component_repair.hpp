// Component repair: a managed block page asks the program to put one system
// component of its game right, the Visual C++ runtime or the NVIDIA shader
// heap of the vantle runtime. One repair runs at a time in the whole
// process; the page's request is asked whether it is still current before
// every step that changes the machine. The answer is one outcome word
// ("done", "already", "restart_required", "manual_required") or a task
// error code.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "blocks/pages/hardware_facts.hpp"
#include "blocks/runtimes/shader_heap.hpp"
#include "blocks/runtimes/vc_runtime.hpp"
#include "core/base/result.hpp"
#include "core/json/value.hpp"
#include "core/payload/task_error.hpp"

namespace ridod::blocks {

struct RepairVcRuntime {
  std::string install_id;
  friend bool operator==(const RepairVcRuntime&, const RepairVcRuntime&) = default;
};
struct RepairShaderHeap {
  std::string install_id;
  std::uint32_t mib = 0;
  friend bool operator==(const RepairShaderHeap&, const RepairShaderHeap&) = default;
};
using RepairRequest = std::variant<RepairVcRuntime, RepairShaderHeap>;

// {"kind": "vcruntime"|"shaderheap", ...} or ["vcruntime", installId] /
// ["shaderheap", installId, mib]; the error names what is wrong ("missing
// field", "unknown field", "invalid value", "invalid length", ...).
Result<RepairRequest, std::string> read_repair_request(const json::Value& value);

enum class NvidiaPresence : std::uint8_t { present, absent, unknown };
NvidiaPresence nvidia_presence(const AdapterList& adapters);

enum class RepairOutcome : std::uint8_t { done, already, restart_required, manual_required };
std::string_view repair_outcome_word(RepairOutcome outcome);

// The size selector of the task: 0 for 1024 MiB, 1 for 2048, 2 for the
// Visual C++ runtime.
enum class RepairSelector : std::uint8_t { shader_heap_1024 = 0, shader_heap_2048 = 1, vc_runtime = 2 };

struct RepairSeams {
  std::function<Result<void, payload::TaskError>()> resolve_scope;
  std::function<AdapterList()> adapters;
  VcRuntimeSeams vc_runtime;
  // The shader heap of the game's runtime; none when there is no target.
  std::function<Result<std::optional<ShaderHeapSeams>, payload::TaskError>()> shader_heap;
  // The game's operation lock, taken without waiting; none when held.
  std::function<std::optional<std::shared_ptr<void>>()> try_lock_game;
  // The main window, owner of an elevation prompt.
  std::function<bool()> window_available;
  // The pinned installer in the cache: its path, "already", or a failure.
  std::function<Result<std::optional<std::string>, VcRuntimeFailure>()> download_vc_runtime;
  // How a Visual C++ runtime failure is answered: an outcome or a task
  // error code (`vc_runtime_failure_answer` in the program).
  std::function<Result<RepairOutcome, payload::TaskError>(const VcRuntimeFailure&)> map_vc_failure;
};

// The program's answer to a Visual C++ runtime failure: a download cut
// off ("下载中断了：…") is "offline", busy "busy", a prompt the user
// declined "cancelled", a request no longer current "unavailable"; a newer
// runtime whose files are missing is the outcome "manual_required" (the
// pinned installer cannot repair it); anything else "failed".
Result<RepairOutcome, payload::TaskError> vc_runtime_failure_answer(const VcRuntimeFailure& failure);

Result<RepairOutcome, payload::TaskError> repair_component(const RepairSeams& seams, RepairSelector selector,
                                                           const std::function<bool()>& still_current);

}  // namespace ridod::blocks
