/*
 * Answers a repair request by filling a set of callbacks and passing it to repair_component, which
 * calls back for the facts it needs. The Visual C++ callbacks look into the default Wine prefix,
 * the adapter callback lists what /sys shows, and the rest give fixed answers. The outcome comes
 * back as a word, a failure as a task error.
 */
#include "shell/managed_repair.hpp"

#include "blocks/pages/hardware_facts.hpp"
#include "blocks/runtimes/component_repair.hpp"
#include "platform/fs.hpp"
#include "platform/process_list.hpp"
#include "platform/registry.hpp"

namespace ridod::shell {

namespace {

// Starts from the absent set, so a callback not replaced here keeps its absent answer. The prefix
// path is copied into both lambdas because they outlive this call.
blocks::VcRuntimeSeams prefix_vc_runtime_seams() {
  auto seams = blocks::absent_vc_runtime_seams();
  const auto prefix = platform::default_wine_prefix();
  seams.read_runtime_key = [prefix]() -> Result<std::optional<blocks::VcRegistryValues>, std::string> {
    // Loaded anew on each call, so a later read sees what an installer has written in between.
    const auto registry = platform::Registry::load(prefix, std::nullopt);
    constexpr std::string_view key = "SOFTWARE\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\x64";
    // A missing key is a valid answer, an empty optional, and not an error.
    if (!registry.key_exists(platform::RegistryRoot::local_machine, key)) {
      return std::optional<blocks::VcRegistryValues>();
    }
    blocks::VcRegistryValues values;
    values.version = registry.read_string(platform::RegistryRoot::local_machine, key, "Version");
    return std::optional(values);
  };
  seams.system_file = [prefix](std::string_view file) -> Result<blocks::FilePresence, std::string> {
    auto status = platform::metadata_no_follow(prefix / "drive_c" / "windows" / "system32" / std::string(file));
    // Links are not followed, so a symbolic link or a folder under that name counts as absent.
    if (status) return status->is_regular() ? blocks::FilePresence::present : blocks::FilePresence::absent;
    // Only not-found means absent; another error, such as a denied read, is passed on so it is not
    // mistaken for a missing file.
    if (status.error().is_not_found()) return blocks::FilePresence::absent;
    return fail(status.error().display());
  };
  return seams;
}

}  // namespace

Result<std::string, payload::TaskError> run_managed_component_repair(const managed::ManagedInstallContext& context,
                                                                     managed::RepairKind kind,
                                                                     const std::function<bool()>& still_current) {
  (void)context;
  blocks::RepairSeams seams;
  seams.resolve_scope = []() -> Result<void, payload::TaskError> { return {}; };
  seams.adapters = [] { return blocks::list_display_adapters("/sys"); };
  seams.vc_runtime = prefix_vc_runtime_seams();
  // Changing the heap needs the runtime's elevated helper, not run from here.
  seams.shader_heap = []() -> Result<std::optional<blocks::ShaderHeapSeams>, payload::TaskError> {
    return std::optional<blocks::ShaderHeapSeams>();
  };
  // The dispatch already holds the installation's lock.
  seams.try_lock_game = []() -> std::optional<std::shared_ptr<void>> { return std::make_shared<int>(0); };
  seams.window_available = [] { return true; };
  // Answers download_failed at once, without touching the network.
  seams.download_vc_runtime = []() -> Result<std::optional<std::string>, blocks::VcRuntimeFailure> {
    return fail(blocks::VcRuntimeFailure{blocks::VcRuntimeError::download_failed});
  };
  // Every runtime failure becomes the same task error, so its detail ends here.
  seams.map_vc_failure = [](const blocks::VcRuntimeFailure&) { return payload::TaskError::failed; };
  using Selector = blocks::RepairSelector;
  // The last branch takes every kind not named before it, so a new RepairKind would select the
  // 2048 heap unless it gets its own case.
  const auto selector = kind == managed::RepairKind::vc_runtime        ? Selector::vc_runtime
                        : kind == managed::RepairKind::shader_heap_1024 ? Selector::shader_heap_1024
                                                                        : Selector::shader_heap_2048;
  auto outcome = blocks::repair_component(seams, selector, still_current);
  if (!outcome) return fail(outcome.error());
  return std::string(blocks::repair_outcome_word(*outcome));
}

}  // namespace ridod::shell
