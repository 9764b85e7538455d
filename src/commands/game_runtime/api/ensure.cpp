/*
 * Brings the game runtime at an install root into place, and decides beforehand whether a repair
 * is due. An ensure passes a fixed row of gates (community mods, the process-wide permit, tool
 * installs, profile, consent, running game, build) and only then downloads and places files. The
 * repair path asks for a decision first and enters the ensure only when told to proceed.
 * Conditions a page can show travel as a status, other failures as text, which the outer functions
 * report or publish. Most services are optional hooks, and several gates treat an absent one as a
 * refusal.
 */
#include "commands/game_runtime/api/ensure.hpp"

#include <algorithm>
#include <system_error>

#include "commands/community_mods/state_file.hpp"
#include "commands/game_runtime/api/build_gate.hpp"
#include "commands/game_runtime/api/status.hpp"
#include "commands/game_runtime/api/tool_removal.hpp"
#include "commands/game_runtime/engine/placement.hpp"
#include "commands/game_runtime/engine/running_check.hpp"
#include "core/fs/data_dirs.hpp"
#include "core/fs/path_safety.hpp"
#include "core/text/path_text.hpp"
#include "games/game_operations.hpp"
#include "platform/fs.hpp"

namespace ridod::runtime_api {
namespace {

namespace stdfs = std::filesystem;

// The single flag behind all permits in the process: try_take sets it and release clears it.
std::atomic<bool>& runtime_permit_flag() {
  static std::atomic<bool> taken{false};
  return taken;
}


// Hands back what the emitter answers, so that a gate can publish and leave in one return
// statement.
RuntimeStatus publish(const RuntimeServices& services, std::string_view game, std::string_view root,
                      const RuntimeStatus& status) {
  return emit_game_runtime_state(services, game, root, status);
}

void file_report(const RuntimeServices& services, std::string_view op, std::string_view code,
                 std::string_view message, std::string_view game, std::string_view root) {
  if (!services.report) return;
  services.report(RuntimeReport{std::string(op), std::string(code), std::string(message), std::string(game),
                                std::string(root)});
}

// The installed tools of the game that declare a game mod, each with its
// install folder, in catalogue order.
struct InstalledModTool {
  content_rules::ToolEntry entry;
  stdfs::path folder;
};
// Without either hook the list is empty, which callers take as no mod tool being installed.
// Entries returned here have a game_mod, and callers dereference it without asking again.
std::vector<InstalledModTool> installed_mod_tools(const RuntimeServices& services, std::string_view game_key) {
  std::vector<InstalledModTool> out;
  if (!services.tool_entries || !services.installed_tool_folder) return out;
  for (auto& entry : services.tool_entries()) {
    if (entry.game != game_key || !entry.install.game_mod) continue;
    // The folder is looked up before the entry is moved from. A tool without an install folder is
    // skipped.
    if (auto folder = services.installed_tool_folder(entry)) out.push_back({std::move(entry), std::move(*folder)});
  }
  return out;
}

bool mods_state_has_root(const community_mods::State& state, std::string_view game_key, std::string_view root) {
  // Entries carry the hash of the normalized root, not its text, so the root must go through the
  // same function before it is compared.
  const auto id = text::hash_normalized_root_path(root);
  return std::any_of(state.entries.begin(), state.entries.end(),
                     [&](const community_mods::Entry& e) { return e.game == game_key && e.install_id == id; });
}

// A transaction counts as unfinished for as long as its active.json exists; the content is not
// read here. A lookup error lands in `ec` and reads as no transaction.
bool unfinished_mod_transaction(const stdfs::path& data_folder, std::string_view game_key, std::string_view root) {
  std::error_code ec;
  const auto active = data_folder / "mods" / "transactions" /
                      (std::string(game_key) + "-" + text::hash_normalized_root_path(root)) / "active.json";
  return stdfs::exists(active, ec);
}

}  // namespace

RuntimePermit::~RuntimePermit() { release(); }

void RuntimePermit::release() noexcept {
  // The flag is cleared only while this permit holds it. Otherwise a destructor running after an
  // explicit release would free the permit another caller has taken since.
  if (held_) runtime_permit_flag().store(false);
  held_ = false;
}

std::optional<RuntimePermit> RuntimePermit::try_take() {
  bool expected = false;
  // Test and set happen in one atomic step, so of two callers arriving together just one gets the
  // permit. The other gets nullopt at once and never waits.
  if (!runtime_permit_flag().compare_exchange_strong(expected, true)) return std::nullopt;
  return RuntimePermit();
}

// Sorts reports by who asked. Any reason outside these three, an empty one included, counts as an
// ensure.
std::string_view report_source_for_reason(std::string_view reason) {
  if (reason == "observer" || reason == "repair" || reason == "poll") return "runtime.repair";
  return "runtime.ensure";
}

// Picks the first profile of the game, unless an installed mod tool pins a runtime. With profiles
// "r1" and "r2" for the game and a pin on "r2", "r1" is passed over; a pin that no profile carries
// fails instead of falling back to another.
Result<content_rules::RuntimeProfile, std::string> find_runtime_package_for_game(const RuntimeServices& services,
                                                                               std::string_view game_key) {
  std::optional<std::string> pinned;
  for (const auto& tool : installed_mod_tools(services, game_key)) {
    // Only the first installed tool in catalogue order decides. A later tool that names another
    // runtime has its mod left out when the ensure collects the mods.
    pinned = tool.entry.install.game_mod->runtime;
    break;
  }
  if (!services.runtime_profiles) return fail(std::string(no_runtime_profile_text));
  auto profiles = services.runtime_profiles();
  if (!profiles) return fail(std::move(profiles).error());
  for (auto& profile : *profiles) {
    if (profile.game == game_key && (!pinned || profile.id == *pinned)) return std::move(profile);
  }
  return fail(std::string(no_runtime_profile_text));
}

// Fetches the runtime package and then its gate file into one folder per profile version, such as
// "cache/runtimes/r1/1.2", and returns the package's path. The gate's path is not returned; its
// file name follows from the profile's gate. If the second download fails, the whole step fails,
// though the package was delivered.
Result<stdfs::path, std::string> install_game_runtime_from_manifest(const RuntimeServices& services,
                                                                   const content_rules::RuntimeProfile& profile) {
  if (!profile.gate) return fail(std::string(no_gate_profile_text));
  auto roaming = services.roaming_data_folder();
  if (!roaming) return fail(std::move(roaming).error());
  auto checked = fs::check_app_data_dir(*roaming);
  if (!checked) return fail(checked.error().display());
  const auto cache_root = *checked / "cache" / "runtimes";
  // Id and version come from profile data, so they go through the checked join, which keeps the
  // folder below the cache root.
  auto folder = fs::join_checked_relative_path(cache_root, profile.id + "/" + profile.version);
  if (!folder) return fail(folder.error().display());
  // Checked before either download, so a refused folder is never handed to the downloader.
  if (auto refused = fs::refuse_link_or_reparse_path(*folder); !refused) return fail(refused.error().display());
  if (!services.download) return fail(std::string(no_runtime_profile_text));
  auto package = services.download(*folder, std::string(runtime_package_name), profile.package.url,
                                   profile.package.sha256, profile.package.size);
  if (!package) return fail(std::move(package).error());
  auto gate = services.download(*folder, content_rules::gate_cache_file_name(*profile.gate), profile.gate->url,
                                profile.gate->sha256, profile.gate->size);
  if (!gate) return fail(std::move(gate).error());
  return std::move(*package);
}

Result<bool, std::string> community_mods_present_at_root(const stdfs::path& data_folder, std::string_view game_key,
                                                         std::string_view root) {
  // Only a question: a damaged file is left for the step that moves it aside.
  auto state = community_mods::read_mods_state_file(data_folder, community_mods::DamagedState::read_as_empty);
  if (!state) return fail(state.error().display());
  // Either sign is enough. An open transaction hands the root to the community-mods operation even
  // when the state file has no entry for it.
  return mods_state_has_root(*state, game_key, root) || unfinished_mod_transaction(data_folder, game_key, root);
}

// Runs the gates in order and returns at the first that does not pass. A returned status may well
// be "waiting" or "adapting": success here means that the question was answered, not that the
// runtime is in place. Only failures without a status of their own come back as text.
Result<RuntimeStatus, std::string> run_runtime_ensure_operation(const RuntimeServices& services,
                                                                std::string_view game_key, std::string_view root) {
  auto data = services.local_data_folder();
  if (!data) return fail(std::move(data).error());
  auto present = community_mods_present_at_root(*data, game_key, root);
  if (!present) return fail(std::move(present).error());
  // The community-mods operation owns such a root: it runs the pending
  // operation and places the runtime with the mods in one transaction.
  if (*present) {
    if (!services.community_mods_operation) return fail(std::string(community_mods_unavailable_text));
    auto done = services.community_mods_operation(game_key, root);
    if (!done) return fail(std::move(done).error());
    // Answered, not published: the operation published the root's state
    // itself when it committed a change, and a second event would make
    // every page read the same status again.
    return std::move(*done);
  }

  auto permit = RuntimePermit::try_take();
  // Somebody else is at work in this process. The answer is returned without being published, so
  // it does not replace the state the holder of the permit publishes.
  if (!permit) return runtime_status_of(RuntimeState::waiting, RuntimeBlockReason::preparing);
  // Held to the end: no tool installs or starts while the runtime is worked on.
  RuntimeHold registered;
  if (services.runtime_not_installing) {
    auto busy = services.runtime_not_installing();
    if (!busy) return fail(std::move(busy).error());
    // Moved into the outer variable because `busy` ends with this block, while the hold has to
    // last until the function returns.
    registered = std::move(*busy);
  }
  // Resolved before the gates and the download, so a missing ledger location stops the run while
  // no file has been touched.
  auto ledger_path = services.ledger_path();
  if (!ledger_path) return fail(std::move(ledger_path).error());

  auto profile = find_runtime_package_for_game(services, game_key);
  if (!profile) return fail(std::move(profile).error());
  if (!profile->gate) {
    return publish(services, game_key, root, runtime_status_of(RuntimeState::adapting, RuntimeBlockReason::build_unknown));
  }
  // An absent hook counts as no consent, so nothing is downloaded or placed without a recorded
  // yes.
  if (!services.consent_recorded || !services.consent_recorded()) {
    return publish(services, game_key, root, runtime_status_of(RuntimeState::waiting, RuntimeBlockReason::consent));
  }
  if (auto running = runtime_engine::check_game_running_at_install(game_key, stdfs::path(root)); !running) {
    return publish(services, game_key, root, running.error());
  }
  const auto build = collect_runtime_gate_names(game_key, stdfs::path(root), *profile, services.exe_cache_folder);
  if (!build.verified) {
    // The reason tells two cases apart: an id that was read but not verified, and an id that could
    // not be read at all.
    return publish(services, game_key, root,
                   runtime_status_of(RuntimeState::adapting, build.build_id ? RuntimeBlockReason::build_not_listed
                                                                    : RuntimeBlockReason::build_unknown));
  }

  const auto tools = installed_mod_tools(services, game_key);
  // Every installed mod tool makes the runtime needed, including one whose mod the loop below
  // leaves out for its runtime or build.
  bool needed = !tools.empty();
  // From here on the work is real, so this read moves a damaged file aside, unlike the question
  // asked at the start.
  auto state = community_mods::read_mods_state_file(*data, community_mods::DamagedState::move_aside);
  if (!state) return fail(state.error().display());
  std::vector<runtime_engine::ToolModSource> tool_mods;
  for (const auto& tool : tools) {
    const auto& mod = *tool.entry.install.game_mod;
    if (mod.runtime != profile->id) continue;
    // build_id can be dereferenced here because a verified check always carries one. A mod that
    // does not list this build is skipped, and the runtime goes in without it.
    if (std::find(mod.builds.begin(), mod.builds.end(), *build.build_id) == mod.builds.end()) continue;
    auto folder = fs::join_checked_relative_path(tool.folder, mod.source);
    if (!folder) return fail(folder.error().display());
    // The suffix derives the mod's id from the tool's: "map" becomes "map-mod".
    tool_mods.push_back({tool.entry.id + "-mod", mod.name, std::move(*folder)});
  }
  // The state has been read again since the first look, so an entry added in between still counts.
  needed = needed || mods_state_has_root(*state, game_key, root);

  // Published before the need is tested, so a root with neither tools nor mods also ends in this
  // state, and the same status is returned for it.
  const auto preparing = publish(services, game_key, root,
                                 runtime_status_of(RuntimeState::waiting, RuntimeBlockReason::preparing));
  if (!needed) return preparing;

  auto package = install_game_runtime_from_manifest(services, *profile);
  if (!package) {
    auto failed = classify_failure_owned_text(package.error());
    // The error arrives as plain text, so a full disk is recognised by how the message begins
    // ("not enough disk space"). If that wording changes, the status loses its disk_full reason.
    if (package.error().starts_with("磁盘空间不够：")) failed.detail.reason = RuntimeBlockReason::disk_full;
    return publish(services, game_key, root, failed);
  }
  publish(services, game_key, root, runtime_status_of(RuntimeState::repairing));

  RuntimeStatus placed;
  {
    // The lock covers the placement alone. The downloads are done by now, so a slow network does
    // not hold up other game file operations, and the events below go out after it is released.
    auto guard = async::lock_game_file_operations();
    runtime_engine::PlacementRequest request{stdfs::path(root), *profile,        std::move(tool_mods),
                                             *package,          *ledger_path,    std::string(game_key),
                                             stdfs::path(root), services.policy};
    auto result = runtime_engine::place_game_runtime(request);
    // Both outcomes carry a status, so a failed placement is published and returned as a value and
    // not as an error text. ensure_and_report looks at the state for that reason.
    placed = result ? *result : result.error();
  }
  // Sent after a failed placement too, so that listeners look at the files again in either case.
  emit_game_files_changed(services, game_key, root);
  return publish(services, game_key, root, placed);
}

// Failures travel as text, so the busy answer is known by its full display form. It is rebuilt
// through the same classification, which keeps the two sides equal when the wording changes.
bool is_mod_operation_busy_answer(std::string_view failure) {
  return failure == classify_failure_text(mod_operation_busy_text).display();
}

namespace {

// Whether a failure that is the mods' busy answer is reported: the page's
// ensure reports it as any other failure; a repair that met it did nothing
// and is owed, so there is nothing to report.
enum class BusyModsSlot : std::uint8_t { reported, owed };

// Runs the ensure and files a report for what went wrong, then returns the result unchanged.
// Problems come in two shapes, an error text or a blocked or failed status; waiting and adapting
// are ordinary states and are not reported.
Result<RuntimeStatus, std::string> ensure_and_report(const RuntimeServices& services, std::string_view game_key,
                                                     std::string_view root, std::string_view reason,
                                                     BusyModsSlot busy_mods) {
  // The root goes to the redaction hook before anything can be reported, since reports carry it.
  if (services.remember_redaction) services.remember_redaction(root);
  auto result = run_runtime_ensure_operation(services, game_key, root);
  const auto source = report_source_for_reason(reason);
  if (!result) {
    const auto& text = result.error();
    if (busy_mods == BusyModsSlot::owed && is_mod_operation_busy_answer(text)) return result;
    // The two phrases mean "is being installed" and "is exiting". Such conditions pass by
    // themselves, so they are returned to the caller without a report.
    if (text.find("正在安装") == std::string::npos && text.find("正在退出") == std::string::npos) {
      file_report(services, source, "nativeError", text, game_key, root);
    }
  } else if (result->state == RuntimeState::blocked || result->state == RuntimeState::failed) {
    const auto code = result->detail.reason ? runtime_block_reason_word(*result->detail.reason) : "other";
    file_report(services, source, code, result->detail.message.value_or(std::string(runtime_failed_text)), game_key,
                root);
  }
  return result;
}

}  // namespace

Result<RuntimeStatus, std::string> ensure_runtime_and_report(const RuntimeServices& services,
                                                             std::string_view game_key, std::string_view root,
                                                             std::string_view reason) {
  return ensure_and_report(services, game_key, root, reason, BusyModsSlot::reported);
}

// Works out whether a repair should run, and what to show if not, by asking the ensure's questions
// without downloading or placing the runtime. An unfinished transaction comes first, then whether
// anything needs the runtime, then profile and build, and last the state of the files.
RuntimeRepairDecision decide_runtime_repair(const RuntimeServices& services, std::string_view game_key,
                                            std::string_view root) {
  auto data = services.local_data_folder();
  if (!data) return RepairStatus{classify_failure_text_value(data.error())};
  if (unfinished_mod_transaction(*data, game_key, root)) {
    // Settled here when the operation slot is free at once; otherwise the
    // check answers that it waits rather than queueing behind another
    // operation. Without the hook the ensure's community-mod operation
    // settles it.
    if (services.settle_mod_transaction) {
      auto settled = services.settle_mod_transaction(game_key, root);
      if (!settled) return RepairStatus{std::move(settled).error()};
      // True ends the check with a waiting status. False means the checks below go on as if no
      // transaction had been found.
      if (*settled) return RepairStatus{runtime_status_of(RuntimeState::waiting, RuntimeBlockReason::preparing)};
    } else if (services.community_mods_operation) {
      // The ensure will find the same active.json and take its community-mods route.
      return RepairProceed{};
    } else {
      return RepairError{std::string(community_mods_unavailable_text)};
    }
  }
  const auto tools = installed_mod_tools(services, game_key);
  auto state = community_mods::read_mods_state_file(*data, community_mods::DamagedState::read_as_empty);
  if (!state) return RepairError{state.error().display()};
  const bool mods_here = mods_state_has_root(*state, game_key, root);
  if (tools.empty() && !mods_here) return RepairNotNeeded{};
  // With mods at the root the community-mods operation decides about the runtime, so the gates
  // below are left to it.
  if (mods_here) return RepairProceed{};

  auto profile = find_runtime_package_for_game(services, game_key);
  if (!profile) return RepairError{profile.error()};
  if (!profile->gate) return RepairStatus{runtime_status_of(RuntimeState::adapting, RuntimeBlockReason::build_unknown)};
  const auto build = collect_runtime_gate_names(game_key, stdfs::path(root), *profile, services.exe_cache_folder);
  if (!build.verified) {
    return RepairStatus{runtime_status_of(RuntimeState::adapting, build.build_id ? RuntimeBlockReason::build_not_listed
                                                                         : RuntimeBlockReason::build_unknown)};
  }
  RuntimeStatus planned;
  {
    // Placement runs under this same lock, so the plan cannot be drawn from files that are half
    // replaced. The lock is released before the process check and the consent question.
    auto guard = async::lock_game_file_operations();
    auto ledger_path = services.ledger_path();
    if (!ledger_path) return RepairError{ledger_path.error()};
    auto plan = runtime_engine::collect_runtime_file_plan(stdfs::path(root), game_key, profile->base, *ledger_path);
    if (!plan) planned = plan.error();
    else if (plan->intact) planned = runtime_status_of(RuntimeState::placed);
    else planned = runtime_status_of(RuntimeState::waiting, RuntimeBlockReason::preparing);
  }
  auto running = runtime_engine::check_game_running_at_install(game_key, stdfs::path(root));
  const bool consent = services.consent_recorded && services.consent_recorded();
  // With consent and no running game the ensure runs even if the files are intact, so it can still
  // bring the tools' mods up to date.
  if (running && consent) return RepairProceed{};
  // The repair cannot run now, so the file state decides what is shown. Intact files show as
  // placed even while the game runs, and a failed plan shows its own status. Only files that need
  // work go on to the reasons below.
  if (planned.state != RuntimeState::waiting) return RepairStatus{planned};
  // Consent is given here, so the combined test above can only have failed on the running game,
  // and `running` is sure to hold an error. When both stand in the way, consent is the reason
  // shown.
  if (consent) return RepairStatus{running.error()};
  return RepairStatus{runtime_status_of(RuntimeState::waiting, RuntimeBlockReason::consent)};
}

// Turns the decision into action. A status is published and counts as success, because the check
// did its work even if no repair followed. An error is published in classified form but returned
// as its raw text, which the caller needs to recognise the busy answer.
Result<void, std::string> repair_runtime_before_launch(const RuntimeServices& services, std::string_view game_key,
                                                       std::string_view root, std::string_view reason) {
  const auto decision = decide_runtime_repair(services, game_key, root);
  if (std::holds_alternative<RepairNotNeeded>(decision)) return ok;
  if (const auto* status = std::get_if<RepairStatus>(&decision)) {
    publish(services, game_key, root, status->status);
    return ok;
  }
  if (const auto* error = std::get_if<RepairError>(&decision)) {
    publish(services, game_key, root, classify_failure_text_value(error->text));
    return fail(error->text);
  }
  auto ensured = ensure_and_report(services, game_key, root, reason, BusyModsSlot::owed);
  // A status that came back from the ensure is not published a second time here, even if it is
  // blocked or failed.
  if (ensured) return ok;
  // The mods' slot was taken: nothing ran and nothing failed.
  if (is_mod_operation_busy_answer(ensured.error())) return fail(std::move(ensured).error());
  publish(services, game_key, root, classify_failure_text_value(ensured.error()));
  return fail(std::move(ensured).error());
}

// Reduces the result to one question: did the check get its turn? An ordinary failure counts as
// ran, so only the busy answer tells the caller that the check is still owed.
RepairCheckOutcome run_runtime_repair_check(const RuntimeServices& services, std::string_view game_key,
                                            std::string_view root, std::string_view reason) {
  auto result = repair_runtime_before_launch(services, game_key, root, reason);
  if (result) return RepairCheckOutcome::ran;
  // Logged before the two kinds of failure are told apart, so the log shows busy answers as well.
  if (services.log) services.log(std::string(repair_check_failed_prefix) + result.error());
  // The root's community-mod operation found the mods' slot taken and never ran.
  return is_mod_operation_busy_answer(result.error()) ? RepairCheckOutcome::met_another_operation
                                                      : RepairCheckOutcome::ran;
}

}  // namespace ridod::runtime_api
