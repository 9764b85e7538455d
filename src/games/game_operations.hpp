// Two process-wide guards that keep work on game files from overlapping.
//
// The game-file lock is one plain lock that every install, restore and
// ledger update of game files holds for its whole duration. A holder that
// ended abnormally does not make it unusable.
//
// The game operation registry keeps, per game install, the done signal of
// the operation running on it. The first caller for an install starts the
// operation and owns it until it releases its handle; a later caller gets a
// receiver of the done signal and can wait for the end instead of starting
// a second operation.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/async/mutex.hpp"
#include "core/async/watch.hpp"

namespace ridod::async {

using GameFileGuard = Mutex<>::Guard;

// Takes the game-file lock, waiting until it is free; held until the guard
// is dropped.
GameFileGuard lock_game_file_operations();

// game key + ":" + the install path normalised for that game.
std::string game_operation_key(std::string_view game_key, const std::filesystem::path& install_path);

// The operation is already running: `done` turns true when it ends, and
// closes if its owner goes away without saying so. Waiting on either is
// `co_await done.changed()`.
struct RunningGameOperation {
  WatchReceiver<bool> done;
};

// This caller started the operation and owns it until the handle is
// released, which ends the operation (finish_game_operation).
class StartedGameOperation {
public:
  StartedGameOperation(StartedGameOperation&& other) noexcept;
  StartedGameOperation& operator=(StartedGameOperation&& other) noexcept;
  StartedGameOperation(const StartedGameOperation&) = delete;
  StartedGameOperation& operator=(const StartedGameOperation&) = delete;
  ~StartedGameOperation();

  const std::string& key() const noexcept { return key_; }

private:
  friend std::variant<RunningGameOperation, StartedGameOperation> game_operation_lock(
      std::string_view, const std::filesystem::path&);
  StartedGameOperation(std::string key, WatchSender<bool> done);
  void finish() noexcept;

  std::string key_;
  std::optional<WatchSender<bool>> done_;
};

using GameOperationHandle = std::variant<RunningGameOperation, StartedGameOperation>;

// Finds the install's running operation or starts one.
GameOperationHandle game_operation_lock(std::string_view game_key, const std::filesystem::path& install_path);

// Releases a started handle: removes its registry entry and sets the done
// signal, waking every waiter. Dropping the handle does the same.
void finish_game_operation(StartedGameOperation handle);

}  // namespace ridod::async
