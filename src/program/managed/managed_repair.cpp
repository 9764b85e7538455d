/*
 * Carries out one repair by filling a local set of seams with this machine's adapters, the given
 * Visual C++ runtime and the window check, then handing them to `blocks::repair_component`. The
 * seams live only for that call, so some of them borrow the function's parameters. The window
 * check is built separately, as a function that looks the host up again at each call.
 */
#include "program/managed/managed_repair.hpp"

#include "blocks/pages/hardware_facts.hpp"
#include "blocks/runtimes/component_repair.hpp"
#include "platform/fs.hpp"
#include "platform/process_list.hpp"
#include "platform/registry.hpp"

namespace ridod::program {

Result<std::string, payload::TaskError> run_managed_component_repair(const managed::ManagedInstallContext& context,
                                                                     managed::RepairKind kind,
                                                                     const std::function<bool()>& still_current,
                                                                     const ManagedVcRuntime& vc_runtime,
                                                                     const std::function<bool()>& main_window_available) {
  (void)context;
  blocks::RepairSeams seams;
  seams.resolve_scope = []() -> Result<void, payload::TaskError> { return {}; };
  seams.adapters = [] { return blocks::list_display_adapters("/sys"); };
  seams.vc_runtime = vc_runtime.seams;
  // Changing the heap needs the runtime's elevated helper, not run from here.
  seams.shader_heap = []() -> Result<std::optional<blocks::ShaderHeapSeams>, payload::TaskError> {
    // A success holding no seams, not an error: the repair is told that there is no helper to use.
    return std::optional<blocks::ShaderHeapSeams>();
  };
  // The dispatch already holds the installation's lock.
  seams.try_lock_game = []() -> std::optional<std::shared_ptr<void>> { return std::make_shared<int>(0); };
  // Captured by reference, which holds only while this call runs; a seam kept longer would need
  // its own copy. An empty function counts as no window.
  seams.window_available = [&main_window_available] { return main_window_available && main_window_available(); };
  seams.download_vc_runtime = [&vc_runtime]() -> Result<std::optional<std::string>, blocks::VcRuntimeFailure> {
    // With no download function this must fail, since an empty path would say the runtime is
    // already current.
    if (!vc_runtime.download) return fail(blocks::VcRuntimeFailure{blocks::VcRuntimeError::download_failed});
    return vc_runtime.download();
  };
  seams.map_vc_failure = blocks::vc_runtime_failure_answer;
  using Selector = blocks::RepairSelector;
  // The last branch takes every remaining kind, so a new `RepairKind` needs its own case here or
  // it selects the 2048 heap.
  const auto selector = kind == managed::RepairKind::vc_runtime        ? Selector::vc_runtime
                        : kind == managed::RepairKind::shader_heap_1024 ? Selector::shader_heap_1024
                                                                        : Selector::shader_heap_2048;
  auto outcome = blocks::repair_component(seams, selector, still_current);
  if (!outcome) return fail(outcome.error());
  return std::string(blocks::repair_outcome_word(*outcome));
}

std::function<bool()> main_window_available_of(std::shared_ptr<const shell::ShellHostCell> cell) {
  return [cell = std::move(cell)] {
    bool present = false;
    if (cell) cell->with_host([&present](shell::ShellHost& host) { present = host.has_main_window(); });
    return present;
  };
}

}  // namespace ridod::program
