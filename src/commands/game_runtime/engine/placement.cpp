/*
 * Plans and carries out the placing of a game runtime and its tool mods under a root folder, and
 * reports whether an existing placement is intact. `prepare_placement` compares the request with
 * the marker, the ledger and the disk and fills a `PlacementPlan`. `place_game_runtime_within`
 * then opens a journal over the files concerned, and `apply_runtime_placement` does the writes,
 * saving the plan's ledger before each one. Until the journal is removed at the very end, a failed
 * run can be rolled back from it. The inspecting functions load their own ledger copy and do not
 * save it.
 */
#include "commands/game_runtime/engine/placement.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "commands/game_runtime/engine/adoption.hpp"
#include "commands/game_runtime/engine/engine_text.hpp"
#include "commands/game_runtime/engine/folder_probes.hpp"
#include "commands/game_runtime/engine/mods_txt.hpp"
#include "commands/game_runtime/engine/running_check.hpp"
#include "commands/game_runtime/engine/runtime_inputs.hpp"
#include "commands/game_runtime/engine/tool_mod_removal.hpp"
#include "commands/game_runtime/journal/journal.hpp"
#include "commands/ledger/bookkeeping.hpp"
#include "commands/ledger/ledger_store.hpp"
#include "commands/ledger/restore.hpp"
#include "content_rules/address_rules.hpp"
#include "core/crypto/sha256.hpp"
#include "core/fs/durable_write.hpp"
#include "core/fs/file_read.hpp"
#include "core/fs/path_safety.hpp"
#include "core/text/path_text.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"

namespace ridod::runtime_engine {

namespace stdfs = std::filesystem;

namespace {

// These are 64 MiB for comparisons while planning and 128 MiB for reading the old file in
// `apply_runtime_placement`, where no size test comes first.
constexpr std::uint64_t placed_file_cap = 67108864;
constexpr std::uint64_t compared_file_cap = 134217728;

RuntimeStatus status_of(RuntimeState state, std::optional<RuntimeBlockReason> reason) {
  RuntimeStatus status;
  status.state = state;
  status.detail.reason = reason;
  return status;
}

RuntimeStatus blocked(RuntimeBlockReason reason) { return status_of(RuntimeState::blocked, reason); }

Result<void, RuntimeStatus> placement_step(Result<void, std::string> step) {
  if (!step) return fail(classify_failure_owned_text(std::move(step).error()));
  return ok;
}

Result<stdfs::path, RuntimeStatus> join(const stdfs::path& root, std::string_view relative) {
  return fs::join_checked_relative_path(root, relative);
}

// Looks at the entries of all installs, not just those under this game's key, so a file recorded
// by another install counts as recorded too.
bool any_entry_records(const ledger::Ledger& l, const stdfs::path& file) {
  const auto text = ledger::path_text(file);
  return std::any_of(l.entries.begin(), l.entries.end(),
                     [&](const ledger::Entry& e) { return text::paths_equal_normalized(e.path, text); });
}

bool equal_to_any(const stdfs::path& path, const std::vector<stdfs::path>& list) {
  const auto text = ledger::path_text(path);
  return std::any_of(list.begin(), list.end(),
                     [&](const stdfs::path& p) { return text::paths_equal_normalized(ledger::path_text(p), text); });
}

// Whether the file exists with exactly these bytes (sizes compared first).
Result<bool, RuntimeStatus> file_holds(const stdfs::path& target, std::string_view bytes, std::uint64_t cap) {
  auto status = platform::metadata_follow(target);
  if (!status) {
    if (status.error().is_not_found()) return false;
    return fail(classify_failure_io_error(std::move(status).error()));
  }
  if (status->size != bytes.size()) return false;
  return RIDOD_TRY(fs::read_regular_file_capped(target, cap)) == bytes;
}

// Decides whether the marker describes just what would be placed now. Files and mods are compared
// position by position, so another order counts as a difference, and so does a missing gate on
// either side.
bool marker_matches_plan(const Marker& marker, const content_rules::RuntimeProfile& profile,
                         const std::vector<ModRecord>& records) {
  if (marker.version != profile.version || marker.files.size() != profile.files.size()) return false;
  for (std::size_t i = 0; i < profile.files.size(); ++i) {
    const auto& a = marker.files[i];
    const auto& b = profile.files[i];
    if (a.path != b.path || a.sha256 != b.sha256 || a.size != b.size) return false;
  }
  if (marker.mods != records) return false;
  if (!marker.gate || !profile.gate) return false;
  return marker.gate->path == profile.gate->path && marker.gate->sha256 == profile.gate->sha256 &&
         marker.gate->policy_version == profile.gate->policy_version;
}

std::uint64_t seconds_now() {
  const auto since = platform::wall_now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before the epoch gives a negative count; without the clamp, the cast to an
  // unsigned type would wrap it to a huge number.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// Which pass of the writes a path belongs to: the allow-list file and the
// runtime's own files first, the tool mods' files next, the marker last.
int write_class(const PlacementPlan& plan, const std::string& relative) {
  if (relative == plan.marker_target) return 2;
  if (relative == plan.gate_target) return 0;
  const auto& base = plan.profile.base;
  const bool runtime_file = std::any_of(plan.profile.files.begin(), plan.profile.files.end(),
                                        [&](const content_rules::RuntimeFile& f) {
                                          return under_base(base, f.path) == relative;
                                        });
  return runtime_file ? 0 : 1;
}

}  // namespace

// Keeps the input order in both halves: paths a, b, c with reference b give {b} in `first` and {a,
// c} in `second`.
std::pair<std::vector<stdfs::path>, std::vector<stdfs::path>> partition_paths_by_list(
    const std::vector<stdfs::path>& paths, const std::vector<stdfs::path>& reference) {
  std::pair<std::vector<stdfs::path>, std::vector<stdfs::path>> out;
  for (const auto& p : paths) (equal_to_any(p, reference) ? out.first : out.second).push_back(p);
  return out;
}

// Climbs from the file's folder towards `root` and records each folder that is not there yet, so
// it has to run before the write that creates them. For root/a/b/c.txt with root/a present,
// root/a/b is recorded and root/a is passed over. The climb ends at the root, which is not
// recorded, or at a folder outside it.
void record_missing_parent_folders(ledger::Ledger& l, std::string_view key, const stdfs::path& root,
                                   const stdfs::path& file) {
  const auto root_text = ledger::path_text(root);
  for (auto folder = file.parent_path(); !folder.empty() && folder != folder.parent_path();
       folder = folder.parent_path()) {
    const auto folder_text = ledger::path_text(folder);
    if (text::paths_equal_normalized(folder_text, root_text)) break;
    if (!text::relative_path_under_root(root_text, folder_text)) break;
    if (!ledger::path_readable(folder)) record_created_dir_in_ledger(l, key, root_text, folder);
  }
}

// Reports the runtime as intact when the ledger has this install and finds no drift in it;
// otherwise the reason is `preparing`. The ledger here is a local copy, so entries can be taken
// out before the drift check.
Result<RuntimeFilePlan, RuntimeStatus> collect_runtime_file_plan(const stdfs::path& root, std::string_view game_key,
                                                                 std::string_view base,
                                                                 const stdfs::path& ledger_path) {
  auto loaded = ledger::load_ledger_file(ledger_path);
  if (!loaded) return fail(classify_failure_owned_text(std::move(loaded).error()));
  auto l = std::move(*loaded);
  const std::string key = std::string(game_key) + "-runtime";
  const auto root_text = ledger::path_text(root);
  RIDOD_TRY_VOID(placement_step(ledger::check_ledger_records_in_root(l, key, root_text)));
  const RuntimeFilePlan preparing{false, RuntimeBlockReason::preparing};
  const auto marker = RIDOD_TRY(read_runtime_marker(root, base));
  if (!marker) return preparing;
  for (const auto& mod : marker->mods) {
    for (const auto& file : mod.files) {
      const auto target = RIDOD_TRY(join(root, file));
      auto status = platform::metadata_follow(target);
      // A tool mod file that is still there as a regular file loses its entry in the copy, so
      // changed contents do not count as drift. A missing file keeps its entry and stays part of
      // the check.
      if (!status || !status->is_regular()) continue;
      const auto text = ledger::path_text(target);
      const auto found = std::find_if(l.entries.begin(), l.entries.end(), [&](const ledger::Entry& e) {
        return ledger::entry_of_install(e, key, root_text) && text::paths_equal_normalized(e.path, text);
      });
      if (found != l.entries.end()) l.entries.erase(found);
    }
  }
  if (ledger::ledger_has_install(l, key, root_text) && ledger::detect_install_drift(l, key, root_text) == 0) {
    return RuntimeFilePlan{true, std::nullopt};
  }
  return preparing;
}

// Whether a folder below "<base>/ue4ss" holds another mod manager's
// marker file; the walk is bounded like the foreign-file scan.
Result<bool, RuntimeStatus> find_foreign_mod_manager_marker(const stdfs::path& root, std::string_view base) {
  const auto top = RIDOD_TRY(join(root, under_base(base, "ue4ss")));
  auto first = platform::metadata_no_follow(top);
  if (!first) {
    if (first.error().is_not_found()) return false;
    return fail(classify_failure_io_error(std::move(first).error()));
  }
  if (!first->is_directory()) return false;
  std::uint64_t listed = 0;
  std::vector<std::pair<stdfs::path, std::uint32_t>> stack{{top, 0}};
  while (!stack.empty()) {
    auto [folder, depth] = std::move(stack.back());
    stack.pop_back();
    auto entries = platform::list_directory(folder);
    if (!entries) return fail(classify_failure_io_error(std::move(entries).error()));
    for (const auto& entry : *entries) {
      // Running past the entry or depth limit answers true, as if a marker had been found: a tree
      // too large to finish is treated as foreign.
      if (++listed > scan_entry_limit) return true;
      if (entry.type == platform::FileType::directory) {
        if (depth + 1 > scan_depth_limit) return true;
        stack.emplace_back(folder / entry.name, depth + 1);
      } else if (depth > 0 && ascii_iequals(entry.name, "__folder_managed_by_vortex")) {
        return true;
      }
    }
  }
  return false;
}

// A foreign runtime comes back as an ordinary `blocked` value, and a failed result is left for
// errors in reading or checking. `prepare_placement` differs: it fails with the blocked status.
Result<RuntimeInspection, RuntimeStatus> inspect_runtime_ownership(const stdfs::path& root,
                                                                   const content_rules::RuntimeProfile& profile,
                                                                   const stdfs::path& ledger_path) {
  const RuntimeInspection foreign_runtime{RuntimeState::blocked, RuntimeBlockReason::foreign_runtime};
  auto loaded = ledger::load_ledger_file(ledger_path);
  if (!loaded) return fail(classify_failure_owned_text(std::move(loaded).error()));
  const auto& l = *loaded;
  const std::string key = profile.game + "-runtime";
  const auto root_text = ledger::path_text(root);
  RIDOD_TRY_VOID(placement_step(ledger::check_ledger_records_in_root(l, key, root_text)));
  const auto& base = profile.base;
  const auto marker = RIDOD_TRY(read_runtime_marker(root, base));
  if (marker && marker->id != profile.id) return foreign_runtime;
  bool on_record = marker && marker->owned_runtime;
  for (const auto& file : profile.files) {
    if (on_record) break;
    on_record = any_entry_records(l, RIDOD_TRY(join(root, under_base(base, file.path))));
  }
  // No record claims the runtime, so signs of another owner decide. They block only if the files
  // on disk are not intact by the profile; a matching runtime is accepted whoever put it there.
  if (!on_record) {
    const bool other_manager = RIDOD_TRY(find_foreign_mod_manager_marker(root, base));
    const bool dwmapi = ledger::path_readable(RIDOD_TRY(join(root, under_base(base, "dwmapi.dll"))));
    if ((other_manager || dwmapi) && !RIDOD_TRY(runtime_files_intact(root, base, profile.files))) {
      return RuntimeInspection{RuntimeState::blocked,
                               other_manager ? RuntimeBlockReason::foreign_runtime : RuntimeBlockReason::foreign_dwmapi};
    }
  }
  if (profile.gate) {
    const auto target = RIDOD_TRY(join(root, under_base(base, profile.gate->path)));
    auto status = platform::metadata_follow(target);
    if (!status && !status.error().is_not_found()) return fail(classify_failure_io_error(std::move(status).error()));
    // An allow-list file without a ledger entry has to match the profile's size and SHA-256.
    // Failing that, it may still match the marker's own record of an owned file, which lets
    // through one placed under different gate data. An absent file is no obstacle.
    if (status && !any_entry_records(l, target)) {
      bool matches = status->size == profile.gate->size;
      if (matches) {
        const auto bytes = RIDOD_TRY(fs::read_regular_file_capped(target, gate_file_cap));
        matches = crypto::sha256_hex(bytes) == profile.gate->sha256;
      }
      if (!matches && marker && marker->gate && marker->gate->owned) {
        matches = RIDOD_TRY(gate_file_matches_record(*marker->gate, root, base));
      }
      if (!matches) return foreign_runtime;
    }
  }
  const auto plan = RIDOD_TRY(collect_runtime_file_plan(root, profile.game, base, ledger_path));
  if (plan.intact) return RuntimeInspection{RuntimeState::placed, std::nullopt};
  return RuntimeInspection{RuntimeState::waiting, plan.reason};
}

// Restores stale files first, then does the writes, the generated files and the folders of
// departed mods. `plan.ledger` changes along the way and a failure returns at once with the work
// half done, so the caller must open the journal beforehand and do the rollback afterwards.
Result<RuntimeStatus, RuntimeStatus> apply_runtime_placement(PlacementPlan& plan) {
  const auto root_text = ledger::path_text(plan.root);
  const auto game_check = [&] { return check_game_running_at_install(plan.running_game, plan.running_root); };

  // What the previous placement left that this one no longer writes.
  std::vector<stdfs::path> previous_mod_files;
  if (plan.previous_marker) {
    for (const auto& mod : plan.previous_marker->mods) {
      for (const auto& file : mod.files) {
        auto joined = join(plan.root, file);
        if (joined) previous_mod_files.push_back(std::move(*joined));
      }
    }
  }
  // Tool mod files and other files go through different restore routines, and the previous
  // marker's lists are what tells them apart.
  auto [stale_mod_files, stale_other] = partition_paths_by_list(plan.stale_files, previous_mod_files);
  if (!stale_mod_files.empty()) {
    RIDOD_TRY_VOID(restore_tool_mod_files_from_ledger(plan.ledger, plan.key, root_text, stale_mod_files));
  }
  if (!stale_other.empty()) {
    std::vector<std::string> texts;
    for (const auto& p : stale_other) texts.push_back(ledger::path_text(p));
    auto restored = ledger::restore_install_files_from_ledger(plan.ledger, plan.key, root_text, texts);
    if (!restored) return fail(classify_failure_owned_text(std::move(restored).error()));
  }
  platform::crash_point(crash_place_after_stale);

  std::vector<std::pair<std::string, std::string>> ordered = plan.writes;
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // The stable sort keeps the path order made above within each class. A runtime file b.dll, a
  // tool mod file a.lua and the marker end up in that order, although a.lua sorts first by name.
  std::stable_sort(ordered.begin(), ordered.end(), [&](const auto& a, const auto& b) {
    return write_class(plan, a.first) < write_class(plan, b.first);
  });
  // The mod list goes after everything else, so the lines for new mods appear once their files are
  // on disk.
  ordered.emplace_back(plan.mods_txt_target, plan.mods_txt_content);

  for (const auto& write : ordered) {
    const std::string& relative = write.first;
    const std::string& bytes = write.second;
    // Checked again before each write, since the game may be started halfway through.
    RIDOD_TRY_VOID(game_check());
    const auto target = RIDOD_TRY(join(plan.root, relative));
    record_missing_parent_folders(plan.ledger, plan.key, plan.root, target);
    // A target that cannot be looked up counts as different, so a missing file is written even if
    // its planned bytes are empty.
    bool differs = true;
    if (platform::metadata_follow(target)) {
      differs = RIDOD_TRY(fs::read_regular_file_capped(target, compared_file_cap)) != bytes;
    }

    bool adopt = false;
    // Without a ledger install, a file may already be the program's own although no entry said so;
    // such a file is adopted and gets no new entry here. The marker is adopted outright. The mod
    // list is adopted if nothing is left without the dropped names: "A : 1" alone with A dropped
    // leaves an empty text, while a further line "B : 1" prevents it. Other files need the right
    // bytes already, and must be previous mod files or come with a runtime owned before.
    if (!plan.ledger_installed) {
      if (relative == plan.marker_target) {
        adopt = true;
      } else if (relative == plan.mods_txt_target) {
        const auto current = RIDOD_TRY(read_file_if_present(target));
        adopt = build_mods_txt(current, plan.names_to_drop, {}).empty();
      } else {
        adopt = !differs && (equal_to_any(target, previous_mod_files) || plan.owned_before);
      }
    }
    if (adopt) {
      prune_missing_ledger_entries(plan.ledger, plan.key, root_text, target);
    } else {
      const bool tool_file = std::any_of(plan.tool_mod_records.begin(), plan.tool_mod_records.end(),
                                         [&](const ModRecord& m) {
                                           return std::find(m.files.begin(), m.files.end(), relative) != m.files.end();
                                         });
      // A tool mod file that this install already records keeps its entry; other files get theirs
      // replaced with the fingerprint of the new bytes. The target may not exist yet at this
      // point.
      if (!(tool_file && ledger_records_file_for_root(plan.ledger, plan.key, root_text, target))) {
        RIDOD_TRY_VOID(placement_step(ledger::replace_ledger_entry_for_install(
            plan.ledger.entries, plan.key, root_text, target, ledger::fingerprint_bytes(bytes), std::nullopt,
            ledger::MustExist::no)));
      }
    }
    // The ledger reaches the disk before the file it describes.
    RIDOD_TRY_VOID(placement_step(ledger::save_install_ledger(plan.ledger_path, plan.ledger)));
    platform::crash_point(crash_place_after_ledger_saved);
    if (differs) RIDOD_TRY_VOID(fs::write_file_synced(target, bytes));
    // This changes the ledger in memory; the next round's save or the final one carries it to
    // disk.
    ledger::refresh_recorded_file_digest(plan.ledger, target);
    platform::crash_point(relative == plan.mods_txt_target ? crash_place_after_mods_txt : crash_place_after_file);
  }

  // Files the runtime makes by itself are recorded, never written.
  for (const auto& name : plan.claimed_generated) {
    const auto target = RIDOD_TRY(join(plan.root, under_base(plan.profile.base, name)));
    ledger::ledger_entry_for_install_or_insert(plan.ledger, plan.key, root_text, target);
  }
  platform::crash_point(crash_place_after_generated);

  // The folders of tool mods that are no longer placed.
  if (plan.previous_marker) {
    for (const auto& mod : plan.previous_marker->mods) {
      // A mod is kept only if its id and its name both still match, the name without regard to
      // ASCII case. If a mod is renamed from Foo to Bar under the same id, the Foo folder is
      // therefore removed.
      const bool kept = std::any_of(plan.tool_mod_records.begin(), plan.tool_mod_records.end(),
                                    [&](const ModRecord& m) { return m.id == mod.id && ascii_iequals(m.name, mod.name); });
      if (kept) continue;
      const auto folder = RIDOD_TRY(join(plan.root, under_base(plan.profile.base, "ue4ss/Mods/" + mod.name)));
      RIDOD_TRY_VOID(remove_tool_mod_folders(plan.ledger, plan.key, root_text, folder, game_check));
    }
  }
  platform::crash_point(crash_place_after_gone_mods);

  // Saved before the journal goes, because removing the journal makes the placement final. The
  // other way round, an interruption could lose the last ledger changes with nothing left to roll
  // back from.
  RIDOD_TRY_VOID(placement_step(ledger::save_install_ledger(plan.ledger_path, plan.ledger)));
  platform::crash_point(crash_place_after_final_ledger);
  RIDOD_TRY_VOID(runtime_journal::remove_runtime_journal(plan.journal));
  return status_of(RuntimeState::placed, std::nullopt);
}

namespace {

// Everything up to the journal: an early answer, or the plan and the files
// its journal must save.
struct PreparedPlacement {
  // Set when the work ends early without an error; `plan` and `journal_files` are then unfilled
  // and must not be used.
  std::optional<RuntimeStatus> answer;
  PlacementPlan plan;
  std::vector<stdfs::path> journal_files;
};

// Settles the decisions without writing the planned files, but it is not free of effects: journals
// left by an earlier run are recovered on the way. Later sections rest on earlier ones: ownership
// settles what is written, and the writes settle which ledger entries are stale.
Result<PreparedPlacement, RuntimeStatus> prepare_placement(const PlacementRequest& request) {
  PreparedPlacement out;
  const auto& profile = request.profile;
  const auto& base = profile.base;
  const auto& root = request.root;

  // Preconditions.
  if (!profile.gate || !content_rules::is_valid_runtime_gate(*profile.gate, profile, request.policy)) {
    out.answer = status_of(RuntimeState::adapting, RuntimeBlockReason::build_unknown);
    return out;
  }
  const auto& gate = *profile.gate;
  // The allow-list file is looked for beside the package, so a package path without a folder part,
  // such as runtime.zip, cannot be used.
  const auto cache = request.package.parent_path();
  if (cache.empty()) return fail(engine_message(missing_cache_folder_text));
  auto allow_list =
      RIDOD_TRY(fs::read_regular_file_capped(cache / content_rules::gate_cache_file_name(gate), gate_file_cap));
  if (allow_list.size() != gate.size || crypto::sha256_hex(allow_list) != gate.sha256) {
    return fail(engine_message(gate_mismatch_text));
  }
  RIDOD_TRY_VOID(check_game_running_at_install(request.running_game, request.running_root));
  RIDOD_TRY_VOID(fs::refuse_link_or_reparse_path(root));
  const std::string key = profile.game + "-runtime";
  const auto root_text = ledger::path_text(root);
  // Recovery may change what is on disk, the ledger included, so the ledger and the marker are
  // read only after it.
  RIDOD_TRY_VOID(runtime_journal::recover_all_runtime_journals(root, request.ledger_path, key));
  auto loaded = ledger::load_ledger_file(request.ledger_path);
  if (!loaded) return fail(classify_failure_owned_text(std::move(loaded).error()));
  ledger::Ledger l = std::move(*loaded);
  RIDOD_TRY_VOID(placement_step(ledger::check_ledger_records_in_root(l, key, root_text)));
  auto marker = RIDOD_TRY(read_runtime_marker(root, base));
  if (marker && marker->id != profile.id) return fail(blocked(RuntimeBlockReason::foreign_runtime));
  const auto base_dir = base.empty() ? root : RIDOD_TRY(join(root, base));
  const auto base_text = ledger::path_text(base_dir);
  // Each entry of this install has to lie below the profile's base folder. If the base has changed
  // since the last placement, the old entries point elsewhere and the placement is refused.
  for (const auto& e : l.entries) {
    if (ledger::entry_of_install(e, key, root_text) && !text::relative_path_under_root(base_text, e.path)) {
      return fail(engine_message(base_changed_text));
    }
  }

  // Ownership and takeover.
  const bool ledger_installed = ledger::ledger_has_install(l, key, root_text);
  bool owned_before = marker && marker->owned_runtime;
  for (const auto& file : profile.files) {
    if (owned_before) break;
    owned_before = any_entry_records(l, RIDOD_TRY(join(root, under_base(base, file.path))));
  }
  const bool foreign = RIDOD_TRY(scan_runtime_folder_for_foreign_files(root, base));
  bool dwmapi = false;
  if (!foreign) dwmapi = ledger::path_readable(RIDOD_TRY(join(root, under_base(base, "dwmapi.dll"))));
  bool place_runtime = true;
  // A runtime owned before and present in the ledger is replaced without a look at its files. One
  // owned before but without a ledger install must be intact. An unowned one with foreign signs
  // must match the profile and is then left in place. With no such signs, the runtime is placed
  // afresh.
  if (owned_before && !ledger_installed) {
    bool intact = RIDOD_TRY(runtime_files_intact(root, base, profile.files));
    // The second try uses the marker's own list, so another version that is still as it was placed
    // passes too and can be updated.
    if (!intact && marker && !marker->files.empty()) intact = RIDOD_TRY(runtime_files_intact(root, base, marker->files));
    if (!intact) return fail(blocked(RuntimeBlockReason::foreign_runtime));
  } else if (!owned_before && (foreign || dwmapi)) {
    if (!RIDOD_TRY(runtime_files_intact(root, base, profile.files))) {
      return fail(blocked(foreign ? RuntimeBlockReason::foreign_runtime : RuntimeBlockReason::foreign_dwmapi));
    }
    place_runtime = false;  // the runtime already there is recorded, not rewritten
  }
  // `ledger_installed` stays false even after this call has worked on the ledger, and
  // `apply_runtime_placement` relies on that when it decides which files to adopt.
  if (!ledger_installed && marker) RIDOD_TRY(adopt_marker_into_ledger(l, key, root, base, *marker, profile));

  // The allow-list file.
  std::optional<GateRecord> marker_gate;
  if (marker && marker->gate && ascii_iequals(marker->gate->path, gate.path)) marker_gate = marker->gate;
  const auto gate_relative = under_base(base, gate.path);
  const auto gate_target = RIDOD_TRY(join(root, gate_relative));
  bool gate_missing = false;
  {
    auto status = platform::metadata_follow(gate_target);
    if (!status && !status.error().is_not_found()) return fail(classify_failure_io_error(std::move(status).error()));
    gate_missing = !status;
  }
  const bool same = gate_missing || RIDOD_TRY(file_holds(gate_target, allow_list, gate_file_cap));
  const bool in_ledger = any_entry_records(l, gate_target);
  bool place_gate = false;
  // Ownership matters even when the contents agree: a file that is there, equal, and neither
  // recorded nor owned stays as it is with `place_gate` false. A differing file is overwritten if
  // the ledger records it or if it still matches the marker's owned record; otherwise it blocks
  // the placement.
  if (same) {
    place_gate = gate_missing || in_ledger || (marker_gate && marker_gate->owned);
  } else if (in_ledger) {
    place_gate = true;
  } else if (marker_gate && marker_gate->owned && RIDOD_TRY(gate_file_matches_record(*marker_gate, root, base))) {
    place_gate = true;
  } else {
    return fail(blocked(RuntimeBlockReason::foreign_runtime));
  }

  // The planned writes.
  const auto runtime_map = RIDOD_TRY(read_runtime_package_archive(request.package, profile));
  std::map<std::string, std::string> writes;
  if (place_gate) writes[gate_relative] = allow_list;
  if (place_runtime) {
    for (const auto& [path, bytes] : runtime_map) writes[under_base(base, path)] = bytes;
  }
  std::set<std::string> used_names;
  std::vector<ModRecord> records;
  for (const auto& tool : request.tool_mods) {
    // `insert` reports false for a name already seen, so two tool mods with the same name are
    // refused and not merged into one folder.
    if (!is_valid_mod_name(tool.name) || !used_names.insert(tool.name).second) {
      return fail(engine_message(tool_mod_name_text));
    }
    const auto files = RIDOD_TRY(read_tool_mod_folder(tool.folder));
    ModRecord record{tool.id, tool.name, {}};
    for (const auto& [name, bytes] : files) {
      const auto relative = under_base(base, "ue4ss/Mods/" + tool.name + "/" + name);
      const auto target = RIDOD_TRY(join(root, relative));
      const bool plannable = !ledger::path_readable(target) || ledger_records_file_for_root(l, key, root_text, target);
      if (!plannable) {
        // One exception lets an existing file without an entry pass: the marker claims the runtime
        // but lists neither files nor mods, and the file already holds just the bytes to be
        // placed. Otherwise it may be the player's own and is not overwritten.
        const bool fresh_marker = !ledger_installed && marker && marker->owned_runtime && marker->files.empty() &&
                                  marker->mods.empty();
        if (!fresh_marker || !RIDOD_TRY(file_holds(target, bytes, placed_file_cap))) {
          return fail(blocked(RuntimeBlockReason::external_file));
        }
        prune_missing_ledger_entries(l, key, root_text, target);
      }
      // One path from two sources, such as a tool mod and the runtime, is refused, since the map
      // would keep just the later bytes.
      if (writes.contains(relative)) return fail(engine_message(mod_runtime_conflict_text));
      writes[relative] = bytes;
      record.files.push_back(relative);
    }
    records.push_back(std::move(record));
  }

  std::vector<std::string> names_to_drop;
  // Old lines are dropped because each placed mod gets a new one: placing A again then leaves one
  // "A : 1", not two. If the marker lists no mods, a name is dropped only with a sign of
  // ownership: a ledger entry below the mod's folder, or a readable folder together with an owned
  // runtime.
  if (marker && !marker->mods.empty()) {
    for (const auto& mod : marker->mods) names_to_drop.push_back(mod.name);
  } else {
    for (const auto& record : records) {
      const auto folder = RIDOD_TRY(join(root, under_base(base, "ue4ss/Mods/" + record.name)));
      const auto folder_text = ledger::path_text(folder);
      const bool recorded = std::any_of(l.entries.begin(), l.entries.end(), [&](const ledger::Entry& e) {
        return ledger::entry_of_install(e, key, root_text) && text::relative_path_under_root(folder_text, e.path);
      });
      if (recorded || (marker && marker->owned_runtime && ledger::path_readable(folder))) {
        names_to_drop.push_back(record.name);
      }
    }
  }
  std::vector<std::string> names_to_add;
  for (const auto& record : records) names_to_add.push_back(record.name);

  const auto mods_txt_relative = under_base(base, "ue4ss/Mods/mods.txt");
  const auto mods_txt_path = RIDOD_TRY(join(root, mods_txt_relative));
  const auto current_mods_txt = RIDOD_TRY(read_file_if_present(mods_txt_path));
  // If all of it is in place already, the mod list is left alone, which keeps a choice the player
  // made there. With A placed and its line changed to "A : 0", a rebuild would find no enabled
  // line to drop and would put "A : 1" in front; `unchanged` leaves "A : 0" by itself.
  bool unchanged = marker && marker_matches_plan(*marker, profile, records) &&
                   RIDOD_TRY(runtime_files_intact(root, base, profile.files));
  // The marker is not in `writes` yet. It is added further down with a new `placed_at`, which
  // could make an unchanged placement look changed here.
  for (auto it = writes.begin(); unchanged && it != writes.end(); ++it) {
    unchanged = RIDOD_TRY(file_holds(RIDOD_TRY(join(root, it->first)), it->second, placed_file_cap));
  }
  const std::string mods_txt_content =
      unchanged ? current_mods_txt : build_mods_txt(current_mods_txt, names_to_drop, names_to_add);

  std::vector<std::string> claimed;
  if (place_runtime) {
    for (const auto& name : profile.generated) {
      const auto target = RIDOD_TRY(join(root, under_base(base, name)));
      // A generated file that is already there without an entry of this install is not claimed.
      if (!ledger::path_readable(target) || ledger_records_file_for_root(l, key, root_text, target)) {
        claimed.push_back(name);
      }
    }
  }

  Marker next;
  next.id = profile.id;
  next.version = profile.version;
  next.placed_at = seconds_now();
  next.owned_runtime = place_runtime;
  next.files = profile.files;
  next.generated = claimed;
  next.mods = records;
  next.gate = GateRecord{gate.path, gate.sha256, allow_list.size(), place_gate, gate.policy_version};
  const auto marker_relative = under_base(base, marker_relative_path);
  writes[marker_relative] = RIDOD_TRY(encode_runtime_marker(next));
  // The mod list is written separately as the last write, so a package or tool mod that brings the
  // same path, in any ASCII case, is refused.
  for (const auto& [path, bytes] : writes) {
    if (ascii_iequals(path, mods_txt_relative)) return fail(engine_message(package_mods_txt_text));
  }

  // The journal, then the apply step.
  std::vector<stdfs::path> targets;
  for (const auto& [path, bytes] : writes) targets.push_back(RIDOD_TRY(join(root, path)));
  targets.push_back(mods_txt_path);
  // All generated names count here, claimed or not, so an entry for one of them is not taken for
  // stale.
  std::vector<stdfs::path> generated_targets;
  for (const auto& name : profile.generated) generated_targets.push_back(RIDOD_TRY(join(root, under_base(base, name))));
  std::vector<stdfs::path> stale;
  for (const auto& e : l.entries) {
    if (!ledger::entry_of_install(e, key, root_text)) continue;
    const stdfs::path file(e.path);
    // The last test keeps a path that is recorded twice from being listed twice.
    if (equal_to_any(file, targets) || equal_to_any(file, generated_targets) || equal_to_any(file, stale)) continue;
    stale.push_back(file);
  }
  RIDOD_TRY_VOID(check_game_running_at_install(request.running_game, request.running_root));
  std::vector<stdfs::path> journal_files;
  // Each path goes in together with its backup sibling, so three targets and one stale file give
  // eight journal files.
  for (const auto* list : {&targets, &stale}) {
    for (const auto& p : *list) {
      journal_files.push_back(ledger::bak_sibling_path(p));
      journal_files.push_back(p);
    }
  }
  PlacementPlan& plan = out.plan;
  out.journal_files = std::move(journal_files);
  plan.stale_files = std::move(stale);
  // The moves come last because the sections above still read the marker, the ledger and the
  // records; code added below must use the plan's members.
  plan.previous_marker = std::move(marker);
  plan.root = root;
  plan.ledger = std::move(l);
  plan.key = key;
  plan.writes.assign(writes.begin(), writes.end());
  plan.marker_target = marker_relative;
  plan.gate_target = gate_relative;
  plan.profile = profile;
  plan.mods_txt_target = mods_txt_relative;
  plan.mods_txt_content = mods_txt_content;
  plan.running_game = request.running_game;
  plan.running_root = request.running_root;
  plan.ledger_installed = ledger_installed;
  plan.names_to_drop = std::move(names_to_drop);
  plan.owned_before = owned_before;
  plan.claimed_generated = std::move(claimed);
  plan.tool_mod_records = std::move(records);
  plan.ledger_path = request.ledger_path;
  return out;
}

}  // namespace

// Runs the whole preparation, recovery included, to learn which files a placement would journal,
// then discards the plan. An empty optional means an early answer with nothing to journal. The
// real run prepares again, since the disk may change in between.
Result<std::optional<std::vector<stdfs::path>>, RuntimeStatus> placement_journal_files(
    const PlacementRequest& request) {
  auto prepared = RIDOD_TRY(prepare_placement(request));
  if (prepared.answer) return std::optional<std::vector<stdfs::path>>{};
  return std::optional(std::move(prepared.journal_files));
}

Result<RuntimeStatus, RuntimeStatus> place_game_runtime(const PlacementRequest& request) {
  return place_game_runtime_within(request, std::nullopt);
}

Result<RuntimeStatus, RuntimeStatus> place_game_runtime_within(
    const PlacementRequest& request, const std::optional<std::vector<stdfs::path>>& journalled) {
  auto prepared = RIDOD_TRY(prepare_placement(request));
  if (prepared.answer) return *prepared.answer;
  // The new plan may need fewer files than the list holds, but none outside it. The test comes
  // before the journal is opened, so a refusal leaves the planned files as they were.
  if (journalled) {
    for (const auto& file : prepared.journal_files) {
      if (!equal_to_any(file, *journalled)) return fail(engine_message(placement_outside_journal_text));
    }
  }
  const auto& root = request.root;
  const std::string key = request.profile.game + "-runtime";
  auto& plan = prepared.plan;
  plan.journal =
      RIDOD_TRY(runtime_journal::begin_runtime_journal(root, request.ledger_path, key, prepared.journal_files));
  auto applied = apply_runtime_placement(plan);
  if (applied) return applied;
  // If the game has started meanwhile, no rollback is tried: this check's error is returned, and a
  // journal still on disk is left for a later `prepare_placement` to recover.
  RIDOD_TRY_VOID(check_game_running_at_install(request.running_game, request.running_root));
  auto recovered = runtime_journal::recover_all_runtime_journals(root, request.ledger_path, key);
  // A failed rollback replaces the first error, with a prefix that marks it as pending; a missing
  // message becomes an empty text.
  if (!recovered) {
    return fail(classify_failure_owned_text(std::string(rollback_pending_prefix) +
                                            recovered.error().detail.message.value_or(std::string())));
  }
  // The rollback worked, so the caller gets the error that stopped the placement.
  return applied;
}

}  // namespace ridod::runtime_engine
