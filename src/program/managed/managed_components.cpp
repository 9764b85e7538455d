/*
 * Collects facts about the components of a managed install and turns them into the environment
 * reported for it. read_managed_components does the probing and fills ManagedComponentsFacts;
 * describe_managed_components then maps the facts to states without reading anything itself. A
 * layout without gta6 or a failed lookup of the full install ends the read with an error, while
 * the later probes that fail leave their own component undecided. The shader heap comes last
 * because its read depends on the adapter and the Visual C++ runtime found before it.
 */
#include "program/managed/managed_components.hpp"

#include <algorithm>

#include "blocks/managed/engine/registry.hpp"
#include "core/fs/path_safety.hpp"
#include "platform/fs.hpp"

namespace ridod::program {

namespace {

using payload::ComponentState;
using payload::VantleExecutable;

bool older_than_minimum(const blocks::VcVersion& version) {
  // The fourth number is a build revision the minimum does not name.
  return std::lexicographical_compare(version.begin(), version.begin() + 3, blocks::vc_minimum_version.begin(),
                                      blocks::vc_minimum_version.begin() + 3);
}

// Answers missing only when the metadata read reports not found. An incomplete layout, a refused
// path, another read error or something that is not a regular file, such as a directory, gives
// unknown.
VantleExecutable read_vantle_executable(const managed::Layout& layout) {
  const auto* gta6 = layout.gta6();
  if (gta6 == nullptr || layout.root.empty() || gta6->slot.empty()) return VantleExecutable::unknown;
  const auto program = std::filesystem::path(layout.root) / gta6->slot / "bin" / "vantle.exe";
  if (!fs::refuse_link_or_reparse_path(program)) return VantleExecutable::unknown;
  auto status = platform::metadata_no_follow(program);
  if (!status) return status.error().is_not_found() ? VantleExecutable::missing : VantleExecutable::unknown;
  return status->is_regular() ? VantleExecutable::present : VantleExecutable::unknown;
}

// An unset seam, a failed or empty staging and a failed read all end in nullopt, which
// describe_managed_components leaves as "unknown".
std::optional<blocks::ShaderHeapState> ask_shader_heap(const blocks::ShaderHeapSeams& seams) {
  if (!seams.stage || !seams.read) return std::nullopt;
  auto staged = seams.stage();
  if (!staged || !*staged) return std::nullopt;
  auto state = seams.read(**staged);
  if (!state) return std::nullopt;
  return *state;
}

}  // namespace

// A failed detection sets only the unreadable flag. A runtime that is not installed and one below
// the minimum share the outdated flag, and 0 means neither problem was found.
std::uint8_t read_vc_runtime_flags(const Result<blocks::VcRuntimeDetection, std::string>& detection) {
  if (!detection) return vc_runtime_unreadable;
  if (!detection->installed || older_than_minimum(detection->version)) return vc_runtime_outdated;
  return 0;
}

// An NVIDIA adapter with flags 0 gives true; the same adapter with an outdated runtime, or an
// adapter of unknown presence, gives false. The probing and the description both ask this, so they
// agree on when a heap reading counts.
bool needs_shader_heap_read(blocks::NvidiaPresence nvidia, std::uint8_t vc_runtime_flags) {
  return nvidia == blocks::NvidiaPresence::present && vc_runtime_flags == 0;
}

payload::ManagedEnvironment describe_managed_components(const ManagedComponentsFacts& facts) {
  payload::ManagedEnvironment environment;
  if (facts.runtime) {
    environment.installed = payload::InstalledItem{facts.runtime->artifact_id, facts.runtime->version,
                                                   facts.runtime_offered, facts.vantle_executable};
  }
  environment.d3d12_core = facts.d3d12_core;
  // The unreadable flag is tested first and wins if both are set. Outdated is reported as missing,
  // so a runtime that is installed but too old also shows as missing.
  environment.vc_runtime = (facts.vc_runtime_flags & vc_runtime_unreadable) != 0 ? ComponentState::unknown
                           : (facts.vc_runtime_flags & vc_runtime_outdated) != 0 ? ComponentState::missing
                                                                                 : ComponentState::ready;
  // "unknown" stays when the adapter's presence is unknown, the Visual C++ runtime is not ready,
  // no heap reading was made, or its code is neither not_set nor set.
  environment.shader_heap.state = "unknown";
  if (facts.nvidia == blocks::NvidiaPresence::absent) {
    environment.shader_heap.state = "not_needed";
  } else if (needs_shader_heap_read(facts.nvidia, facts.vc_runtime_flags) && facts.shader_heap) {
    if (facts.shader_heap->code == blocks::ShaderHeapStateCode::not_set) {
      environment.shader_heap.state = "default";
    } else if (facts.shader_heap->code == blocks::ShaderHeapStateCode::set) {
      environment.shader_heap.state = "set";
      // The size is passed on only together with "set"; for the other states mib keeps its initial
      // value.
      environment.shader_heap.mib = facts.shader_heap->mib;
    }
  }
  return environment;
}

Result<payload::ManagedEnvironment, payload::TaskError> read_managed_components(
    const managed::ManagedInstallContext& context, const ManagedComponentsSources& sources,
    const std::function<bool()>& still_current) {
  if (context.layout.gta6() == nullptr) return fail(payload::TaskError::not_permitted);
  ManagedComponentsFacts facts;
  auto runtime = managed::find_track_full_install(context);
  if (!runtime) return fail(managed::engine_error_to_task_error(runtime.error()));
  facts.runtime = std::move(*runtime);
  if (facts.runtime && sources.offered_runtimes) {
    const auto offered = sources.offered_runtimes(context.scope.game);
    // The installed runtime counts as offered only if an entry for this game has an equal
    // identity. Without an installed runtime or a source of offers, the flag keeps its initial
    // value.
    facts.runtime_offered = std::any_of(offered.begin(), offered.end(), [&](const auto& entry) {
      return entry.second.identity() == *facts.runtime;
    });
  }
  facts.vantle_executable = read_vantle_executable(context.layout);
  // A failed check does not end the read: d3d12_core keeps its initial value and the remaining
  // components are still examined.
  if (auto core = managed::is_managed_d3d12_core_current(context)) {
    facts.d3d12_core = *core ? ComponentState::ready : ComponentState::missing;
  }
  facts.vc_runtime_flags = read_vc_runtime_flags(blocks::detect_vc_runtime(sources.vc_runtime));
  facts.nvidia = sources.adapters ? blocks::nvidia_presence(sources.adapters()) : blocks::NvidiaPresence::unknown;
  // The helper runs a copy of the runtime's program: only while the page
  // still holds.
  if (needs_shader_heap_read(facts.nvidia, facts.vc_runtime_flags) && (!still_current || still_current())) {
    // If still_current answers false, this step is skipped and the heap's state stays "unknown",
    // while the rest of the environment is still returned. Without a callback the read goes ahead.
    facts.shader_heap = ask_shader_heap(sources.shader_heap);
  }
  return describe_managed_components(facts);
}

}  // namespace ridod::program
