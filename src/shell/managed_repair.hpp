// The component repairs a managed page asks for, on this machine: the
// Visual C++ runtime as the Wine prefix records it, and the NVIDIA shader
// heap, told by the display adapters the kernel lists.
//
// What this unit promises:
// - The outcome word of `repair_component` ("done", "already",
//   "restart_required", "manual_required") or its task error.
// - The runtime is read from the prefix's registry and system folder; the
//   program neither downloads nor starts the runtime's installer yet, so a
//   runtime that is missing or old answers a failure, never "done".
#pragma once

#include <functional>
#include <string>

#include "blocks/managed/frame/managed_service.hpp"

namespace ridod::shell {

Result<std::string, payload::TaskError> run_managed_component_repair(const managed::ManagedInstallContext& context,
                                                                     managed::RepairKind kind,
                                                                     const std::function<bool()>& still_current);

}  // namespace ridod::shell
