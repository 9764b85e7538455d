/*
 * Reduces a library item to the data that decides what is written, judges a runtime version
 * against it and converts it into an engine item. The view is built first and is the input of the
 * other two functions; no state is shared, and the marker alone decides whether the runtime
 * version matters.
 */
#include "blocks/managed/library/install_view.hpp"

#include <algorithm>

#include "blocks/managed/engine/layout_rules.hpp"
#include "blocks/managed/library/install_plans.hpp"

namespace ridod::managed {

LibraryInstallView build_library_install_view(const LibraryItem& item) {
  LibraryInstallView view;
  view.identity = item.identity();
  view.plans = item.declaration.install_plans;
  view.dependencies = item.declaration.dependencies;
  const bool vantle = std::any_of(view.plans.begin(), view.plans.end(), [](const payload::InstallSegment& plan) {
    return is_vantle_mod_adapter(plan.adapter_id);
  });
  // Without a match the marker keeps its default, PlainInstall, because that is the variant's
  // first alternative; reordering InstallMarker would change it.
  if (vantle) view.marker = VantleInstall{item.declaration.runtime_requirements};
  return view;
}

bool accepts_runtime_version(const LibraryInstallView& view, const std::optional<std::string>& version) {
  const auto* vantle = std::get_if<VantleInstall>(&view.marker);
  if (vantle == nullptr) return true;
  if (!version) return false;
  // The shared version check takes a whole declaration, so a blank one is filled with just the
  // requirements.
  payload::Declaration requirements;
  requirements.runtime_requirements = vantle->runtime_requirements;
  return declaration_accepts_runtime_version(requirements, version);
}

ManagedResult<ManagedPlannedItem> plan_install_view(const Layout& layout, const std::string& item_id,
                                                    const LibraryInstallView& view, std::filesystem::path archive,
                                                    HeldArchive held, std::uint64_t archive_size) {
  auto entries = resolve_install_plans(layout, view.plans, PlanPurpose::install);
  if (!entries) return fail(std::move(entries).error());
  ManagedPlannedItem planned;
  planned.kind = ManagedWriteKind::write;
  planned.mode = ManagedItemMode::addon;
  planned.item_id = item_id;
  planned.version = view.identity.version;
  planned.artifact = view.identity;
  planned.archive = std::move(archive);
  planned.held = std::move(held);
  planned.archive_size = archive_size;
  planned.entries = std::move(*entries);
  // One adapter id per segment, in segment order with repeats kept: two "pak-mods-dir" segments
  // give two ids.
  for (const auto& segment : view.plans) planned.plan_adapters.push_back(segment.adapter_id);
  return planned;
}

}  // namespace ridod::managed
