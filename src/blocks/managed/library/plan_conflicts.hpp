// Conflicts between the items a managed plan would leave selected, and the
// page's answers to them.
//
// Items conflict when they share an exclusive group, when one declares the
// other incompatible, when they bind one hotkey in overlapping scopes, or
// when one writes a path that another writes too or that lies inside
// another's file. Each conflict carries an id computed from what it is
// about and who takes part, so the same conflict always has the same id and
// a page can answer it with a choice (keep one candidate, or, where the
// group allows it, none) in a later preview of the same request.
//
// What this unit promises:
// - `detect_plan_conflicts` reads only its arguments; conflicts come in a
//   fixed order (exclusive groups by id, declared exclusions by pair,
//   hotkeys by key and pair, paths by path), each with two or more
//   candidates and `requires_choice` set. A group declared with two
//   different "allow none" answers is `invalid_params`. Selections the
//   library does not offer take part in nothing.
// - `apply_conflict_choices` drops what the choices leave out and answers
//   the conflicts that remain: those of the new selection, then those of
//   the first one that no choice decided. A choice naming no conflict,
//   keeping an item another choice drops, or a selection `resolve` fails
//   with `failed`, leaves the selection unresolvable; a conflict answered
//   twice, a kept item that is no candidate, or keeping none where the
//   group needs one is `invalid_params`.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "blocks/managed/library/artifact_library.hpp"
#include "core/json/json.hpp"
#include "core/payload/task_error.hpp"
#include "games/request_records.hpp"

namespace ridod::managed {

// What the candidates collide on.
struct ConflictOption {
  enum class Kind : std::uint8_t { exclusive, hotkey, path };
  Kind kind = Kind::path;
  std::string group_id;  // exclusive
  bool allow_none = false;
  std::string key;  // hotkey
  std::set<std::string> scopes;
  friend bool operator==(const ConflictOption&, const ConflictOption&) = default;
};

struct ManagedConflict {
  std::string conflict_id;
  ConflictOption option;
  std::set<std::string> candidate_ids;
  bool requires_choice = true;
  friend bool operator==(const ManagedConflict&, const ManagedConflict&) = default;
};

// Appends the conflict with its id: the SHA-256 of the compact array
// [option, source, candidates].
void add_option_conflict(std::vector<ManagedConflict>& conflicts, ConflictOption option, std::string_view source,
                         std::set<std::string> candidates);

Result<std::vector<ManagedConflict>, payload::TaskError> detect_plan_conflicts(
    const ArtifactLibrary& library, const std::map<std::string, Selection>& selections);

// Builds the selection that holds once the given items are left out;
// `failed` when what is left cannot be resolved.
using ResolveWithout = std::function<Result<std::map<std::string, Selection>, payload::TaskError>(
    const std::set<std::string>& dropped)>;

struct ChosenPlan {
  std::vector<ManagedConflict> conflicts;
  std::map<std::string, Selection> selections;
  std::set<std::string> dropped;
  bool unresolvable = false;
};
Result<ChosenPlan, payload::TaskError> apply_conflict_choices(const ArtifactLibrary& library,
                                                              const ResolveWithout& resolve,
                                                              const std::vector<transfer::Choice>& choices);

// The page's form of one conflict.
json::Value managed_conflict_view(const ManagedConflict& conflict);

}  // namespace ridod::managed
