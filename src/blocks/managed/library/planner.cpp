#include "blocks/managed/library/planner.hpp"

#include <algorithm>

#include "blocks/managed/engine/footprint.hpp"
#include "blocks/managed/library/install_plans.hpp"

namespace ridod::managed {

namespace {

void add_issue(ManagedPlan& plan, std::string_view kind, std::set<std::string> ids) {
  plan.blockers.push_back(ManagedPlanIssue{std::string(kind), std::move(ids)});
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
    auto archive = locate ? locate(item) : Result<std::optional<std::filesystem::path>, TaskError>(std::nullopt);
    if (!archive) {
      if (archive.error() != TaskError::failed) return fail(archive.error());
      add_issue(plan, rejected_invalid_artifact, {id});
      continue;
    }
    if (!*archive) {
      add_issue(plan, "missing_artifact", {id});
      continue;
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
    planned.version = item.artifact.version;
    planned.artifact = item.identity();
    planned.archive = std::move(**archive);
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

}  // namespace ridod::managed
