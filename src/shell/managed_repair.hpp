// The component repairs a managed page asks for, on this machine: the
// Visual C++ runtime as the Wine prefix records it, and the NVIDIA shader
// heap, told by the display adapters the kernel lists.
//
// What this unit promises:
// - The outcome word of `repair_component` ("done", "already",
//   "restart_required", "manual_required") or its task error.
// - The runtime is read from the prefix's registry and system folder; a
//   missing or old one is put right by the pinned installer, downloaded
//   into the local data folder, checked, and run through Wine in that
//   prefix (`vc_provisioning.hpp`).
#pragma once

#include <functional>
#include <string>

#include "blocks/managed/frame/managed_service.hpp"
#include "shell/vc_provisioning.hpp"

namespace ridod::shell {

Result<std::string, payload::TaskError> run_managed_component_repair(const managed::ManagedInstallContext& context,
                                                                     managed::RepairKind kind,
                                                                     const std::function<bool()>& still_current,
                                                                     const VcProvisioning& provisioning);

}  // namespace ridod::shell
