#include "commands/poe_language/language_commands.hpp"

#include <exception>

#include <asio/post.hpp>

#include "commands/poe_language/language_bodies.hpp"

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
  all &= register_body(d, runtime, services, "poe2_reset_localization",
                       [](const shell::CommandCall& call) -> std::optional<Work> {
                         RIDOD_ARGUMENT(std::string, path, "installPath");
                         return Work([p = *path](const LanguageServices& s) { return reset_poe2_localization(s, p); });
                       });
  return all;
}

#undef RIDOD_ARGUMENT

}  // namespace ridod::poe_language
