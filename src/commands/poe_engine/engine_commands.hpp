// The Path of Exile client probes and the engine road of the first game:
// `poe_validate_game_path`, `poe_detect_client_type`, `poe_execute_chinese3`
// and `poe_restore_chinese3`.
//
// What the unit promises:
// - The probes look at the folder only and never reject (argument errors
//   aside): a client is a GGPK one when "Content.ggpk" exists in it (a file
//   or a folder), else a Bundles2 one when "Bundles2/_.index.bin" exists.
// - The engine road reserves the installation (a second operation on it
//   fails at once), refuses while the game runs, finds the target, makes the
//   engine's working copy and calls the engine on the blocking pool; the
//   working folder and every leftover of earlier runs in the engine root
//   are removed afterwards, sparing folders of calls still running.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/base/result.hpp"

namespace ridod::async {
class Runtime;
}
namespace ridod::shell {
class Dispatcher;
}

namespace ridod::poe_engine {

enum class ClientKind : std::uint8_t { ggpk, bundles2 };

std::optional<ClientKind> detect_client_kind(const std::filesystem::path& install);
// "Content.ggpk" or "Bundles2/_.index.bin", or the text of neither.
Result<std::filesystem::path, std::string> find_engine_target(const std::filesystem::path& install);

struct EngineServices {
  // "ridod-poe-chinese" of the program's temporary folder.
  std::function<Result<std::filesystem::path, std::string>()> engine_root;
  // The folder holding "poe/Tollmere.dll".
  std::function<Result<std::filesystem::path, std::string>()> resources;
  // Refuses while the game runs from the install.
  std::function<Result<void, std::string>(const std::filesystem::path&)> check_game_not_running;
};

// The program's own services: the temporary folder of the local data
// folder, the resources beside the program, the process snapshot.
EngineServices program_engine_services();

enum class EngineRoad : std::uint8_t { apply_traditional_chinese, restore };

// The engine road for one install (blocking: the caller runs it on the
// blocking pool). True on success, else the player's text.
Result<bool, std::string> run_engine_road(const EngineServices& services, EngineRoad road,
                                          const std::filesystem::path& install);

bool register_poe_engine_commands(shell::Dispatcher& dispatcher, async::Runtime& runtime, EngineServices services);

}  // namespace ridod::poe_engine
