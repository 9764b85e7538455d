// The toggles of one vantle plug-in file, and the GTA6 page's list they
// work on, as the managed service answers them: a file toggle planned for
// its preview and again before its write, or, for a managed item, the
// engine's change of that item.
#include "blocks/managed/frame/service_parts.hpp"

#include <set>
#include "blocks/managed/engine/managed_paths.hpp"
#include "blocks/managed/engine/registry.hpp"
#include "blocks/managed/frame/mod_list.hpp"
#include "blocks/managed/frame/storage_view.hpp"
#include "blocks/managed/frame/vantle_mods.hpp"
#include "core/crypto/sha256.hpp"
#include "games/slots/gta6_slot_claim.hpp"
#include "core/fs/durable_write.hpp"
#include "core/fs/path_safety.hpp"
#include "core/json/writer.hpp"
#include "core/log/log.hpp"
#include "core/payload/managed_call.hpp"
#include "core/payload/task_error.hpp"
#include "games/managed_host_payloads.hpp"
#include "platform/fs.hpp"
#include "platform/process_list.hpp"
#include "platform/system.hpp"

namespace ridod::managed::service_parts {


using blocks::ManagedState;
using blocks::ManagedStore;
using payload::ManagedTaskStatus;
using payload::ManagedWaitReason;
using Status = ManagedTaskStatus;


// Sent with a plan_changed_error; the list_changed case of toggle_failure gives the same reason
// without this text.
constexpr std::string_view plan_changed_text = "Mod 列表已变，请刷新后重试";

// The answer whenever the page's list no longer matches what is read now: a differing revision, a
// row that is gone or already in the wanted state, or a second planning with another digest.
json::Value plan_changed_error() {
  return error_value(TaskError::unavailable, std::string(blocks::managed_reason::plan_changed),
                     std::string(plan_changed_text));
}

// How a file toggle's failure reaches the page, and the reason its row keeps.
struct ToggleFailure {
  // Returned to the page as the call's failure.
  json::Value error;
  // Kept in the stored row. The view owns no text, so it must point at something that outlives
  // this struct, such as a string literal.
  std::string_view reason;
};
// Planning uses just the error half, since no row exists yet; apply_toggle uses both halves, the
// reason for the row and the error for the page.
ToggleFailure toggle_failure(ToggleCode code) {
  switch (code) {
    case ToggleCode::list_changed:
      return {error_value(TaskError::unavailable, std::string(blocks::managed_reason::plan_changed)),
              blocks::managed_reason::plan_changed};
    case ToggleCode::target_exists:
      return {error_value(TaskError::unavailable, "target_exists", "目标文件已存在，请处理同名文件后再试"), "target_exists"};
    case ToggleCode::busy: return {error_value(TaskError::busy), blocks::managed_reason::write_failed};
    case ToggleCode::game_running:
      return {error_value(TaskError::busy, std::string(blocks::managed_reason::game_running), "退出游戏后再改"),
              blocks::managed_reason::game_running};
    // Leaves the switch for the general answer below, which has the same row reason as busy but
    // tells the page "unavailable" instead.
    case ToggleCode::failed: break;
  }
  return {error_value(TaskError::unavailable), blocks::managed_reason::write_failed};
}

// Checks the shape alone, in either letter case. The later comparison with the list's revision is
// exact, so a well-formed but different text still ends as a changed plan.
bool is_hex64(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Gives one entry per process, in the order of the snapshot.
std::vector<std::filesystem::path> programs_of(const std::vector<platform::RunningProcess>& processes) {
  std::vector<std::filesystem::path> out;
  for (const auto& process : processes) {
    // Without a known image path the process is still listed under its name, so an entry may be a
    // bare name with no folder.
    if (process.image) out.push_back(*process.image);
    else out.emplace_back(process.name);
  }
  return out;
}

// The vantle folders of a GTA6 installation whose slot holds its runtime.
Result<VantleModContext, TaskError> open_vantle_context(const ManagedService& service,
                                                        const ManagedInstallContext& context) {
  // A missing slot is tested first, so *slot is read only when there is one. A slot without a real
  // Vantle folder counts as not installed too.
  auto slot = bound_slot_folder(service, context.scope.root, context.scope.install_id);
  if (!slot || !games::slot_detail::is_real_folder(*slot / "Vantle")) return fail(TaskError::not_installed);
  VantleModContext out;
  out.install_id = context.scope.install_id;
  out.game_root = context.scope.root;
  out.vantle_root = *slot / "Vantle";
  // With no hook, or a hook that finds no folder, local_folder keeps its default and the
  // installation still opens.
  if (service.hooks.local_app_data) {
    if (auto local = service.hooks.local_app_data()) out.local_folder = *local / "vantle" / "mods";
  }
  // The service's own hook takes precedence; the process snapshot stands in when none is set.
  out.running_programs = service.hooks.running_programs
                             ? service.hooks.running_programs
                             : std::function<std::optional<std::vector<std::filesystem::path>>()>(
                                   []() -> std::optional<std::vector<std::filesystem::path>> {
                                     auto processes = platform::snapshot_running_processes();
                                     // No value means the processes could not be read, which a
                                     // caller can tell apart from an empty list of programs.
                                     if (!processes) return std::nullopt;
                                     return programs_of(*processes);
                                   });
  return out;
}

// A GTA6 installation's list: its managed items merged with the plug-in
// files of the vantle folders that no managed item wrote.
struct Gta6ModList {
  VantleModContext vantle;
  // After the read its entries are just the files that no managed item claims, while its revision
  // is still that of the whole scan.
  VantleModList files;
  // Kept apart from the merged items, so that plan_toggle can tell a managed row from a plug-in
  // file.
  ManagedRows managed;
  // The merged and sorted rows, already turned into JSON for the page.
  json::Array items;
  // Handed to the page with the list and sent back with a toggle, which is refused when the two
  // differ.
  std::string revision;
};

// The installation's plug-in file toggles as the store's rows record them,
// oldest first: the entry each was planned for and which way it went.
std::vector<VantleToggleRecord> vantle_toggle_records(ManagedService& service, const std::string& install_id) {
  std::vector<VantleToggleRecord> out;
  auto rows = service.store->list_rows();
  // A store that cannot be listed gives no records, and the list is then read without them instead
  // of failing.
  if (!rows) return out;
  for (const auto& row : *rows) {
    const auto& request = row.plan.request;
    // Takes rows of this installation that name exactly one item. The size test also guards the
    // begin() below, which must not be read on an empty set.
    if (row.scope.game != "gta6" || request.install_id != install_id || !request.item_ids ||
        request.item_ids->size() != 1) {
      continue;
    }
    using Intent = payload::ManagedRequestIntent;
    // Rows with another intent have no direction that could be recorded.
    if (request.intent != Intent::enable && request.intent != Intent::disable) continue;
    // The row's outcome is not looked at, so a toggle that was cut off before it finished is among
    // the records as well.
    out.push_back(VantleToggleRecord{*request.item_ids->begin(), request.intent == Intent::disable
                                                                    ? ToggleDirection::disable
                                                                    : ToggleDirection::enable});
  }
  return out;
}

// The order matters: doubled files are settled before the folders are scanned, so the scan sees
// one name for each settled file, and the ledger's rows are checked once more after the merge.
// Both the page's list and plan_toggle come through here, which is what makes their revisions
// comparable.
Result<Gta6ModList, json::Value> read_gta6_mod_list(ManagedService& service, const ManagedInstallContext& context) {
  auto vantle = open_vantle_context(service, context);
  if (!vantle) return fail(error_value(vantle.error()));
  // A toggle cut between a fallback move's two steps left its file under
  // both names: the read puts it under the name the toggle wanted.
  settle_doubled_plugins(*vantle, vantle_toggle_records(service, context.scope.install_id));
  auto files = scan_vantle_mod_folders(*vantle);
  // Folder failures use the toggle's own error mapping, so a busy or changed folder reads the same
  // to the page in both places.
  if (!files) return fail(toggle_failure(files.error()).error);
  auto managed = read_managed_rows(context);
  if (!managed) return fail(error_value(managed.error().code, managed.error().reason, managed.error().message));
  Gta6ModList out{std::move(*vantle), std::move(*files), std::move(*managed), {}, {}};
  // Without a GTA6 layout the folder name falls back to "Vantle".
  const std::string slot = context.layout.gta6() != nullptr ? context.layout.gta6()->slot : std::string("Vantle");
  // Tells whether a scanned file belongs to a managed item. With slot "Vantle", kind 0 and file
  // "a.dll.disabled", it looks for the key of "Vantle/mods/a.dll.disabled" and then for that of
  // "Vantle/mods/a.dll".
  const auto claimed_by_item = [&](const VantleModEntry& entry) {
    // Kinds above 1 are not matched to a folder of the slot, so a managed item cannot claim them.
    if (entry.kind > 1) return false;
    const std::string folder = slot + (entry.kind == 0 ? "/mods/" : "/bin/mods/");
    std::string name = entry.file_name;
    if (out.managed.claimed.contains(path_key(folder + name))) return true;
    constexpr std::string_view suffix = ".disabled";
    // Both sides go through path_key, so the suffix is compared by the same rule as the claimed
    // paths. The strict size test keeps a file called just ".disabled" from being cut down to an
    // empty name.
    if (name.size() > suffix.size() && path_key(name.substr(name.size() - suffix.size())) == path_key(suffix)) {
      // Drops the 9 characters of the suffix: "a.dll.disabled" goes from 14 characters to the 5 of
      // "a.dll".
      name.resize(name.size() - suffix.size());
      return out.managed.claimed.contains(path_key(folder + name));
    }
    return false;
  };
  // Has to come before the merge, or a managed item's file would stand in the list twice, once as
  // the item and once as a plug-in.
  std::erase_if(out.files.entries, claimed_by_item);
  // A copy, because out.managed.rows must stay free of plug-in files for plan_toggle.
  std::vector<ModListItem> rows = out.managed.rows;
  for (const auto& entry : out.files.entries) rows.push_back(vantle_mod_list_item(entry));
  // The order set here is the order of the page's items and of the text that is hashed, so it is
  // part of the revision.
  sort_mod_list_items(rows);
  // Managed rows that are no longer current fail the read, so no revision is made for a state that
  // has already moved on.
  if (auto current = check_managed_rows_current(context, out.managed); !current) {
    return fail(error_value(current.error().code, current.error().reason, current.error().message));
  }
  // One row that cannot be written as JSON fails the whole list; leaving it out would hide a mod
  // from the page.
  for (const auto& row : rows) {
    auto value = json::to_value(row);
    if (!value) return fail(error_value(TaskError::failed));
    out.items.push_back(std::move(*value));
  }
  // The revision names everything the list was built from: the
  // installation, its game root, the ledger's state as it was read, the
  // plug-in folders as they were scanned, and every row.
  auto id_text = json::to_json_text(context.scope.install_id);
  auto root_text = json::to_json_text(context.scope.root);
  auto state_text = json::to_json_text(out.managed.snapshot);
  auto scan_text = json::to_json_text(out.files.revision);
  auto rows_text = json::to_json_text(rows);
  // A part that could not be written must not be left out of the hash, as the revision would then
  // miss changes in it.
  if (!id_text || !root_text || !state_text || !scan_text || !rows_text) {
    return fail(error_value(TaskError::failed, std::nullopt, std::string("managed operation failed")));
  }
  // Each part is complete JSON text, so neighbours cannot run together: "a" followed by "bc" gives
  // ["a","bc", while "ab" followed by "c" gives ["ab","c", and the two hash differently.
  out.revision = crypto::sha256_hex("[" + *id_text + "," + *root_text + "," + *state_text + "," + *scan_text + "," +
                                    *rows_text + "]");
  return out;
}

// A toggle planned for its preview or again before its write: a file
// toggle of a vantle plug-in, or a managed item's change through the
// engine's transaction; a blocked managed plan carries only its view.
struct PlannedToggle {
  // This member, plan and vantle_revision are filled on the file route; the managed route leaves
  // them at their defaults.
  VantleModContext vantle;
  VantleTogglePlan plan;
  std::string vantle_revision;
  // Chooses which members hold the plan and, in apply_toggle, which way the change is carried out.
  bool managed = false;
  // Set on the managed route alone. A blocked plan has an empty digest and gets no ticket.
  bool blocked = false;
  // Held by value, as the context resolved in plan_toggle ends with that call while the plan is
  // still to be applied.
  ManagedInstallContext context;
  PlannedOperation managed_plan;
  ManagedChangeSummary summary;
  // Ties the preview to the write: the ticket is issued for it, and the second planning must
  // arrive at the same text.
  std::string digest;
  // What the page is shown; preview_toggle adds the ticket's fields to it when the plan is ready.
  json::Value view;
};

// One row of the list as the toggle needs it.
struct ToggleRow {
  // The id in the page's list, by which a toggle request names its row.
  std::string id;
  std::string display_name;
  ModState state = ModState::unknown;
  bool toggleable = false;
  // The engine's own id for a managed item, different from the list's id. It is empty for the rows
  // made from plug-in files.
  std::optional<std::string> item_id;
};

std::vector<ToggleRow> toggle_rows_of(const std::vector<ModListItem>& items) {
  std::vector<ToggleRow> out;
  for (const auto& item : items) out.push_back(ToggleRow{item.id, item.display_name, item.state, item.toggleable, item.item_id});
  return out;
}

// The old state comes from the row and the new one from the caller, so the row has to be the one
// read before the change.
json::Value mod_change_value(const ToggleRow& row, ModState to) {
  json::Object change;
  change.insert_or_assign("id", json::Value(row.id));
  change.insert_or_assign("displayName", json::Value(row.display_name));
  change.insert_or_assign("from", json::Value(std::string(mod_state_word(row.state))));
  change.insert_or_assign("to", json::Value(std::string(mod_state_word(to))));
  return json::Value(std::move(change));
}

// The managed route: the engine plans the item's change against the
// library, the change is computed without writing, and every item it flips
// must stand in the list in the opposite state.
Result<PlannedToggle, json::Value> plan_managed_route(ManagedService& service, const ManagedInstallContext& context,
                                                      const ManagedAdmission& admission,
                                                      const payload::managed_args::RequestToggle& args,
                                                      const ToggleRow& row, const std::vector<ToggleRow>& rows) {
  const BlockCaller& caller = admission.caller;
  const bool disable = args.intent == payload::ManagedRequestIntent::disable;
  // Without the hook this test is passed over. apply_toggle asks again just before it takes the
  // ticket, since a game may start after planning.
  if (service.hooks.game_idle && !service.hooks.game_idle(context)) {
    return fail(toggle_failure(ToggleCode::game_running).error);
  }
  if (!service.hooks.plan_toggle) return fail(error_value(TaskError::unavailable));
  auto planned =
      service.hooks.plan_toggle(context, *row.item_id, args.intent, PlanCaller{caller, PlanPermit::permitted});
  if (!planned) {
    // The planner answers "unavailable" when the installation no longer
    // holds the item as the list showed it, and the download store when the
    // page's permit no longer admits its archive: only the first is a list
    // that moved.
    const bool list_moved = planned.error() == TaskError::unavailable && admission.recheck();
    // The permit is rechecked only for "unavailable": if it still holds, the page is told that the
    // list changed; if not, the plain error goes out.
    return fail(list_moved ? plan_changed_error() : error_value(planned.error()));
  }
  // Turns the engine's item ids in the blockers into the ids the page knows from its list. A new
  // set is built because the elements of a std::set cannot be changed in place.
  const auto list_ids = [&](ManagedPlan& plan) {
    for (auto& issue : plan.blockers) {
      std::set<std::string> ids;
      for (const auto& id : issue.item_ids) ids.insert(derive_managed_item_id(context.scope.game, id));
      issue.item_ids = std::move(ids);
    }
  };
  PlannedToggle out;
  out.managed = true;
  out.context = context;
  // A blocked plan is a successful answer with something to show, not an error, so it returns
  // before any change or digest is computed.
  if (planned->blocked()) {
    list_ids(*planned);
    out.blocked = true;
    out.view = blocked_plan_view(*planned);
    return out;
  }
  auto summary = compute_planned_change(context, *planned);
  if (!summary) {
    const auto& error = summary.error();
    // Busy at this point is reported as a pending recovery, in the same words plan_toggle uses for
    // an unfinished transaction.
    if (error.kind == ManagedInstallError::Kind::busy) {
      return fail(error_value(TaskError::busy, std::string(recovery_pending_reason), std::string(recovery_pending_text)));
    }
    // A conflict or a full disk is something the page can show as a blocker; the other kinds go
    // out as plain task errors.
    if (error.kind != ManagedInstallError::Kind::conflict && error.kind != ManagedInstallError::Kind::disk_full) {
      return fail(error_value(engine_error_to_task_error(error)));
    }
    const bool full = error.kind == ManagedInstallError::Kind::disk_full;
    ManagedPlan blocked;
    // The issue is made with the engine's id, which is why list_ids has to run on it before the
    // view is written.
    blocked.blockers.push_back(ManagedPlanIssue{full ? std::string("disk_full") : std::string(conflict_kind_name(error.conflict)),
                                                {*row.item_id}});
    if (full) blocked.shortfalls = error.shortfalls;
    list_ids(blocked);
    out.blocked = true;
    out.view = blocked_plan_view(blocked);
    return out;
  }
  // The items whose state the change flips, in id order.
  std::set<std::string> flipped;
  // Compares the selections before and after. Disabling with {a, b} before and {b} after flips a;
  // enabling with {b} before and {a, b} after flips a as well. Items that come or go along with
  // the requested one are thereby included.
  if (disable) {
    for (const auto& [id, selection] : summary->prior.selections) {
      if (!summary->next.selections.contains(id)) flipped.insert(id);
    }
  } else {
    for (const auto& [id, selection] : summary->next.selections) {
      if (!summary->prior.selections.contains(id)) flipped.insert(id);
    }
  }
  json::Array changes;
  for (const auto& id : flipped) {
    const auto found = std::find_if(rows.begin(), rows.end(), [&](const ToggleRow& r) { return r.item_id == id; });
    // The list must show the flipped item in exactly the opposite state; a missing row or the
    // state unknown refuses the plan, as the page would otherwise approve a change it was not
    // shown correctly.
    if (found == rows.end() || found->state != (disable ? ModState::enabled : ModState::disabled)) {
      return fail(plan_changed_error());
    }
    changes.push_back(mod_change_value(*found, disable ? ModState::disabled : ModState::enabled));
  }
  // Covers the list's revision and the engine's change, so the digest differs if either one moved
  // between preview and write.
  out.digest = crypto::sha256_hex(json::to_canonical_text(
      json::Value(json::Array{json::Value(args.mod_revision), json::Value(digest_managed_change(*summary))})));
  auto body = plan_summary_view(*summary, false);
  body.insert_or_assign("modChanges", json::Value(std::move(changes)));
  json::Object view;
  view.insert_or_assign("state", json::Value("ready"));
  view.insert_or_assign("conflicts", json::Value(json::Array{}));
  view.insert_or_assign("warnings", json::Value(json::Array{}));
  view.insert_or_assign("blockers", json::Value(json::Array{}));
  view.insert_or_assign("summary", json::Value(std::move(body)));
  out.view = json::Value(std::move(view));
  // The plan and the summary are moved last, because the digest and the view above are still made
  // from the summary.
  out.managed_plan = std::move(*planned);
  out.summary = std::move(*summary);
  return out;
}

// Runs once for the preview and once more under the locks of apply_toggle. Equal state must give
// an equal digest both times, so nothing that varies by itself, such as a time, may enter the
// digest. Arguments are checked first, then the journal, and the list is read last.
Result<PlannedToggle, json::Value> plan_toggle(ManagedService& service, const ManagedAdmission& admission,
                                               const payload::managed_args::RequestToggle& args) {
  const Scope& scope = admission.caller.binding.scope;
  using Intent = payload::ManagedRequestIntent;
  const auto& item = args.item_ids.item_id;
  // Ids must have 1 to 128 characters, and of the request intents only enable and disable are
  // accepted here.
  if (args.install_id.empty() || args.install_id.size() > 128 || item.empty() || item.size() > 128 ||
      (args.intent != Intent::enable && args.intent != Intent::disable) || !is_hex64(args.mod_revision)) {
    return fail(error_value(TaskError::invalid_params));
  }
  if (scope.game != "pbz" && scope.game != "gta6") return fail(error_value(TaskError::not_permitted));
  // An unfinished transaction of the installation answers before anything
  // else is looked at. Its journal is read and checked, not only seen: one
  // that cannot be read, or that names another installation, is damage the
  // page is told of as such (the ledger status offers to set it aside).
  if (!scope.install || scope.install->empty()) return fail(error_value(TaskError::invalid_params));
  auto pending = read_active_operation_id(service.data_folder, scope.game, *scope.install);
  if (!pending) return fail(error_value(engine_error_to_task_error(pending.error())));
  // An empty value means that no operation is open; a failed read was already answered above.
  if (*pending) {
    return fail(error_value(TaskError::busy, std::string(recovery_pending_reason), std::string(recovery_pending_text)));
  }
  auto context = resolve_context(service, scope);
  if (!context) return fail(error_value(context.error()));
  const bool disable = args.intent == Intent::disable;
  // A row already in the wanted state is refused, so a repeated request does not turn into an
  // empty change. A toggleable row in state unknown passes here, though the managed route refuses
  // it if the change flips it.
  const auto usable = [&](const ToggleRow& row) {
    return row.toggleable && row.state != (disable ? ModState::disabled : ModState::enabled);
  };
  if (scope.game == "pbz") {
    auto list = list_pbz_managed_mods(*context);
    if (!list) return fail(error_value(list.error().code, list.error().reason, list.error().message));
    if (list->revision != args.mod_revision) return fail(plan_changed_error());
    const auto rows = toggle_rows_of(list->items);
    const auto found = std::find_if(rows.begin(), rows.end(), [&](const ToggleRow& row) { return row.id == item; });
    // The engine's id is required here because the managed route dereferences it without a test of
    // its own.
    if (found == rows.end() || !usable(*found) || !found->item_id) return fail(plan_changed_error());
    return plan_managed_route(service, *context, admission, args, *found, rows);
  }
  auto list = read_gta6_mod_list(service, *context);
  if (!list) return fail(std::move(list).error());
  // Any difference from the list the page was shown ends here, before a single row is looked up.
  if (list->revision != args.mod_revision) return fail(plan_changed_error());
  // Managed rows are searched first and handed on without the plug-in files, since the engine's
  // change can flip only items of its own.
  const auto managed_rows = toggle_rows_of(list->managed.rows);
  if (const auto found = std::find_if(managed_rows.begin(), managed_rows.end(),
                                      [&](const ToggleRow& row) { return row.id == item; });
      found != managed_rows.end()) {
    if (!usable(*found)) return fail(plan_changed_error());
    return plan_managed_route(service, *context, admission, args, *found, managed_rows);
  }
  // This iterator is used until the warnings are written, so list->files must not be moved or
  // changed before then.
  const auto found = std::find_if(list->files.entries.begin(), list->files.entries.end(),
                                  [&](const auto& entry) { return entry.id == item; });
  if (found == list->files.entries.end() || !usable(ToggleRow{found->id, found->display_name, found->state,
                                                              found->toggleable, std::nullopt})) {
    return fail(plan_changed_error());
  }
  const auto direction = disable ? ToggleDirection::disable : ToggleDirection::enable;
  // Planned against the revision of the scan just made, not against the page's revision, which
  // covers the whole list.
  auto plan = plan_vantle_folder_toggle(list->vantle, list->files.revision, item, direction);
  if (!plan) return fail(toggle_failure(plan.error()).error);
  // Comes after planning because the test depends on the kind of folder the planned entry lies in.
  if (vantle_game_is_running(list->vantle, plan->entry.kind)) return fail(toggle_failure(ToggleCode::game_running).error);

  json::Array changes{mod_change_value(ToggleRow{found->id, found->display_name, found->state, true, std::nullopt},
                                       disable ? ModState::disabled : ModState::enabled)};
  // Null when no fallback copy is involved, so the digested array keeps three places, as in
  // [revision, changes, null], and a fallback that appears or vanishes changes the digest.
  const json::Value fallback = plan->fallback ? write_vantle_mod_view(*plan->fallback) : json::Value();
  // Takes a copy of the changes, and must do so before they are moved into the summary below.
  const json::Value digested(json::Array{json::Value(args.mod_revision), json::Value(changes), fallback});

  // An empty engine change gives the summary the same basic fields as on the managed route, so the
  // page can read both alike.
  auto summary = plan_summary_view(ManagedChangeSummary{}, false);
  summary.insert_or_assign("modChanges", json::Value(std::move(changes)));
  json::Array warnings;
  if (plan->fallback) {
    summary.insert_or_assign("fallbackCopy", fallback);
    json::Object warning;
    warning.insert_or_assign("kind", json::Value("fallback_copy"));
    // Names both files, the one toggled and its fallback copy, so the page can point at the two
    // rows.
    warning.insert_or_assign("itemIds", json::Value(json::Array{json::Value(found->id), json::Value(plan->fallback->id)}));
    warnings.emplace_back(std::move(warning));
  }
  json::Object view;
  view.insert_or_assign("state", json::Value("ready"));
  view.insert_or_assign("conflicts", json::Value(json::Array{}));
  view.insert_or_assign("warnings", json::Value(std::move(warnings)));
  view.insert_or_assign("blockers", json::Value(json::Array{}));
  view.insert_or_assign("summary", json::Value(std::move(summary)));
  PlannedToggle out;
  out.vantle = std::move(list->vantle);
  out.plan = std::move(*plan);
  // Kept so that the write can be held to the folders as this planning scanned them.
  out.vantle_revision = list->files.revision;
  out.digest = crypto::sha256_hex(json::to_canonical_text(digested));
  out.view = json::Value(std::move(view));
  return out;
}

// Admits the caller, plans the toggle and, when the plan is ready, issues a ticket bound to its
// digest. What apply_toggle needs later is kept under the ticket's plan id.
Result<json::Value, json::Value> preview_toggle(ManagedService& service, const ManagedAdmit& admit,
                                                const payload::managed_args::RequestToggle& args) {
  auto admission = admit_strict(admit, PermissionGroup::managed_read);
  if (!admission) return fail_code(admission.error());
  const BlockCaller* caller = &admission->caller;
  const Scope scope = caller->binding.scope;
  // The installation named in the arguments must be the one the caller is bound to, as planning
  // works from the binding's scope.
  if (!scope.install || args.install_id != *scope.install) return fail_code(TaskError::not_permitted);
  if (scope.account == 0) return fail_code(TaskError::not_logged_in);
  auto planned = plan_toggle(service, *admission, args);
  if (!planned) return fail(std::move(planned).error());
  // No ticket is issued for a blocked plan, so there is nothing the page could apply.
  if (planned->blocked) {
    if (!admission->recheck()) return fail_code(TaskError::unavailable);
    return planned->view;
  }
  auto ticket = blocks::issue_expiring_ticket(service.tickets, *caller, utc_now() + blocks::plan_ticket_lifetime,
                                              planned->digest);
  if (!ticket) return fail_code(ticket.error());
  auto ticket_value = payload::write_plan_ticket_value(payload::PlanTicket{ticket->plan_id, ticket->expires_at});
  json::Object out;
  // Copies these two fields alone; anything else in the ticket's value stays out of the answer.
  for (const char* key : {"planId", "expiresAt"}) {
    if (const auto* field = ticket_value.as_object().find(key)) out.insert_or_assign(key, *field);
  }
  for (const auto& [key, value] : planned->view.as_object()) out.insert_or_assign(key, value);
  // Keeps the request and its digest, so the write is planned from what was previewed. The entry
  // expires after the same lifetime as the ticket.
  keep_ticket(service.toggles_mutex, service.toggles, ticket->plan_id,
              PreparedToggle{args, planned->digest, std::chrono::system_clock::now() + blocks::plan_ticket_lifetime,
                             json::Value(out)});
  // The permit may have ended while the plan was made, so it is checked once more before the
  // answer leaves.
  if (!admission->recheck()) return fail_code(TaskError::unavailable);
  return json::Value(std::move(out));
}

// Returns the prepared toggle by value, not a reference into the shared map, so it stays usable
// after apply_toggle erases the entry.
std::optional<PreparedToggle> find_toggle(ManagedService& service, const std::string& plan_id) {
  return find_ticket(service.toggles_mutex, service.toggles, plan_id);
}

// A managed item's toggle, its row recorded as writing: the archives of
// what comes back are kept aside with the library's proof, the change goes through the
// engine's journaled transaction and the row is finished with its outcome.
// A cut transaction leaves the row "recovery_pending" for the worker; a
// game that started in between fails the call as the game running.
Result<json::Value, json::Value> apply_managed_toggle_change(ManagedService& service, const Scope& scope,
                                                             const PlannedToggle& planned,
                                                             const payload::Snapshot<ManagedState>& recorded,
                                                             const ManagedAdmission& admission) {
  const auto& context = planned.context;
  // Between two files the page must still hold its permit, as for the
  // worker's writes.
  auto guards = guards_for(service, context);
  // Holds the admission by reference, so the guards must not outlive this call.
  guards.permit_holds = [&admission] { return admission.recheck(); };
  // Has to succeed before the transaction starts. If it fails, no transaction runs, and the error
  // becomes a failure with an empty recovery, so the row is finished in the same way.
  const ManagedResult<void> retained = retain_planned_artifacts(context, planned.managed_plan);
  auto result = retained ? run_managed_install_transaction(context, recorded.operation_id, planned.summary,
                                                           planned.managed_plan.items, planned.managed_plan.accepted,
                                                           guards)
                         : Result<Receipt, TransactionFailure>(fail(TransactionFailure{retained.error(), {}}));
  // Runs after a success only, and its own result is dropped: a failed clean-up does not turn a
  // finished toggle into a failed one.
  if (result) (void)prune_retained_artifacts(context);
  // Busy can have other causes, so the hook is asked again; only a game found running now makes
  // this the game's failure.
  const bool game_started = !result && result.error().error.kind == ManagedInstallError::Kind::busy &&
                            service.hooks.game_idle && !service.hooks.game_idle(context);
  ManagedState outcome = result ? blocks::managed_state_from_receipt(recorded.state, *result)
                                : blocks::managed_state_from_write_error(recorded.state, write_error_of(result.error().error),
                                                                         rollback_of(result.error().recovery));
  // Read now because outcome is moved into the store below.
  const auto status = outcome.status;
  // Here the transaction is over but the row still says writing.
  platform::crash_point(crash_toggle_before_outcome);
  // A row that cannot be stored fails the call even when the files were changed, since the page
  // would otherwise be given a handle whose row does not show the outcome.
  if (auto stored = service.store->update_row(blocks::expected_of(recorded), std::move(outcome), true); !stored) {
    return fail_code(stored.error());
  }
  if (status == Status::succeeded && service.hooks.game_used) service.hooks.game_used(scope.game);
  // Comes after the row is stored, so the worker finds it as recovery_pending when it wakes.
  if (status == Status::recovery_pending) service.wake();
  if (game_started) return fail(toggle_failure(ToggleCode::game_running).error);
  // Other transaction failures also end here: the call returns its handle, and the row tells how
  // the operation went.
  return payload::write_operation_handle_value(recorded.operation_id);
}

// The toggle is carried out within the call: planned again, recorded as
// writing, renamed, and its row finished with the outcome.
Result<json::Value, json::Value> apply_toggle(ManagedService& service, ManagedAdmission& admission,
                                              blocks::ManagedStore::Registration registration,
                                              const std::string& plan_id, const PreparedToggle& toggle) {
  const BlockCaller* caller = &admission.caller;
  const Scope scope = caller->binding.scope;
  if (!scope.install) return fail_code(TaskError::invalid_params);
  // The target lock is taken before the mod operation, and both are held to the end of the call,
  // so they cover the second planning as well as the write.
  auto lock = lock_target(service, scope, TargetLockMode::exclusive);
  if (!lock) return fail_code(TaskError::busy);
  const auto mod_operation = take_mod_operation(service, scope.game);
  if (!mod_operation) return fail_code(TaskError::busy);
  // To the page, a ticket that is unavailable means that its preview no longer holds, so it is
  // told to refresh.
  const auto ticket_failure = [](TaskError code) {
    return code == TaskError::unavailable ? plan_changed_error() : error_value(code);
  };
  // Looks at the ticket without taking it, so a stale one is refused before the folders are read
  // again, and a planning that fails below does not use it up.
  if (auto peeked = blocks::peek_registered_operation(service.tickets, *caller, plan_id, toggle.digest); !peeked) {
    return fail(ticket_failure(peeked.error()));
  }
  auto again = plan_toggle(service, admission, toggle.request);
  if (!again) return fail(std::move(again).error());
  // The write goes on only if this planning gives the very digest the page approved; a plan that
  // has become blocked counts as changed.
  if (again->blocked || again->digest != toggle.digest) return fail(plan_changed_error());
  if (again->managed && service.hooks.game_idle && !service.hooks.game_idle(again->context)) {
    return fail(toggle_failure(ToggleCode::game_running).error);
  }
  // The last check of the permit before the ticket is taken.
  if (!admission.recheck()) return fail_code(TaskError::unavailable);
  auto approval = blocks::take_registered_operation(service.tickets, *caller, plan_id, toggle.digest);
  if (!approval) return fail(ticket_failure(approval.error()));
  transfer::Request request;
  request.install_id = toggle.request.install_id;
  request.intent = toggle.request.intent;
  // A set of exactly one id, the form vantle_toggle_records looks for when it reads the stored
  // rows back.
  request.item_ids = transfer::ItemIdSet{toggle.request.item_ids.item_id};
  auto writing = blocks::managed_writing_state(request.install_id, request.intent);
  // Recorded before any file is touched, so that a toggle cut off midway leaves a row from which
  // the next read of the list can settle a doubled file.
  auto recorded = service.store->accept(std::move(registration), *caller,
                                        transfer::Accepted{request, std::move(*approval)}, writing);
  if (!recorded) return fail_code(recorded.error());
  {
    // Erased only once the row is accepted; the block releases the mutex before the slower file
    // work begins.
    std::lock_guard guard(service.toggles_mutex);
    service.toggles.erase(plan_id);
  }
  platform::crash_point(crash_toggle_recorded);
  if (again->managed) return apply_managed_toggle_change(service, scope, *again, *recorded, admission);
  const auto& plan = again->plan;
  // Uses the revision, direction and new name of the second planning, made under the locks, not
  // those of the preview.
  auto applied = apply_vantle_folder_toggle(again->vantle, again->vantle_revision, plan.entry.id, plan.direction,
                                            plan.new_name);
  // A file toggle has no engine receipt, so success is recorded with an empty one; a failure keeps
  // the short reason and states that no write was completed.
  ManagedState outcome = applied ? blocks::managed_state_from_receipt(recorded->state, Receipt{})
                                 : blocks::managed_failed_state(recorded->state, Status::failed,
                                                                toggle_failure(applied.error()).reason,
                                                                blocks::WriteCompletion::none);
  // Read before outcome is moved into the store.
  const bool succeeded = outcome.status == Status::succeeded;
  platform::crash_point(crash_toggle_before_outcome);
  if (auto stored = service.store->update_row(blocks::expected_of(*recorded), std::move(outcome), true); !stored) {
    return fail_code(stored.error());
  }
  if (succeeded && service.hooks.game_used) service.hooks.game_used(scope.game);
  // Unlike most failures on the managed route, a failed rename is returned as an error, after its
  // row has been finished.
  if (!applied) return fail(toggle_failure(applied.error()).error);
  return payload::write_operation_handle_value(recorded->operation_id);
}

// The GTA6 page's list: its managed items and the plug-in files of the
// vantle folders.
Result<json::Value, json::Value> gta6_mods(ManagedService& service, const ManagedInstallContext& context) {
  // Goes through the same read as plan_toggle, so the revision given out here is the one a later
  // toggle is compared with.
  auto list = read_gta6_mod_list(service, context);
  if (!list) return fail(std::move(list).error());
  json::Object out;
  out.insert_or_assign("installId", json::Value(context.scope.install_id));
  out.insert_or_assign("revision", json::Value(list->revision));
  out.insert_or_assign("items", json::Value(std::move(list->items)));
  return json::Value(std::move(out));
}

}  // namespace ridod::managed::service_parts
