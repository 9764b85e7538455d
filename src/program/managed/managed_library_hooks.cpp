#include "program/managed/managed_library_hooks.hpp"

#include "blocks/download/staging.hpp"
#include "blocks/managed/library/artifact_library.hpp"
#include "blocks/managed/library/planner.hpp"
#include "blocks/permit/preview.hpp"
#include "core/zip/byte_io.hpp"

namespace ridod::managed {

namespace {

using Release = std::shared_ptr<const block_manifest::LoadedBlockRelease>;
using AppSource = std::function<std::shared_ptr<const blocks::BlockApp>()>;

Result<Release, TaskError> mounted_release(const AppSource& source, const std::string& game_key) {
  const auto app = source ? source() : nullptr;
  if (!app || !app->preview) return fail(TaskError::unavailable);
  auto packages = app->preview->mounted_packages.lock();
  if (!packages) return fail(TaskError::unavailable);
  const auto found = (*packages)->find(game_key);
  if (found == (*packages)->end() || !found->second) return fail(TaskError::unavailable);
  return found->second;
}

std::optional<ArtifactLibrary> library_of(const block_manifest::LoadedBlockRelease& release, std::string_view game_key) {
  if (!release.library) return std::nullopt;
  return build_artifact_library(game_key, release.library->items, release.game.description.artifacts);
}

// The verified download of a library item's artifact, handed out by the
// staging store to the plan's caller while its permit admits it: opened,
// verified through the open handle and found again as the same file. The
// plan keeps that handle, so the engine reads the very file that was
// verified even if another is put at its path later.
LocateLibraryArtifact store_locator(std::filesystem::path staging_root, std::string game_key, PlanCaller caller) {
  return [staging_root = std::move(staging_root), game_key = std::move(game_key),
          caller = std::move(caller)](const LibraryItem& item) -> Result<std::optional<LocatedArchive>, TaskError> {
    std::optional<std::filesystem::path> path;
    const blocks::LocateVerifiedArtifact locate = [&]() -> Result<std::optional<std::filesystem::path>, TaskError> {
      auto found = blocks::find_verified_artifact_file(staging_root, game_key, item.artifact);
      if (!found) return fail(TaskError::failed);
      path = *found;
      return std::move(*found);
    };
    const blocks::ArtifactKey request{game_key, item.artifact.artifactId, item.artifact.version, item.artifact.sha256};
    const auto strictness = caller.permit == PlanPermit::permitted ? blocks::PermitStrictness::mounted_and_permitted
                                                                   : blocks::PermitStrictness::mounted;
    auto opened = blocks::open_verified_artifact_for_managed(
        blocks::HandOutCaller{caller.caller, caller.caller.binding.scope.game}, strictness, request,
        item.artifact.size, locate);
    if (!opened) return fail(opened.error());
    if (!*opened || !path) return std::optional<LocatedArchive>();
    auto source = zip::file_source(std::move((*opened)->file));
    if (!source) return fail(TaskError::failed);
    return std::optional<LocatedArchive>(LocatedArchive{std::move(*path), HeldArchive{std::move(*source)}});
  };
}

}  // namespace

void install_managed_library_hooks(ManagedServiceHooks& hooks, AppSource app, const std::filesystem::path& data_folder) {
  const auto staging_root = data_folder / std::string(blocks::staging_folder_name);
  hooks.plan = [app, staging_root](const ManagedInstallContext& context, const transfer::Request& request,
                                   const PlanCaller& caller) -> Result<ManagedPlan, TaskError> {
    auto release = mounted_release(app, context.scope.game);
    if (!release) return fail(release.error());
    const auto library = library_of(**release, context.scope.game);
    // A GTA6 release's runtime builds install the runtime the mods need.
    const auto runtimes = context.layout.gta6() != nullptr
                              ? collect_runtime_components((*release)->game.description.artifacts)
                              : RuntimeComponents{};
    return plan_managed_operation(context, request, library, store_locator(staging_root, context.scope.game, caller),
                                  runtimes);
  };
  hooks.plan_toggle = [app, staging_root](const ManagedInstallContext& context, const std::string& item_id,
                                          transfer::Intent intent, const PlanCaller& caller) -> Result<ManagedPlan, TaskError> {
    auto release = mounted_release(app, context.scope.game);
    if (!release) return fail(release.error());
    const auto library = library_of(**release, context.scope.game);
    return plan_managed_item_toggle(context, item_id, intent, library,
                                    store_locator(staging_root, context.scope.game, caller));
  };
  hooks.library_view = [app](const payload::Scope& scope,
                             const std::optional<ManagedInstallContext>& context) -> Result<json::Value, TaskError> {
    auto release = mounted_release(app, scope.game);
    if (!release) return fail(release.error());
    if (!(*release)->library) return fail(TaskError::unavailable);
    std::map<std::string, InstalledLibraryItem> installed;
    if (context) {
      auto state = load_managed_install_state(*context);
      if (!state) return fail(engine_error_to_task_error(state.error()));
      installed = installed_library_items(*state);
    }
    return build_library_view(scope.game, *(*release)->library, (*release)->game.description.artifacts, installed);
  };
}

std::function<RuntimeComponents(const std::string& game_key)> offered_runtime_components(AppSource app) {
  return [app = std::move(app)](const std::string& game_key) {
    auto release = mounted_release(app, game_key);
    if (!release) return RuntimeComponents{};
    return collect_runtime_components((*release)->game.description.artifacts);
  };
}

}  // namespace ridod::managed
