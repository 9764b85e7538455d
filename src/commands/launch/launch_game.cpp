/*
 * Runs a launch as a coroutine: each blocking step goes to the runtime's pool, and a refused or
 * failed step ends in the text the player sees. launch_game vets the target before it takes the
 * install's operation, so a refusal never waits for another launch. The target is opened through
 * one callable, either directly while the operation is held or inside the save protection after it
 * is released. launch_game_lead looks up, checks and opens without any of that.
 */
#include "commands/launch/launch_game.hpp"

#include <exception>
#include <variant>

#include "games/game_operations.hpp"

namespace ridod::launch {

asio::awaitable<Result<void, std::string>> launch_game(async::Runtime& runtime, LaunchGameServices& services,
                                                       std::string game_key, std::string install_path) {
  // Begins as a successful, empty lookup because the real answer is assigned inside the try block
  // and read after it.
  Result<std::optional<LaunchTarget>, std::string> found = std::optional<LaunchTarget>{};
  try {
    found = co_await async::run_blocking(runtime, [&] { return services.find_target(game_key, install_path); });
  } catch (const std::exception& e) {
    co_return fail(std::string(launch_failed_text) + ": " + e.what());
  }
  if (!found) co_return fail(std::string(launch_failed_text) + ": " + found.error());
  // For gta6 even a found target is refused, with the same text as no target at all.
  if (!*found || game_key == "gta6") co_return fail(std::string(no_target_text));
  const LaunchTarget target = std::move(**found);
  if (!check_launch_target_allowed(target, std::filesystem::path(install_path))) {
    co_return fail(std::string(unusable_target_text));
  }
  // Looked up before the operation is taken, so a slow lookup holds up no other launch or repair
  // of this install.
  std::optional<ProtectedOpen> protection;
  if (game_key == save_protected_game_key && services.find_save_protection) {
    try {
      protection =
          co_await async::run_blocking(runtime, [&] { return services.find_save_protection(install_path); });
    } catch (const std::exception&) {
      // A lookup that cannot be made finds nothing: the plain road.
    }
  }

  // One launch or runtime repair per install at a time: wait for the one
  // running, then ask again.
  std::optional<async::StartedGameOperation> held;
  // The wake-up only says that the running operation changed. Another waiter may have taken the
  // install first, so the lock is asked again until this call is the one that started.
  while (!held) {
    auto handle = async::game_operation_lock(game_key, install_path);
    if (auto* started = std::get_if<async::StartedGameOperation>(&handle)) {
      held.emplace(std::move(*started));
    } else {
      (void)co_await std::get<async::RunningGameOperation>(handle).done.changed();
    }
  }
  if (services.repair_runtime) {
    try {
      co_await async::run_blocking(runtime, [&] { services.repair_runtime(game_key, install_path); });
    } catch (const std::exception&) {
      // The runtime check never stops the launch.
    }
  }
  // Captures by reference: target and services must outlive every call of it, which holds because
  // the coroutine awaits each use before it returns.
  const OpenTarget open = [&] { return open_launch_target(target, services.ports); };
  if (!protection) {
    auto opened = co_await async::run_blocking(runtime, open);
    async::finish_game_operation(std::move(*held));
    co_return opened;
  }
  // The restore may wait for another one or for the player: the install's
  // next launch or repair is not held behind it.
  async::finish_game_operation(std::move(*held));
  try {
    co_return co_await async::run_blocking(runtime, [&] { return (*protection)(open); });
  } catch (const std::exception&) {
    co_return fail(std::string(launch_failed_text));
  }
}

asio::awaitable<Result<void, std::string>> launch_game_lead(async::Runtime& runtime, LaunchGameServices& services,
                                                            std::string game_key, std::string lead_id) {
  Result<std::optional<LaunchTarget>, std::string> found = std::optional<LaunchTarget>{};
  try {
    found = co_await async::run_blocking(runtime, [&] { return services.find_lead_target(game_key, lead_id); });
  } catch (const std::exception& e) {
    co_return fail(std::string(launch_failed_text) + ": " + e.what());
  }
  if (!found) co_return fail(std::string(launch_failed_text) + ": " + found.error());
  if (!*found || game_key == "gta6") co_return fail(std::string(no_target_text));
  // A lead has no installation folder, so there is none to hold the target against.
  if (!check_launch_target_allowed(**found, std::nullopt)) co_return fail(std::string(unusable_target_text));
  co_return co_await async::run_blocking(runtime, [&] { return open_launch_target(**found, services.ports); });
}

}  // namespace ridod::launch
