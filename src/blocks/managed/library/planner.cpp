#include "blocks/managed/library/planner.hpp"

#include <algorithm>
#include <array>

#include "blocks/managed/engine/footprint.hpp"
#include "blocks/managed/engine/layout_rules.hpp"
#include "blocks/managed/engine/registry.hpp"
#include "core/fs/file_read.hpp"
#include "core/fs/path_safety.hpp"
#include "core/text/path_text.hpp"
#include "blocks/managed/library/install_plans.hpp"
#include "blocks/managed/library/install_view.hpp"
#include "blocks/managed/library/package_index.hpp"
#include "blocks/managed/library/plan_conflicts.hpp"
#include "blocks/managed/library/plan_selection.hpp"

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

// The version of the runtime installed in full into the slot, while its
// executable is still the build the install recorded; none otherwise. The
// version is the install's record of which build it wrote: when the release
// offers that build and its package is in the store, the package must hold
// that very executable, or the record names a build the slot does not run.
// A package the store cannot hand out refuses the plan with its code.
Result<std::optional<std::string>, TaskError> verified_runtime_version(const ManagedInstallContext& context,
                                                                       const RuntimeComponents& runtimes,
                                                                       const LocateLibraryArtifact& locate) {
  if (context.layout.gta6() == nullptr) return std::optional<std::string>{};
  auto footprint = read_verified_vantle_footprint(context);
  if (!footprint) return fail(engine_error_to_task_error(footprint.error()));
  if (!*footprint) return std::optional<std::string>{};
  const VantleFootprint& installed = **footprint;
  const auto offered = std::find_if(runtimes.begin(), runtimes.end(), [&](const auto& component) {
    return component.first != d3d12_core_component && component.second.identity() == installed.artifact;
  });
  if (offered != runtimes.end() && locate) {
    const auto package = RIDOD_TRY(locate(offered->second));
    if (package && !find_recorded_vantle_executable(package->path, installed.exe_sha256)) {
      return std::optional<std::string>{};
    }
  }
  return std::optional<std::string>(installed.version);
}

// The runtime build as the item the engine writes in full: the package's
// "Vantle" folder into the slot, taking over what a runtime placed there.
std::optional<ManagedPlannedItem> plan_runtime_item(ManagedPlan& plan, const ManagedInstallContext& context,
                                                    const LibraryItem& runtime, const std::string& id,
                                                    LocatedArchive archive) {
  auto files = plan_vantle_package(archive.path);
  if (!files) {
    add_issue(plan, rejected_invalid_artifact, {id});
    return std::nullopt;
  }
  ManagedPlannedItem planned;
  planned.kind = ManagedWriteKind::write;
  planned.mode = ManagedItemMode::full;
  planned.takeover = true;
  planned.item_id = id;
  planned.version = runtime.artifact.version;
  planned.artifact = runtime.identity();
  planned.archive = std::move(archive.path);
  planned.held = std::move(archive.held);
  planned.archive_size = runtime.artifact.size;
  for (auto& file : *files) {
    planned.entries.push_back(ManagedFileEntry{context.layout.gta6()->slot + "/" + file.managed_path,
                                               std::move(file.archive_member), file.stamp, {}, false});
  }
  return planned;
}

// One installed GTA6 mod as the ledger and the slot tell it: the one
// artifact all its plug-in files agree on, whether every file is on disk as
// written, and whether none of them took a game file's place.
struct InstalledMod {
  std::optional<Artifact> artifact;
  bool intact = true;
  bool pristine = true;
};

// The installation's GTA6 mods (the selections that own plug-in files), by
// item id. A file that cannot be read counts as not intact.
Result<std::map<std::string, InstalledMod>, TaskError> read_installed_mods(const ManagedInstallContext& context,
                                                                          const Snapshot& state) {
  std::map<std::string, InstalledMod> mods;
  for (const auto& [key, file] : state.files) {
    if (!file.is_gta6_mod()) continue;
    const auto selected = state.selections.find(file.owner);
    if (selected == state.selections.end()) continue;
    auto [entry, first] = mods.try_emplace(file.owner);
    auto& mod = entry->second;
    const bool agrees = file.version == selected->second.version && file.artifact.version == selected->second.version;
    if (first) {
      if (agrees) mod.artifact = file.artifact;
    } else if (mod.artifact && (!agrees || file.artifact != *mod.artifact)) {
      mod.artifact.reset();
    }
    if (file.original) mod.pristine = false;
    auto intact = is_recorded_file_intact(context.layout, state.files, file.path);
    if (!intact) {
      if (intact.error().kind != ManagedInstallError::Kind::conflict) {
        return fail(engine_error_to_task_error(intact.error()));
      }
      mod.intact = false;
    } else if (!*intact) {
      mod.intact = false;
    }
  }
  return mods;
}

// An installed mod that an install leaves in place must still be the
// library's: its files as written, none in a game file's place, and its
// artifact the accepted item's. Any other mod is one the plan cannot account
// for, so each gives "unresolved_conflict", in id order.
void check_foreign_mods(ManagedPlan& plan, const std::map<std::string, InstalledMod>& mods,
                        const std::optional<ArtifactLibrary>& library, const std::set<std::string>& item_set) {
  for (const auto& [id, mod] : mods) {
    if (item_set.contains(id)) continue;
    const LibraryItem* accepted = nullptr;
    if (library) {
      if (const auto found = library->items.find(id); found != library->items.end()) accepted = &found->second;
    }
    const bool matches = accepted != nullptr && mod.artifact && *mod.artifact == accepted->identity();
    if (!(mod.intact && mod.pristine && matches)) add_issue(plan, rejected_unresolved_conflict, {id});
  }
}

// Whether the items of the next selection conflict in any way a choice
// would have to settle.
bool selection_conflicts(const ArtifactLibrary& library, const std::map<std::string, Selection>& selections) {
  auto found = detect_plan_conflicts(library, selections);
  return !found || !found->empty();
}

std::string_view resolver_issue(const ManagedInstallError& error) {
  return error.is_conflict(ManagedConflictKind::unsupported_adapter) ? rejected_unsupported_adapter
                                                                     : rejected_invalid_artifact;
}

// A restore of named items: each named item that is selected (a disabled
// one is restored through its own record) stops being the player's choice,
// then every selection that is no choice and that nothing needs goes, pass
// after pass. A named item that a remaining one still needs stays, and the
// restore cannot be planned; naming what is neither selected nor disabled
// is no request. Without names everything goes.
//
// The records of disabled mods the restore names (all of them, naming
// none) are forgotten with it: always for a pbz installation; for a GTA6
// one only when the restore names an item the installation or the library
// knows, since without one nothing says the page's list is this one.
Result<ManagedPlan, TaskError> plan_restore(const Snapshot& state, const transfer::Request& request,
                                            const std::optional<ArtifactLibrary>& library, const Layout& layout) {
  ManagedPlan plan;
  const auto known = [&](const std::string& id) {
    if (state.disabled_mods.contains(id)) return true;
    if (library && (library->items.contains(id) || library->rejected.contains(id))) return true;
    return std::any_of(state.files.begin(), state.files.end(),
                       [&](const auto& entry) { return entry.second.owner == id && entry.second.is_gta6_mod(); });
  };
  const bool forgets =
      !state.disabled_mods.empty() &&
      (layout.gta6() == nullptr ||
       (request.item_ids && std::any_of(request.item_ids->begin(), request.item_ids->end(), known)));
  if (forgets) {
    plan.form = ChangeForm::removal;
    plan.action = DisabledModAction{DisabledModAction::Kind::forget, std::nullopt};
    if (request.item_ids) plan.action->ids = std::set<std::string>(request.item_ids->begin(), request.item_ids->end());
  }
  if (!request.item_ids) return plan;
  std::set<std::string> removing;
  for (const auto& id : *request.item_ids) {
    if (!state.disabled_mods.contains(id)) removing.insert(id);
  }
  auto left = plan_removal(state.selections, removing);
  if (!left) {
    if (left.error() != TaskError::failed) return fail(left.error());
    add_issue(plan, rejected_unresolved_conflict, removing);
    return plan;
  }
  plan.selections = std::move(*left);
  return plan;
}

// The vantle installation of a GTA6 layout before anything is planned:
// the runtime folder of the slot when it is a real directory (links and
// reparse points refused); none otherwise, never an error.
std::optional<std::filesystem::path> detect_vantle_install(const Layout& layout) {
  const auto* gta6 = layout.gta6();
  if (gta6 == nullptr) return std::nullopt;
  const auto folder = std::filesystem::path(layout.root) / gta6->slot;
  if (!fs::refuse_link_or_reparse_path(folder)) return std::nullopt;
  std::error_code error;
  const auto status = std::filesystem::symlink_status(folder, error);
  if (error || !std::filesystem::is_directory(status)) return std::nullopt;
  return folder;
}

}  // namespace

ManagedResult<ManagedChangeSummary> compute_planned_change(const ManagedInstallContext& context,
                                                           const ManagedPlan& plan) {
  switch (plan.form) {
    case ChangeForm::addon_install: return compute_managed_addon_install(context, plan.items, plan.selections);
    case ChangeForm::removal:
      if (plan.action && plan.action->kind == DisabledModAction::Kind::disable && plan.action->ids) {
        return compute_managed_disable(context, plan.selections, *plan.action->ids);
      }
      if (plan.action) return compute_managed_restore(context, plan.selections, *plan.action);
      break;
    case ChangeForm::change: break;
  }
  // A file the player changed since the engine wrote it is backed up into
  // "player-backups" and written again; a foreign file at a target only
  // when the item takes its track over.
  return compute_managed_change(context, plan.items, plan.selections, plan.accepted, /*allow_repair=*/true, false);
}

CompatibilityNote compatibility_note_for_runtime(const std::optional<std::filesystem::path>& runtime_folder,
                                                 const std::filesystem::path& target) {
  if (runtime_folder && text::normalize_windows_path_text(runtime_folder->string()) ==
                            text::normalize_windows_path_text(target.string())) {
    return CompatibilityNote{std::string(note_validates_existing), 0};
  }
  return CompatibilityNote{std::string(note_unverified), 2};
}

std::uint64_t placement_path_units(std::string_view path) {
  std::uint64_t units = 0;
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0xF0) units += 2;
    else if (byte < 0x80 || byte >= 0xC0) units += 1;
  }
  return units;
}

std::optional<std::uint64_t> longest_placement_path_units(std::span<const std::string> paths) {
  std::optional<std::uint64_t> longest;
  for (const auto& path : paths) longest = std::max(longest.value_or(0), placement_path_units(path));
  return longest;
}

std::string_view runtime_component_display_name(std::string_view artifact_id) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> names = {{
      {"vantle-amd", "AMD 版"},
      {"vantle-nvidia", "NVIDIA 主线"},
      {"vantle-amd-fallback", "AMD 回退版"},
      {"vantle-nvidia-fallback", "NVIDIA 回退版"},
      {d3d12_core_component, "图形运行库"},
  }};
  for (const auto& [id, name] : names) {
    if (id == artifact_id) return name;
  }
  return "启动组件";
}

RuntimeComponents collect_runtime_components(std::span<const content_rules::DownloadArtifact> artifacts) {
  using content_rules::ArtifactPurpose;
  RuntimeComponents out;
  for (const auto& artifact : artifacts) {
    const bool d3d12 = artifact.artifactId == d3d12_core_component;
    const bool is_component =
        d3d12 ? (artifact.purpose == ArtifactPurpose::distribution || artifact.purpose == ArtifactPurpose::resource) &&
                    (artifact.format == "zip" || artifact.format == "nupkg")
              : artifact.purpose == ArtifactPurpose::distribution && artifact.format == "zip";
    if (!is_component) continue;
    LibraryItem item;
    item.artifact = artifact;
    item.declaration.item_id = artifact.artifactId;
    item.declaration.title = std::string(runtime_component_display_name(artifact.artifactId));
    out.insert_or_assign(artifact.artifactId, std::move(item));
  }
  return out;
}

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
                                                      const LocateLibraryArtifact& locate,
                                                      const RuntimeComponents& runtimes,
                                                      const DeclareCompatibility& declare) {
  if (request.intent == transfer::Intent::enable || request.intent == transfer::Intent::disable) {
    return fail(TaskError::invalid_params);
  }
  // The runtime track: one runtime build at most, and only into a slot.
  std::optional<std::string> track_id;
  std::optional<std::string> d3d12_id;
  if (request.intent == transfer::Intent::install && request.item_ids) {
    for (const auto& id : *request.item_ids) {
      if (!runtimes.contains(id)) continue;
      if (context.layout.gta6() == nullptr) return fail(TaskError::invalid_params);
      if (id == d3d12_core_component) {
        d3d12_id = id;
        continue;
      }
      if (track_id) return fail(TaskError::invalid_params);
      track_id = id;
    }
  }
  // What the slot holds before anything is planned: the runtime a runtime
  // component's install meets.
  const auto runtime_found = detect_vantle_install(context.layout);
  auto state = load_managed_install_state(context);
  if (!state) return fail(engine_error_to_task_error(state.error()));
  if (request.intent == transfer::Intent::restore) return plan_restore(*state, request, library, context.layout);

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
  std::set<std::string> closure = collect_item_dependency_closure(items, selection);

  // A GTA6 mod needs the vantle runtime this installation runs, at a
  // version its declaration accepts.
  if (context.layout.gta6() != nullptr && library && !closure.empty()) {
    const auto version = RIDOD_TRY(verified_runtime_version(context, runtimes, locate));
    for (const auto& id : closure) {
      const auto found = library->items.find(id);
      if (found == library->items.end()) continue;
      if (!version || !declaration_accepts_runtime_version(found->second.declaration, version)) {
        add_issue(plan, "runtime_requirement_missing", {id});
      }
    }
  }
  // A request about the installation's mods or the library's items (not
  // only runtime components) also answers for the mods it leaves in place.
  if (context.layout.gta6() != nullptr && !selection.empty()) {
    const bool known_state = std::any_of(selection.begin(), selection.end(), [&](const std::string& id) {
      const bool installed_mod = state->selections.contains(id) &&
                                 std::any_of(state->files.begin(), state->files.end(), [&](const auto& entry) {
                                   return entry.second.owner == id && entry.second.is_gta6_mod();
                                 });
      return installed_mod || (library && (library->items.contains(id) || library->rejected.contains(id)));
    });
    if (known_state) {
      const auto installed = RIDOD_TRY(read_installed_mods(context, *state));
      check_foreign_mods(plan, installed, library, closure);
    }
  }
  if (plan.blocked()) return plan;

  // What a selection is resolved against: the library's items, the runtime
  // components the page asked for, and, bare, any other asked-for id, which
  // the artifacts below then report as missing.
  PlanLibrary plan_items = plan_library_of(items);
  for (const auto& component : {track_id, d3d12_id}) {
    if (!component) continue;
    const auto& runtime = runtimes.at(*component);
    plan_items.insert_or_assign(*component,
                                PlanItem{runtime.declaration.title.value_or(""), runtime.artifact.version, {}});
  }
  for (const auto& id : selection) plan_items.try_emplace(id);

  // The selections after the install, without what the page's choices
  // leave out: a dropped item that another wanted item needs comes back
  // with it, and its conflict with it. Each wanted item with everything it
  // requires must resolve exactly, or the plan is unresolvable.
  const auto next_without = [&](const std::set<std::string>& dropped) -> Result<std::map<std::string, Selection>, TaskError> {
    std::set<std::string> wanted;
    for (const auto& id : selection) {
      if (!dropped.contains(id)) wanted.insert(id);
    }
    const auto resolved = RIDOD_TRY(resolve_plan_selection(plan_items, wanted));
    std::map<std::string, Selection> next = state->selections;
    for (const auto& id : dropped) {
      if (!resolved.contains(id)) next.erase(id);
    }
    for (bool changed = true; changed;) {
      changed = false;
      for (auto& [id, held] : next) {
        std::erase_if(held.references, [&](const std::string& from) { return !next.contains(from); });
      }
      // What only the dropped items needed goes with them.
      changed = !dropped.empty() && std::erase_if(next, [&](const auto& entry) {
                  return !resolved.contains(entry.first) && !entry.second.explicit_choice &&
                         entry.second.references.empty();
                }) > 0;
    }
    for (const auto& [id, reached] : resolved) {
      const bool component = (track_id && id == *track_id) || (d3d12_id && id == *d3d12_id);
      if (!component && !items.items.contains(id)) continue;
      Selection held_next;
      if (const auto held = next.find(id); held != next.end()) held_next = held->second;
      held_next.display_name = reached.display_name;
      held_next.version = reached.version;
      if (reached.explicit_choice) held_next.explicit_choice = true;
      held_next.references.insert(reached.references.begin(), reached.references.end());
      next.insert_or_assign(id, std::move(held_next));
    }
    return next;
  };
  auto chosen = RIDOD_TRY(apply_conflict_choices(items, next_without, request.choices));
  plan.conflicts = std::move(chosen.conflicts);
  if (chosen.unresolvable || !plan.conflicts.empty()) {
    add_issue(plan, rejected_unresolved_conflict, closure);
    return plan;
  }
  plan.selections = std::move(chosen.selections);
  {
    std::set<std::string> wanted;
    for (const auto& id : selection) {
      if (!chosen.dropped.contains(id)) wanted.insert(id);
    }
    closure = collect_item_dependency_closure(items, wanted);
  }

  // The installation's full installs by item id: a chosen runtime track
  // installed from the same artifact, at the selected version, is not
  // written again.
  FullInstalls full_installs;
  if (track_id) {
    auto read = read_full_installs_by_track(context);
    if (!read) return fail(engine_error_to_task_error(read.error()));
    full_installs = std::move(*read);
  }

  // The artifacts of what is not installed as accepted yet, and the paths
  // their install segments place.
  std::vector<std::string> placed;
  bool runtime_component_planned = false;
  for (const auto& id : closure) {
    if (track_id && id == *track_id) {
      const LibraryItem& runtime = runtimes.at(id);
      const auto full = full_installs.by_item.find(id);
      const auto held = full_installs.selections.find(id);
      if (full != full_installs.by_item.end() && full->second == runtime.identity() &&
          held != full_installs.selections.end() && held->second.version == runtime.artifact.version) {
        continue;
      }
      auto archive = RIDOD_TRY(locate_planned_archive(plan, locate, runtime, id));
      if (!archive) continue;
      if (auto planned = plan_runtime_item(plan, context, runtime, id, std::move(*archive))) {
        // The package's one segment places its files below the runtime folder.
        const auto& slot = context.layout.gta6()->slot;
        for (const auto& entry : planned->entries) placed.push_back(entry.path.substr(slot.size() + 1));
        runtime_component_planned = true;
        plan.items.push_back(std::move(*planned));
      }
      continue;
    }
    if (d3d12_id && id == *d3d12_id) {
      const LibraryItem& core = runtimes.at(id);
      if (is_current_install(*state, id, core)) continue;
      auto archive = RIDOD_TRY(locate_planned_archive(plan, locate, core, id));
      if (!archive) continue;
      auto file = read_d3d12_core_package(archive->path);
      if (!file) {
        add_issue(plan, rejected_invalid_artifact, {id});
        continue;
      }
      ManagedPlannedItem planned;
      planned.item_id = id;
      planned.version = core.artifact.version;
      planned.artifact = core.identity();
      planned.archive = std::move(archive->path);
      planned.held = std::move(archive->held);
      planned.archive_size = core.artifact.size;
      planned.entries.push_back(ManagedFileEntry{context.layout.gta6()->slot + "/bin/D3D12/" + file->managed_path,
                                                 file->archive_member, file->stamp, {}, false});
      placed.push_back(file->managed_path);
      runtime_component_planned = true;
      plan.items.push_back(std::move(planned));
      continue;
    }
    const auto found = items.items.find(id);
    if (found == items.items.end()) {
      add_issue(plan, "missing_artifact", {id});
      continue;
    }
    const LibraryItem& item = found->second;
    if (is_current_install(*state, id, item)) continue;
    auto archive = RIDOD_TRY(locate_planned_archive(plan, locate, item, id));
    if (!archive) continue;
    const auto view = build_library_install_view(item);
    auto planned = plan_install_view(context.layout, id, view, std::move(archive->path), std::move(archive->held),
                                     item.artifact.size);
    if (!planned) {
      add_issue(plan, resolver_issue(planned.error()), {id});
      continue;
    }
    for (const auto& segment : view.plans) {
      for (const auto& member : segment.files) placed.push_back(member.path);
    }
    plan.items.push_back(std::move(*planned));
  }
  if (plan.blocked()) {
    plan.items.clear();
    plan.selections.clear();
    return plan;
  }
  // The game's declaration of what is about to be installed: its blockers
  // and warnings are the plan's, its text is pinned with the plan.
  if (declare) {
    auto track = find_track_full_install(context);
    if (!track) return fail(engine_error_to_task_error(track.error()));
    auto declared = RIDOD_TRY(declare(context, CompatibilityQuestion{std::move(*track), plan.selections, plan.items}));
    plan.warnings = std::move(declared.warnings);
    plan.blockers = std::move(declared.blockers);
    plan.declaration_text = std::move(declared.text);
    if (plan.blocked()) {
      plan.items.clear();
      plan.selections.clear();
      return plan;
    }
  }
  plan.longest_placement = longest_placement_path_units(placed);
  if (runtime_component_planned) {
    const auto* gta6 = context.layout.gta6();
    plan.compatibility_note =
        compatibility_note_for_runtime(runtime_found, std::filesystem::path(context.layout.root) / gta6->slot);
  }
  return plan;
}

ManagedResult<void> retain_planned_artifacts(const ManagedInstallContext& context, const ManagedPlan& plan) {
  const bool slot = context.layout.gta6() != nullptr;
  if (slot && plan.library_proof.empty()) return ok;
  for (const auto& item : plan.items) {
    if (item.kind != ManagedWriteKind::write) continue;
    if (slot && std::none_of(item.plan_adapters.begin(), item.plan_adapters.end(),
                             [](const std::string& adapter) { return is_vantle_mod_adapter(adapter); })) {
      continue;
    }
    // What comes back from its own retained copy keeps that copy and the
    // proof it was kept with.
    const auto kept = RIDOD_TRY(retained_artifact_paths(context.install_dir, item.artifact));
    if (kept.archive == item.archive) continue;
    RIDOD_TRY_VOID(retain_managed_artifact(context, item.artifact, item.archive, item.archive_size, plan.library_proof));
  }
  return ok;
}

namespace {

// The installation's own copy of an artifact it kept aside, while its
// checked record names the artifact's content and the archive is there;
// none otherwise. A damaged record refuses the plan: it is no copy to trust
// and no absence to look past.
Result<std::optional<RetainedArtifact>, TaskError> toggle_retained_copy(const ManagedInstallContext& context,
                                                                        const Artifact& artifact) {
  auto kept = read_retained_artifact_record(context, artifact);
  if (!kept) return fail(engine_error_to_task_error(kept.error()));
  return std::move(*kept);
}

Result<ManagedPlan, TaskError> plan_toggle_disable(const Snapshot& state,
                                                   const std::string& item_id) {
  if (!state.selections.contains(item_id)) return fail(TaskError::unavailable);
  // The one artifact each selected item's files agree on, at its selected
  // version.
  std::map<std::string, std::optional<Artifact>> records;
  for (const auto& [key, file] : state.files) {
    const auto selected = state.selections.find(file.owner);
    if (selected == state.selections.end()) continue;
    auto [entry, first] = records.try_emplace(file.owner);
    auto& artifact = entry->second;
    const bool agrees = file.version == selected->second.version && file.artifact.version == selected->second.version;
    if (first) {
      if (agrees) artifact = file.artifact;
    } else if (artifact && (!agrees || file.artifact != *artifact)) {
      artifact.reset();
    }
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
    if (record == records.end() || !record->second) return fail(TaskError::unavailable);
  }
  // The engine keeps each one's record as it checks its files.
  plan.form = ChangeForm::removal;
  plan.action = DisabledModAction{DisabledModAction::Kind::disable, going};
  return plan;
}

Result<ManagedPlan, TaskError> plan_toggle_enable(const ManagedInstallContext& context, const Snapshot& state,
                                                  const std::string& item_id,
                                                  const std::optional<ArtifactLibrary>& library,
                                                  const LocateLibraryArtifact& locate,
                                                  const ResolveProvenItem& prove, const RuntimeComponents& runtimes) {
  if (!state.disabled_mods.contains(item_id) || state.selections.contains(item_id)) return fail(TaskError::unavailable);
  ManagedPlan plan;
  plan.form = ChangeForm::addon_install;
  const ArtifactLibrary empty_library;
  const ArtifactLibrary& items = library ? *library : empty_library;
  std::optional<std::optional<std::string>> runtime_version;
  if (context.layout.gta6() != nullptr) {
    runtime_version = RIDOD_TRY(verified_runtime_version(context, runtimes, locate));
  }

  // The requirement closure, each id once; what is selected now needs nothing.
  std::set<std::string> visited;
  std::vector<std::string> coming;
  std::map<std::string, LibraryInstallView> views;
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
    // What comes back is the library's item while it still offers the
    // recorded artifact; otherwise only a retained copy whose library proof
    // still vouches for that artifact can bring it back.
    std::optional<LibraryInstallView> view;
    std::optional<RetainedArtifact> kept;
    if (item.identity() == disabled->second.artifact) {
      view = build_library_install_view(item);
    } else if (prove) {
      kept = RIDOD_TRY(toggle_retained_copy(context, disabled->second.artifact));
      if (kept && !kept->proof.empty()) view = RIDOD_TRY(prove(id, disabled->second.artifact, kept->proof));
    }
    if (!view) {
      add_issue(plan, "artifact_revoked", {id});
      continue;
    }
    for (const auto& dependency : view->dependencies) work.push_back(dependency.item_id);
    if (runtime_version && !accepts_runtime_version(*view, *runtime_version)) {
      add_issue(plan, "runtime_requirement_missing", {id});
      continue;
    }
    if (!kept) kept = RIDOD_TRY(toggle_retained_copy(context, disabled->second.artifact));
    LocatedArchive archive;
    std::uint64_t archive_size = item.artifact.size;
    if (kept) {
      archive.path = kept->archive;
      archive_size = kept->stamp.size;
    } else {
      auto located = RIDOD_TRY(locate_planned_archive(plan, locate, item, id));
      if (!located) continue;
      archive = std::move(*located);
    }
    auto planned =
        plan_install_view(context.layout, id, *view, std::move(archive.path), std::move(archive.held), archive_size);
    if (!planned) {
      add_issue(plan, resolver_issue(planned.error()), {id});
      continue;
    }
    planned->version = disabled->second.selection.version;
    plan.items.push_back(std::move(*planned));
    views.insert_or_assign(id, std::move(*view));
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
  // An item that comes back needs what its view names; one selected now
  // what the library in force declares for it.
  const auto dependencies_of = [&](const std::string& id, const std::string& held_version,
                                   bool any_version) -> const std::vector<payload::LibraryDependency>* {
    if (const auto view = views.find(id); view != views.end()) return &view->second.dependencies;
    const auto offered = items.items.find(id);
    if (offered == items.items.end() || (!any_version && offered->second.artifact.version != held_version)) {
      return nullptr;
    }
    return &offered->second.declaration.dependencies;
  };
  for (const auto& [from, selection] : plan.selections) {
    const auto* needs = dependencies_of(from, selection.version, true);
    if (needs == nullptr) continue;
    for (const auto& dependency : *needs) {
      const auto target = plan.selections.find(dependency.item_id);
      if (target != plan.selections.end() && std::find(coming.begin(), coming.end(), dependency.item_id) != coming.end()) {
        target->second.references.insert(from);
      }
    }
  }
  // The next selection must meet every requirement exactly: an item that
  // comes back needing another at a version other than the one selected now
  // would run against what it was not made for.
  PlanLibrary requirements;
  for (const auto& [id, held] : plan.selections) {
    PlanItem planned{held.display_name, held.version, {}};
    if (const auto* needs = dependencies_of(id, held.version, false)) {
      for (const auto& dependency : *needs) {
        planned.dependencies.push_back(
            PlanDependency{dependency.item_id, dependency.version, std::string(required_dependency_kind)});
      }
    }
    requirements.emplace(id, std::move(planned));
  }
  std::set<std::string> next_ids;
  for (const auto& [id, held] : plan.selections) next_ids.insert(id);
  if (!resolve_plan_selection(requirements, next_ids) || selection_conflicts(items, plan.selections)) {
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
                                                        const LocateLibraryArtifact& locate,
                                                        const ResolveProvenItem& prove,
                                                        const RuntimeComponents& runtimes) {
  auto state = load_managed_install_state(context);
  if (!state) return fail(engine_error_to_task_error(state.error()));
  if (intent == transfer::Intent::disable) return plan_toggle_disable(*state, item_id);
  if (intent == transfer::Intent::enable) {
    return plan_toggle_enable(context, *state, item_id, library, locate, prove, runtimes);
  }
  return fail(TaskError::invalid_params);
}

}  // namespace ridod::managed
