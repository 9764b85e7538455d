/*
 * Finds collisions between selected library items, applies the answers given to them and renders a
 * conflict as JSON. detect_plan_conflicts collects the items by group, pair, hotkey and path, and
 * passes each collision to add_option_conflict, which derives the id from the content.
 * apply_conflict_choices resolves the full selection, matches choices to its conflicts by id, then
 * resolves and detects again without the dropped items. Nothing is remembered between calls, so
 * choices match only because equal conflicts get equal ids.
 */
#include "blocks/managed/library/plan_conflicts.hpp"

#include <algorithm>

#include "core/crypto/sha256.hpp"
#include "core/json/writer.hpp"

namespace ridod::managed {

namespace {

using payload::TaskError;

// These bytes are part of the hashed text behind a conflict id. Renaming or reordering a key here
// changes the ids, and choices made with earlier ids would no longer match.
void write_option(json::Writer& w, const ConflictOption& option) {
  w.begin_object();
  w.key("kind");
  switch (option.kind) {
    case ConflictOption::Kind::exclusive:
      w.string("exclusive");
      w.key("groupId");
      w.string(option.group_id);
      w.key("allowNone");
      w.boolean(option.allow_none);
      break;
    case ConflictOption::Kind::hotkey:
      w.string("hotkey");
      w.key("key");
      w.string(option.key);
      w.key("scopes");
      w.begin_array();
      for (const auto& scope : option.scopes) w.string(scope);
      w.end_array();
      break;
    case ConflictOption::Kind::path: w.string("path"); break;
  }
  w.end_object();
}

// The quoting and commas of JSON keep the parts apart: {"a", "bc"} and {"ab", "c"} give different
// texts, where plain joining would give "abc" for both.
std::string compact_array_of(const std::vector<std::string_view>& texts) {
  json::Writer w(json::Style::compact);
  w.begin_array();
  for (const auto text : texts) w.string(text);
  w.end_array();
  return std::move(w).finish().value_or(std::string());
}

// The shorter path lies inside the longer one's folder, or they are one.
bool is_at_or_inside(std::string_view outer, std::string_view path) {
  // The slash test keeps siblings apart: "mods/a" holds "mods/a/b.txt" but not "mods/ab.txt". The
  // size test must come first so that the index stays inside the path.
  return path == outer || (path.size() > outer.size() && path.starts_with(outer) && path[outer.size()] == '/');
}

}  // namespace

void add_option_conflict(std::vector<ManagedConflict>& conflicts, ConflictOption option, std::string_view source,
                         std::set<std::string> candidates) {
  json::Writer w(json::Style::compact);
  w.begin_array();
  write_option(w, option);
  w.string(source);
  w.begin_array();
  // The set iterates in sorted order, so the id does not depend on the order in which candidates
  // were found.
  for (const auto& id : candidates) w.string(id);
  w.end_array();
  w.end_array();
  const auto text = std::move(w).finish().value_or(std::string());
  // The text is finished before option and candidates are moved from, so the id covers their full
  // content.
  conflicts.push_back(ManagedConflict{crypto::sha256_hex(text), std::move(option), std::move(candidates), true});
}

Result<std::vector<ManagedConflict>, TaskError> detect_plan_conflicts(
    const ArtifactLibrary& library, const std::map<std::string, Selection>& selections) {
  struct Group {
    bool allow_none = false;
    std::set<std::string> members;
  };
  std::map<std::string, Group> groups;
  std::set<std::pair<std::string, std::string>> exclusions;
  std::map<std::string, std::map<std::string, std::set<std::string>>> hotkeys;  // key -> item -> scopes
  std::map<std::string, std::set<std::string>> owners;                           // path -> items
  for (const auto& [id, selection] : selections) {
    const auto found = library.items.find(id);
    if (found == library.items.end()) continue;
    const auto& declaration = found->second.declaration;
    for (const auto& group : declaration.exclusive_groups) {
      auto [entry, fresh] = groups.try_emplace(group.group_id, Group{group.allow_none, {}});
      // The first item to name a group sets its allow_none. A later disagreement fails the whole
      // call, even where the group would end with a single member.
      if (!fresh && entry->second.allow_none != group.allow_none) return fail(TaskError::invalid_params);
      entry->second.members.insert(id);
    }
    for (const auto& exclusion : declaration.conflicts) {
      if (!selections.contains(exclusion.item_id) || exclusion.item_id == id) continue;
      // The pair is ordered, so "a" excluding "b" and "b" excluding "a" land on one entry and give
      // one conflict.
      exclusions.insert(std::minmax(id, exclusion.item_id));
    }
    for (const auto& hotkey : declaration.hotkeys) hotkeys[hotkey.key][id].insert(hotkey.scope);
    for (const auto& path : found->second.placements) owners[path].insert(id);
  }

  std::vector<ManagedConflict> out;
  for (const auto& [group_id, group] : groups) {
    if (group.members.size() < 2) continue;
    add_option_conflict(out, ConflictOption{ConflictOption::Kind::exclusive, group_id, group.allow_none, {}, {}}, "",
                        group.members);
  }
  for (const auto& [first, second] : exclusions) {
    // A declared exclusion has no group id of its own, so one is computed from the ordered pair.
    // It allows none, so both items may be left out.
    const auto group_id = crypto::sha256_hex(compact_array_of({first, second}));
    add_option_conflict(out, ConflictOption{ConflictOption::Kind::exclusive, group_id, true, {}, {}},
                        "declared-exclusion", {first, second});
  }
  for (const auto& [key, items] : hotkeys) {
    // Conflicts are made per pair: three items sharing a key in one scope give three conflicts,
    // each answered on its own.
    for (auto a = items.begin(); a != items.end(); ++a) {
      for (auto b = std::next(a); b != items.end(); ++b) {
        const auto wide = [](const std::set<std::string>& scopes) {
          return scopes.contains("global") || scopes.contains("unknown");
        };
        const bool shared = std::any_of(a->second.begin(), a->second.end(),
                                        [&](const std::string& scope) { return b->second.contains(scope); });
        // "global" and "unknown" collide with every scope. {"menu"} against {"game"} passes, while
        // {"menu"} against {"global"} conflicts and reports both scopes.
        if (!wide(a->second) && !wide(b->second) && !shared) continue;
        std::set<std::string> scopes = a->second;
        scopes.insert(b->second.begin(), b->second.end());
        add_option_conflict(out, ConflictOption{ConflictOption::Kind::hotkey, {}, false, key, std::move(scopes)}, "",
                            {a->first, b->first});
      }
    }
  }
  for (const auto& [path, items] : owners) {
    std::set<std::string> candidates = items;
    for (const auto& [other, other_items] : owners) {
      // The conflict is reported on the inner path. If one item places "mods/a" and another
      // "mods/a/b.txt", the first path has one candidate and is skipped, while the second gathers
      // both.
      if (other != path && is_at_or_inside(other, path)) candidates.insert(other_items.begin(), other_items.end());
    }
    if (candidates.size() < 2) continue;
    // The default option is of kind path, and the path itself goes in as the source, so the same
    // items colliding on two paths get two ids.
    add_option_conflict(out, ConflictOption{}, path, std::move(candidates));
  }
  return out;
}

Result<ChosenPlan, TaskError> apply_conflict_choices(const ArtifactLibrary& library, const ResolveWithout& resolve,
                                                     const std::vector<transfer::Choice>& choices) {
  ChosenPlan out;
  // A selection that cannot be resolved is no error of the request: the
  // plan is left unresolvable for the page to see.
  const auto resolve_into = [&](const std::set<std::string>& dropped) -> Result<bool, TaskError> {
    // Answers true with the selections replaced, false once the plan is marked unresolvable, and
    // an error for any code other than failed.
    auto resolved = resolve(dropped);
    if (!resolved) {
      if (resolved.error() != TaskError::failed) return fail(resolved.error());
      out.unresolvable = true;
      return false;
    }
    out.selections = std::move(*resolved);
    return true;
  };
  if (!RIDOD_TRY(resolve_into({}))) return out;
  // Choices refer to the conflicts of the full selection, so these are detected before anything is
  // dropped.
  auto first = detect_plan_conflicts(library, out.selections);
  if (!first) return fail(first.error());
  if (choices.empty()) {
    out.conflicts = std::move(*first);
    return out;
  }
  std::set<std::string> decided;
  std::set<std::string> kept;
  for (const auto& choice : choices) {
    const auto conflict = std::find_if(first->begin(), first->end(), [&](const ManagedConflict& c) {
      return c.conflict_id == choice.conflict_id;
    });
    // An id that matches nothing ends the work at once; the full selection stays in the answer,
    // with no conflicts listed.
    if (conflict == first->end()) {
      out.unresolvable = true;
      return out;
    }
    if (!decided.insert(choice.conflict_id).second) return fail(TaskError::invalid_params);
    // A choice without a kept item drops every candidate, which only an exclusive conflict with
    // allow_none permits.
    if (choice.keep_item_id) {
      if (!conflict->candidate_ids.contains(*choice.keep_item_id)) return fail(TaskError::invalid_params);
      kept.insert(*choice.keep_item_id);
    } else if (conflict->option.kind != ConflictOption::Kind::exclusive || !conflict->option.allow_none) {
      return fail(TaskError::invalid_params);
    }
    for (const auto& candidate : conflict->candidate_ids) {
      // An empty keep_item_id is unequal to every string, so the same comparison then drops them
      // all.
      if (candidate != choice.keep_item_id) out.dropped.insert(candidate);
    }
  }
  // This has to wait until all choices are read: one may keep "a" over "b" while a later one keeps
  // "c" over "a".
  if (std::any_of(kept.begin(), kept.end(), [&](const std::string& id) { return out.dropped.contains(id); })) {
    out.unresolvable = true;
    return out;
  }
  if (!RIDOD_TRY(resolve_into(out.dropped))) return out;
  auto again = detect_plan_conflicts(library, out.selections);
  if (!again) return fail(again.error());
  out.conflicts = std::move(*again);
  for (const auto& conflict : *first) {
    // An undecided conflict is still reported when another choice removed one of its candidates;
    // the id comparison prevents listing it twice.
    if (decided.contains(conflict.conflict_id)) continue;
    const bool listed = std::any_of(out.conflicts.begin(), out.conflicts.end(), [&](const ManagedConflict& c) {
      return c.conflict_id == conflict.conflict_id;
    });
    if (!listed) out.conflicts.push_back(conflict);
  }
  return out;
}

json::Value managed_conflict_view(const ManagedConflict& conflict) {
  json::Object out;
  out.insert_or_assign("conflictId", json::Value(conflict.conflict_id));
  json::Array candidates;
  for (const auto& id : conflict.candidate_ids) candidates.emplace_back(id);
  out.insert_or_assign("candidateIds", json::Value(std::move(candidates)));
  out.insert_or_assign("requiresChoice", json::Value(conflict.requires_choice));
  switch (conflict.option.kind) {
    case ConflictOption::Kind::exclusive:
      out.insert_or_assign("kind", json::Value("exclusive"));
      out.insert_or_assign("groupId", json::Value(conflict.option.group_id));
      out.insert_or_assign("allowNone", json::Value(conflict.option.allow_none));
      break;
    case ConflictOption::Kind::hotkey: {
      out.insert_or_assign("kind", json::Value("hotkey"));
      out.insert_or_assign("key", json::Value(conflict.option.key));
      json::Array scopes;
      for (const auto& scope : conflict.option.scopes) scopes.emplace_back(scope);
      out.insert_or_assign("scopes", json::Value(std::move(scopes)));
      break;
    }
    // The page gets only the kind here, because the path was hashed into the id and is not stored
    // in the conflict.
    case ConflictOption::Kind::path: out.insert_or_assign("kind", json::Value("path")); break;
  }
  return json::Value(std::move(out));
}

}  // namespace ridod::managed
