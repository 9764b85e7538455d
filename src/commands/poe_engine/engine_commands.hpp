// The Path of Exile client probes and the engine road of the first game,
// and the bodies of their commands (`poe_validate_game_path`,
// `poe_detect_client_type`, `poe_execute_chinese3`, `poe_restore_chinese3`
// and the package install `poe_execute_localization`), each named after
// its command; the program registers them under those names.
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
// - The package install reserves the installation, refuses while the game
//   runs, downloads the package through the pack cache into a file of its
//   own (so two installs never share one), checks the game again and runs
//   the engine's package patch under the game-file lock. For a Bundles2
//   client the install ledger records the index and the engine folder's
//   files before the engine runs and what the engine changed or created
//   after it, whatever its result, so the ledger's restore gives the
//   client's own files back. Its events are "poe://progress".
//   Crash points (RIDOD_CRASH_AT) of its install step, in order:
//   poe-engine.install.recorded, then the engine's own, then
//   poe-engine.install.engine-returned and poe-engine.install.saved.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/json/value.hpp"
#include "shell/core/dispatcher.hpp"

namespace ridod::async {
class Runtime;
}

namespace ridod::poe_engine {

namespace install_crash_points {
inline constexpr std::string_view recorded = "poe-engine.install.recorded";
inline constexpr std::string_view engine_returned = "poe-engine.install.engine-returned";
inline constexpr std::string_view saved = "poe-engine.install.saved";
}  // namespace install_crash_points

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
  // Sends one event to the front end; called from any thread.
  std::function<void(std::string_view event, json::Value payload)> emit;
  // The pack cache folder; none: the program's own.
  std::optional<std::filesystem::path> pack_cache_folder;
};

using EngineServicesRef = std::shared_ptr<const EngineServices>;

// The regular files directly inside the engine folder, leaving out names
// ending in ".bak" or ".tmp" in any letter case, sorted; empty when the
// folder cannot be read.
std::vector<std::filesystem::path> list_engine_folder(const std::filesystem::path& folder);

enum class EngineRoad : std::uint8_t { apply_traditional_chinese, restore };

// The engine road for one install (blocking: the caller runs it on the
// blocking pool). True on success, else the player's text.
Result<bool, std::string> run_engine_road(const EngineServices& services, EngineRoad road,
                                          const std::filesystem::path& install);
// The same road for a caller that already holds the install's reservation
// (the reset's engine road): the game check, the target, the working copy
// and the engine call, then the sweep of the engine root.
Result<bool, std::string> run_reserved_engine_road(const EngineServices& services, EngineRoad road,
                                                   const std::filesystem::path& install);

// `installPath`: the probes, answered at once.
shell::CommandAnswer answer_poe_validate_game_path(const shell::CommandCall& call);
shell::CommandAnswer answer_poe_detect_client_type(const shell::CommandCall& call);
// `installPath`: the engine road on the blocking pool.
void answer_poe_execute_chinese3(shell::CommandCall call, async::Runtime& runtime, const EngineServicesRef& services);
void answer_poe_restore_chinese3(shell::CommandCall call, async::Runtime& runtime, const EngineServicesRef& services);
// `installPath`, `downloadUrl`, optional `version`: the package install
// (localization_install.cpp); a throw of its blocking step rejects with
// "执行线程异常: " and the text.
void answer_poe_execute_localization(shell::CommandCall call, async::Runtime& runtime,
                                     const EngineServicesRef& services);

}  // namespace ridod::poe_engine
