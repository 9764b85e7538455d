/*
 * Connects the shell's Path of Exile language commands to their bodies. Most handlers read their
 * arguments on the calling thread, pack them into a self-contained piece of work and leave it to
 * the blocking pool, which answers through the call's resolver. The two download commands start a
 * coroutine on the runtime's executor instead, and follow a successful download with a fresh
 * status. A body's failure text, a bad argument or a caught exception rejects the call, so the
 * page gets an answer in those cases too.
 */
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
  // Services and resolver are captured by value, because the call that started this has usually
  // returned by the time the work runs.
  asio::post(runtime.blocking_executor(), [services, resolver, work = std::move(work)] {
    try {
      auto answer = work(*services);
      // A failure of the body is an ordinary result, not an exception, and its text becomes the
      // rejection unchanged.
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
      // Last resort for a thrown value that isn't a std::exception; without it the exception would
      // leave the posted handler with the call unanswered.
      resolver.reject(json::Value(std::string("blocking task failed")));
    }
  });
}

// Reads the arguments with `read` (a failure is the shell's argument text
// and nothing runs) and runs what it gives on the blocking pool.
template <class Read>
void answer_read(const shell::CommandCall& call, async::Runtime& runtime, const Services& services, Read read) {
  // Reading happens before anything is posted, so a bad argument is rejected at once and takes no
  // pool thread.
  Result<Work, json::Value> work = read(call);
  if (!work) return call.resolver.reject(std::move(work).error());
  answer_on_blocking_pool(runtime, services, call.resolver, std::move(*work));
}

// The download, then the install's fresh status on the blocking pool.
asio::awaitable<void> download_then_status(Services services, async::Runtime* runtime, Game game, std::string path,
                                           std::uint32_t region, std::string operation, shell::Resolver resolver) {
  try {
    // Path and region are passed as copies, not moved, since the status below needs them again.
    auto done = co_await run_language_package_download(*services, *runtime, game, path, region, operation);
    if (!done) {
      resolver.reject(json::Value(std::move(done).error()));
      co_return;
    }
    // Capturing by reference works here because this coroutine stays suspended, with its frame
    // intact, until the body has returned.
    auto status = co_await async::run_blocking(*runtime, [&]() -> BodyResult {
      return game == Game::poe2 ? poe2_localization_status(*services, path, region, std::nullopt)
                                : poe1_localization_status(*services, path, region, std::nullopt);
    });
    // The package is already stored at this point: a rejection from here concerns the status only
    // and doesn't undo the download.
    if (!status) {
      resolver.reject(json::Value(std::move(status).error()));
      co_return;
    }
    resolver.resolve(std::move(*status));
  } catch (const std::exception& error) {
    // The coroutine is spawned detached, so an exception leaving it would reach nobody and the
    // page would wait without an answer.
    resolver.reject(json::Value(std::string(error.what())));
  }
}

using shell::command_argument;
using shell::optional_command_argument;
using Read = Result<Work, json::Value>;

// Reads the arguments itself instead of through answer_read, because its work is a coroutine, not
// a body for the blocking pool. The first unreadable argument decides the rejection: with both
// installPath and operationId missing, the page hears about installPath.
void answer_download(const shell::CommandCall& call, async::Runtime& runtime, const Services& services, Game game) {
  auto path = command_argument<std::string>(call, "installPath");
  if (!path) return call.resolver.reject(std::move(path).error());
  auto region = command_argument<std::uint32_t>(call, "serverRegionId");
  if (!region) return call.resolver.reject(std::move(region).error());
  auto operation = command_argument<std::string>(call, "operationId");
  if (!operation) return call.resolver.reject(std::move(operation).error());
  // Everything the coroutine needs is passed by value and kept in its frame; only the runtime goes
  // by pointer and so has to outlive the download.
  asio::co_spawn(runtime.executor(),
                 download_then_status(services, &runtime, game, std::move(*path), *region, std::move(*operation),
                                      call.resolver),
                 asio::detached);
}

// Goes to the blocking pool because the cancel waits there until the job has finished. The
// download's coroutine runs on the other executor and can complete its clean-up meanwhile.
void answer_cancel(const shell::CommandCall& call, async::Runtime& runtime, const Services& services, Game game) {
  answer_read(call, runtime, services, [game](const shell::CommandCall& c) -> Read {
    auto path = RIDOD_TRY(command_argument<std::string>(c, "installPath"));
    auto operation = RIDOD_TRY(command_argument<std::string>(c, "operationId"));
    return Work([game, p = std::move(path), o = std::move(operation)](const LanguageServices&) -> BodyResult {
      auto cancelled = cancel_language_package_download(game, p, o);
      if (!cancelled) return fail(std::move(cancelled).error());
      // A cancel that came too late or matched no job resolves with false; only an error, such as
      // a path that can't be canonicalized, rejects.
      return json::Value(*cancelled);
    });
  });
}

}  // namespace

// Region and latest version are optional and reach the body as nullopt when left out, so the body
// can tell a missing value from a given one.
void answer_poe_get_localization_status(shell::CommandCall call, async::Runtime& runtime,
                                        const LanguageServicesRef& services) {
  answer_read(call, runtime, services, [](const shell::CommandCall& c) -> Read {
    auto path = RIDOD_TRY(command_argument<std::string>(c, "installPath"));
    auto region = RIDOD_TRY(optional_command_argument<std::uint32_t>(c, "serverRegionId"));
    auto latest = RIDOD_TRY(optional_command_argument<std::string>(c, "latestVersion"));
    return Work([p = std::move(path), region, l = std::move(latest)](const LanguageServices& s) {
      return poe1_localization_status(s, p, region, l);
    });
  });
}

// Here the language is required and the region optional, the reverse of the second game's prepare.
void answer_poe_prepare_language_patch(shell::CommandCall call, async::Runtime& runtime,
                                       const LanguageServicesRef& services) {
  answer_read(call, runtime, services, [](const shell::CommandCall& c) -> Read {
    auto path = RIDOD_TRY(command_argument<std::string>(c, "installPath"));
    auto language = RIDOD_TRY(command_argument<Language>(c, "language"));
    auto region = RIDOD_TRY(optional_command_argument<std::uint32_t>(c, "serverRegionId"));
    auto previous = RIDOD_TRY(optional_command_argument<std::string>(c, "previousVersion"));
    return Work([p = std::move(path), language, region, v = std::move(previous)](const LanguageServices& s) {
      auto answer = prepare_poe1_language_patch(s, p, language, v, region, "prepare");
      // Runs after a failed prepare as well, since the answer isn't looked at first. It comes
      // after the body has returned, and the answer is kept aside so that the refresh can't change
      // it.
      refresh_tool_localization_facts(s, Game::poe1, p);
      return answer;
    });
  });
}

// A missing confirmIrreversible counts as false, so leaving it out doesn't confirm anything; the
// body receives the plain flag and decides what to do with it.
void answer_poe_apply_language_patch(shell::CommandCall call, async::Runtime& runtime,
                                     const LanguageServicesRef& services) {
  answer_read(call, runtime, services, [](const shell::CommandCall& c) -> Read {
    auto path = RIDOD_TRY(command_argument<std::string>(c, "installPath"));
    auto plan = RIDOD_TRY(command_argument<std::string>(c, "planId"));
    auto confirmed = RIDOD_TRY(optional_command_argument<bool>(c, "confirmIrreversible"));
    return Work([p = std::move(path), id = std::move(plan), yes = confirmed.value_or(false)](const LanguageServices& s) {
      return apply_poe1_language_patch(s, p, id, yes, "apply");
    });
  });
}

// Takes the version to go back to instead of a plan id, and reads a missing confirmation as false,
// like the apply.
void answer_poe_rollback_language_patch(shell::CommandCall call, async::Runtime& runtime,
                                        const LanguageServicesRef& services) {
  answer_read(call, runtime, services, [](const shell::CommandCall& c) -> Read {
    auto path = RIDOD_TRY(command_argument<std::string>(c, "installPath"));
    auto version = RIDOD_TRY(command_argument<std::string>(c, "version"));
    auto confirmed = RIDOD_TRY(optional_command_argument<bool>(c, "confirmIrreversible"));
    auto region = RIDOD_TRY(optional_command_argument<std::uint32_t>(c, "serverRegionId"));
    return Work([p = std::move(path), v = std::move(version), yes = confirmed.value_or(false),
                 region](const LanguageServices& s) { return rollback_poe1_language_patch(s, p, v, yes, region); });
  });
}

// The method is handed on as text or nullopt without being checked here; judging it is left to the
// body.
void answer_poe_reset_localization(shell::CommandCall call, async::Runtime& runtime,
                                   const LanguageServicesRef& services) {
  answer_read(call, runtime, services, [](const shell::CommandCall& c) -> Read {
    auto path = RIDOD_TRY(command_argument<std::string>(c, "installPath"));
    auto method = RIDOD_TRY(optional_command_argument<std::string>(c, "method"));
    return Work([p = std::move(path), m = std::move(method)](const LanguageServices& s) {
      return reset_poe1_localization(s, p, m);
    });
  });
}

// Same arguments as the first game's status, but answered by the second game's body, so a change
// to the page's arguments concerns both handlers.
void answer_poe2_get_localization_status(shell::CommandCall call, async::Runtime& runtime,
                                         const LanguageServicesRef& services) {
  answer_read(call, runtime, services, [](const shell::CommandCall& c) -> Read {
    auto path = RIDOD_TRY(command_argument<std::string>(c, "installPath"));
    auto region = RIDOD_TRY(optional_command_argument<std::uint32_t>(c, "serverRegionId"));
    auto latest = RIDOD_TRY(optional_command_argument<std::string>(c, "latestVersion"));
    return Work([p = std::move(path), region, l = std::move(latest)](const LanguageServices& s) {
      return poe2_localization_status(s, p, region, l);
    });
  });
}

// The region is required and has no default, so a call without serverRegionId is rejected before
// any work is posted. The language may be left out and then arrives as nullopt.
void answer_poe2_prepare_language_patch(shell::CommandCall call, async::Runtime& runtime,
                                        const LanguageServicesRef& services) {
  answer_read(call, runtime, services, [](const shell::CommandCall& c) -> Read {
    auto path = RIDOD_TRY(command_argument<std::string>(c, "installPath"));
    auto region = RIDOD_TRY(command_argument<std::uint32_t>(c, "serverRegionId"));
    auto language = RIDOD_TRY(optional_command_argument<Language>(c, "language"));
    auto previous = RIDOD_TRY(optional_command_argument<std::string>(c, "previousVersion"));
    return Work([p = std::move(path), region, language, v = std::move(previous)](const LanguageServices& s) {
      return prepare_poe2_language_patch(s, p, region, language, v);
    });
  });
}

// Unlike the first game's apply, the body takes no operation name, so none is passed; the
// confirmation rule is the same.
void answer_poe2_apply_language_patch(shell::CommandCall call, async::Runtime& runtime,
                                      const LanguageServicesRef& services) {
  answer_read(call, runtime, services, [](const shell::CommandCall& c) -> Read {
    auto path = RIDOD_TRY(command_argument<std::string>(c, "installPath"));
    auto plan = RIDOD_TRY(command_argument<std::string>(c, "planId"));
    auto confirmed = RIDOD_TRY(optional_command_argument<bool>(c, "confirmIrreversible"));
    return Work([p = std::move(path), id = std::move(plan), yes = confirmed.value_or(false)](const LanguageServices& s) {
      return apply_poe2_language_patch(s, p, id, yes);
    });
  });
}

// The install path is the only argument: this reset has no choice of method.
void answer_poe2_reset_localization(shell::CommandCall call, async::Runtime& runtime,
                                    const LanguageServicesRef& services) {
  answer_read(call, runtime, services, [](const shell::CommandCall& c) -> Read {
    auto path = RIDOD_TRY(command_argument<std::string>(c, "installPath"));
    return Work([p = std::move(path)](const LanguageServices& s) { return reset_poe2_localization(s, p); });
  });
}

// Returns as soon as the coroutine is spawned; the answer comes after both the download and the
// status that follows it.
void answer_poe_download_language_package(shell::CommandCall call, async::Runtime& runtime,
                                          const LanguageServicesRef& services) {
  answer_download(call, runtime, services, Game::poe1);
}

void answer_poe2_download_language_package(shell::CommandCall call, async::Runtime& runtime,
                                           const LanguageServicesRef& services) {
  answer_download(call, runtime, services, Game::poe2);
}

// The game is fixed by the command and goes into the install key, so a cancel sent through the
// other game's command doesn't match the job and answers false.
void answer_poe_cancel_language_download(shell::CommandCall call, async::Runtime& runtime,
                                         const LanguageServicesRef& services) {
  answer_cancel(call, runtime, services, Game::poe1);
}

void answer_poe2_cancel_language_download(shell::CommandCall call, async::Runtime& runtime,
                                          const LanguageServicesRef& services) {
  answer_cancel(call, runtime, services, Game::poe2);
}

}  // namespace ridod::poe_language
