/*
 * Connects the two folder-search commands to the folder scan. The find command checks its
 * arguments first and then leaves the scan to a coroutine that answers through the resolver, while
 * the cancel command answers directly. Both ask an environment source, and a cancel reaches a scan
 * only when both use the same registry.
 */
#include "commands/game_finder/folder_scan_commands.hpp"

#include <asio/co_spawn.hpp>

#include "commands/game_finder/answer_text.hpp"
#include "core/async/runtime.hpp"
#include "core/json/json.hpp"

namespace ridod::game_finder {
namespace folder_scan_detail {

// The parameters are taken by value because the coroutine runs on after the command function has
// returned. The environment source is called inside the blocking work, not before it.
asio::awaitable<void> answer_scan(async::Runtime& runtime, shell::Resolver resolver, ScanEnvironmentSource source,
                                  std::string game_key, std::string scan_id) {
  auto answer = co_await async::run_blocking(runtime, [&source, &game_key, &scan_id] {
    return game_folder::find_legacy_game_folder(game_key, scan_id, source());
  });
  if (!answer) co_return resolver.reject(text_value(answer.error()));
  auto value = json::to_value(*answer);
  if (!value) co_return resolver.reject(text_value(value.error().display()));
  resolver.resolve(std::move(*value));
}

}  // namespace folder_scan_detail

void answer_find_legacy_game_folder(shell::CommandCall call, async::Runtime& runtime,
                                    const ScanEnvironmentSource& environment) {
  auto game_key = shell::command_argument<std::string>(call, "gameKey");
  if (!game_key) return call.resolver.reject(game_key.error());
  auto scan_id = shell::command_argument<std::string>(call, "scanId");
  if (!scan_id) return call.resolver.reject(scan_id.error());
  // Two copies are needed: the coroutine answers through one, and the completion handler rejects
  // through the other when an exception has ended the coroutine without an answer.
  const shell::Resolver resolver = call.resolver;
  asio::co_spawn(runtime.executor(),
                 folder_scan_detail::answer_scan(runtime, resolver, environment, std::move(*game_key),
                                                 std::move(*scan_id)),
                 [resolver](std::exception_ptr error) {
                   // The blocking work was lost (it threw or was cancelled).
                   if (error) resolver.reject(text_value(game_folder::scan_unavailable));
                 });
}

shell::CommandAnswer answer_cancel_game_folder_scan(const shell::CommandCall& call,
                                                    const ScanEnvironmentSource& environment) {
  auto scan_id = shell::command_argument<std::string>(call, "scanId");
  if (!scan_id) return fail(scan_id.error());
  const auto env = environment();
  // An environment without a registry of its own falls back to the one from
  // folder_scan_registry().
  game_folder::cancel_folder_scan(*scan_id,
                                  env.registry != nullptr ? *env.registry : game_folder::folder_scan_registry());
  return json::Value();
}

}  // namespace ridod::game_finder
