#include "commands/poe_language/language_commands.hpp"

#include <exception>
#include <new>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include "commands/poe_language/download_job.hpp"
#include "commands/poe_language/language_bodies.hpp"
#include "commands/poe_localization/localization_errors.hpp"

namespace ridod::poe_language {

namespace {

using Services = std::shared_ptr<const LanguageServices>;
using Work = std::function<BodyResult(const LanguageServices&)>;

// Runs the body on the blocking pool and answers the call with it.
void answer_on_blocking_pool(async::Runtime& runtime, const Services& services, const shell::Resolver& resolver,
                             Work work) {
  asio::post(runtime.blocking_executor(), [services, resolver, work = std::move(work)] {
    try {
      auto answer = work(*services);
      if (!answer) return resolver.reject(json::Value(std::move(answer).error()));
      resolver.resolve(std::move(*answer));
    } catch (const std::bad_alloc& error) {
      // Working memory the system refused: told as such, with the
      // allocation error's own text.
      resolver.reject(json::Value(
          poe_localization::kind_message_text(poe_localization::LocalizationErrorKind::insufficient_memory, error.what())));
    } catch (const std::exception& error) {
      resolver.reject(json::Value(std::string(error.what())));
    } catch (...) {
      resolver.reject(json::Value(std::string("blocking task failed")));
    }
  });
}

// Reads the arguments with `read` (which answers none after rejecting the
// call) and runs what it gives.
template <class Read>
bool register_body(shell::Dispatcher& d, async::Runtime& runtime, const Services& services, std::string_view name,
                   Read read) {
  return d.register_deferred_command(name, [&runtime, services, read](shell::CommandCall call) {
    std::optional<Work> work = read(call);
    if (!work) return;
    answer_on_blocking_pool(runtime, services, call.resolver, std::move(*work));
  });
}

// The download, then the install's fresh status on the blocking pool.
asio::awaitable<void> download_then_status(Services services, async::Runtime* runtime, Game game, std::string path,
                                           std::uint32_t region, std::string operation, shell::Resolver resolver) {
  try {
    auto done = co_await run_language_package_download(*services, *runtime, game, path, region, operation);
    if (!done) {
      resolver.reject(json::Value(std::move(done).error()));
      co_return;
    }
    auto status = co_await async::run_blocking(*runtime, [&]() -> BodyResult {
      return game == Game::poe2 ? poe2_localization_status(*services, path, region, std::nullopt)
                                : poe1_localization_status(*services, path, region, std::nullopt);
    });
    if (!status) {
      resolver.reject(json::Value(std::move(status).error()));
      co_return;
    }
    resolver.resolve(std::move(*status));
  } catch (const std::exception& error) {
    resolver.reject(json::Value(std::string(error.what())));
  }
}

#define RIDOD_ARGUMENT(type, var, key)                            \
  auto var = shell::command_argument<type>(call, key);            \
  if (!var) {                                                     \
    call.resolver.reject(std::move(var).error());                 \
    return std::nullopt;                                          \
  }

}  // namespace

bool register_poe_language_commands(shell::Dispatcher& d, async::Runtime& runtime, Services services) {
  using OptU32 = std::optional<std::uint32_t>;
  using OptText = std::optional<std::string>;
  using OptBool = std::optional<bool>;
  bool all = true;

  all &= register_body(d, runtime, services, "poe_get_localization_status",
                       [](const shell::CommandCall& call) -> std::optional<Work> {
                         RIDOD_ARGUMENT(std::string, path, "installPath");
                         RIDOD_ARGUMENT(OptU32, region, "serverRegionId");
                         RIDOD_ARGUMENT(OptText, latest, "latestVersion");
                         return Work([p = *path, r = *region, l = *latest](const LanguageServices& s) {
                           return poe1_localization_status(s, p, r, l);
                         });
                       });
  all &= register_body(d, runtime, services, "poe_prepare_language_patch",
                       [](const shell::CommandCall& call) -> std::optional<Work> {
                         RIDOD_ARGUMENT(std::string, path, "installPath");
                         RIDOD_ARGUMENT(Language, language, "language");
                         RIDOD_ARGUMENT(OptU32, region, "serverRegionId");
                         RIDOD_ARGUMENT(OptText, previous, "previousVersion");
                         return Work([p = *path, g = *language, r = *region, v = *previous](const LanguageServices& s) {
                           auto answer = prepare_poe1_language_patch(s, p, g, v, r, "prepare");
                           refresh_tool_localization_facts(s, Game::poe1, p);
                           return answer;
                         });
                       });
  all &= register_body(d, runtime, services, "poe_apply_language_patch",
                       [](const shell::CommandCall& call) -> std::optional<Work> {
                         RIDOD_ARGUMENT(std::string, path, "installPath");
                         RIDOD_ARGUMENT(std::string, plan, "planId");
                         RIDOD_ARGUMENT(OptBool, confirmed, "confirmIrreversible");
                         return Work([p = *path, id = *plan, c = confirmed->value_or(false)](const LanguageServices& s) {
                           return apply_poe1_language_patch(s, p, id, c, "apply");
                         });
                       });
  all &= register_body(d, runtime, services, "poe_rollback_language_patch",
                       [](const shell::CommandCall& call) -> std::optional<Work> {
                         RIDOD_ARGUMENT(std::string, path, "installPath");
                         RIDOD_ARGUMENT(std::string, version, "version");
                         RIDOD_ARGUMENT(OptBool, confirmed, "confirmIrreversible");
                         RIDOD_ARGUMENT(OptU32, region, "serverRegionId");
                         return Work([p = *path, v = *version, c = confirmed->value_or(false),
                                      r = *region](const LanguageServices& s) {
                           return rollback_poe1_language_patch(s, p, v, c, r);
                         });
                       });
  all &= register_body(d, runtime, services, "poe_reset_localization",
                       [](const shell::CommandCall& call) -> std::optional<Work> {
                         RIDOD_ARGUMENT(std::string, path, "installPath");
                         RIDOD_ARGUMENT(OptText, method, "method");
                         return Work([p = *path, m = *method](const LanguageServices& s) {
                           return reset_poe1_localization(s, p, m);
                         });
                       });
  all &= register_body(d, runtime, services, "poe2_get_localization_status",
                       [](const shell::CommandCall& call) -> std::optional<Work> {
                         RIDOD_ARGUMENT(std::string, path, "installPath");
                         RIDOD_ARGUMENT(OptU32, region, "serverRegionId");
                         RIDOD_ARGUMENT(OptText, latest, "latestVersion");
                         return Work([p = *path, r = *region, l = *latest](const LanguageServices& s) {
                           return poe2_localization_status(s, p, r, l);
                         });
                       });
  all &= register_body(d, runtime, services, "poe2_prepare_language_patch",
                       [](const shell::CommandCall& call) -> std::optional<Work> {
                         RIDOD_ARGUMENT(std::string, path, "installPath");
                         RIDOD_ARGUMENT(std::uint32_t, region, "serverRegionId");
                         RIDOD_ARGUMENT(std::optional<Language>, language, "language");
                         RIDOD_ARGUMENT(OptText, previous, "previousVersion");
                         return Work([p = *path, r = *region, g = *language, v = *previous](const LanguageServices& s) {
                           return prepare_poe2_language_patch(s, p, r, g, v);
                         });
                       });
  all &= register_body(d, runtime, services, "poe2_apply_language_patch",
                       [](const shell::CommandCall& call) -> std::optional<Work> {
                         RIDOD_ARGUMENT(std::string, path, "installPath");
                         RIDOD_ARGUMENT(std::string, plan, "planId");
                         RIDOD_ARGUMENT(OptBool, confirmed, "confirmIrreversible");
                         return Work([p = *path, id = *plan, c = confirmed->value_or(false)](const LanguageServices& s) {
                           return apply_poe2_language_patch(s, p, id, c);
                         });
                       });
  all &= register_body(d, runtime, services, "poe2_reset_localization",
                       [](const shell::CommandCall& call) -> std::optional<Work> {
                         RIDOD_ARGUMENT(std::string, path, "installPath");
                         return Work([p = *path](const LanguageServices& s) { return reset_poe2_localization(s, p); });
                       });
  for (const Game game : {Game::poe1, Game::poe2}) {
    const std::string prefix = game == Game::poe2 ? "poe2" : "poe";
    all &= d.register_deferred_command(prefix + "_download_language_package", [&runtime, services,
                                                                              game](shell::CommandCall call) {
      auto path = shell::command_argument<std::string>(call, "installPath");
      if (!path) return call.resolver.reject(std::move(path).error());
      auto region = shell::command_argument<std::uint32_t>(call, "serverRegionId");
      if (!region) return call.resolver.reject(std::move(region).error());
      auto operation = shell::command_argument<std::string>(call, "operationId");
      if (!operation) return call.resolver.reject(std::move(operation).error());
      asio::co_spawn(runtime.executor(),
                     download_then_status(services, &runtime, game, std::move(*path), *region, std::move(*operation),
                                          call.resolver),
                     asio::detached);
    });
    all &= register_body(d, runtime, services, prefix + "_cancel_language_download",
                         [game](const shell::CommandCall& call) -> std::optional<Work> {
                           RIDOD_ARGUMENT(std::string, path, "installPath");
                           RIDOD_ARGUMENT(std::string, operation, "operationId");
                           return Work([game, p = *path, o = *operation](const LanguageServices&) -> BodyResult {
                             auto cancelled = cancel_language_package_download(game, p, o);
                             if (!cancelled) return fail(std::move(cancelled).error());
                             return json::Value(*cancelled);
                           });
                         });
  }
  return all;
}

#undef RIDOD_ARGUMENT

}  // namespace ridod::poe_language
