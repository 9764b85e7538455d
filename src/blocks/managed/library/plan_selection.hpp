// The selection map of a managed plan: which items stay selected, at which
// version, whether the player asked for each, and which selected items
// require it.
//
// A plan library is the caller's view of the items it may select, each with
// its version and its dependencies; only a dependency of the kind
// "required" binds (another kind names a suggestion the player may ignore).
// Resolution walks the wanted items depth first and fails as a whole, with
// `failed`, when a requirement cannot be met exactly: an item the library
// does not hold, a version other than the one the dependency names, an item
// required twice by one item, or a cycle of requirements. The caller learns
// no more than that; a page can do nothing finer with it than show the
// selection as unresolved.
//
// What this unit promises:
// - Both operations read only their arguments and return a new map.
// - `resolve_plan_selection` inserts an item after everything it requires,
//   adds each requirer to the references of what it requires, and marks as
//   explicit exactly the wanted items.
// - `plan_removal` without a set empties the map; with one, every id must be
//   selected (`invalid_params` otherwise); the named items stop being the
//   player's choice and every selection that is no choice and that nothing
//   requires goes, pass after pass. A named item that a remaining one still
//   requires keeps the removal from happening (`failed`).
// - `plan_library_of` reads an artifact library's declarations, whose every
//   dependency is a requirement.
// - `select_required_dependencies` is the one place the "required" rule is
//   applied: the kind must be that word byte for byte ("Required" or
//   "required " bind nothing), and what it selects keeps list order and the
//   version each dependency names, since a requirement is met at exactly
//   that version.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "blocks/managed/engine/managed_records.hpp"
#include "blocks/managed/library/artifact_library.hpp"
#include "core/payload/task_error.hpp"

namespace ridod::managed {

inline constexpr std::string_view required_dependency_kind = "required";

struct PlanDependency {
  std::string item_id;
  std::string version;
  std::string kind;
  friend bool operator==(const PlanDependency&, const PlanDependency&) = default;
};

struct PlanItem {
  std::string display_name;
  std::string version;
  std::vector<PlanDependency> dependencies;
  friend bool operator==(const PlanItem&, const PlanItem&) = default;
};

// One requirement a walk follows: the item it names, the version it must be
// met at, and what the walk carries along with it (the same for every
// requirement of one item, e.g. the item that requires them).
template <class Shared>
struct RequiredDependency {
  std::string item_id;
  std::string version;
  Shared shared;
  friend bool operator==(const RequiredDependency&, const RequiredDependency&) = default;
};

// The dependencies whose kind is exactly "required", in list order, each
// with copies of its item id and version and with `shared`.
template <class Shared>
std::vector<RequiredDependency<Shared>> select_required_dependencies(std::span<const PlanDependency> dependencies,
                                                                     const Shared& shared) {
  std::vector<RequiredDependency<Shared>> out;
  for (const auto& dependency : dependencies) {
    if (dependency.kind != required_dependency_kind) continue;
    out.push_back(RequiredDependency<Shared>{dependency.item_id, dependency.version, shared});
  }
  return out;
}

using PlanLibrary = std::map<std::string, PlanItem>;
using SelectionMap = std::map<std::string, Selection>;

Result<SelectionMap, payload::TaskError> resolve_plan_selection(const PlanLibrary& library,
                                                                const std::set<std::string>& wanted);

Result<SelectionMap, payload::TaskError> plan_removal(const SelectionMap& selections,
                                                      const std::optional<std::set<std::string>>& removing);

PlanLibrary plan_library_of(const ArtifactLibrary& library);

}  // namespace ridod::managed
