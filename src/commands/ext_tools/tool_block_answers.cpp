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

// Installed at the package's version (or above): nothing to install.
bool is_current(const discovery::InstallLookup& lookup, const content_rules::ToolEntry& entry) {
  if (lookup.state != discovery::AppInstallState::installed || !lookup.executable) return false;
  if (!entry.install.package) return true;
  const auto installed = lookup.version ? parse_tool_version(*lookup.version) : std::nullopt;
  const auto offered = parse_tool_version(entry.install.package->version);
  return installed && offered && !(*installed < *offered);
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

}  // namespace

void add_block_tool_answers(blocks::ExternalToolsCatalogue& catalogue, async::Runtime& runtime,
                            std::shared_ptr<ExtToolsState> state, ServicesSource services) {
  catalogue.state = [state, services](const content_rules::ToolEntry& entry) -> Result<json::Value, ToolOpenError> {
    const auto own = services ? services() : nullptr;
    if (!own) return blocks::unknown_installation_view(entry);
    return state_view(state, own, entry);
  };
  catalogue.install = [&runtime, state, services](const content_rules::ToolEntry& entry,
                                                  blocks::ToolInstallMode) -> Result<json::Value, ToolOpenError> {
    const auto own = services ? services() : nullptr;
    if (!own) return fail(unavailable());
    auto slot = state->registry()->begin_tool_operation(entry.id, JoinInstall::no);
    if (!slot) return fail(ToolOpenError{C::busy, "tool operation already in progress"});
    const auto lookup = own->locate ? own->locate(entry.install) : discovery::InstallLookup{};
    json::Object answer;
    if (is_current(lookup, entry)) {
      answer.insert_or_assign("installedVersion", version_or_null(lookup.version));
      answer.insert_or_assign("changed", json::Value(false));
      return json::Value(std::move(answer));
    }
    auto version = install_under_slot(runtime, state, own, entry, *slot);
    if (!version) return fail(version.error());
    answer.insert_or_assign("installedVersion", json::Value(*version));
    answer.insert_or_assign("changed", json::Value(true));
    return json::Value(std::move(answer));
  };
  catalogue.open = [&runtime, state, services](const content_rules::ToolEntry& entry, const std::optional<std::string>& view)
      -> Result<blocks::ToolOpenOutcome, ToolOpenError> {
    const auto own = services ? services() : nullptr;
    if (!own) return fail(unavailable());
    auto slot = state->registry()->begin_tool_operation(entry.id, JoinInstall::no);
    if (!slot) return fail(ToolOpenError{C::busy, "tool operation already in progress"});
    const auto lookup = own->locate ? own->locate(entry.install) : discovery::InstallLookup{};
    const bool prepared = !is_current(lookup, entry);
    if (prepared) {
      auto installed = install_under_slot(runtime, state, own, entry, *slot);
      if (!installed) return fail(installed.error());
    }
    const LaunchHooks hooks = launch_hooks_of(*own);
    if (hooks.is_exiting && hooks.is_exiting()) return fail(ToolOpenError{C::unavailable, "Lanternhall is shutting down"});
    const auto target = tool_start_target(own->locate ? own->locate(entry.install) : discovery::InstallLookup{});
    if (!target) {
      return fail(prepared ? ToolOpenError{C::failed, "prepared tool executable is missing"}
                           : ToolOpenError{C::not_installed, "tool executable is missing"});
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
