#include "commands/ext_tools/tool_block_answers.hpp"

#include "core/async/spawn.hpp"

namespace ridod::ext_tools {
namespace {

using blocks::ToolOpenError;
using C = blocks::ToolOpenErrorCode;

ToolOpenError unavailable() { return {C::unavailable, "tool preparation unavailable"}; }

ToolOpenError of_install_error(const ToolInstallError& error) {
  switch (error.kind) {
    case InstallErrorKind::unavailable: return unavailable();
    case InstallErrorKind::busy: return {C::busy, "tool operation already in progress"};
    case InstallErrorKind::paused: return {C::cancelled, "tool preparation paused"};
    default: return {C::failed, "tool preparation failed verification or could not complete"};
  }
}

json::Value version_or_null(const std::optional<std::string>& text) {
  if (!text) return json::Value();
  const auto parsed = parse_tool_version(*text);
  if (!parsed) return json::Value();
  return json::Value(*text);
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
  if (!text) return false;
  const auto version = parse_tool_version(*text);
  const auto floor = parse_tool_version(minimum);
  return version && floor && !(*version < *floor);
}

// The installation read once more when the first read could not tell.
Result<discovery::InstallLookup, ToolOpenError> read_tool_install_state(const ExtToolsServices& services,
                                                                        const content_rules::ToolEntry& entry) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto lookup = services.locate ? services.locate(entry.install) : discovery::InstallLookup{};
    if (lookup.state != discovery::AppInstallState::unreadable) return lookup;
  }
  return fail(ToolOpenError{C::failed, "could not verify tool installation"});
}

bool is_launchable(const discovery::InstallLookup& installed) {
  return installed.state == discovery::AppInstallState::installed && installed.executable && installed.folder;
}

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
  json::Value has_update;
  if (!entry.listed) {
    has_update = json::Value(false);
  } else if (probe.install == "notInstalled") {
    has_update = json::Value(false);
  } else if (probe.install == "installed" && lookup.version && latest) {
    const auto a = parse_tool_version(*lookup.version);
    const auto b = parse_tool_version(*latest);
    if (a && b) has_update = json::Value(*a < *b);
  }
  view.insert_or_assign("hasUpdate", has_update);
  view.insert_or_assign("needsReinstall", json::Value(probe.needs_reinstall));
  view.insert_or_assign("delisted", json::Value(!entry.listed));
  const auto& registry = *state->registry();
  const auto snapshot = registry.install_snapshot(entry.id);
  std::string run = "idle";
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

// Installs under the tool's operation slot; the version installed.
Result<std::string, ToolOpenError> install_under_slot(async::Runtime& runtime, const std::shared_ptr<ExtToolsState>& state,
                                                      const std::shared_ptr<const ExtToolsServices>& services,
                                                      const content_rules::ToolEntry& entry, const OperationGuard& slot) {
  if (!entry.install.package || !services->catalogue.data_folder) return fail(unavailable());
  auto folder = services->catalogue.data_folder();
  if (!folder) return fail(ToolOpenError{C::unavailable, "Lanternhall home unavailable"});
  auto registration = state->registry()->register_install_task(entry.id, &slot, std::nullopt);
  if (!registration) return fail(ToolOpenError{C::busy, "tool operation already in progress"});
  const InstallHooks hooks = install_hooks_of(*services);
  auto outcome = async::block_on(runtime, run_tool_install(runtime, hooks, state->registry(), entry, *folder,
                                                           registration->task()));
  if (!outcome) return fail(ToolOpenError{C::failed, "tool preparation failed verification or could not complete"});
  if (!*outcome) return fail(of_install_error(outcome->error()));
  return **outcome;
}

Result<bool, ToolOpenError> tool_runs(const std::shared_ptr<ExtToolsState>& state,
                                      const std::shared_ptr<const ExtToolsServices>& services,
                                      const content_rules::ToolEntry& entry) {
  auto running = list_running_tools(running_hooks_of(state, services));
  if (!running) return fail(ToolOpenError{C::failed, "could not read tool processes"});
  return std::any_of(running->begin(), running->end(), [&](const RunningTool& t) { return t.tool.entry.id == entry.id; });
}

}  // namespace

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
  if (mode == blocks::ToolInstallMode::install && present) {
    if (!installed.version || !parse_tool_version(*installed.version)) {
      return fail(ToolOpenError{C::failed, "installed version could not be verified"});
    }
    return ToolInstallNeed{true, installed.version};
  }
  const auto offered = entry.install.package ? std::optional<std::string>(entry.install.package->version) : std::nullopt;
  if (!meets_minimum(offered, minimum)) return fail(ToolOpenError{C::unavailable, "no compatible accepted package"});
  if (mode == blocks::ToolInstallMode::install) return ToolInstallNeed{false, std::nullopt};
  const auto current = installed.version ? parse_tool_version(*installed.version) : std::nullopt;
  if (!current) return fail(ToolOpenError{C::unavailable, "installed version cannot be compared"});
  if (!(*current < *parse_tool_version(*offered))) return ToolInstallNeed{true, installed.version};
  if (!tool_running) return fail(ToolOpenError{C::failed, "could not read tool processes"});
  const bool runs = RIDOD_TRY(tool_running());
  if (runs) return fail(ToolOpenError{C::busy, "close the tool before updating"});
  return ToolInstallNeed{false, installed.version};
}

Result<ToolOpenDecision, ToolOpenError> decide_tool_open_action(const content_rules::ToolEntry& entry,
                                                               const discovery::InstallLookup& installed,
                                                               std::string_view minimum) {
  const bool launchable = is_launchable(installed);
  if (launchable && meets_minimum(installed.version, minimum)) return ToolOpenDecision::launch;
  const auto offered = entry.install.package ? std::optional<std::string>(entry.install.package->version) : std::nullopt;
  if (entry.listed && meets_minimum(offered, minimum)) {
    return launchable ? ToolOpenDecision::update : ToolOpenDecision::install;
  }
  if (launchable) return fail(ToolOpenError{C::outdated, "no accepted package meets tool version minimum"});
  return fail(ToolOpenError{C::not_installed, "tool executable and compatible package unavailable"});
}

void add_block_tool_answers(blocks::ExternalToolsCatalogue& catalogue, async::Runtime& runtime,
                            std::shared_ptr<ExtToolsState> state, ServicesSource services) {
  catalogue.state = [state, services](const content_rules::ToolEntry& entry) -> Result<json::Value, ToolOpenError> {
    const auto own = services ? services() : nullptr;
    if (!own) return blocks::unknown_installation_view(entry);
    return state_view(state, own, entry);
  };
  catalogue.install = [&runtime, state, services](const content_rules::ToolEntry& entry, blocks::ToolInstallMode mode,
                                                  const blocks::ToolStageCall& call) -> Result<json::Value, ToolOpenError> {
    const auto own = services ? services() : nullptr;
    if (!own) return fail(unavailable());
    const auto running = [&] { return tool_runs(state, own, entry); };
    auto evaluate = [&]() -> Result<ToolInstallNeed, ToolOpenError> {
      auto installed = read_tool_install_state(*own, entry);
      if (!installed) return fail(installed.error());
      return evaluate_tool_install_need(entry, *installed, call.minimum, mode, running);
    };
    auto need = evaluate();
    if (!need) return fail(need.error());
    json::Object answer;
    if (need->serves) {
      answer.insert_or_assign("installedVersion", version_or_null(need->installed_version));
      answer.insert_or_assign("changed", json::Value(false));
      return json::Value(std::move(answer));
    }
    // The network is needed from here on; a page that is offline is told
    // so before anything is taken or downloaded.
    if (!call.online) return fail(ToolOpenError{C::offline, std::string(tool_offline_text)});
    auto slot = state->registry()->begin_tool_operation(entry.id, JoinInstall::no);
    if (!slot) return fail(ToolOpenError{C::busy, "tool operation already in progress"});
    // Confirmed under the slot: what was decided still holds.
    auto confirmed = evaluate();
    if (!confirmed) return fail(confirmed.error());
    if (confirmed->serves) return fail(ToolOpenError{C::unavailable, "tool preparation changed after confirmation"});
    auto version = install_under_slot(runtime, state, own, entry, *slot);
    if (!version) return fail(version.error());
    auto installed = read_tool_install_state(*own, entry);
    if (!installed) return fail(installed.error());
    if (!meets_minimum(installed->version, call.minimum)) {
      return fail(ToolOpenError{C::failed, "prepared version could not be verified"});
    }
    answer.insert_or_assign("installedVersion", json::Value(*installed->version));
    answer.insert_or_assign("changed", json::Value(true));
    return json::Value(std::move(answer));
  };
  catalogue.open = [&runtime, state, services](const content_rules::ToolEntry& entry, const std::optional<std::string>& view,
                                               const blocks::ToolStageCall& call)
      -> Result<blocks::ToolOpenOutcome, ToolOpenError> {
    const auto own = services ? services() : nullptr;
    if (!own) return fail(unavailable());
    auto slot = state->registry()->begin_tool_operation(entry.id, JoinInstall::no);
    if (!slot) return fail(ToolOpenError{C::busy, "tool operation already in progress"});
    auto before = read_tool_install_state(*own, entry);
    if (!before) return fail(before.error());
    auto decision = decide_tool_open_action(entry, *before, call.minimum);
    if (!decision) return fail(decision.error());
    const bool prepared = *decision != ToolOpenDecision::launch;
    if (prepared) {
      if (!call.online) return fail(ToolOpenError{C::offline, std::string(tool_offline_text)});
      auto installed = install_under_slot(runtime, state, own, entry, *slot);
      if (!installed) return fail(installed.error());
    }
    const LaunchHooks hooks = launch_hooks_of(*own);
    if (hooks.is_exiting && hooks.is_exiting()) return fail(ToolOpenError{C::unavailable, "Lanternhall is shutting down"});
    auto now = read_tool_install_state(*own, entry);
    if (!now) return fail(now.error());
    const auto target = tool_start_target(*now);
    if (!target) {
      return fail(prepared ? ToolOpenError{C::failed, "prepared tool executable is missing"}
                           : ToolOpenError{C::not_installed, "tool executable is missing"});
    }
    if (!meets_minimum(now->version, call.minimum)) {
      return fail(prepared ? ToolOpenError{C::failed, "prepared tool did not reach version minimum"}
                           : ToolOpenError{C::outdated, "installed tool did not meet version minimum"});
    }
    if (!hooks.data_folder) return fail(ToolOpenError{C::unavailable, "Lanternhall home unavailable"});
    auto home = hooks.data_folder();
    if (!home) return fail(ToolOpenError{C::unavailable, "Lanternhall home unavailable"});
    const bool windows = is_windows_image(target->executable);
    PathForm form;
    if (windows) {
      form = [prefix = hooks.wine_prefix](const std::string& native) { return platform::wine_windows_path(prefix, native); };
    }
    const auto args = build_tool_command_line(home->string(), ToolAction::open, std::nullopt, std::nullopt, view, form);
    const auto command = tool_start_command(*target, args, windows, hooks.wine_prefix);
    auto started = state->registry()->start_tool_process_for_open(nullptr, [&] {
      return start_tool_process(hooks.start, command);
    });
    if (!started) {
      return fail(started.error() == RegistryRefusal::busy ? ToolOpenError{C::busy, "tool operation already in progress"}
                                                           : ToolOpenError{C::cancelled, "tool preparation paused"});
    }
    const ToolExitView seen = watch_tool_early_exit(*started, hooks.watch_limit);
    state->last_launches().record(hooks.roaming_folder ? hooks.roaming_folder() : std::nullopt, entry.id,
                                  tool_exit_view_value(seen), hooks.now_text ? hooks.now_text() : std::string());
    switch (seen.kind) {
      case ToolExitView::Kind::running: return blocks::ToolOpenOutcome::running;
      case ToolExitView::Kind::handed_off: return blocks::ToolOpenOutcome::handed_off;
      default: return fail(ToolOpenError{C::failed, "tool exited early"});
    }
  };
}

}  // namespace ridod::ext_tools
