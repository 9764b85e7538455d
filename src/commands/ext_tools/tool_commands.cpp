// The bodies of the tool commands that install, start and quit the maker's
// tools, and of the consent commands; the exit's view of the tools; the
// tray's items.
#include <algorithm>
#include <chrono>
#include <exception>
#include <set>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include "commands/cloud_save_settings/cloud_save_settings.hpp"
#include "commands/consent/consent_store.hpp"
#include "commands/ext_tools/ext_tools_commands.hpp"
#include "core/async/runtime.hpp"
#include "core/base/utc_time.hpp"
#include "core/log/diagnostics_files.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"

namespace ridod::ext_tools {
namespace {

using shell::CommandAnswer;
using shell::CommandCall;
using Services = std::shared_ptr<const ExtToolsServices>;
using State = std::shared_ptr<ExtToolsState>;

json::Value text_value(std::string text) { return json::Value(std::move(text)); }

std::string now_rfc3339() {
  return format_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()),
                        UtcSuffix::plus_zero);
}

// A blocking job whose failure by an exception rejects with `prefix` and
// the reason.
template <class Body>
void run_tool_job(async::Runtime& runtime, const CommandCall& call, std::string prefix, Body body) {
  asio::post(runtime.blocking_executor(),
             [resolver = call.resolver, prefix = std::move(prefix), body = std::move(body)]() mutable {
               try {
                 resolver.answer(body());
               } catch (const std::exception& e) {
                 resolver.reject(text_value(prefix + e.what()));
               }
             });
}

// A consent answered may let the automatic cloud uploads go on: the
// watcher of the uploads is woken.
CommandAnswer consent_answer_woken(CommandAnswer answer) {
  if (answer) cloud_settings::CloudWakeSignal::instance().wake();
  return answer;
}

std::optional<content_rules::ToolEntry> held_entry_of(const ExtToolsState& state, std::string_view id) {
  auto entry = cached_tool_entry(state, id);
  if (!entry) return std::nullopt;
  return std::move(*entry);
}

}  // namespace

// ---- consent

CommandAnswer consent_startup(ExtToolsState& state, const std::filesystem::path& folder,
                              const std::optional<std::string>& version, const std::string& now) {
  std::lock_guard initialised(state.consent_mutex());
  if (state.consent_initialised()) {
    auto read = consent::read_client_state(folder, consent::Quarantine::no);
    if (!read) return fail(text_value(read.error()));
    return read->accepted ? consent::acceptance_value(*read->accepted) : json::Value();
  }
  std::lock_guard files(consent::consent_files_lock());
  auto read = consent::read_client_state(folder, consent::Quarantine::yes);
  if (!read) return fail(text_value(read.error()));
  consent::ClientState client = std::move(*read);
  const auto staged = consent::read_staged_acceptance(folder);
  const std::string current = consent::agreement_version(consent::current_agreement());
  std::optional<consent::Acceptance> accepted;
  const bool promoted = staged && staged->version == current;
  if (promoted) {
    accepted = staged;
  } else {
    if (auto removed = consent::remove_file_if_present(folder / consent::consent_pending_file); !removed)
      return fail(text_value(removed.error()));
    if (client.accepted && consent::find_agreement(client.accepted->version) != nullptr) {
      accepted = client.accepted;
    } else if (version) {
      accepted = consent::acceptance_for_version(folder, client, *version, now);
    }
  }
  if (auto stored = consent::store_consent(folder, client, accepted); !stored) return fail(text_value(stored.error()));
  if (promoted) {
    // A cut here leaves the staged acceptance beside the stored one: the
    // next start promotes it again, to the same result.
    platform::crash_point(crash_consent_promoted_before_pending_removed);
    if (auto removed = consent::remove_file_if_present(folder / consent::consent_pending_file); !removed)
      return fail(text_value(removed.error()));
  }
  state.consent_initialised() = true;
  return client.accepted ? consent::acceptance_value(*client.accepted) : json::Value();
}

CommandAnswer consent_sync(const std::filesystem::path& folder, const std::string& version, bool accepted,
                           const std::string& now) {
  std::lock_guard files(consent::consent_files_lock());
  auto read = consent::read_client_state(folder, consent::Quarantine::yes);
  if (!read) return fail(text_value(read.error()));
  consent::ClientState client = std::move(*read);
  std::optional<consent::Acceptance> next;
  if (accepted) next = consent::acceptance_for_version(folder, client, version, now);
  if (auto stored = consent::store_consent(folder, client, next); !stored) return fail(text_value(stored.error()));
  return json::Value();
}

CommandAnswer consent_stage_update(ExtToolsState& state, const std::filesystem::path& folder, std::string version,
                                   std::string at) {
  std::lock_guard initialised(state.consent_mutex());
  if (!state.consent_initialised()) return fail(text_value("同意记录还没初始化"));
  const consent::Acceptance staged{std::move(version), std::move(at), consent::ConsentStage::update};
  if (!consent::is_valid_staged_acceptance(staged)) return fail(text_value("更新协议记录无效"));
  std::lock_guard files(consent::consent_files_lock());
  auto text = json::to_json_text(staged);
  if (!text) return fail(text_value("更新协议记录无效"));
  if (auto written = consent::write_consent_text(folder / consent::consent_pending_file, *text); !written)
    return fail(text_value(written.error()));
  return json::Value();
}

namespace {

// ---- install

asio::awaitable<void> answer_install(async::Runtime& runtime, shell::Resolver resolver, State state,
                                     Services services, std::string id, std::optional<std::string> resume) {
  auto installing = install_tool_by_id(runtime, state, services, std::move(id), std::move(resume));
  auto outcome = co_await std::move(installing);
  if (outcome) {
    resolver.resolve(json::Value(*outcome));
  } else {
    resolver.reject(install_error_value(outcome.error()));
  }
}

CommandAnswer launch_answer(const State& state, const Services& services, const content_rules::ToolEntry& entry,
                            const LaunchRequest& request) {
  const LaunchHooks hooks = launch_hooks_of(*services);
  if (hooks.is_exiting && hooks.is_exiting()) return fail(text_value(std::string(exiting_launch_text)));
  if (request.action == ToolAction::quit) {
    auto summary = hand_off_quit_to_running_tools(running_hooks_of(state, services), *state->registry(), entry.id);
    if (!summary) return fail(text_value(summary.error()));
    if (summary->failed > 0) return fail(text_value("工具没能退出"));
    return tool_exit_view_value({ToolExitView::Kind::handed_off, std::nullopt});
  }
  auto view = launch_tool(hooks, *state->registry(), state->last_launches(), entry, request);
  if (!view) return fail(text_value(view.error()));
  return tool_exit_view_value(*view);
}

}  // namespace

InstallHooks install_hooks_of(const ExtToolsServices& services) {
  InstallHooks hooks;
  hooks.locate = services.locate;
  hooks.read_entry = services.read_entry;
  if (services.emit) {
    hooks.emit_progress = [emit = services.emit](json::Value payload) { emit("ext-tool-install", std::move(payload)); };
  }
  hooks.signer = services.signer;
  // The installer runs in the prefix the tools run in, so the entry it
  // writes is the one the confirmation and later starts read.
  if (services.run_installer) {
    hooks.run_installer = [run = services.run_installer, prefix = services.wine_prefix](
                              platform::File& installer, const std::vector<std::string>& args) {
      return run(installer, args, prefix);
    };
  }
  hooks.log = services.log;
  hooks.download = services.download;
  hooks.confirm_window = services.confirm_window;
  return hooks;
}

LaunchHooks launch_hooks_of(const ExtToolsServices& services) {
  LaunchHooks hooks;
  hooks.locate = services.locate;
  hooks.data_folder = services.catalogue.data_folder;
  hooks.roaming_folder = services.roaming_folder;
  hooks.wine_prefix = services.wine_prefix;
  hooks.start = services.start;
  hooks.snapshot = services.snapshot;
  hooks.record_event = services.record_event;
  hooks.is_exiting = services.is_exiting;
  hooks.now_text = services.now_text ? services.now_text : std::function<std::string()>(now_rfc3339);
  hooks.watch_limit = services.watch_limit;
  return hooks;
}

RunningToolsHooks running_hooks_of(const State& state, const Services& services) {
  RunningToolsHooks hooks;
  hooks.entries = [state, services] { return current_tool_entries(*state, services->catalogue); };
  hooks.locate = services->locate;
  hooks.snapshot = services->snapshot;
  hooks.user_id = platform::current_user_id();
  hooks.launch = launch_hooks_of(*services);
  hooks.log = services->log;
  hooks.quit_wait = services->quit_wait;
  return hooks;
}

asio::awaitable<InstallOutcome> install_tool_by_id(async::Runtime& runtime, State state, Services services,
                                                   std::string id, std::optional<std::string> resume_sha256) {
  const auto unavailable = ToolInstallError::of(InstallErrorKind::unavailable);
  const auto entry = held_entry_of(*state, id);
  if (!services->catalogue.data_folder) co_return fail(unavailable);
  auto folder = services->catalogue.data_folder();
  if (!entry || !folder) co_return fail(unavailable);
  auto checked = check_install_request(entry, *folder, resume_sha256);
  if (!checked) co_return fail(checked.error());
  auto begun = state->registry()->begin_install_task(id);
  if (!begun) co_return fail(ToolInstallError::of(InstallErrorKind::busy));
  auto registration = std::move(begun->registration);
  std::promise<InstallOutcome> publish = std::move(begun->outcome);
  InstallOutcome outcome = fail(unavailable);
  const InstallHooks hooks = install_hooks_of(*services);
  try {
    auto installing = run_tool_install(runtime, hooks, state->registry(), *checked, *folder, registration.task());
    outcome = co_await std::move(installing);
  } catch (const std::exception& e) {
    outcome = fail(ToolInstallError::of(InstallErrorKind::download, e.what()));
  }
  publish.set_value(outcome);
  { auto ended = std::move(registration); }
  co_return outcome;
}

void spawn_tray_tool_action(async::Runtime& runtime, State state, Services services, std::string id, bool quit) {
  if (services->is_exiting && services->is_exiting()) return;
  asio::post(runtime.blocking_executor(), [state, services, id = std::move(id), quit] {
    if (quit) {
      (void)hand_off_quit_to_running_tools(running_hooks_of(state, services), *state->registry(), id);
      return;
    }
    const auto entries = current_tool_entries(*state, services->catalogue);
    auto entry = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.id == id; });
    if (entry == entries.end() || state->registry()->is_installing(id)) return;
    (void)launch_tool(launch_hooks_of(*services), *state->registry(), state->last_launches(), *entry, LaunchRequest{});
  });
}

std::vector<std::pair<std::string, std::string>> running_tool_titles(const State& state, const Services& services,
                                                                     const std::vector<platform::RunningProcess>& snapshot) {
  const auto installed = list_installed_tools(current_tool_entries(*state, services->catalogue), services->locate);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& tool : match_running_tool_processes(installed, snapshot, platform::current_user_id())) {
    out.emplace_back(tool.tool.entry.id, tool.tool.entry.name);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second < b.second || (a.second == b.second && a.first < b.first); });
  return out;
}

// ---- the exit

std::optional<std::vector<std::string>> ExtToolsExitGate::begin_tools_exit() {
  const auto services = services_ ? services_() : nullptr;
  auto log = services && services->log ? services->log : std::function<void(std::string)>();
  auto names = state_->registry()->begin_exit_pause_installs(
      [](const std::filesystem::path& path, std::string_view text) {
        return log::write_diagnostics_file_atomically(path, text);
      },
      log);
  if (!names) return std::nullopt;
  return std::move(*names);
}

bool ExtToolsExitGate::close_install_gate_if_idle() { return state_->registry()->close_registry_if_idle(); }
bool ExtToolsExitGate::is_any_tool_installing() { return state_->registry()->any_install_running(); }
void ExtToolsExitGate::wait_for_change() { state_->registry()->wait_installs_changed(std::chrono::milliseconds(250)); }
void ExtToolsExitGate::reopen_tools_after_exit() { state_->registry()->reopen_registry(); }
bool ExtToolsExitGate::is_game_runtime_installing() { return state_->registry()->is_game_runtime_installing(); }

Result<shell::ToolQuitSummary, std::string> ExtToolsExitGate::hand_off_quit_to_running_tools() {
  const auto services = services_ ? services_() : nullptr;
  if (!services) return shell::ToolQuitSummary{};
  auto summary = RIDOD_TRY(ext_tools::hand_off_quit_to_running_tools(running_hooks_of(state_, services),
                                                                     *state_->registry(), std::nullopt));
  return shell::ToolQuitSummary{summary.observed, summary.forced, summary.failed, summary.quit_tools};
}

Result<std::vector<std::string>, std::string> ExtToolsExitGate::running_tool_names() {
  const auto services = services_ ? services_() : nullptr;
  if (!services) return std::vector<std::string>{};
  auto running = RIDOD_TRY(list_running_tools(running_hooks_of(state_, services)));
  std::vector<std::string> names;
  for (const auto& tool : running) names.push_back(tool.tool.entry.name);
  return names;
}

// ---- the command bodies

namespace {

Result<std::filesystem::path, std::string> consent_folder_of(const ExtToolsServices& services) {
  if (!services.catalogue.data_folder) return fail(std::string("获取应用数据目录失败"));
  return services.catalogue.data_folder();
}

}  // namespace

void answer_ext_tool_install(CommandCall call, State state, Services services, async::Runtime& runtime) {
  auto id = shell::command_argument<std::string>(call, "id");
  if (!id) return call.resolver.reject(id.error());
  auto resume = shell::command_argument<std::optional<std::string>>(call, "resumeSha256");
  if (!resume) return call.resolver.reject(resume.error());
  asio::co_spawn(runtime.executor(),
                 answer_install(runtime, call.resolver, std::move(state), std::move(services), std::move(*id),
                                std::move(*resume)),
                 [resolver = call.resolver](std::exception_ptr error) {
                   if (error) {
                     resolver.reject(
                         install_error_value(ToolInstallError::of(InstallErrorKind::download, "install task failed")));
                   }
                 });
}

CommandAnswer answer_ext_tool_install_pause(const CommandCall& call, const ExtToolsState& state) {
  auto id = shell::command_argument<std::string>(call, "id");
  if (!id) return fail(id.error());
  if (!held_entry_of(state, *id)) return fail(text_value(std::string(unknown_tool_text)));
  return json::Value(state.registry()->pause_install_by_id(*id));
}

void answer_ext_tool_launch(CommandCall call, State state, Services services, async::Runtime& runtime) {
  using shell::command_argument;
  auto id = command_argument<std::string>(call, "id");
  if (!id) return call.resolver.reject(id.error());
  auto action_text = command_argument<std::string>(call, "action");
  if (!action_text) return call.resolver.reject(action_text.error());
  LaunchRequest request;
  auto game_dir = command_argument<std::optional<std::string>>(call, "gameDir");
  if (!game_dir) return call.resolver.reject(game_dir.error());
  auto region = command_argument<std::optional<std::string>>(call, "region");
  if (!region) return call.resolver.reject(region.error());
  auto game_pid = command_argument<std::optional<std::uint32_t>>(call, "gamePid");
  if (!game_pid) return call.resolver.reject(game_pid.error());
  auto view = command_argument<std::optional<std::string>>(call, "view");
  if (!view) return call.resolver.reject(view.error());
  const auto entry = held_entry_of(*state, *id);
  if (!entry) return call.resolver.reject(text_value(std::string(unknown_tool_text)));
  if (state->registry()->is_installing(*id)) return call.resolver.reject(text_value(std::string(tool_installing_text)));
  const auto action = parse_launch_action(*action_text);
  if (!action) return call.resolver.reject(text_value("不认识的动作"));
  request.action = *action;
  request.game_dir = std::move(*game_dir);
  request.region = std::move(*region);
  request.game_pid = *game_pid;
  request.view = std::move(*view);
  run_tool_job(runtime, call, "打开工具失败: ",
               [state = std::move(state), services = std::move(services), entry = *entry, request] {
                 return launch_answer(state, services, entry, request);
               });
}

void answer_ext_tools_running(CommandCall call, State state, Services services, async::Runtime& runtime) {
  auto ids = shell::command_argument<std::vector<std::string>>(call, "ids");
  if (!ids) return call.resolver.reject(ids.error());
  run_tool_job(runtime, call, "读取本机信息失败: ",
               [state = std::move(state), services = std::move(services), ids = std::move(*ids)]() -> CommandAnswer {
                 json::Array out;
                 if (ids.empty()) return json::Value(std::move(out));
                 auto running = list_running_tools(running_hooks_of(state, services));
                 if (!running) return fail(text_value(running.error()));
                 for (const auto& tool : *running) {
                   if (std::find(ids.begin(), ids.end(), tool.tool.entry.id) != ids.end()) {
                     out.emplace_back(tool.tool.entry.id);
                   }
                 }
                 return json::Value(std::move(out));
               });
}

void answer_ext_consent_startup(CommandCall call, State state, Services services, async::Runtime& runtime) {
  auto version = shell::command_argument<std::optional<std::string>>(call, "version");
  if (!version) return call.resolver.reject(version.error());
  auto folder = consent_folder_of(*services);
  if (!folder) return call.resolver.reject(text_value(folder.error()));
  run_tool_job(runtime, call, "", [state = std::move(state), folder = *folder, version = std::move(*version)] {
    return consent_answer_woken(consent_startup(*state, folder, version, now_rfc3339()));
  });
}

void answer_ext_consent_sync(CommandCall call, Services services, async::Runtime& runtime) {
  auto version = shell::command_argument<std::string>(call, "version");
  if (!version) return call.resolver.reject(version.error());
  auto accepted = shell::command_argument<bool>(call, "accepted");
  if (!accepted) return call.resolver.reject(accepted.error());
  auto folder = consent_folder_of(*services);
  if (!folder) return call.resolver.reject(text_value(folder.error()));
  run_tool_job(runtime, call, "保存同意标记失败: ",
               [folder = *folder, version = std::move(*version), accepted = *accepted] {
                 return consent_answer_woken(consent_sync(folder, version, accepted, now_rfc3339()));
               });
}

void answer_ext_consent_stage_update(CommandCall call, State state, Services services, async::Runtime& runtime) {
  auto version = shell::command_argument<std::string>(call, "version");
  if (!version) return call.resolver.reject(version.error());
  auto at = shell::command_argument<std::string>(call, "at");
  if (!at) return call.resolver.reject(at.error());
  auto folder = consent_folder_of(*services);
  if (!folder) return call.resolver.reject(text_value(folder.error()));
  run_tool_job(runtime, call, "",
               [state = std::move(state), folder = *folder, version = std::move(*version), at = std::move(*at)] {
                 return consent_answer_woken(consent_stage_update(*state, folder, version, at));
               });
}

}  // namespace ridod::ext_tools
