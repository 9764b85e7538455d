#include "commands/ext_tools/ext_tools_commands.hpp"

#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include "commands/sessions/session_file.hpp"
#include "content_rules/identifier_rules.hpp"
#include "core/async/runtime.hpp"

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

void answer_ext_tools_manifest(CommandCall call, State state, Services services, async::Runtime& runtime) {
  auto refresh = shell::command_argument<bool>(call, "refresh");
  if (!refresh) return call.resolver.reject(refresh.error());
  spawn_ext_task(runtime, call.resolver,
                 answer_catalogue(call.resolver, std::move(state), std::move(services),
                                  *refresh ? CatalogueRefresh::from_network : CatalogueRefresh::held_or_stored));
}

void answer_feature_flags(CommandCall call, State state, Services services, async::Runtime& runtime) {
  start_ext_task(runtime, call.resolver, run_feature_flags(std::move(state), std::move(services)));
}

void answer_ext_tool_latest(CommandCall call, State state, Services services, async::Runtime& runtime) {
  auto id = shell::command_argument<std::string>(call, "id");
  if (!id) return call.resolver.reject(id.error());
  start_ext_task(runtime, call.resolver, run_tool_text(tool_latest_version(*state, std::move(*id), services->fetch)));
}

void answer_ext_tool_icon(CommandCall call, State state, Services services, async::Runtime& runtime) {
  auto id = shell::command_argument<std::string>(call, "id");
  if (!id) return call.resolver.reject(id.error());
  start_ext_task(runtime, call.resolver, run_tool_text(tool_icon(*state, std::move(*id), services->fetch)));
}

void answer_ext_tools_probe(CommandCall call, State state, Services services, async::Runtime& runtime) {
  auto ids = shell::command_argument<std::vector<std::string>>(call, "ids");
  if (!ids) return call.resolver.reject(ids.error());
  auto entries = probe_entries(*state, *ids);
  answer_ext_blocking(runtime, call, "command ext_tools_probe failed: ",
                      [services = std::move(services), entries = std::move(entries)]() -> CommandAnswer {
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
}

void answer_ext_session_write(CommandCall call, Services services, async::Runtime& runtime) {
  auto signed_in = shell::command_argument<bool>(call, "signedIn");
  if (!signed_in) return call.resolver.reject(signed_in.error());
  auto sub = shell::command_argument<std::optional<std::string>>(call, "sub");
  if (!sub) return call.resolver.reject(sub.error());
  auto only_if_changed = shell::command_argument<bool>(call, "onlyIfChanged");
  if (!only_if_changed) return call.resolver.reject(only_if_changed.error());
  answer_ext_blocking(runtime, call, std::string(session_write_failed_prefix),
                      [services = std::move(services), signed_in = *signed_in, sub = std::move(*sub),
                       only = *only_if_changed] { return write_session(services, signed_in, sub, only); });
}

void answer_ext_tool_write_facts(CommandCall call, State state, Services services, async::Runtime& runtime) {
  auto id = shell::command_argument<std::string>(call, "id");
  if (!id) return call.resolver.reject(id.error());
  auto facts = shell::command_argument<FactsInput>(call, "facts");
  if (!facts) return call.resolver.reject(facts.error());
  answer_ext_blocking(runtime, call, std::string(facts_write_failed_prefix),
                      [state = std::move(state), services = std::move(services), id = std::move(*id),
                       facts = std::move(*facts)] { return write_facts(state, services, id, facts); });
}

}  // namespace ridod::ext_tools
