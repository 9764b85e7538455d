/*
 * Fills a `RuntimeServices` with functions over the program's own parts and registers the commands
 * that run on it. The services are built first, since the command handlers copy the shared pointer
 * and so keep them alive. Nearly all lookups happen when a service is called, not while it is
 * being wired, so they see the state of that moment. The runtime is held by bare pointer or
 * reference throughout and must outlive both the services and the registered handlers.
 */
#include "program/runtime/runtime_commands.hpp"

#include "commands/consent/consent.hpp"
#include "commands/ext_tools/catalogue.hpp"
#include "commands/game_runtime/api/runtime_commands.hpp"
#include "commands/game_runtime/api/uninstaller.hpp"
#include "commands/game_runtime/engine/running_check.hpp"
#include "commands/ledger/ledger_store.hpp"
#include "commands/reports/capture.hpp"
#include "commands/uninstall_prep/uninstall_steps.hpp"
#include "core/async/runtime.hpp"
#include "core/async/spawn.hpp"
#include "core/fs/data_dirs.hpp"
#include "core/log/log.hpp"
#include "core/log/log_sink.hpp"
#include "core/transfer/engine.hpp"
#include "discovery/installed_apps.hpp"
#include "platform/secrets/credential_store.hpp"
#include "program/signed_content/session_commands.hpp"

namespace ridod::program {

namespace stdfs = std::filesystem;

std::shared_ptr<const runtime_api::RuntimeServices> program_runtime_services(ProgramRuntimeInputs inputs) {
  auto s = std::make_shared<runtime_api::RuntimeServices>();
  auto tools = inputs.tools;
  auto tool_services = inputs.tool_services;
  // The functions below copy this pointer, not the runtime, and use it unchecked, so
  // `inputs.runtime` must be set before this call; its default is null.
  async::Runtime* runtime = inputs.runtime;
  s->tool_entries = [tools, tool_services] {
    return ext_tools::current_tool_entries(*tools, tool_services->catalogue);
  };
  s->installed_tool_folder = [tool_services](const content_rules::ToolEntry& entry) -> std::optional<stdfs::path> {
    const auto found = tool_services->locate(entry.install);
    // An install reported as installed but without a folder counts as not found, so a returned
    // path comes from a located install.
    if (found.state != discovery::AppInstallState::installed || !found.folder) return std::nullopt;
    return found.folder;
  };
  s->runtime_profiles = [tools, tool_services, runtime]()
      -> Result<std::vector<content_rules::RuntimeProfile>, std::string> {
    // Profiles already held are returned at once; only without them does the caller's thread wait
    // for a load.
    if (auto held = ext_tools::held_production_catalogue(*tools)) return held->runtimes;
    auto loaded = async::block_on(*runtime, ext_tools::load_tools_catalogue(*tools, tool_services->catalogue,
                                                                             ext_tools::CatalogueRefresh::held_or_stored));
    // Two layers can fail: the outer result is empty when the load was cut short, the inner one
    // carries the load's own error text. The outer must be tested before it is dereferenced.
    if (!loaded) return fail(std::string("工具清单加载中断"));
    if (!*loaded) return fail(std::move(*loaded).error());
    // The load's value is used only for its error; the profiles come from the held catalogue, read
    // again. If none is held even after a successful load, the answer is an empty list and not a
    // failure.
    if (auto held = ext_tools::held_production_catalogue(*tools)) return held->runtimes;
    return std::vector<content_rules::RuntimeProfile>{};
  };
  runtime_api::wire_automatic_removal_guard(*s, tools);
  s->consent_recorded = [] {
    auto local = fs::resolve_app_data_dir();
    // A data folder that cannot be resolved reads as no consent, so an error here never counts as
    // acceptance.
    return local && consent::has_accepted_agreement(*local);
  };
  s->emit = inputs.emit;
  s->report = [](const runtime_api::RuntimeReport& r) {
    reports::queue_error_report(reports::FailedOperation{r.op, r.code, r.message, r.game, r.root});
  };
  s->remember_redaction = [](std::string_view root) {
    // Text that fails the path check is dropped silently, as is any root while no log sink is
    // installed.
    if (!runtime_api::is_safe_absolute_path_argument(root)) return;
    if (auto* sink = log::installed_log_sink()) log::remember_unique_name_ci(*sink, root);
  };
  s->log = [](std::string_view line) { log::write_log_line(line); };
  s->download = [runtime](const stdfs::path& folder, const std::string& file_name, const std::string& url,
                          const std::string& sha256, std::uint64_t size) -> Result<stdfs::path, std::string> {
    transfer::DownloadSource source{url, sha256, size, sha256};
    const transfer::DownloadOptions options;
    // Control and progress are defaults local to this call, so the service's caller can neither
    // follow nor steer the download through them. They stay alive while `block_on` waits.
    const transfer::DownloadControl control;
    const transfer::ProgressCallback no_progress;
    auto done = async::block_on(*runtime, transfer::download_resumable(*runtime, folder, file_name, source, options,
                                                                       control, no_progress));
    if (!done) return fail(std::string("下载中断了"));
    return std::move(*done);
  };
  s->local_data_folder = [] { return fs::resolve_app_data_dir(); };
  s->roaming_data_folder = []() -> Result<stdfs::path, std::string> {
    auto roaming = fs::resolve_roaming_data_dir();
    if (!roaming) return fail(std::string(fs::app_data_dir_failed_prefix) + roaming.error().display());
    return std::move(*roaming);
  };
  s->ledger_path = [] { return ledger::install_ledger_path(); };
  // Resolved once, while the services are filled, unlike the folder functions above. On failure
  // the field keeps its default, and a later call does not try again.
  if (auto roaming = fs::resolve_roaming_data_dir()) s->exe_cache_folder = *roaming / "cache" / "runtime-exe";
  s->read_uninstall_entry = [](std::string_view key) -> Result<runtime_api::UninstallEntry, runtime_api::UninstallEntryFailure> {
    const auto machine = discovery::read_discovery_machine();
    auto entry = discovery::read_uninstall_entry(*machine, key);
    if (!entry) {
      // Only a missing entry becomes `absent`; every other failure becomes `unreadable`, so a
      // failed read is not taken for a tool that is gone.
      return fail(entry.error() == discovery::AppUninstallEntryFailure::no_such_entry
                      ? runtime_api::UninstallEntryFailure::absent
                      : runtime_api::UninstallEntryFailure::unreadable);
    }
    return runtime_api::UninstallEntry{entry->display_version, entry->install_location};
  };
  s->tool_entry_current = [tools](const content_rules::ToolEntry& entry) {
    return ext_tools::is_current_catalogue_entry(*tools, entry);
  };
  // A running tool is asked to quit the way the exit asks it (a quit
  // request, 10 seconds, then ended); whatever of it still runs afterwards
  // is named, so a removal stops rather than removing it from under itself.
  s->hand_off_quit = [tools, tool_services](const content_rules::ToolEntry& entry)
      -> Result<std::vector<std::uint32_t>, std::string> {
    const auto hooks = ext_tools::running_hooks_of(tools, tool_services);
    RIDOD_TRY_VOID(ext_tools::hand_off_quit_to_running_tools(hooks, *tools->registry(), entry.id));
    // Listed after the hand-off, so that only processes that outlasted the quit are seen. A failed
    // hand-off or listing returns its error instead of an empty list, which would mean that
    // nothing is left.
    const auto running = RIDOD_TRY(ext_tools::list_running_tools(hooks));
    std::vector<std::uint32_t> left;
    for (const auto& tool : running) {
      // One tool may appear in several running items, so their process ids are joined: items with
      // {410, 412} and {977} give {410, 412, 977}.
      if (tool.tool.entry.id == entry.id) left.insert(left.end(), tool.pids.begin(), tool.pids.end());
    }
    return left;
  };
  s->run_uninstaller = [](const content_rules::ToolEntry& entry, bool purge, std::chrono::seconds limit) {
    const auto machine = discovery::read_discovery_machine();
    return runtime_api::run_tool_uninstaller(*machine, entry, purge, limit);
  };
  // The release the uninstall preparation makes of each tool, on the
  // keyring the tools read their items from.
  s->release_tool_account_link = [](const stdfs::path& local, std::string_view tool_id) {
    const std::shared_ptr<platform::CredentialStore> keyring =
        platform::CredentialStore::open_keyring_only(std::string(program::credential_service_name));
    uninstall_prep::detach_tool_account_link(local, tool_id, keyring);
  };
  s->watched_roots = inputs.watched;
  s->community_mods_operation = inputs.community_mods_operation;
  // In the three settle functions, as the composition fills them, true means a transaction is
  // still busy, not that it was settled.
  s->settle_mod_transaction = inputs.settle_mod_transaction;
  s->settle_mod_transactions_of_game = inputs.settle_mod_transactions_of_game;
  s->settle_mod_transactions_at_each_root = inputs.settle_mod_transactions_at_each_root;
  s->game_processes_running = [](std::string_view game) -> Result<bool, std::string> {
    auto stopped = runtime_engine::check_game_processes_stopped(game);
    if (stopped) return false;
    // The check answers "stopped", this service "running", so its success is false above. Only
    // waiting because of the running game gives true; waiting for another reason is an error, as
    // the question stays unanswered.
    if (stopped.error().state == RuntimeState::waiting &&
        stopped.error().detail.reason == RuntimeBlockReason::game_running) {
      return true;
    }
    return fail(stopped.error().display());
  };
  return s;
}

bool register_runtime_commands(shell::Dispatcher& d, async::Runtime& runtime,
                               std::shared_ptr<const runtime_api::RuntimeServices> services,
                               std::shared_ptr<platform::WindowSystem> windows) {
  using shell::CommandCall;
  using namespace runtime_api;
  // A body that runs on the runtime's services.
  const auto on_services = [&](void (*body)(CommandCall, std::shared_ptr<const RuntimeServices>, async::Runtime&)) {
    return [body, services, &runtime](CommandCall call) { body(std::move(call), services, runtime); };
  };
  bool all = d.register_deferred_command("runtime_status", on_services(answer_runtime_status_command));
  // `&=` evaluates its right side even when `all` is already false, so one failed registration
  // does not skip the rest. If "runtime_ensure" fails, the later commands are still registered and
  // the result is false.
  all &= d.register_deferred_command("runtime_ensure", on_services(answer_runtime_ensure_command));
  all &= d.register_deferred_command("runtime_check", on_services(answer_runtime_check_command));
  all &= d.register_deferred_command("runtime_restore_all", on_services(answer_runtime_restore_all_command));
  all &= d.register_deferred_command("is_exclusive_fullscreen", [windows, &runtime](CommandCall call) {
    answer_is_exclusive_fullscreen_command(std::move(call), windows, runtime);
  });
  all &= d.register_deferred_command("ext_tool_remove", on_services(answer_ext_tool_remove_command));
  // The body gets a plain reference, valid as long as this handler's own copy of the pointer
  // lives.
  all &= d.register_deferred_command("ext_tool_auto_remove_skip", [services](CommandCall call) {
    answer_ext_tool_auto_remove_skip_command(std::move(call), *services);
  });
  return all;
}

}  // namespace ridod::program
