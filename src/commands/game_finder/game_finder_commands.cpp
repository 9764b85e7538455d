#include "commands/game_finder/game_finder_commands.hpp"

#include <chrono>

#include <asio/co_spawn.hpp>

#include "commands/game_finder/answer_text.hpp"
#include "core/async/runtime.hpp"
#include "core/async/rw_lock.hpp"
#include "core/json/json.hpp"

namespace ridod::game_finder {
namespace commands_detail {

enum class FinderAnswer : std::uint8_t { installs, leads };

// The records as the value the call resolves with.
template <class T>
shell::CommandAnswer answer_from_records(const std::vector<T>& records) {
  auto value = json::to_value(records);
  if (!value) return fail(text_value(value.error().display()));
  return std::move(*value);
}

// The findings take their turns, one at a time on the blocking pool. The
// main page asks for every game's installs and leads at once when it
// starts, and every finding reads the one shared environment, which the
// first of them builds while the others wait for it: side by side, each
// of those waits would hold a blocking thread of its own (and the pool
// starts one for each), only to read the same environment in turn. A
// finding waiting for its turn waits here, holding no thread. A turn that
// lasts far longer than any finding does (a folder on a drive that no
// longer answers) holds up the others only that long: past it, they go
// ahead side by side as if there were no turns.
constexpr std::chrono::seconds longest_turn_wait{2};

const std::shared_ptr<async::AsyncRwLock>& finding_turn() {
  static const auto turn = async::AsyncRwLock::make();
  return turn;
}

asio::awaitable<shell::CommandAnswer> run_finder(async::Runtime& runtime, discovery::FinderService& service,
                                                 std::shared_ptr<FinderRulesLoader> loader, std::string game_key,
                                                 FinderAnswer kind) {
  if (loader) co_await loader->ensure_remote_finder_rules(runtime);
  // Awaited calls are named first: GCC 12 destroys a temporary in an
  // awaited call twice.
  auto taking = finding_turn()->lock_exclusive(std::chrono::steady_clock::now() + longest_turn_wait);
  auto turn = co_await std::move(taking);
  if (!turn && turn.error() == async::RwLockWaitError::cancelled) {
    co_return fail(text_value(std::string(find_failed_prefix) + "task failed"));
  }
  std::optional<shell::CommandAnswer> answer;
  try {
    answer = co_await async::run_blocking(runtime, [&service, &game_key, kind] {
      if (kind == FinderAnswer::installs) return answer_from_records(service.find_game_install_candidates(game_key));
      return answer_from_records(service.find_game_lead_candidates(game_key));
    });
  } catch (const std::exception& e) {
    co_return fail(text_value(std::string(find_failed_prefix) + e.what()));
  }
  co_return std::move(*answer);
}

asio::awaitable<void> answer_finder(shell::Resolver resolver, asio::awaitable<shell::CommandAnswer> task) {
  shell::CommandAnswer answer = co_await std::move(task);
  resolver.answer(answer);
}

void answer_finder_call(shell::CommandCall call, async::Runtime& runtime, discovery::FinderService& service,
                        const LoaderSource& loader, FinderAnswer kind) {
  auto game_key = shell::command_argument<std::string>(call, "gameKey");
  if (!game_key) return call.resolver.reject(game_key.error());
  // "gta6" is never looked up, nor waited for.
  if (*game_key == "gta6") return call.resolver.resolve(json::Value(json::Array{}));
  const shell::Resolver resolver = call.resolver;
  asio::co_spawn(runtime.executor(),
                 answer_finder(resolver, run_finder(runtime, service, loader(), std::move(*game_key), kind)),
                 [resolver](std::exception_ptr error) {
                   if (!error) return;
                   try {
                     std::rethrow_exception(error);
                   } catch (const std::exception& e) {
                     resolver.reject(text_value(std::string(find_failed_prefix) + e.what()));
                   } catch (...) {
                     resolver.reject(text_value(std::string(find_failed_prefix) + "task failed"));
                   }
                 });
}

}  // namespace commands_detail

void answer_find_game_installs(shell::CommandCall call, async::Runtime& runtime, discovery::FinderService& service,
                               const LoaderSource& loader) {
  commands_detail::answer_finder_call(std::move(call), runtime, service, loader,
                                      commands_detail::FinderAnswer::installs);
}

void answer_find_game_leads(shell::CommandCall call, async::Runtime& runtime, discovery::FinderService& service,
                            const LoaderSource& loader) {
  commands_detail::answer_finder_call(std::move(call), runtime, service, loader,
                                      commands_detail::FinderAnswer::leads);
}

}  // namespace ridod::game_finder
