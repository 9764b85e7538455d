// The launch_game command: start an installed game the game library found.
//
// The library's launch target for the folder is looked up in the blocking
// pool, checked (`check_launch_target_allowed`, the executable inside the
// folder), then, holding the per-install operation lock (waiting for a
// launch or runtime repair of the same install to end, without a time
// limit), the game's managed runtime files are checked and repaired (the
// outcome never stops the launch) and the target is opened. The call
// answers null or the text the player sees.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "commands/launch/launch_target.hpp"
#include "core/async/runtime.hpp"
#include "core/base/result.hpp"

namespace ridod::launch {

// The game library's launch target of the installation at the folder, or
// nothing; a failure is the lookup's own text.
using LaunchTargetFinder =
    std::function<Result<std::optional<LaunchTarget>, std::string>(std::string_view game_key, std::string_view folder)>;
// The runtime check before a launch; its outcome is not the launch's.
using RuntimeRepair = std::function<void(std::string_view game_key, std::string_view folder)>;

// The launch target of the game's lead with that id (byte for byte), or
// nothing when there is no such lead or it carries none.
using LeadTargetFinder =
    std::function<Result<std::optional<LaunchTarget>, std::string>(std::string_view game_key, std::string_view lead_id)>;

// The one game whose launch goes through its installation's save
// protection.
inline constexpr std::string_view save_protected_game_key = "pbz";

// An installation's save protection around its launch: runs `open` between
// its own steps and answers the open's outcome or its own failure text
// ("玩家取消启动" when the player declined).
using OpenTarget = std::function<Result<void, std::string>()>;
using ProtectedOpen = std::function<Result<void, std::string>(const OpenTarget& open)>;
// The save protection of the installation at the folder; none: the launch
// opens its target plainly.
using FindSaveProtection = std::function<std::optional<ProtectedOpen>(std::string_view folder)>;

struct LaunchGameServices {
  LaunchTargetFinder find_target;
  LeadTargetFinder find_lead_target;
  RuntimeRepair repair_runtime;  // may be empty
  FindSaveProtection find_save_protection;  // may be empty: no game is protected
  LaunchPorts ports;
};

asio::awaitable<Result<void, std::string>> launch_game(async::Runtime& runtime, LaunchGameServices& services,
                                                       std::string game_key, std::string install_path);

// launch_game_lead: the light sibling, through one of the game's leads; no
// operation lock, no runtime check, no installation folder.
asio::awaitable<Result<void, std::string>> launch_game_lead(async::Runtime& runtime, LaunchGameServices& services,
                                                            std::string game_key, std::string lead_id);

}  // namespace ridod::launch
