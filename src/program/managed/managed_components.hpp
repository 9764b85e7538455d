// The runtime components of a GTA6 installation as a managed page sees
// them: the runtime build the installation's records name and whether the
// mounted release still offers it, the runtime's program in the slot, the
// Direct3D 12 core the program placed there, the Visual C++ runtime of the
// Wine prefix and the NVIDIA shader heap.
//
// What this unit promises:
// - `describe_managed_components` turns what was read into the page's
//   view and does no I/O, so its rules are tested with a table: a Visual
//   C++ runtime that could not be read is "unknown", one missing or older
//   than 14.44.35211 "missing"; the shader heap is "not_needed" only when
//   every display adapter was read and none is NVIDIA's, and is asked of
//   the runtime's helper only on an NVIDIA machine whose Visual C++
//   runtime is in order (the helper needs it).
// - `read_managed_components` reads those facts for one installation; an
//   engine error reading its records fails the whole read, as it would
//   fail every other managed answer of that installation.
// - The service's `components` hook is filled with the program's own
//   owners: the prefix's Visual C++ runtime, the machine's display
//   adapters and the mounted release's runtime builds.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "blocks/managed/frame/managed_service.hpp"
#include "blocks/pages/hardware_facts.hpp"
#include "blocks/runtimes/component_repair.hpp"
#include "blocks/runtimes/shader_heap.hpp"
#include "blocks/runtimes/vc_runtime.hpp"
#include "games/managed_host_payloads.hpp"

namespace ridod::program {

// Bit 0: the Visual C++ runtime is missing or too old; bit 1: it could not
// be read.
enum VcRuntimeFlag : std::uint8_t { vc_runtime_outdated = 1, vc_runtime_unreadable = 2 };
std::uint8_t read_vc_runtime_flags(const Result<blocks::VcRuntimeDetection, std::string>& detection);

struct ManagedComponentsFacts {
  // The runtime build the installation's records name as the track's full
  // install, and whether the mounted release offers that very build.
  std::optional<managed::Artifact> runtime;
  bool runtime_offered = false;
  payload::VantleExecutable vantle_executable = payload::VantleExecutable::unknown;
  payload::ComponentState d3d12_core = payload::ComponentState::unknown;
  std::uint8_t vc_runtime_flags = vc_runtime_unreadable;
  blocks::NvidiaPresence nvidia = blocks::NvidiaPresence::unknown;
  // The helper's answer, when it was asked (see the essay).
  std::optional<blocks::ShaderHeapState> shader_heap;
};

payload::ManagedEnvironment describe_managed_components(const ManagedComponentsFacts& facts);

// Whether the shader heap is to be asked of the runtime's helper.
bool needs_shader_heap_read(blocks::NvidiaPresence nvidia, std::uint8_t vc_runtime_flags);

struct ManagedComponentsSources {
  blocks::VcRuntimeSeams vc_runtime = blocks::absent_vc_runtime_seams();
  std::function<blocks::AdapterList()> adapters;
  // The runtime builds the mounted release of the game offers.
  std::function<managed::RuntimeComponents(const std::string& game_key)> offered_runtimes;
  blocks::ShaderHeapSeams shader_heap = blocks::absent_shader_heap_seams();
};

Result<payload::ManagedEnvironment, payload::TaskError> read_managed_components(
    const managed::ManagedInstallContext& context, const ManagedComponentsSources& sources,
    const std::function<bool()>& still_current);

}  // namespace ridod::program
