#include "commands/ext_tools/ext_tools_commands.hpp"

#include <chrono>
#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include "commands/reports/capture.hpp"
#include "commands/sessions/session_file.hpp"
#include "content_rules/identifier_rules.hpp"
#include "core/async/runtime.hpp"
#include "core/base/utc_time.hpp"
#include "core/fs/data_dirs.hpp"
#include "discovery/finders.hpp"
#include "core/log/log.hpp"
#include "shell/core/tray_model.hpp"

namespace ridod::ext_tools {
namespace {

using shell::CommandAnswer;
using shell::CommandCall;
using shell::Resolver;
using Services = std::shared_ptr<const ExtToolsServices>;
using State = std::shared_ptr<ExtToolsState>;

json::Value ext_text(std::string text) { return json::Value(std::move(text)); }

asio::awaitable<void> answer_ext_task(Resolver resolver, asio::awaitable<CommandAnswer> task) {
  CommandAnswer answer = co_await std::move(task);
  resolver.answer(answer);
}

// The call is answered when the task ends, and rejected when it ends by
// an exception.
void spawn_ext_task(async::Runtime& runtime, const Resolver& resolver, asio::awaitable<void> task) {
  asio::co_spawn(runtime.executor(), std::move(task), [resolver](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      resolver.reject(ext_text(e.what()));
    } catch (...) {
      resolver.reject(ext_text("command task failed"));
    }
  });
}

void start_ext_task(async::Runtime& runtime, const Resolver& resolver, asio::awaitable<CommandAnswer> task) {
  spawn_ext_task(runtime, resolver, answer_ext_task(resolver, std::move(task)));
}

// Runs a blocking body on the blocking pool; a body that throws rejects
// with `failed_prefix` and the reason.
template <class Body>
void answer_ext_blocking(async::Runtime& runtime, const CommandCall& call, std::string failed_prefix, Body body) {
  asio::post(runtime.blocking_executor(),
             [resolver = call.resolver, prefix = std::move(failed_prefix), body = std::move(body)]() mutable {
               try {
                 resolver.answer(body());
               } catch (const std::exception& e) {
                 resolver.reject(ext_text(prefix + e.what()));
               }
             });
}

// The manifest reaches the page as its written text, each tool's keys in
// their written order.
asio::awaitable<void> answer_catalogue(Resolver resolver, State state, Services services, CatalogueRefresh refresh) {
  auto loading = load_tools_catalogue(*state, services->catalogue, refresh);
  auto view = co_await std::move(loading);
  if (!view) {
    resolver.reject(ext_text(std::move(view).error()));
    co_return;
  }
  resolver.resolve_written(catalogue_view_text(*view));
}

asio::awaitable<CommandAnswer> run_feature_flags(State state, Services services) {
  auto loading = load_tools_catalogue(*state, services->catalogue, CatalogueRefresh::held_or_stored);
  auto view = co_await std::move(loading);
  if (!view) co_return fail(ext_text(std::move(view).error()));
  co_return feature_flags_value(view->features);
}

asio::awaitable<CommandAnswer> run_tool_text(asio::awaitable<Result<std::optional<std::string>, std::string>> task) {
  auto answer = co_await std::move(task);
  if (!answer) co_return fail(ext_text(std::move(answer).error()));
  if (!*answer) co_return json::Value();
  co_return json::Value(std::move(**answer));
}

CommandAnswer write_session(const Services& services, bool signed_in, const std::optional<std::string>& sub,
                            bool only_if_changed) {
  if (!services->catalogue.data_folder) return fail(ext_text(std::string(session_write_failed_prefix)));
  auto folder = services->catalogue.data_folder();
  if (!folder) return fail(ext_text(std::move(folder).error()));
  auto epoch = sessions::write_session_file(
      *folder, signed_in ? sessions::SignedInState::signed_in : sessions::SignedInState::signed_out, sub,
      only_if_changed ? sessions::WriteWhen::only_if_changed : sessions::WriteWhen::always);
  if (!epoch) return fail(ext_text(std::string(session_write_failed_prefix) + epoch.error().display()));
  return json::Value(*epoch);
}

CommandAnswer write_facts(const State& state, const Services& services, const std::string& id,
                          const FactsInput& facts) {
  auto entry = cached_tool_entry(*state, id);
  if (!entry) return fail(ext_text(std::move(entry).error()));
  if (facts.game != entry->game) return fail(ext_text(std::string(game_mismatch_text)));
  // The id names a folder: only the catalogue's id form reaches the path.
  if (!content_rules::is_valid_tool_id(entry->id)) return fail(ext_text(std::string(unknown_tool_text)));
  if (!services->catalogue.data_folder) return fail(ext_text(std::string(facts_write_failed_prefix)));
  auto folder = services->catalogue.data_folder();
  if (!folder) return fail(ext_text(std::move(folder).error()));
  auto written = collect_tool_facts(entry->install, facts, facts_file_path(*folder, entry->id), services->facts);
  if (!written) return fail(ext_text(std::move(written).error()));
  return json::Value();
}

}  // namespace

ExtToolsServices program_ext_tools_services(std::function<void(bool)> apply_error_reports, MachineSource machine) {
  ExtToolsServices services;
  services.catalogue.data_folder = [] { return fs::resolve_app_data_dir(); };
  services.catalogue.apply_error_reports = std::move(apply_error_reports);
  // An install the exit paused left its package digest in the tool's
  // marker; the catalogue names it in "resumeTools" so the page resumes it.
  services.catalogue.resume_marker = [](const std::filesystem::path& folder, const content_rules::ToolEntry& entry) {
    return resume_marker_matches(folder, entry);
  };
  services.locate = [machine](const content_rules::InstallInfo& install) {
    const auto found = machine ? machine() : nullptr;
    if (!found) return discovery::InstallLookup{discovery::AppInstallState::unreadable};
    return discovery::locate_installed_app(*found, install.uninstall_key, install.exe);
  };
  services.facts.installed = [locate = services.locate](const content_rules::InstallInfo& install) {
    const auto lookup = locate(install);
    return lookup.state == discovery::AppInstallState::installed && lookup.executable.has_value();
  };
  services.facts.sources.steam_app_manifest = [](std::string_view game, std::string_view dir) {
    return discovery::read_steam_app_manifest_for_install(game, dir);
  };
  services.facts.now_text = [] {
    const auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    return format_rfc3339(UtcTime{now.time_since_epoch().count(), 0}, UtcSuffix::z);
  };
  services.fetch = [](std::string location, std::uint64_t cap) {
    return signed_sources::fetch_url_capped(std::move(location), cap);
  };
  services.read_entry = [machine](std::string_view key)
      -> Result<std::optional<discovery::AppUninstallEntry>, std::string> {
    const auto found = machine ? machine() : nullptr;
    if (!found) return fail(std::string("machine unreadable"));
    auto entry = discovery::read_uninstall_entry(*found, key);
    if (entry) return std::optional<discovery::AppUninstallEntry>(std::move(*entry));
    if (entry.error() == discovery::AppUninstallEntryFailure::no_such_entry)
      return std::optional<discovery::AppUninstallEntry>();
    return fail(std::string("uninstall entry unreadable"));
  };
  services.signer = program_installer_signer();
  services.run_installer = [](platform::File& installer, const std::vector<std::string>& args,
                               const std::filesystem::path& wine_prefix) {
    return run_installer_program(installer, args, installer_time_limit, wine_prefix);
  };
  services.roaming_folder = []() -> std::optional<std::filesystem::path> {
    auto roaming = fs::resolve_roaming_data_dir();
    if (!roaming) return std::nullopt;
    return *roaming;
  };
  services.wine_prefix = platform::default_wine_prefix();
  services.is_exiting = [] { return shell::is_exiting(); };
  services.record_event = [](std::string_view kind, const std::string& code, const content_rules::ToolEntry& entry,
                             const std::optional<std::string>& game_dir) {
    reports::queue_error_report(reports::FailedOperation{
        "tools.launch", std::string(kind) + ":" + code, "工具 " + entry.id + " 没能启动",
        entry.game.empty() ? std::nullopt : std::optional<std::string>(entry.game), game_dir});
  };
  services.log = [](std::string line) { log::write_log_line(line); };
  return services;
}

bool register_tool_commands(shell::Dispatcher& d, const State& state, const Services& services,
                            async::Runtime& runtime);

bool register_ext_tools_commands(shell::Dispatcher& d, State state, Services services, async::Runtime& runtime) {
  using shell::command_argument;
  bool all = register_tool_commands(d, state, services, runtime);
  all &= d.register_deferred_command("ext_tools_manifest", [state, services, &runtime](CommandCall call) {
    auto refresh = command_argument<bool>(call, "refresh");
    if (!refresh) return call.resolver.reject(refresh.error());
    spawn_ext_task(runtime, call.resolver,
                   answer_catalogue(call.resolver, state, services,
                                    *refresh ? CatalogueRefresh::from_network : CatalogueRefresh::held_or_stored));
  });
  all &= d.register_deferred_command("feature_flags", [state, services, &runtime](CommandCall call) {
    start_ext_task(runtime, call.resolver, run_feature_flags(state, services));
  });
  all &= d.register_deferred_command("ext_tool_latest", [state, services, &runtime](CommandCall call) {
    auto id = command_argument<std::string>(call, "id");
    if (!id) return call.resolver.reject(id.error());
    start_ext_task(runtime, call.resolver, run_tool_text(tool_latest_version(*state, std::move(*id), services->fetch)));
  });
  all &= d.register_deferred_command("ext_tool_icon", [state, services, &runtime](CommandCall call) {
    auto id = command_argument<std::string>(call, "id");
    if (!id) return call.resolver.reject(id.error());
    start_ext_task(runtime, call.resolver, run_tool_text(tool_icon(*state, std::move(*id), services->fetch)));
  });
  all &= d.register_deferred_command("ext_tools_probe", [state, services, &runtime](CommandCall call) {
    auto ids = command_argument<std::vector<std::string>>(call, "ids");
    if (!ids) return call.resolver.reject(ids.error());
    auto entries = probe_entries(*state, *ids);
    answer_ext_blocking(runtime, call, "command ext_tools_probe failed: ",
                        [services, entries = std::move(entries)]() -> CommandAnswer {
                          std::vector<ToolProbe> probes;
                          probes.reserve(entries.size());
                          for (const auto& entry : entries) {
                            const auto lookup = services->locate ? services->locate(entry.install)
                                                                 : discovery::InstallLookup{
                                                                       discovery::AppInstallState::unreadable};
                            probes.push_back(probe_from_lookup(entry.id, lookup));
                          }
                          return tool_probes_value(probes);
                        });
  });
  all &= d.register_deferred_command("ext_session_write", [services, &runtime](CommandCall call) {
    auto signed_in = command_argument<bool>(call, "signedIn");
    if (!signed_in) return call.resolver.reject(signed_in.error());
    auto sub = command_argument<std::optional<std::string>>(call, "sub");
    if (!sub) return call.resolver.reject(sub.error());
    auto only_if_changed = command_argument<bool>(call, "onlyIfChanged");
    if (!only_if_changed) return call.resolver.reject(only_if_changed.error());
    answer_ext_blocking(runtime, call, std::string(session_write_failed_prefix),
                        [services, signed_in = *signed_in, sub = std::move(*sub), only = *only_if_changed] {
                          return write_session(services, signed_in, sub, only);
                        });
  });
  all &= d.register_deferred_command("ext_tool_write_facts", [state, services, &runtime](CommandCall call) {
    auto id = command_argument<std::string>(call, "id");
    if (!id) return call.resolver.reject(id.error());
    auto facts = command_argument<FactsInput>(call, "facts");
    if (!facts) return call.resolver.reject(facts.error());
    answer_ext_blocking(runtime, call, std::string(facts_write_failed_prefix),
                        [state, services, id = std::move(*id), facts = std::move(*facts)] {
                          return write_facts(state, services, id, facts);
                        });
  });
  return all;
}

}  // namespace ridod::ext_tools
