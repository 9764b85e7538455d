#include "blocks/managed/library/planner.hpp"

#include <algorithm>

#include "blocks/managed/engine/footprint.hpp"
#include "blocks/managed/engine/registry.hpp"
#include "core/fs/file_read.hpp"
#include "blocks/managed/library/install_plans.hpp"

namespace ridod::managed {

namespace {

void add_issue(ManagedPlan& plan, std::string_view kind, std::set<std::string> ids) {
  plan.blockers.push_back(ManagedPlanIssue{std::string(kind), std::move(ids)});
}

// The archive of an item through `locate`; none once the plan notes why
// there is none (an unusable archive, or no archive); or the lookup's own
// failure, which ends the planning.
Result<std::optional<LocatedArchive>, TaskError> locate_planned_archive(ManagedPlan& plan,
                                                                        const LocateLibraryArtifact& locate,
                                                                        const LibraryItem& item,
                                                                        const std::string& id) {
  auto located = locate ? locate(item) : Result<std::optional<LocatedArchive>, TaskError>(std::nullopt);
  if (!located) {
    if (located.error() != TaskError::failed) return fail(located.error());
    add_issue(plan, rejected_invalid_artifact, {id});
    return std::optional<LocatedArchive>{};
  }
  if (!*located) add_issue(plan, "missing_artifact", {id});
  return located;
}

bool is_current_install(const Snapshot& state, const std::string& id, const LibraryItem& item) {
  const auto selected = state.selections.find(id);
  if (selected == state.selections.end() || selected->second.version != item.artifact.version) return false;
  const auto installed = installed_library_items(state);
  const auto found = installed.find(id);
  return found != installed.end() && found->second.artifact && *found->second.artifact == item.identity();
}

// A runtime requirement matches the runtime by its version text alone; an
// item without requirements accepts any runtime.
bool accepts_runtime_version(const payload::Declaration& declaration, const std::string& version) {
  const auto& requirements = declaration.runtime_requirements;
  return requirements.empty() ||
         std::any_of(requirements.begin(), requirements.end(),
                     [&](const payload::RuntimeRequirement& requirement) { return requirement.version == version; });
}

// Two items of the next selection that exclude each other, or share an
// exclusive group.
bool selection_conflicts(const ArtifactLibrary& library, const std::map<std::string, Selection>& selections) {
  std::map<std::string, std::string> group_holders;
  for (const auto& [id, selection] : selections) {
    const auto found = library.items.find(id);
    if (found == library.items.end()) continue;
    const auto& declaration = found->second.declaration;
    for (const auto& conflict : declaration.conflicts) {
      if (selections.contains(conflict.item_id)) return true;
    }
    for (const auto& group : declaration.exclusive_groups) {
      if (!group_holders.emplace(group.group_id, id).second) return true;
    }
  }
  return false;
}

std::string_view resolver_issue(const ManagedInstallError& error) {
  return error.is_conflict(ManagedConflictKind::unsupported_adapter) ? rejected_unsupported_adapter
                                                                     : rejected_invalid_artifact;
}

Result<ManagedPlan, TaskError> plan_restore(const Snapshot& state, const transfer::Request& request) {
  ManagedPlan plan;
  if (request.item_ids) {
    plan.selections = state.selections;
    for (const auto& id : *request.item_ids) {
      if (!state.disabled_mods.contains(id)) plan.selections.erase(id);
    }
    // What the removed items were the only reason for goes with them.
    for (auto& [id, selection] : plan.selections) {
      std::erase_if(selection.references, [&](const std::string& from) { return !plan.selections.contains(from); });
    }
    std::erase_if(plan.selections,
                  [](const auto& entry) { return !entry.second.explicit_choice && entry.second.references.empty(); });
  }
  return plan;
}

}  // namespace

TaskError engine_error_to_task_error(const ManagedInstallError& error) {
  switch (error.kind) {
    case ManagedInstallError::Kind::invalid_plan: return TaskError::invalid_params;
    case ManagedInstallError::Kind::busy: return TaskError::busy;
    case ManagedInstallError::Kind::revoked: return TaskError::unavailable;
    default: return TaskError::failed;
  }
}

std::set<std::string> collect_item_dependency_closure(const ArtifactLibrary& library,
                                                      const std::set<std::string>& selection) {
  std::vector<std::string> work(selection.begin(), selection.end());
  std::set<std::string> closure;
  while (!work.empty()) {
    std::string id = std::move(work.back());
    work.pop_back();
    if (!closure.insert(id).second) continue;
    const auto found = library.items.find(id);
    if (found == library.items.end()) continue;
    for (const auto& dependency : found->second.declaration.dependencies) work.push_back(dependency.item_id);
  }
  return closure;
}

std::map<std::string, InstalledLibraryItem> installed_library_items(const Snapshot& state) {
  std::map<std::string, InstalledLibraryItem> installed;
  for (const auto& [id, selection] : state.selections) installed.emplace(id, InstalledLibraryItem{selection.version, {}});
  for (const auto& [track, full] : state.full_by_track) {
    const auto found = installed.find(full.item_id);
    if (found != installed.end() && !found->second.artifact) found->second.artifact = full.artifact;
  }
  for (const auto& [key, record] : state.files) {
    const auto found = installed.find(record.owner);
    if (found != installed.end() && !found->second.artifact && record.version == found->second.version) {
      found->second.artifact = record.artifact;
    }
  }
  return installed;
}

Result<ManagedPlan, TaskError> plan_managed_operation(const ManagedInstallContext& context,
                                                      const transfer::Request& request,
                                                      const std::optional<ArtifactLibrary>& library,
                                                      const LocateLibraryArtifact& locate) {
  if (request.intent == transfer::Intent::enable || request.intent == transfer::Intent::disable) {
    return fail(TaskError::invalid_params);
  }
  auto state = load_managed_install_state(context);
  if (!state) return fail(engine_error_to_task_error(state.error()));
  if (request.intent == transfer::Intent::restore) return plan_restore(*state, request);

  ManagedPlan plan;
  const std::set<std::string> selection =
      request.item_ids ? std::set<std::string>(request.item_ids->begin(), request.item_ids->end())
                       : std::set<std::string>{};
  const ArtifactLibrary empty_library;
  const ArtifactLibrary& items = library ? *library : empty_library;

  // The library's verdicts on what the page asked for.
  if (library) {
    for (const auto& id : selection) {
      const auto rejected = library->rejected.find(id);
      if (rejected != library->rejected.end()) add_issue(plan, rejected->second, {id});
    }
    if (plan.blocked()) return plan;
  }
  const std::set<std::string> closure = collect_item_dependency_closure(items, selection);

  // A GTA6 mod needs the vantle runtime this installation runs, at a
  // version its declaration accepts.
  if (context.layout.gta6() != nullptr && library && !closure.empty()) {
    auto footprint = collect_managed_install_footprint(context);
    if (!footprint) return fail(engine_error_to_task_error(footprint.error()));
    for (const auto& id : closure) {
      const auto found = library->items.find(id);
      if (found == library->items.end()) continue;
      if (!*footprint || !accepts_runtime_version(found->second.declaration, (*footprint)->version)) {
        add_issue(plan, "runtime_requirement_missing", {id});
      }
    }
    if (plan.blocked()) return plan;
  }

  // The selections after the install.
  plan.selections = state->selections;
  for (const auto& id : closure) {
    const auto found = items.items.find(id);
    if (found == items.items.end()) continue;
    const auto& declaration = found->second.declaration;
    Selection next;
    if (const auto held = state->selections.find(id); held != state->selections.end()) next = held->second;
    next.display_name = declaration.title.value_or("");
    next.version = found->second.artifact.version;
    if (selection.contains(id)) next.explicit_choice = true;
    for (const auto& from : closure) {
      const auto dependent = items.items.find(from);
      if (dependent == items.items.end()) continue;
      const auto& deps = dependent->second.declaration.dependencies;
      if (std::any_of(deps.begin(), deps.end(), [&](const payload::LibraryDependency& d) { return d.item_id == id; })) {
        next.references.insert(from);
      }
    }
    plan.selections.insert_or_assign(id, std::move(next));
  }
  if (selection_conflicts(items, plan.selections)) {
    add_issue(plan, rejected_unresolved_conflict, closure);
    return plan;
  }

  // The artifacts of what is not installed as accepted yet.
  for (const auto& id : closure) {
    const auto found = items.items.find(id);
    if (found == items.items.end()) {
      add_issue(plan, "missing_artifact", {id});
      continue;
    }
    const LibraryItem& item = found->second;
    if (is_current_install(*state, id, item)) continue;
    auto archive = RIDOD_TRY(locate_planned_archive(plan, locate, item, id));
    if (!archive) continue;
    auto entries = resolve_install_plans(context.layout, item.declaration.install_plans, PlanPurpose::install);
    if (!entries) {
      add_issue(plan, resolver_issue(entries.error()), {id});
      continue;
    }
    ManagedPlannedItem planned;
    planned.kind = ManagedWriteKind::write;
    planned.mode = ManagedItemMode::addon;
    planned.item_id = id;
    planned.version = item.artifact.version;
    planned.artifact = item.identity();
    planned.archive = std::move(archive->path);
    planned.held = std::move(archive->held);
    planned.archive_size = item.artifact.size;
    planned.entries = std::move(*entries);
    plan.items.push_back(std::move(planned));
  }
  if (plan.blocked()) {
    plan.items.clear();
    plan.selections.clear();
  }
  return plan;
}

namespace {

// The installation's own copy of an artifact it kept aside, when the copy
// is still whole; none otherwise.
std::optional<std::pair<std::filesystem::path, std::uint64_t>> toggle_retained_copy(const ManagedInstallContext& context,
                                                                                    const Artifact& artifact) {
  auto paths = retained_artifact_paths(context.install_dir, artifact);
  if (!paths) return std::nullopt;
  auto digest = fs::hash_regular_file_exact(paths->archive);
  if (!digest || !*digest || (*digest)->sha256_hex != artifact.sha256) return std::nullopt;
  return std::make_pair(paths->archive, (*digest)->size);
}

Result<ManagedPlan, TaskError> plan_toggle_disable(const Snapshot& state,
                                                   const std::string& item_id) {
  if (!state.selections.contains(item_id)) return fail(TaskError::unavailable);
  // Each selected item's files and the one artifact they all agree on.
  std::map<std::string, std::pair<std::optional<Artifact>, std::vector<std::string>>> records;
  for (const auto& [key, file] : state.files) {
    const auto selected = state.selections.find(file.owner);
    if (selected == state.selections.end()) continue;
    auto [entry, first] = records.try_emplace(file.owner);
    auto& [artifact, paths] = entry->second;
    const bool agrees = file.version == selected->second.version && file.artifact.version == selected->second.version;
    if (first) {
      if (agrees) artifact = file.artifact;
    } else if (artifact && (!agrees || file.artifact != *artifact)) {
      artifact.reset();
    }
    paths.push_back(file.path);
  }
  // The item and every selected item that needs it, however far down.
  std::set<std::string> going{item_id};
  std::vector<std::string> work{item_id};
  while (!work.empty()) {
    const std::string id = std::move(work.back());
    work.pop_back();
    const auto found = state.selections.find(id);
    if (found == state.selections.end()) continue;
    for (const auto& from : found->second.references) {
      if (state.selections.contains(from) && going.insert(from).second) work.push_back(from);
    }
  }
  // Then what was chosen only for them.
  ManagedPlan plan;
  plan.selections = state.selections;
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto& id : going) plan.selections.erase(id);
    for (auto& [id, selection] : plan.selections) {
      std::erase_if(selection.references, [&](const std::string& from) { return !plan.selections.contains(from); });
      if (!selection.explicit_choice && selection.references.empty() && going.insert(id).second) changed = true;
    }
  }
  for (const auto& id : going) {
    const auto record = records.find(id);
    if (record == records.end() || !record->second.first) return fail(TaskError::unavailable);
    plan.disabled.emplace(id, DisabledMod{state.selections.at(id), *record->second.first, record->second.second});
  }
  return plan;
}

Result<ManagedPlan, TaskError> plan_toggle_enable(const ManagedInstallContext& context, const Snapshot& state,
                                                  const std::string& item_id,
                                                  const std::optional<ArtifactLibrary>& library,
                                                  const LocateLibraryArtifact& locate) {
  if (!state.disabled_mods.contains(item_id) || state.selections.contains(item_id)) return fail(TaskError::unavailable);
  ManagedPlan plan;
  const ArtifactLibrary empty_library;
  const ArtifactLibrary& items = library ? *library : empty_library;
  std::optional<std::optional<VantleFootprint>> footprint;
  if (context.layout.gta6() != nullptr) {
    auto found = collect_managed_install_footprint(context);
    if (!found) return fail(engine_error_to_task_error(found.error()));
    footprint = std::move(*found);
  }

  // The requirement closure, each id once; what is selected now needs nothing.
  std::set<std::string> visited;
  std::vector<std::string> coming;
  std::vector<std::string> work{item_id};
  while (!work.empty()) {
    const std::string id = std::move(work.back());
    work.pop_back();
    if (!visited.insert(id).second || state.selections.contains(id)) continue;
    const auto disabled = state.disabled_mods.find(id);
    if (disabled == state.disabled_mods.end()) {
      add_issue(plan, rejected_unresolved_conflict, {id});
      continue;
    }
    if (const auto rejected = items.rejected.find(id); rejected != items.rejected.end()) {
      add_issue(plan, rejected->second, {id});
      continue;
    }
    const auto offered = items.items.find(id);
    if (offered == items.items.end()) {
      add_issue(plan, "missing_artifact", {id});
      continue;
    }
    const LibraryItem& item = offered->second;
    if (item.identity() != disabled->second.artifact) {
      add_issue(plan, "artifact_revoked", {id});
      continue;
    }
    for (const auto& dependency : item.declaration.dependencies) work.push_back(dependency.item_id);
    if (footprint && (!*footprint || !accepts_runtime_version(item.declaration, (**footprint).version))) {
      add_issue(plan, "runtime_requirement_missing", {id});
      continue;
    }
    LocatedArchive archive;
    std::uint64_t archive_size = item.artifact.size;
    if (auto kept = toggle_retained_copy(context, disabled->second.artifact)) {
      archive.path = kept->first;
      archive_size = kept->second;
    } else {
      auto located = RIDOD_TRY(locate_planned_archive(plan, locate, item, id));
      if (!located) continue;
      archive = std::move(*located);
    }
    auto entries = resolve_install_plans(context.layout, item.declaration.install_plans, PlanPurpose::install);
    if (!entries) {
      add_issue(plan, resolver_issue(entries.error()), {id});
      continue;
    }
    ManagedPlannedItem planned;
    planned.kind = ManagedWriteKind::write;
    planned.mode = ManagedItemMode::addon;
    planned.item_id = id;
    planned.version = disabled->second.selection.version;
    planned.artifact = disabled->second.artifact;
    planned.archive = std::move(archive.path);
    planned.held = std::move(archive.held);
    planned.archive_size = archive_size;
    planned.entries = std::move(*entries);
    plan.items.push_back(std::move(planned));
    coming.push_back(id);
  }
  if (plan.blocked()) {
    plan.items.clear();
    return plan;
  }

  // The selections afterwards: each item back as it was recorded, needed by
  // whatever selected item requires it.
  plan.selections = state.selections;
  for (const auto& id : coming) {
    Selection next = state.disabled_mods.at(id).selection;
    if (id == item_id) next.explicit_choice = true;
    next.references.clear();
    plan.selections.insert_or_assign(id, std::move(next));
  }
  for (const auto& [from, selection] : plan.selections) {
    const auto offered = items.items.find(from);
    if (offered == items.items.end()) continue;
    for (const auto& dependency : offered->second.declaration.dependencies) {
      const auto target = plan.selections.find(dependency.item_id);
      if (target != plan.selections.end() && std::find(coming.begin(), coming.end(), dependency.item_id) != coming.end()) {
        target->second.references.insert(from);
      }
    }
  }
  if (selection_conflicts(items, plan.selections)) {
    plan.items.clear();
    plan.selections.clear();
    add_issue(plan, rejected_unresolved_conflict, {item_id});
  }
  return plan;
}

}  // namespace

Result<ManagedPlan, TaskError> plan_managed_item_toggle(const ManagedInstallContext& context,
                                                        const std::string& item_id, transfer::Intent intent,
                                                        const std::optional<ArtifactLibrary>& library,
                                                        const LocateLibraryArtifact& locate) {
  auto state = load_managed_install_state(context);
  if (!state) return fail(engine_error_to_task_error(state.error()));
  if (intent == transfer::Intent::disable) return plan_toggle_disable(*state, item_id);
  if (intent == transfer::Intent::enable) return plan_toggle_enable(context, *state, item_id, library, locate);
  return fail(TaskError::invalid_params);
}

}  // namespace ridod::managed
