// The game block host's command `block_preview_game`: a signed game page's
// requests, relayed by the front end. The caller must be the main window
// at the app's own origin; everything else runs on the blocking pool (see
// blocks/game/game_host.hpp). The host's services are handed over at the
// block foundation's place in setup; until then no installation
// coordinator exists and a call that reaches a handler says so.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/json/value.hpp"
#include "shell/core/dispatcher.hpp"

namespace ridod::async {
class Runtime;
class NamedLockTable;
}  // namespace ridod::async

namespace ridod::blocks::game {
struct GameHostSlot;
struct GameHostServices;
}  // namespace ridod::blocks::game

namespace ridod::program {

class SignedCommandStates;

class GameBlockStates {
public:
  GameBlockStates();
  // The services of every host built from now on.
  void set_services(std::shared_ptr<const blocks::game::GameHostServices> services);
  std::shared_ptr<const blocks::game::GameHostServices> services() const;
  blocks::game::GameHostSlot& slot() { return *slot_; }
  std::shared_ptr<blocks::game::GameHostSlot> shared_slot() const { return slot_; }

private:
  mutable std::mutex mutex_;
  std::shared_ptr<const blocks::game::GameHostServices> services_;
  std::shared_ptr<blocks::game::GameHostSlot> slot_;
};

}  // namespace ridod::program

namespace ridod::blocks {
struct AdapterList;
}

namespace ridod::program {

// A machine on which the graphics preference applies: one with an
// integrated and a discrete adapter.
bool has_hybrid_gpus(const blocks::AdapterList& list);

// Once at start: the graphics preferences of runtimes that went away are
// put back, on the blocking pool, nobody waiting.
void start_gpu_preference_sweep(async::Runtime& runtime);

// The desktop's services: discovery, the process list, X11 windows, the
// desktop's launch ports, the given lock table, the saved launch options
// in the given folder, the folder search and the event sender.
std::shared_ptr<const blocks::game::GameHostServices> desktop_game_host_services(
    std::shared_ptr<async::NamedLockTable> coordinator, std::optional<std::filesystem::path> launch_options_folder,
    async::Runtime& runtime,
    std::function<void(std::string_view event, json::Value payload)> emit_to_main);

[[nodiscard]] bool register_game_block_commands(shell::Dispatcher& dispatcher, std::shared_ptr<SignedCommandStates> states,
                                                std::shared_ptr<GameBlockStates> games, async::Runtime& runtime);

}  // namespace ridod::program
