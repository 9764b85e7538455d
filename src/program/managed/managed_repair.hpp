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
//   prefix (`vc_provisioning.hpp`, given by the program's setup).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "blocks/managed/frame/managed_service.hpp"
#include "blocks/runtimes/vc_runtime.hpp"
#include "shell/core/program_host.hpp"

namespace ridod::program {

// The Visual C++ runtime on this machine: its seams and the download of
// its pinned installer (a path, or none when the runtime is current).
struct ManagedVcRuntime {
  blocks::VcRuntimeSeams seams = blocks::absent_vc_runtime_seams();
  std::function<Result<std::optional<std::string>, blocks::VcRuntimeFailure>()> download;
};

// `main_window_available`: whether the main window is there to own an
// installer's prompt; without it a repair that would run one answers
// "unavailable" before it starts.
Result<std::string, payload::TaskError> run_managed_component_repair(const managed::ManagedInstallContext& context,
                                                                     managed::RepairKind kind,
                                                                     const std::function<bool()>& still_current,
                                                                     const ManagedVcRuntime& vc_runtime,
                                                                     const std::function<bool()>& main_window_available);

// Whether the program's shell still has its main window.
std::function<bool()> main_window_available_of(std::shared_ptr<const shell::ShellHostCell> cell);

}  // namespace ridod::program
