#include "commands/game_runtime/api/runtime_commands.hpp"

#include <asio/post.hpp>

#include "commands/consent/consent.hpp"
#include "commands/ext_tools/catalogue.hpp"
#include "commands/game_runtime/api/ensure.hpp"
#include "commands/game_runtime/api/fullscreen.hpp"
#include "commands/game_runtime/api/restore.hpp"
#include "commands/game_runtime/api/status.hpp"
#include "commands/game_runtime/api/tool_removal.hpp"
#include "commands/game_runtime/api/uninstaller.hpp"
#include "commands/game_runtime/engine/running_check.hpp"
#include "commands/ledger/ledger_store.hpp"
#include "commands/reports/capture.hpp"
#include "core/async/runtime.hpp"
#include "core/async/spawn.hpp"
#include "core/fs/data_dirs.hpp"
#include "core/json/error.hpp"
#include "core/log/log.hpp"
#include "core/log/log_sink.hpp"
#include "core/transfer/engine.hpp"
#include "discovery/installed_apps.hpp"
#include "games/game_operations.hpp"
#include "platform/process_list.hpp"

namespace ridod::runtime_api {
namespace {

namespace stdfs = std::filesystem;

using Services = std::shared_ptr<const RuntimeServices>;

template <class Work>
void answer_in_pool(async::Runtime& runtime, const shell::Resolver& resolver, Work work) {
  asio::post(runtime.blocking_executor(), [resolver, work = std::move(work)]() mutable {
    try {
      work(resolver);
    } catch (const std::exception& e) {
      resolver.reject(json::Value(std::string(e.what())));
    }
  });
}

bool is_ascii_alnum(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

bool is_windows_absolute(std::string_view text) {
  if (text.size() >= 3 && ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z')) &&
      text[1] == ':' && (text[2] == '\\' || text[2] == '/')) {
    return true;
  }
  return text.starts_with("\\\\");
}

}  // namespace

bool is_safe_absolute_path_argument(std::string_view text) {
  if (text.size() > 1024) return false;
  for (const unsigned char c : text) {
    if (c == '"' || c < 32 || c == 127) return false;
  }
  // C1 controls are two UTF-8 bytes: C2 80 to C2 9F.
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) == 0xC2 && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      return false;
    }
  }
  return stdfs::path(std::string(text)).is_absolute() || is_windows_absolute(text);
}

bool is_acceptable_check_target(std::string_view game_key, std::string_view root) {
  return is_ascii_alnum(game_key) && is_safe_absolute_path_argument(root);
}

void start_runtime_repair_check(Services services, async::Runtime& runtime, std::string_view game_key,
                                std::string_view root, std::string_view trigger, RepairCheckDone done) {
  auto handle = async::game_operation_lock(game_key, stdfs::path(std::string(root)));
  auto* started = std::get_if<async::StartedGameOperation>(&handle);
  if (started == nullptr) {
    if (done) done(RepairCheckOutcome::met_another_operation);
    return;
  }
  auto held = std::make_shared<async::StartedGameOperation>(std::move(*started));
  asio::post(runtime.blocking_executor(), [services = std::move(services), held, game = std::string(game_key),
                                           root = std::string(root), trigger = std::string(trigger),
                                           done = std::move(done)] {
    auto outcome = RepairCheckOutcome::ran;
    try {
      outcome = run_runtime_repair_check(*services, game, root, trigger);
    } catch (const std::exception& e) {
      if (services->log) services->log(std::string(repair_check_failed_prefix) + e.what());
    }
    // Told before the entry is given back: whoever finds the root free
    // again also finds the check's outcome where `done` put it.
    if (done) done(outcome);
    async::finish_game_operation(std::move(*held));
  });
}

RepairLauncher automatic_repair_launcher(Services services, async::Runtime& runtime,
                                         std::shared_ptr<DueRepairs> due) {
  return [services = std::move(services), &runtime, due = std::move(due)](
             std::string_view game, std::string_view root, std::string_view reason) {
    start_runtime_repair_check(services, runtime, game, root, reason,
                               [due, game = std::string(game), root = std::string(root),
                                reason = std::string(reason)](RepairCheckOutcome outcome) {
                                 if (outcome == RepairCheckOutcome::met_another_operation && due) {
                                   due->add(game, root, reason);
                                 }
                               });
  };
}

void wire_automatic_removal_guard(RuntimeServices& services, std::shared_ptr<ext_tools::ExtToolsState> tools) {
  services.runtime_not_installing = [tools]() -> Result<RuntimeHold, std::string> {
    auto registered = ext_tools::ensure_game_runtime_not_installing(*tools->registry());
    if (!registered) return fail(std::move(registered).error());
    return RuntimeHold(std::make_shared<ext_tools::InstallRegistration>(std::move(*registered)));
  };
  services.admit_automatic_removal = [tools](std::string_view id) -> Result<RuntimeHold, SkipReason> {
    const auto take_permit = []() -> ext_tools::RuntimePermitHold {
      auto permit = RuntimePermit::try_take();
      if (!permit) return {};
      return std::make_shared<RuntimePermit>(std::move(*permit));
    };
    auto guard = ext_tools::begin_tool_removal_guard(tools->removal_sets(), std::string(id), take_permit,
                                                     *tools->registry());
    if (!guard) {
      switch (guard.error()) {
        case ext_tools::RemovalRefusal::already_tried:
          return fail(SkipReason::already_tried);
        case ext_tools::RemovalRefusal::operation_busy:
          return fail(SkipReason::operation_busy);
        case ext_tools::RemovalRefusal::job_busy:
          return fail(SkipReason::job_busy);
      }
      return fail(SkipReason::guard_failed);
    }
    return RuntimeHold(std::make_shared<ext_tools::ToolRemovalGuard>(std::move(*guard)));
  };
  services.mark_automatic_removal_tried = [tools](std::string_view id) { return tools->removal_sets()->mark_tried(id); };
}

std::shared_ptr<const RuntimeServices> program_runtime_services(ProgramRuntimeInputs inputs) {
  auto s = std::make_shared<RuntimeServices>();
  auto tools = inputs.tools;
  auto tool_services = inputs.tool_services;
  async::Runtime* runtime = inputs.runtime;
  s->tool_entries = [tools, tool_services] {
    return ext_tools::current_tool_entries(*tools, tool_services->catalogue);
  };
  s->installed_tool_folder = [tool_services](const content_rules::ToolEntry& entry) -> std::optional<stdfs::path> {
    const auto found = tool_services->locate(entry.install);
    if (found.state != discovery::AppInstallState::installed || !found.folder) return std::nullopt;
    return found.folder;
  };
  s->runtime_profiles = [tools, tool_services, runtime]()
      -> Result<std::vector<content_rules::RuntimeProfile>, std::string> {
    if (auto held = ext_tools::held_production_catalogue(*tools)) return held->runtimes;
    auto loaded = async::block_on(*runtime, ext_tools::load_tools_catalogue(*tools, tool_services->catalogue,
                                                                             ext_tools::CatalogueRefresh::held_or_stored));
    if (!loaded) return fail(std::string("工具清单加载中断"));
    if (!*loaded) return fail(std::move(*loaded).error());
    if (auto held = ext_tools::held_production_catalogue(*tools)) return held->runtimes;
    return std::vector<content_rules::RuntimeProfile>{};
  };
  wire_automatic_removal_guard(*s, tools);
  s->consent_recorded = [] {
    auto local = fs::resolve_app_data_dir();
    return local && consent::has_accepted_agreement(*local);
  };
  s->emit = inputs.emit;
  s->report = [](const RuntimeReport& r) {
    reports::queue_error_report(reports::FailedOperation{r.op, r.code, r.message, r.game, r.root});
  };
  s->remember_redaction = [](std::string_view root) {
    if (!is_safe_absolute_path_argument(root)) return;
    if (auto* sink = log::installed_log_sink()) log::remember_unique_name_ci(*sink, root);
  };
  s->log = [](std::string_view line) { log::write_log_line(line); };
  s->download = [runtime](const stdfs::path& folder, const std::string& file_name, const std::string& url,
                          const std::string& sha256, std::uint64_t size) -> Result<stdfs::path, std::string> {
    transfer::DownloadSource source{url, sha256, size, sha256};
    const transfer::DownloadOptions options;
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
  if (auto roaming = fs::resolve_roaming_data_dir()) s->exe_cache_folder = *roaming / "cache" / "runtime-exe";
  s->read_uninstall_entry = [](std::string_view key) -> Result<UninstallEntry, UninstallEntryFailure> {
    const auto machine = discovery::read_discovery_machine();
    auto entry = discovery::read_uninstall_entry(*machine, key);
    if (!entry) {
      return fail(entry.error() == discovery::AppUninstallEntryFailure::no_such_entry ? UninstallEntryFailure::absent
                                                                                       : UninstallEntryFailure::unreadable);
    }
    return UninstallEntry{entry->display_version, entry->install_location};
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
    const auto running = RIDOD_TRY(ext_tools::list_running_tools(hooks));
    std::vector<std::uint32_t> left;
    for (const auto& tool : running) {
      if (tool.tool.entry.id == entry.id) left.insert(left.end(), tool.pids.begin(), tool.pids.end());
    }
    return left;
  };
  s->run_uninstaller = [](const content_rules::ToolEntry& entry, bool purge, std::chrono::seconds limit) {
    const auto machine = discovery::read_discovery_machine();
    return run_tool_uninstaller(*machine, entry, purge, limit);
  };
  s->watched_roots = inputs.watched;
  s->community_mods_operation = inputs.community_mods_operation;
  s->settle_mod_transaction = inputs.settle_mod_transaction;
  s->settle_mod_transactions_of_game = inputs.settle_mod_transactions_of_game;
  s->settle_mod_transactions_at_each_root = inputs.settle_mod_transactions_at_each_root;
  s->game_processes_running = [](std::string_view game) -> Result<bool, std::string> {
    auto stopped = runtime_engine::check_game_processes_stopped(game);
    if (stopped) return false;
    if (stopped.error().state == RuntimeState::waiting &&
        stopped.error().detail.reason == RuntimeBlockReason::game_running) {
      return true;
    }
    return fail(stopped.error().display());
  };
  return s;
}

bool register_runtime_commands(shell::Dispatcher& d, async::Runtime& runtime, Services services,
                               std::shared_ptr<platform::WindowSystem> windows) {
  auto game_and_root = [](const shell::CommandCall& call) -> Result<std::pair<std::string, std::string>, json::Value> {
    auto game = shell::command_argument<std::string>(call, "game");
    if (!game) return fail(std::move(game).error());
    auto root = shell::command_argument<std::string>(call, "root");
    if (!root) return fail(std::move(root).error());
    return std::pair{std::move(*game), std::move(*root)};
  };
  bool all = d.register_deferred_command("runtime_status", [&runtime, services, game_and_root](shell::CommandCall call) {
    auto args = game_and_root(call);
    if (!args) return call.resolver.reject(args.error());
    answer_in_pool(runtime, call.resolver, [services, args = std::move(*args)](const shell::Resolver& r) {
      auto status = answer_runtime_status(*services, args.first, args.second);
      if (!status) return r.reject(json::Value(std::move(status).error()));
      r.resolve(runtime_status_value(*status));
    });
  });
  all &= d.register_deferred_command("runtime_ensure", [&runtime, services, game_and_root](shell::CommandCall call) {
    auto args = game_and_root(call);
    if (!args) return call.resolver.reject(args.error());
    auto reason = shell::command_argument<std::string>(call, "reason");
    if (!reason) return call.resolver.reject(reason.error());
    answer_in_pool(runtime, call.resolver,
                   [services, args = std::move(*args), reason = std::move(*reason)](const shell::Resolver& r) {
                     auto status = ensure_runtime_and_report(*services, args.first, args.second, reason);
                     if (!status) return r.reject(json::Value(std::move(status).error()));
                     r.resolve(runtime_status_value(*status));
                   });
  });
  all &= d.register_deferred_command("runtime_check", [&runtime, services, game_and_root](shell::CommandCall call) {
    auto args = game_and_root(call);
    if (!args) return call.resolver.reject(args.error());
    if (!is_acceptable_check_target(args->first, args->second)) {
      return call.resolver.reject(json::Value(std::string(invalid_game_folder_text)));
    }
    start_runtime_repair_check(services, runtime, args->first, args->second, "page");
    call.resolver.resolve(json::Value(nullptr));
  });
  all &= d.register_deferred_command("runtime_restore_all", [&runtime, services, game_and_root](shell::CommandCall call) {
    auto args = game_and_root(call);
    if (!args) return call.resolver.reject(args.error());
    answer_in_pool(runtime, call.resolver, [services, args = std::move(*args)](const shell::Resolver& r) {
      auto restored = restore_game_runtime(*services, args.first, args.second);
      if (!restored) return r.reject(json::Value(std::move(restored).error()));
      r.resolve(ledger::write_restore_result(*restored));
    });
  });
  all &= d.register_deferred_command("is_exclusive_fullscreen", [&runtime, windows](shell::CommandCall call) {
    answer_in_pool(runtime, call.resolver, [windows](const shell::Resolver& r) {
      r.resolve(json::Value(windows && is_exclusive_fullscreen(*windows)));
    });
  });
  all &= d.register_deferred_command("ext_tool_remove", [&runtime, services](shell::CommandCall call) {
    auto id = shell::command_argument<std::string>(call, "id");
    if (!id) return call.resolver.reject(id.error());
    auto purge = shell::command_argument<bool>(call, "purge");
    if (!purge) return call.resolver.reject(purge.error());
    auto automatic = shell::command_argument<std::optional<bool>>(call, "automatic");
    if (!automatic) return call.resolver.reject(automatic.error());
    answer_in_pool(runtime, call.resolver,
                   [services, id = std::move(*id), purge = *purge,
                    automatic = automatic->value_or(false)](const shell::Resolver& r) {
                     auto steps = ext_tool_remove(*services, id, purge, automatic);
                     if (!steps) return r.reject(json::Value(std::move(steps).error()));
                     r.resolve(steps_answer_value(*steps));
                   });
  });
  all &= d.register_deferred_command("ext_tool_auto_remove_skip", [services](shell::CommandCall call) {
    auto id = shell::command_argument<std::string>(call, "id");
    if (!id) return call.resolver.reject(id.error());
    auto reason = shell::command_argument<std::string>(call, "reason");
    if (!reason) return call.resolver.reject(reason.error());
    const auto matched = match_skip_reason(*reason);
    if (!matched) {
      // The argument error every command gives for a word outside its list.
      return call.resolver.reject(json::Value(json::command_invalid_args(
          "reason", "ext_tool_auto_remove_skip", json::unknown_variant(*reason, skip_reason_words()).message())));
    }
    if (!is_valid_tool_id(*id)) return call.resolver.reject(json::Value(std::string(invalid_tool_id_text)));
    (void)record_automatic_removal_skip(*services, *id, *matched);
    call.resolver.resolve(json::Value(nullptr));
  });
  return all;
}

}  // namespace ridod::runtime_api
