/*
 * Turns dependency lists into a selection map and takes items back out of one. plan_library_of
 * gives the map of items that resolve_plan_selection walks; the walk shares one selection map and
 * one visiting set across all wanted items, so an item reached twice is settled once. The
 * references written there are what plan_removal later reads to decide what may go. Errors come
 * back as results, and a half-built map is dropped with them.
 */
#include "blocks/managed/library/plan_selection.hpp"

#include <algorithm>

namespace ridod::managed {

namespace {

using payload::TaskError;

// One item and, before it, everything it requires. `visiting` holds the
// items whose requirements are being resolved: meeting one of them again
// is a cycle.
Result<void, TaskError> resolve_plan_item(const std::string& id, const PlanLibrary& library,
                                          std::set<std::string>& visiting, SelectionMap& selections,
                                          const std::set<std::string>& wanted) {
  // This test comes before the cycle test: when a and b both require c, the second arrival at c
  // ends here and the caller only adds its reference.
  if (selections.contains(id)) return ok;
  if (!visiting.insert(id).second) return fail(TaskError::failed);
  const auto found = library.find(id);
  if (found == library.end()) return fail(TaskError::failed);
  std::set<std::string> required;
  for (const auto& dependency : select_required_dependencies(std::span(found->second.dependencies), id)) {
    const auto target = library.find(dependency.item_id);
    if (target == library.end() || target->second.version != dependency.version) return fail(TaskError::failed);
    if (!required.insert(dependency.item_id).second) return fail(TaskError::failed);
    RIDOD_TRY_VOID(resolve_plan_item(dependency.item_id, library, visiting, selections, wanted));
    // The successful call above guarantees the entry, so at() cannot throw; id itself enters the
    // map only after this loop.
    selections.at(dependency.item_id).references.insert(dependency.shared);
  }
  visiting.erase(id);
  selections.emplace(id, Selection{found->second.display_name, found->second.version, wanted.contains(id), {}});
  return ok;
}

}  // namespace

Result<SelectionMap, TaskError> resolve_plan_selection(const PlanLibrary& library, const std::set<std::string>& wanted) {
  SelectionMap selections;
  std::set<std::string> visiting;
  for (const auto& id : wanted) RIDOD_TRY_VOID(resolve_plan_item(id, library, visiting, selections, wanted));
  return selections;
}

Result<SelectionMap, TaskError> plan_removal(const SelectionMap& selections,
                                             const std::optional<std::set<std::string>>& removing) {
  if (!removing) return SelectionMap{};
  for (const auto& id : *removing) {
    if (!selections.contains(id)) return fail(TaskError::invalid_params);
  }
  SelectionMap left = selections;
  // The check above makes at() valid for each id.
  for (const auto& id : *removing) left.at(id).explicit_choice = false;
  // If a requires b and b requires c, removing a drops a, then b, then c when neither is explicit;
  // a fourth pass finds nothing and ends the loop.
  for (bool changed = true; changed;) {
    std::set<std::string> going;
    for (const auto& [id, selection] : left) {
      if (!selection.explicit_choice && selection.references.empty()) going.insert(id);
    }
    changed = !going.empty();
    for (const auto& id : going) left.erase(id);
    for (auto& [id, selection] : left) {
      std::erase_if(selection.references, [&](const std::string& from) { return going.contains(from); });
    }
  }
  if (std::any_of(removing->begin(), removing->end(), [&](const std::string& id) { return left.contains(id); })) {
    return fail(TaskError::failed);
  }
  return left;
}

PlanLibrary plan_library_of(const ArtifactLibrary& library) {
  PlanLibrary out;
  for (const auto& [id, item] : library.items) {
    PlanItem planned;
    planned.display_name = item.declaration.title.value_or("");
    planned.version = item.artifact.version;
    for (const auto& dependency : item.declaration.dependencies) {
      // Without this kind, select_required_dependencies would skip the entry.
      planned.dependencies.push_back(
          PlanDependency{dependency.item_id, dependency.version, std::string(required_dependency_kind)});
    }
    out.emplace(id, std::move(planned));
  }
  return out;
}

}  // namespace ridod::managed
