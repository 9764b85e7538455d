/*
 * Tells a block page how an external tool stands, and installs, updates, opens and watches it in
 * separate stages. Each install or open works through one slot, which holds the registry's
 * operation guard and collects what a stage leaves for later ones: the registration, the promise
 * for joiners, the started process. A stage that follows a confirmation reads the installation
 * again and refuses when the facts no longer match the plan. The decisions about need and action
 * are free functions over an entry, a lookup and a minimum version; the stages add the services,
 * the registry and the connection check. The closures at the end run the same stages in one go for
 * callers without a page.
 */
#include "commands/ext_tools/tool_block_answers.hpp"

#include <algorithm>
#include <future>

#include "commands/consent/consent.hpp"
#include "commands/ext_tools/catalogue.hpp"
#include "core/async/spawn.hpp"

namespace ridod::ext_tools {
namespace {

using blocks::ToolOpenError;
using C = blocks::ToolOpenErrorCode;

ToolOpenError unavailable() { return {C::unavailable, "tool preparation unavailable"}; }

// Kinds without a case of their own, download among them, share one general text. run_install
// therefore passes on separately whether the failure was a download.
ToolOpenError of_install_error(const ToolInstallError& error) {
  switch (error.kind) {
    case InstallErrorKind::unavailable: return unavailable();
    case InstallErrorKind::busy: return {C::busy, "tool operation already in progress"};
    case InstallErrorKind::paused: return {C::cancelled, "tool preparation paused"};
    default: return {C::failed, "tool preparation failed verification or could not complete"};
  }
}

// The text is parsed and printed again, so the page gets either a well-formed version or null, and
// an unreadable text is not shown as it stands.
json::Value version_or_null(const std::optional<std::string>& text) {
  if (!text) return json::Value();
  const auto parsed = parse_page_tool_version(*text);
  if (!parsed) return json::Value();
  return json::Value(print_page_tool_version(*parsed));
}

// a below b, both read as versions.
bool version_below(const content_rules::SemVer& a, const content_rules::SemVer& b) {
  // Build identifiers count here: 1.2.0+1 is below 1.2.0+2, so a package that differs only in its
  // build can still be an update.
  return compare_page_tool_versions(a, b) == std::strong_ordering::less;
}

// The empty check is needed because all_of is true for an empty range, which would make an empty
// identifier a number.
bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Build identifiers may carry leading zeros and any length of digits: a
// numeric one compares by its digits without the leading zeros, the
// longer run being the larger number.
std::strong_ordering compare_numeric_text(std::string_view a, std::string_view b) {
  // For a run of zeros find_first_not_of gives npos, and min cuts that down to the size, so "000"
  // becomes empty and equals "0". With "007" and "12" the rests are "7" and "12", and the shorter
  // one is less. At equal length the character order is the number order, and as nothing is
  // converted to an integer, no length of digits can overflow.
  a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
  b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

// The first differing pair decides: two numbers by value, a number below a text, two texts by
// character. For 5.a against 5.10 the first pair is equal, and then "a" against the number 10
// gives greater.
std::strong_ordering compare_build(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const bool x_num = all_digits(a[i]);
    const bool y_num = all_digits(b[i]);
    std::strong_ordering c = std::strong_ordering::equal;
    if (x_num && y_num) c = compare_numeric_text(a[i], b[i]);
    else if (x_num != y_num) c = x_num ? std::strong_ordering::less : std::strong_ordering::greater;
    else c = a[i].compare(b[i]) <=> 0;
    if (c != 0) return c;
  }
  // All shared identifiers are equal, so the longer list is the greater one, and a version without
  // a build is below the same version with one.
  return a.size() <=> b.size();
}

json::Value snapshot_value(const ToolInstallSnapshot& snapshot) {
  json::Object out;
  out.insert_or_assign("targetVersion", json::Value(snapshot.target_version));
  out.insert_or_assign("mode", json::Value(std::string(install_mode_word(snapshot.mode))));
  out.insert_or_assign("doneBytes", json::Value(snapshot.done_bytes));
  out.insert_or_assign("totalBytes", json::Value(snapshot.total_bytes));
  out.insert_or_assign("stage", json::Value(std::string(stage_word(snapshot.stage))));
  return json::Value(std::move(out));
}

// The text reads as a version at least the minimum.
bool meets_minimum(const std::optional<std::string>& text, std::string_view minimum) {
  // A missing or unreadable version fails, and so does a minimum that cannot be parsed: such a
  // minimum refuses every version. A version equal to the minimum passes.
  if (!text) return false;
  const auto version = parse_page_tool_version(*text);
  const auto floor = parse_page_tool_version(minimum);
  return version && floor && !version_below(*version, *floor);
}

// The installation read once more when the first read could not tell.
Result<discovery::InstallLookup, ToolOpenError> read_tool_install_state(const ExtToolsServices& services,
                                                                        const content_rules::ToolEntry& entry) {
  // Only the unreadable state is tried again, once and without a pause. Any other state, not
  // installed included, is an answer and returns at once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto lookup = services.locate ? services.locate(entry.install) : discovery::InstallLookup{};
    if (lookup.state != discovery::AppInstallState::unreadable) return lookup;
  }
  return fail(ToolOpenError{C::failed, "could not verify tool installation"});
}

// An installed state alone is not enough: a lookup that lacks the executable or the folder counts
// as not launchable, which makes decide_tool_open_action choose an install over an update.
bool is_launchable(const discovery::InstallLookup& installed) {
  return installed.state == discovery::AppInstallState::installed && installed.executable && installed.folder;
}

// The installation is looked up once here, without the second attempt of read_tool_install_state,
// and an unreadable lookup does not fail the view by itself. The view fails only when the process
// list cannot be read.
Result<json::Value, ToolOpenError> state_view(const std::shared_ptr<ExtToolsState>& state,
                                              const std::shared_ptr<const ExtToolsServices>& services,
                                              const content_rules::ToolEntry& entry) {
  const auto lookup = services->locate ? services->locate(entry.install) : discovery::InstallLookup{};
  const auto probe = probe_from_lookup(entry.id, lookup);
  const auto latest = entry.install.package ? std::optional<std::string>(entry.install.package->version) : std::nullopt;
  json::Object view;
  view.insert_or_assign("install", json::Value(probe.install));
  view.insert_or_assign("installedVersion", version_or_null(lookup.version));
  view.insert_or_assign("latestVersion", version_or_null(latest));
  // Stays null when the question has no answer, as when an installed tool's version is missing or
  // does not parse. Installed 1.4.0 with package 1.5.0 gives true, and equal versions give false.
  // A delisted tool has no update whatever its versions are.
  json::Value has_update;
  if (!entry.listed) {
    has_update = json::Value(false);
  } else if (probe.install == "notInstalled") {
    has_update = json::Value(false);
  } else if (probe.install == "installed" && lookup.version && latest) {
    const auto a = parse_page_tool_version(*lookup.version);
    const auto b = parse_page_tool_version(*latest);
    if (a && b) has_update = json::Value(version_below(*a, *b));
  }
  view.insert_or_assign("hasUpdate", has_update);
  view.insert_or_assign("needsReinstall", json::Value(probe.needs_reinstall));
  view.insert_or_assign("delisted", json::Value(!entry.listed));
  const auto& registry = *state->registry();
  const auto snapshot = registry.install_snapshot(entry.id);
  std::string run = "idle";
  // An active operation without an install snapshot is an open in its launch phase. An operation
  // with a snapshot goes on to the process check, and the install itself shows under "progress".
  if (registry.is_tool_operation_active(entry.id) && !snapshot) {
    run = "launching";
  } else {
    auto running = list_running_tools(running_hooks_of(state, services));
    if (!running) return fail(ToolOpenError{C::failed, running.error()});
    const bool is_running = std::any_of(running->begin(), running->end(),
                                        [&](const RunningTool& t) { return t.tool.entry.id == entry.id; });
    if (is_running) {
      run = "running";
    } else {
      // The last launch matters only while the tool is not running, so an old failure cannot hide
      // a live process. The record is taken apart with a type check at each level, and a record of
      // another shape leaves the state at idle.
      const auto records = state->last_launches().records(services->roaming_folder ? services->roaming_folder() : std::nullopt);
      if (auto it = records.find(entry.id); it != records.end() && it->second.is_object()) {
        const json::Value* result = it->second.as_object().find("result");
        const json::Value* kind = result && result->is_object() ? result->as_object().find("kind") : nullptr;
        if (kind && kind->is_string() && (kind->as_string() == "spawnFailed" || kind->as_string() == "exitedEarly"))
          run = "failed";
      }
    }
  }
  view.insert_or_assign("run", json::Value(run));
  view.insert_or_assign("progress", snapshot ? snapshot_value(*snapshot) : json::Value());
  return json::Value(std::move(view));
}

Result<bool, ToolOpenError> tool_runs(const std::shared_ptr<ExtToolsState>& state,
                                      const std::shared_ptr<const ExtToolsServices>& services,
                                      const content_rules::ToolEntry& entry) {
  // Matches by entry id among all running tools. A failed read is an error and not "not running",
  // since an update would otherwise go ahead over a tool that may be open.
  auto running = list_running_tools(running_hooks_of(state, services));
  if (!running) return fail(ToolOpenError{C::failed, "could not read tool processes"});
  return std::any_of(running->begin(), running->end(), [&](const RunningTool& t) { return t.tool.entry.id == entry.id; });
}


ToolOpenError changed_after_confirmation() {
  return ToolOpenError{C::unavailable, "tool preparation changed after confirmation"};
}

// Any field of the entry's install section differs.
bool install_section_changed(const content_rules::ToolEntry& now, const content_rules::ToolEntry& snapshot) {
  // The comparison goes through the written JSON, so it covers whatever tool_entry_value puts
  // under "install". Changes elsewhere in the entry do not count, and two entries without the
  // section are equal.
  const auto install_of = [](const content_rules::ToolEntry& entry) {
    const json::Value written = tool_entry_value(entry);
    const json::Value* install = written.is_object() ? written.as_object().find("install") : nullptr;
    return install ? *install : json::Value();
  };
  return install_of(now) != install_of(snapshot);
}

// The slot of one block-page install, update or open, with the install it
// registered and the tool it started. Members go in reverse order: the
// install's registration before the operation slot.
class ExtToolSlot final : public blocks::ToolSlot {
public:
  explicit ExtToolSlot(OperationGuard guard) : guard(std::move(guard)) {}
  // The body runs before any member is destroyed, so joiners get their answer while the
  // registration and the guard still exist. run_install empties publish once it has answered; a
  // second set_value would throw out of the destructor and end the program.
  ~ExtToolSlot() override {
    // An install registered but never run still answers those who joined it.
    if (publish) publish->set_value(fail(ToolInstallError::of(InstallErrorKind::unavailable)));
  }
  // Deleting the copies also leaves the class without moves, so the guard whose address
  // register_install gives to the registry keeps its place for the slot's whole life.
  ExtToolSlot(const ExtToolSlot&) = delete;
  ExtToolSlot& operator=(const ExtToolSlot&) = delete;

  OperationGuard guard;
  // Holds a promise from register_install until run_install answers it; empty for a plain launch
  // or a joined install.
  std::optional<std::promise<InstallOutcome>> publish;
  std::optional<InstallRegistration> registration;
  std::optional<content_rules::ToolEntry> entry;
  // The data folder as it was at registration. run_install uses this one and does not ask the
  // services again.
  std::filesystem::path folder;
  // Empty until launch has got past the registry. The inner result keeps a failed start as well,
  // so that watch can report and record it.
  std::optional<Result<platform::DetachedChild, IoError>> started;
  std::optional<content_rules::ToolEntry> started_entry;
};

// The cast is unchecked: only slots made by take_slot or begin_open of this class may be passed,
// as any other ToolSlot would be undefined behaviour.
ExtToolSlot& own_slot(blocks::ToolSlot& slot) { return static_cast<ExtToolSlot&>(slot); }

ToolOpenError of_refusal(RegistryRefusal refusal) {
  return refusal == RegistryRefusal::busy ? ToolOpenError{C::busy, "tool operation already in progress"}
                                          : ToolOpenError{C::cancelled, "tool preparation paused"};
}

// Keeps nothing about a single operation in its own members; that lives in the slot. An install
// goes prepare_install, take_slot, confirm_install, run_install, verify_install. An open goes
// begin_open, then either confirm_open_install with run_install or wait_joined_install where its
// plan asks for it, then launch and watch.
class ExtToolStages final : public blocks::ToolStages {
public:
  ExtToolStages(async::Runtime& runtime, std::shared_ptr<ExtToolsState> state, ServicesSource services)
      : runtime_(runtime), state_(std::move(state)), services_(std::move(services)) {}

  Result<blocks::ToolInstallPlan, ToolOpenError> prepare_install(const content_rules::ToolEntry& entry,
                                                                 blocks::ToolInstallMode mode,
                                                                 const blocks::ToolStageCall& call) override {
    const auto own = RIDOD_TRY(services());
    const auto need = RIDOD_TRY(install_need(*own, entry, mode, call));
    // Being offline matters only when something must be fetched; a tool that already serves is
    // answered without a connection.
    if (!need.serves && !call.online) return fail(ToolOpenError{C::offline, std::string(tool_offline_text)});
    // Nothing is reserved yet. The plan carries a copy of the entry so that confirm_install can
    // tell whether the package changed while the user was deciding.
    return blocks::ToolInstallPlan{need.serves, need.installed_version, entry};
  }

  Result<std::unique_ptr<blocks::ToolSlot>, ToolOpenError> take_slot(const content_rules::ToolEntry& entry) override {
    auto slot = state_->registry()->begin_tool_operation(entry.id, JoinInstall::no);
    if (!slot) return fail(of_refusal(slot.error()));
    return std::unique_ptr<blocks::ToolSlot>(std::make_unique<ExtToolSlot>(std::move(*slot)));
  }

  Result<void, ToolOpenError> confirm_install(blocks::ToolSlot& slot, const content_rules::ToolEntry& entry,
                                              const blocks::ToolInstallPlan& plan, blocks::ToolInstallMode mode,
                                              const blocks::ToolStageCall& call) override {
    if (!call.online) return fail(ToolOpenError{C::offline, std::string(tool_offline_text)});
    if (install_section_changed(entry, plan.snapshot)) return fail(changed_after_confirmation());
    const auto own = RIDOD_TRY(services());
    // The need is worked out again now that the slot is held. If the tool was installed or updated
    // since the plan, need.serves is true and the confirmed work no longer applies.
    const auto need = RIDOD_TRY(install_need(*own, entry, mode, call));
    if (need.serves) return fail(changed_after_confirmation());
    return register_install(own_slot(slot), *own, entry);
  }

  Result<void, blocks::ToolRunFailure> run_install(blocks::ToolSlot& base) override {
    ExtToolSlot& slot = own_slot(base);
    const auto own = services_ ? services_() : nullptr;
    // Returning here leaves the promise unanswered on purpose of the slot's destructor, which then
    // gives joiners the same "unavailable".
    if (!own || !slot.registration || !slot.entry) return fail(blocks::ToolRunFailure{unavailable(), false});
    // This value stands when block_on brings back no outcome, so joiners and the caller get an
    // answer in that case too.
    InstallOutcome outcome = fail(ToolInstallError::of(InstallErrorKind::unavailable));
    try {
      const InstallHooks hooks = install_hooks_of(*own);
      auto ran = async::block_on(runtime_, run_tool_install(runtime_, hooks, state_->registry(), *slot.entry,
                                                            slot.folder, slot.registration->task()));
      if (ran) outcome = std::move(*ran);
    } catch (const std::exception& e) {
      // An exception counts as a download failure, which also sets the flag in the ToolRunFailure
      // below.
      outcome = fail(ToolInstallError::of(InstallErrorKind::download, e.what()));
    }
    // The promise gets a copy, as the outcome is still read below. Joiners are answered before the
    // registration ends, and the reset keeps the destructor from answering again.
    if (slot.publish) {
      slot.publish->set_value(outcome);
      slot.publish.reset();
    }
    // Ends only the install's registration. The operation guard stays in the slot, so an open can
    // go on to launch with the tool still reserved.
    slot.registration.reset();
    if (!outcome) {
      return fail(blocks::ToolRunFailure{of_install_error(outcome.error()),
                                         outcome.error().kind == InstallErrorKind::download});
    }
    return ok;
  }

  Result<std::string, ToolOpenError> verify_install(const content_rules::ToolEntry& entry,
                                                    const blocks::ToolStageCall& call) override {
    const auto own = RIDOD_TRY(services());
    const auto installed = RIDOD_TRY(read_tool_install_state(*own, entry));
    if (!meets_minimum(installed.version, call.minimum)) {
      return fail(ToolOpenError{C::failed, "prepared version could not be verified"});
    }
    // The dereference holds because meets_minimum is false for a missing version.
    return *installed.version;
  }

  Result<blocks::BegunToolOpen, ToolOpenError> begin_open(std::string_view game_key,
                                                          const content_rules::ToolEntry& entry,
                                                          const blocks::ToolStageCall& call) override {
    const auto own = RIDOD_TRY(services());
    const JoinInstall join = joins_running_install(game_key, entry.id) ? JoinInstall::yes : JoinInstall::no;
    auto guard = state_->registry()->begin_tool_operation(entry.id, join);
    if (!guard) return fail(of_refusal(guard.error()));
    blocks::BegunToolOpen open;
    // Read before the guard is moved into the slot, as the moved-from guard must not be asked
    // afterwards.
    const bool joined = guard->joined().has_value();
    open.slot = std::make_unique<ExtToolSlot>(std::move(*guard));
    open.snapshot = entry;
    // The installation is not read here because the joined install is still changing it. The
    // version and the executable are checked in launch, after wait_joined_install.
    if (joined) {
      open.plan = blocks::ToolOpenPlan::join;
      return open;
    }
    // When a step from here on fails, the local open is destroyed with its slot, which gives up
    // the operation guard.
    const auto installed = RIDOD_TRY(read_tool_install_state(*own, entry));
    const auto decision = RIDOD_TRY(decide_tool_open_action(entry, installed, call.minimum));
    open.plan = plan_of(decision);
    if (open.plan != blocks::ToolOpenPlan::launch && !call.online)
      return fail(ToolOpenError{C::offline, std::string(tool_offline_text)});
    return open;
  }

  Result<void, ToolOpenError> confirm_open_install(blocks::BegunToolOpen& open, const content_rules::ToolEntry& entry,
                                                   const blocks::ToolStageCall& call) override {
    if (!call.online) return fail(ToolOpenError{C::offline, std::string(tool_offline_text)});
    const auto own = RIDOD_TRY(services());
    const auto installed = RIDOD_TRY(read_tool_install_state(*own, entry));
    const auto decision = RIDOD_TRY(decide_tool_open_action(entry, installed, call.minimum));
    // The decision must come out the same as in begin_open. If an install was planned and an older
    // launchable copy has appeared since, the decision is now update, and the confirmation does
    // not cover that.
    if (plan_of(decision) != open.plan || install_section_changed(entry, open.snapshot))
      return fail(changed_after_confirmation());
    return register_install(own_slot(*open.slot), *own, entry);
  }

  Result<void, ToolOpenError> wait_joined_install(blocks::ToolSlot& base) override {
    ExtToolSlot& slot = own_slot(base);
    if (!slot.guard.joined()) return ok;
    try {
      // The install it joins needs the blocking pool this thread may be
      // one of: the wait is declared to it.
      async::WaitingInPool waiting;
      // Blocks until the other open or install answers its promise. A promise dropped without a
      // value makes get throw, and the catch below turns that into an ordinary failure.
      const InstallOutcome& outcome = slot.guard.joined()->get();
      if (!outcome) return fail(of_install_error(outcome.error()));
    } catch (const std::exception&) {
      return fail(ToolOpenError{C::failed, "tool preparation ended"});
    }
    return ok;
  }

  Result<void, ToolOpenError> launch(blocks::ToolSlot& base, const content_rules::ToolEntry& entry,
                                     const std::optional<std::string>& view, bool prepared,
                                     const blocks::ToolStageCall& call) override {
    ExtToolSlot& slot = own_slot(base);
    const auto own = RIDOD_TRY(services());
    // Read afresh even right after an install, since the start must use the executable that is
    // there now. The same shortcoming has two answers below: a failed preparation when one was
    // just made, otherwise a tool that is not installed or is outdated.
    const auto now = RIDOD_TRY(read_tool_install_state(*own, entry));
    const auto target = tool_start_target(now);
    if (!target) {
      return fail(prepared ? ToolOpenError{C::failed, "prepared tool executable is missing"}
                           : ToolOpenError{C::not_installed, "tool executable is missing"});
    }
    if (now.state != discovery::AppInstallState::installed || !meets_minimum(now.version, call.minimum)) {
      return fail(prepared ? ToolOpenError{C::failed, "prepared tool did not reach version minimum"}
                           : ToolOpenError{C::outdated, "installed tool did not meet version minimum"});
    }
    const LaunchHooks hooks = launch_hooks_of(*own);
    if (!hooks.data_folder) return fail(ToolOpenError{C::unavailable, "Lanternhall home unavailable"});
    auto home = hooks.data_folder();
    if (!home) return fail(ToolOpenError{C::unavailable, "Lanternhall home unavailable"});
    if (hooks.is_exiting && hooks.is_exiting()) return fail(ToolOpenError{C::unavailable, "Lanternhall is shutting down"});
    const bool windows = is_windows_image(target->executable);
    // Left empty for a native tool, whose paths go on the command line as they are. For a Windows
    // image the form maps native paths into the Wine prefix, which it keeps by value.
    PathForm form;
    if (windows) {
      form = [prefix = hooks.wine_prefix](const std::string& native) { return platform::wine_windows_path(prefix, native); };
    }
    const auto args = build_tool_command_line(home->string(), ToolAction::open, std::nullopt, std::nullopt, view, form);
    const auto command = tool_start_command(*target, args, windows, hooks.wine_prefix);
    // Two results are nested here. The outer one is the registry's refusal and fails the stage;
    // the inner one is the start itself, which is stored even when it failed, so launch returns ok
    // and watch gives the verdict.
    auto started = state_->registry()->start_tool_process_for_open(nullptr, [&] {
      return start_tool_process(hooks.start, command);
    });
    if (!started) return fail(of_refusal(started.error()));
    slot.started = std::move(*started);
    slot.started_entry = entry;
    return ok;
  }

  Result<blocks::ToolOpenOutcome, ToolOpenError> watch(blocks::ToolSlot& base) override {
    ExtToolSlot& slot = own_slot(base);
    const auto own = RIDOD_TRY(services());
    if (!slot.started || !slot.started_entry) return fail(ToolOpenError{C::failed, "could not observe tool process"});
    const LaunchHooks hooks = launch_hooks_of(*own);
    const ToolExitView seen = watch_tool_early_exit(*slot.started, hooks.watch_limit);
    // Recorded before the verdict is returned, so failures are kept too: state_view reads the
    // record back and shows "failed" for a spawn failure or an early exit.
    state_->last_launches().record(hooks.roaming_folder ? hooks.roaming_folder() : std::nullopt, slot.started_entry->id,
                                   tool_exit_view_value(seen), hooks.now_text ? hooks.now_text() : std::string());
    switch (seen.kind) {
      case ToolExitView::Kind::running: return blocks::ToolOpenOutcome::running;
      case ToolExitView::Kind::handed_off: return blocks::ToolOpenOutcome::handed_off;
      case ToolExitView::Kind::spawn_failed: return fail(ToolOpenError{C::failed, "tool process could not start"});
      case ToolExitView::Kind::exited_early: break;
    }
    return fail(ToolOpenError{C::failed, "tool process exited before handoff"});
  }

  // Empty means the question could not be asked, for want of services or a data folder, and is not
  // the same as a refusal.
  std::optional<bool> agreement_accepted() override {
    const auto own = services_ ? services_() : nullptr;
    if (!own || !own->catalogue.data_folder) return std::nullopt;
    const auto folder = own->catalogue.data_folder();
    if (!folder) return std::nullopt;
    return consent::has_accepted_agreement(*folder);
  }

private:
  // The source is asked anew in each stage, so services that have gone away turn into an error.
  // The returned pointer keeps them alive until the stage ends.
  Result<std::shared_ptr<const ExtToolsServices>, ToolOpenError> services() const {
    auto own = services_ ? services_() : nullptr;
    if (!own) return fail(unavailable());
    return own;
  }

  Result<ToolInstallNeed, ToolOpenError> install_need(const ExtToolsServices& own, const content_rules::ToolEntry& entry,
                                                      blocks::ToolInstallMode mode, const blocks::ToolStageCall& call) {
    const auto installed = RIDOD_TRY(read_tool_install_state(own, entry));
    const auto shared = services_ ? services_() : nullptr;
    // The process check is passed as a callable because only an update with something newer to
    // install needs it; the other paths never list the processes.
    return evaluate_tool_install_need(entry, installed, call.minimum, mode, [&] { return tool_runs(state_, shared, entry); });
  }

  // The install begun in the registry under the slot, published so that an
  // open of the same tool may join it.
  Result<void, ToolOpenError> register_install(ExtToolSlot& slot, const ExtToolsServices& own,
                                               const content_rules::ToolEntry& entry) {
    if (!entry.install.package || !own.catalogue.data_folder) return fail(unavailable());
    auto folder = own.catalogue.data_folder();
    if (!folder) return fail(ToolOpenError{C::unavailable, "Lanternhall home unavailable"});
    // The registry gets the shared future before the promise moves into the slot; moving a promise
    // keeps its link to the future. From the moment the slot holds it, the slot's destructor is
    // bound to answer it.
    std::promise<InstallOutcome> publish;
    auto registration = state_->registry()->register_install_task(entry.id, &slot.guard, publish.get_future().share());
    if (!registration) return fail(of_refusal(registration.error()));
    slot.publish = std::move(publish);
    slot.registration = std::move(*registration);
    slot.entry = entry;
    slot.folder = *folder;
    return ok;
  }

  // Join has no matching decision: begin_open sets that plan itself.
  static blocks::ToolOpenPlan plan_of(ToolOpenDecision decision) {
    switch (decision) {
      case ToolOpenDecision::install: return blocks::ToolOpenPlan::install;
      case ToolOpenDecision::update: return blocks::ToolOpenPlan::update;
      case ToolOpenDecision::launch: break;
    }
    return blocks::ToolOpenPlan::launch;
  }

  // Held by reference, so the runtime must outlive these stages and the catalogue closures that
  // share them.
  async::Runtime& runtime_;
  std::shared_ptr<ExtToolsState> state_;
  ServicesSource services_;
};

}  // namespace

std::optional<content_rules::SemVer> parse_page_tool_version(std::string_view text) {
  return content_rules::parse_semver(text);
}

std::strong_ordering compare_page_tool_versions(const content_rules::SemVer& a, const content_rules::SemVer& b) {
  // The build only breaks a tie: 1.2.0+9 is below 1.2.0+10, because the identifiers compare as
  // numbers.
  if (const auto c = content_rules::compare_semver(a, b); c != 0) return c;
  return compare_build(a.build, b.build);
}

std::string print_page_tool_version(const content_rules::SemVer& version) {
  std::string out = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                    std::to_string(version.patch);
  // The lead goes before the first identifier and a dot before the others, so an empty list writes
  // nothing. Version 2.0.3 with pre-release rc, 1 and build 7 prints as 2.0.3-rc.1+7.
  const auto join = [&](char lead, const std::vector<std::string>& ids) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      out += i == 0 ? lead : '.';
      out += ids[i];
    }
  };
  join('-', version.pre_release);
  join('+', version.build);
  return out;
}

Result<ToolInstallNeed, ToolOpenError> evaluate_tool_install_need(
    const content_rules::ToolEntry& entry, const discovery::InstallLookup& installed, std::string_view minimum,
    blocks::ToolInstallMode mode, const std::function<Result<bool, ToolOpenError>()>& tool_running) {
  if (!entry.listed) return fail(ToolOpenError{C::unavailable, "tool is no longer listed"});
  if (installed.state == discovery::AppInstallState::unreadable) {
    return fail(ToolOpenError{C::failed, "could not verify tool installation"});
  }
  const bool present = installed.state == discovery::AppInstallState::installed;
  if (mode == blocks::ToolInstallMode::update && !present) {
    return fail(ToolOpenError{C::not_installed, "install the tool before updating"});
  }
  // An install of a present tool is served by whatever readable version is there; the minimum and
  // the package are not looked at on this path.
  if (mode == blocks::ToolInstallMode::install && present) {
    if (!installed.version || !parse_page_tool_version(*installed.version)) {
      return fail(ToolOpenError{C::failed, "installed version could not be verified"});
    }
    return ToolInstallNeed{true, installed.version};
  }
  const auto offered = entry.install.package ? std::optional<std::string>(entry.install.package->version) : std::nullopt;
  if (!meets_minimum(offered, minimum)) return fail(ToolOpenError{C::unavailable, "no compatible accepted package"});
  if (mode == blocks::ToolInstallMode::install) return ToolInstallNeed{false, std::nullopt};
  const auto current = installed.version ? parse_page_tool_version(*installed.version) : std::nullopt;
  if (!current) return fail(ToolOpenError{C::unavailable, "installed version cannot be compared"});
  // The offered text is known to parse here, because meets_minimum has just parsed it. With 2.1.0
  // offered, an installed 2.1.0 already serves, while 2.0.9 goes on to the process check.
  if (!version_below(*current, *parse_page_tool_version(*offered))) return ToolInstallNeed{true, installed.version};
  if (!tool_running) return fail(ToolOpenError{C::failed, "could not read tool processes"});
  const bool runs = RIDOD_TRY(tool_running());
  // An update does not replace a tool that is running; the user has to close it first.
  if (runs) return fail(ToolOpenError{C::busy, "close the tool before updating"});
  return ToolInstallNeed{false, installed.version};
}

Result<ToolOpenDecision, ToolOpenError> decide_tool_open_action(const content_rules::ToolEntry& entry,
                                                               const discovery::InstallLookup& installed,
                                                               std::string_view minimum) {
  const bool launchable = is_launchable(installed);
  // A launchable version that meets the minimum wins over everything else, so a delisted tool
  // still opens and a newer package does not force an update.
  if (launchable && meets_minimum(installed.version, minimum)) return ToolOpenDecision::launch;
  const auto offered = entry.install.package ? std::optional<std::string>(entry.install.package->version) : std::nullopt;
  // With minimum 2.0.0 and a launchable 1.8.0, a listed package 2.1.0 gives update, while a
  // package 1.9.0 falls through to the outdated error. If nothing is launchable, the same two
  // packages give install and not_installed.
  if (entry.listed && meets_minimum(offered, minimum)) {
    return launchable ? ToolOpenDecision::update : ToolOpenDecision::install;
  }
  if (launchable) return fail(ToolOpenError{C::outdated, "no accepted package meets tool version minimum"});
  return fail(ToolOpenError{C::not_installed, "tool executable and compatible package unavailable"});
}

// Both the game and the tool must match; any other open during a running install asks the registry
// for a slot of its own.
bool joins_running_install(std::string_view game_key, std::string_view tool_id) {
  return game_key == "gta6" && tool_id == joinable_map_tool_id;
}

std::shared_ptr<blocks::ToolStages> block_tool_stages(async::Runtime& runtime, std::shared_ptr<ExtToolsState> state,
                                                      ServicesSource services) {
  return std::make_shared<ExtToolStages>(runtime, std::move(state), std::move(services));
}

void add_block_tool_answers(blocks::ExternalToolsCatalogue& catalogue, async::Runtime& runtime,
                            std::shared_ptr<ExtToolsState> state, ServicesSource services) {
  // Copies are passed because the state closure below needs both pointers as well. The stages must
  // be set first, since the install and open closures capture them from the catalogue.
  catalogue.stages = block_tool_stages(runtime, state, services);
  catalogue.state = [state, services](const content_rules::ToolEntry& entry) -> Result<json::Value, ToolOpenError> {
    const auto own = services ? services() : nullptr;
    if (!own) return blocks::unknown_installation_view(entry);
    return state_view(state, own, entry);
  };
  // Without a page there is no guard between the stages and no game whose
  // open could join a running install.
  catalogue.install = [stages = catalogue.stages](const content_rules::ToolEntry& entry, blocks::ToolInstallMode mode,
                                                  const blocks::ToolStageCall& call) -> Result<json::Value, ToolOpenError> {
    const auto plan = RIDOD_TRY(stages->prepare_install(entry, mode, call));
    json::Object answer;
    // Answered without taking a slot, so a tool that already serves is reported even while another
    // operation holds it.
    if (plan.serves) {
      answer.insert_or_assign("installedVersion", version_or_null(plan.installed_version));
      answer.insert_or_assign("changed", json::Value(false));
      return json::Value(std::move(answer));
    }
    auto slot = RIDOD_TRY(stages->take_slot(entry));
    RIDOD_TRY_VOID(stages->confirm_install(*slot, entry, plan, mode, call));
    // Only the error is passed on; the download flag is dropped, as this answer has no place for
    // it.
    if (auto ran = stages->run_install(*slot); !ran) return fail(ran.error().error);
    const auto installed = RIDOD_TRY(stages->verify_install(entry, call));
    answer.insert_or_assign("installedVersion", json::Value(installed));
    answer.insert_or_assign("changed", json::Value(true));
    return json::Value(std::move(answer));
  };
  catalogue.open = [stages = catalogue.stages](const content_rules::ToolEntry& entry,
                                               const std::optional<std::string>& view,
                                               const blocks::ToolStageCall& call)
      -> Result<blocks::ToolOpenOutcome, ToolOpenError> {
    // The empty game key never matches in joins_running_install, so the plan is not join and
    // wait_joined_install is not needed here.
    auto open = RIDOD_TRY(stages->begin_open("", entry, call));
    const bool prepares = open.plan == blocks::ToolOpenPlan::install || open.plan == blocks::ToolOpenPlan::update;
    if (prepares) {
      RIDOD_TRY_VOID(stages->confirm_open_install(open, entry, call));
      if (auto ran = stages->run_install(*open.slot); !ran) return fail(ran.error().error);
    }
    RIDOD_TRY_VOID(stages->launch(*open.slot, entry, view, prepares, call));
    // The slot lives until watch returns, so the tool stays reserved for the whole observation.
    return stages->watch(*open.slot);
  };
}

}  // namespace ridod::ext_tools
