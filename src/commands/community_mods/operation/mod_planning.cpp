// The planning of one operation over values already read: the install
// order with its dependencies, the switch-offs with the mods that need them,
// and the state the commit writes when nothing reaches the game.
#include "commands/community_mods/operation/mod_operations.hpp"

#include <algorithm>
#include <set>

#include "commands/community_mods/failure_records.hpp"
#include "commands/community_mods/mod_plan.hpp"
#include "commands/community_mods/operation/operation_helpers.hpp"
#include "commands/community_mods/transaction/receipts.hpp"
#include "content_rules/identifier_rules.hpp"

namespace ridod::mod_operations {

namespace stdfs = std::filesystem;
using community_mods::ModAction;
using detail::find_entry;
using detail::is_root_entry;
using detail::word_failure;

namespace {

struct InstallOrder {
  const std::vector<ModEntry>& catalogue;
  const std::vector<ModEntry>& installed;
  std::vector<std::string> stack;
  std::vector<ModEntry> result;

  Result<void, RuntimeStatus> resolve(const std::string& id, const std::optional<std::string>& version) {
    if (std::find(stack.begin(), stack.end(), id) != stack.end()) return fail(blocker_failure("dependencyCycle", stack));
    if (const auto* done = find_entry(result, id)) {
      if (!version || done->version == *version) return ok;
      return fail(blocker_failure("dependencyVersion", {id}));
    }
    const ModEntry* candidate = nullptr;
    if (version) {
      for (const auto* list : {&installed, &catalogue}) {
        for (const auto& e : *list) {
          if (candidate == nullptr && e.id == id && e.version == *version) candidate = &e;
        }
      }
      if (candidate == nullptr) {
        return fail(blocker_failure(find_entry(catalogue, id) ? "dependencyVersion" : "dependencyMissing", {id}));
      }
    } else {
      candidate = find_entry(catalogue, id);
      if (candidate == nullptr) return fail(blocker_failure("dependencyMissing", {id}));
    }
    const ModEntry chosen = *candidate;
    stack.push_back(id);
    for (const auto& dep : chosen.dependencies) {
      if (dep.kind != "required") continue;
      RIDOD_TRY_VOID(resolve(dep.mod_id, dep.version));
    }
    stack.pop_back();
    result.push_back(chosen);
    return ok;
  }
};

void switch_off(Entry& e, bool removal) {
  e.desired_enabled = false;
  e.pending = e.applied_enabled;
  e.remove_requested = removal;
  if (removal) e.pending_action = ModAction::remove;
  else if (e.applied_enabled) e.pending_action = ModAction::disable;
  else e.pending_action.reset();
}

Result<std::vector<std::string>, RuntimeStatus> collect_enabled_dependents(const std::vector<ModEntry>& list,
                                                                           const std::vector<Entry>& root,
                                                                           const std::string& id,
                                                                           std::optional<bool> cascade) {
  if (std::none_of(root.begin(), root.end(), [&](const Entry& e) { return e.mod_id == id; })) {
    return fail(blocker_failure("dependencyMissing", {id}));
  }
  std::set<std::string> s{id};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& w : list) {
      if (s.contains(w.id)) continue;
      const bool enabled =
          std::any_of(root.begin(), root.end(), [&](const Entry& e) { return e.mod_id == w.id && e.desired_enabled; });
      const bool needs = std::any_of(w.dependencies.begin(), w.dependencies.end(),
                                     [&](const auto& d) { return d.kind == "required" && s.contains(d.mod_id); });
      if (enabled && needs) grew = s.insert(w.id).second || grew;
    }
  }
  if (!cascade && s.size() > 1) {
    std::vector<std::string> others;
    for (const auto& m : s) {
      if (m != id) others.push_back(m);
    }
    return fail(blocker_failure("dependencyDisabled", others));
  }
  if (cascade && *cascade) return std::vector<std::string>(s.begin(), s.end());
  return std::vector<std::string>{id};
}

}  // namespace

std::vector<ModEntry> merge_mod_entries(const std::vector<ModEntry>& catalogue, const std::vector<ModEntry>& installed) {
  std::vector<ModEntry> out = catalogue;
  for (const auto& entry : installed) {
    auto found = std::find_if(out.begin(), out.end(), [&](const ModEntry& e) { return e.id == entry.id; });
    if (found == out.end()) {
      out.push_back(entry);
    } else if (found->version != entry.version) {
      *found = entry;
    } else {
      // The same version: what the catalogue says of it now (builds,
      // conflicts, dependencies) stands; what was installed is the
      // receipt's.
      found->install = entry.install;
      found->upstream_artifact = entry.upstream_artifact;
      found->delivery_artifact = entry.delivery_artifact;
    }
  }
  return out;
}

Result<ModOperationPlan, RuntimeStatus> plan_mod_operation(const PlanInputs& in, const stdfs::path& data_folder) {
  ModOperationPlan plan;
  const ModOperationRequest* request = in.request;
  if (request->kind == RequestKind::confirmed) {
    const auto inner = request->inner ? request->inner->kind : RequestKind::runtime;
    const bool allowed = inner == RequestKind::install || inner == RequestKind::update ||
                         inner == RequestKind::override_unverified ||
                         (inner == RequestKind::set_enabled && request->inner->enabled);
    if (!allowed) return fail(blocker_failure("conflictChanged", {}));
    plan.replace = request->replace;
    request = request->inner.get();
  }
  const auto root_id = community_mods::mod_root_id(in.root);
  std::vector<Entry> root;
  for (const auto& e : in.state) {
    if (is_root_entry(e, in.game, root_id)) root.push_back(e);
  }
  auto root_entry = [&](std::string_view id) -> Entry* {
    for (auto& e : root) {
      if (e.mod_id == id) return &e;
    }
    return nullptr;
  };
  if (request->kind == RequestKind::update && root_entry(request->mod_id) == nullptr) {
    return fail(word_failure("notInstalled"));
  }
  const auto working = merge_mod_entries(in.catalogue, in.installed);
  plan.next = in.state;

  if (request->kind == RequestKind::install || request->kind == RequestKind::update) {
    if (!in.context.consent) return fail(word_failure("consent"));
    const auto requested = request->kind == RequestKind::install ? request->mod_ids : std::vector{request->mod_id};
    if (requested.empty()) return fail(word_failure(empty_install_list_text));
    InstallOrder order{in.catalogue, in.installed, {}, {}};
    for (const auto& id : requested) RIDOD_TRY_VOID(order.resolve(id, std::nullopt));
    for (const auto& e : order.result) {
      plan.touched.push_back(e.id);
      if (e.game != in.game) return fail(word_failure(other_game_mod_text));
      RIDOD_TRY_VOID(community_mods::validate_mod_package_declaration(e));
      const auto receipt_id = RIDOD_TRY(mod_transaction::serialize_mod_receipt(e));
      const Entry* existing = root_entry(e.id);
      const Entry* stored = nullptr;
      for (const auto& s : in.state) {
        if (stored == nullptr && is_root_entry(s, in.game, root_id) && s.mod_id == e.id && s.installed_version == e.version) {
          stored = &s;
        }
      }
      Entry next;
      if (stored != nullptr) {
        if (stored->mod_folder != e.install.mod_folder) return fail(word_failure(moved_folder_text));
        RIDOD_TRY_VOID(mod_transaction::verify_stored_mod_version(data_folder, e));
        next.receipt_id = stored->receipt_id;
      } else {
        plan.installs.push_back(e);
        next.receipt_id = receipt_id;
      }
      const bool requested_here = std::find(requested.begin(), requested.end(), e.id) != requested.end();
      bool pending = true;
      if (existing != nullptr && !existing->pending && existing->applied_enabled && existing->desired_enabled &&
          !existing->remove_requested && existing->installed_version == e.version) {
        pending = requested_here;
      }
      std::optional<ModAction> action;
      if (existing == nullptr || existing->pending_action == ModAction::install) action = ModAction::install;
      else if (request->kind == RequestKind::update && request->mod_id == e.id) action = ModAction::update;
      else if (existing->installed_version == e.version) action = pending ? std::optional(ModAction::enable) : std::nullopt;
      else action = ModAction::update;
      next.game = in.game;
      next.install_id = root_id;
      next.mod_id = e.id;
      next.installed_version = e.version;
      next.mod_folder = e.install.mod_folder;
      if (existing != nullptr && existing->unverified_override && existing->unverified_override->mod_version == e.version) {
        next.unverified_override = existing->unverified_override;
      }
      next.desired_enabled = true;
      next.applied_enabled = existing != nullptr && existing->applied_enabled;
      next.pending = pending;
      next.pending_external = existing != nullptr && existing->pending_external;
      next.pending_action = action;
      std::erase_if(plan.next, [&](const Entry& s) { return is_root_entry(s, in.game, root_id) && s.mod_id == e.id; });
      plan.next.push_back(next);
      if (auto* r = root_entry(e.id)) *r = next;
      else root.push_back(next);
      plan.changed.push_back(e.id);
    }
    return plan;
  }

  switch (request->kind) {
    case RequestKind::set_enabled:
    case RequestKind::override_unverified: {
      if (request->kind == RequestKind::set_enabled && !request->enabled) {
        const auto affected = RIDOD_TRY(collect_enabled_dependents(working, root, request->mod_id, request->cascade));
        plan.changed = affected;
        std::set<std::string> drop;
        for (const auto& e : root) {
          if (std::find(affected.begin(), affected.end(), e.mod_id) != affected.end() &&
              e.pending_action == ModAction::install && !e.applied_enabled) {
            drop.insert(e.mod_id);
          }
        }
        for (auto& e : root) {
          if (std::find(affected.begin(), affected.end(), e.mod_id) != affected.end()) switch_off(e, false);
        }
        std::erase_if(root, [&](const Entry& e) { return drop.contains(e.mod_id); });
        break;
      }
      if (!in.context.consent) return fail(word_failure("consent"));
      std::vector<Entry*> pointers;
      for (auto& e : root) pointers.push_back(&e);
      if (request->kind == RequestKind::override_unverified) {
        if (!in.context.build_id) return fail(word_failure("buildNotListed"));
        const auto* listed = find_entry(working, request->mod_id);
        if (listed == nullptr) return fail(word_failure("notInstalled"));
        if (std::find(listed->incompatible_builds.begin(), listed->incompatible_builds.end(), *in.context.build_id) !=
            listed->incompatible_builds.end()) {
          return fail(word_failure("incompatible"));
        }
        Entry* entry = root_entry(request->mod_id);
        if (entry == nullptr) return fail(word_failure("notInstalled"));
        entry->unverified_override = community_mods::Override{entry->installed_version, *in.context.build_id};
      }
      auto closure = community_mods::mod_enable_closure(working, {request->mod_id});
      if (!closure) return fail(blocker_failure(closure.error().reason, closure.error().related_mod_ids));
      for (const auto* e : *closure) plan.touched.push_back(e->id);
      auto changed = community_mods::enable_mod_entries(working, pointers, request->mod_id);
      if (!changed) return fail(blocker_failure(changed.error().reason, changed.error().related_mod_ids));
      plan.changed = *changed;
      break;
    }
    case RequestKind::remove: {
      const auto affected = RIDOD_TRY(collect_enabled_dependents(working, root, request->mod_id, request->cascade));
      plan.changed = affected;
      for (auto& e : root) {
        if (std::find(affected.begin(), affected.end(), e.mod_id) != affected.end()) switch_off(e, true);
      }
      break;
    }
    case RequestKind::remove_all:
    case RequestKind::disable_all:
      for (auto& e : root) {
        plan.changed.push_back(e.mod_id);
        switch_off(e, request->kind == RequestKind::remove_all);
      }
      break;
    default: break;
  }
  std::vector<Entry> next;
  for (const auto& e : in.state) {
    if (!is_root_entry(e, in.game, root_id)) next.push_back(e);
  }
  next.insert(next.end(), root.begin(), root.end());
  plan.next = std::move(next);
  return plan;
}

std::vector<Entry> applied_state(std::vector<Entry> next, std::string_view game, std::string_view root_id,
                                 bool game_running) {
  if (game_running) return next;
  // Nothing of a mod reaches the game folder here (the runtime's own step
  // places them), so nothing counts as applied: a wanted mod stays pending
  // until that step runs; a removal or a switch-off completes at once, what
  // the game still has of it being taken out by the runtime's step of the
  // same commit.
  std::erase_if(next, [&](const Entry& e) { return is_root_entry(e, game, root_id) && e.remove_requested; });
  for (auto& e : next) {
    if (!is_root_entry(e, game, root_id) || e.desired_enabled) continue;
    e.applied_enabled = false;
    e.pending = false;
    e.pending_action.reset();
  }
  return next;
}

Result<void, RuntimeStatus> check_mod_plan_conflicts(ModOperationPlan& plan, const RowInputs& planned,
                                                     const std::string& game, std::string_view root_id) {
  const auto tool_mod = [](const std::string& id) { return id.ends_with("-mod"); };
  if (plan.replace.size() > 1000 ||
      std::any_of(plan.replace.begin(), plan.replace.end(),
                  [&](const std::string& id) { return !content_rules::is_valid_mod_id(id) || tool_mod(id); })) {
    return fail(blocker_failure("conflictChanged", plan.replace));
  }
  if (plan.touched.empty()) return ok;
  const auto touched = [&](const std::string& id) {
    return std::find(plan.touched.begin(), plan.touched.end(), id) != plan.touched.end();
  };
  std::set<std::string> conflicting;
  for (const auto& row : resolve_mod_row_states(planned)) {
    if (row.reason != ModBlockReason::conflict || !touched(row.mod_id)) continue;
    conflicting.insert(row.related_mod_ids.begin(), row.related_mod_ids.end());
  }
  std::set<std::string> final_set = conflicting;
  for (const auto& member : conflicting) {
    if (tool_mod(member)) continue;
    const auto along = RIDOD_TRY(collect_enabled_dependents(planned.mods, planned.root_entries, member, true));
    final_set.insert(along.begin(), along.end());
  }
  const std::vector<std::string> related(final_set.begin(), final_set.end());
  const std::set<std::string> replace(plan.replace.begin(), plan.replace.end());
  if (std::any_of(related.begin(), related.end(), tool_mod)) {
    return fail(blocker_failure(plan.replace.empty() ? "conflict" : "conflictChanged", related));
  }
  if (replace.size() != plan.replace.size() || replace != final_set ||
      std::any_of(related.begin(), related.end(), touched)) {
    return fail(blocker_failure("conflictChanged", related));
  }
  for (auto& e : plan.next) {
    if (!is_root_entry(e, game, root_id) || !final_set.contains(e.mod_id)) continue;
    switch_off(e, false);
    if (std::find(plan.changed.begin(), plan.changed.end(), e.mod_id) == plan.changed.end()) {
      plan.changed.push_back(e.mod_id);
    }
  }
  return ok;
}

std::vector<std::string> list_mods_leaving_the_game(const std::vector<Entry>& next, std::string_view game,
                                                    std::string_view root_id, const std::vector<std::string>& listed) {
  std::vector<std::string> out;
  for (const auto& id : listed) {
    // A tool's mod comes and goes with its tool, never with the mods' state.
    if (id.ends_with("-mod")) continue;
    const bool wanted = std::any_of(next.begin(), next.end(), [&](const Entry& e) {
      return is_root_entry(e, game, root_id) && e.mod_id == id && e.desired_enabled && !e.remove_requested;
    });
    if (!wanted && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  }
  return out;
}

bool takes_applied_mod_out(const std::vector<Entry>& current, const std::vector<Entry>& next, std::string_view game,
                           std::string_view root_id) {
  return std::any_of(current.begin(), current.end(), [&](const Entry& was) {
    if (!is_root_entry(was, game, root_id) || !was.applied_enabled) return false;
    const auto now = std::find_if(next.begin(), next.end(), [&](const Entry& e) {
      return is_root_entry(e, game, root_id) && e.mod_id == was.mod_id;
    });
    return now == next.end() || !now->desired_enabled || now->remove_requested;
  });
}

}  // namespace ridod::mod_operations
