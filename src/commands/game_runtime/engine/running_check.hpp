// Whether a game runs, asked before anything in its install folder is
// changed.
//
// A game is known by its process names (launch's one table, "gta6" with
// launch's name constant). A process counts for an install when its image
// lies inside the folder (compared with a trailing separator, so a sibling
// folder that only begins with the same name does not count) or when its
// image cannot be read. A game under Wine or Proton has the Wine loader as
// its image; the process snapshot names it by the Windows program its
// command line names, mapped through its prefix's drive table, so a game
// run through Wine counts as running like a native one.
//
// Results: not running (success); running, as the failure {waiting,
// gameRunning} without message or code; or a failure: "未知游戏进程规则"
// for a game key without process names (never "not running"), or the
// process list's error.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/base/failure.hpp"
#include "core/base/result.hpp"

namespace ridod::runtime_engine {

inline constexpr std::string_view unknown_game_process_rule_text = "未知游戏进程规则";

Result<void, RuntimeStatus> check_game_running_at_install(std::string_view game_key,
                                                          const std::filesystem::path& install_root);
// Any process of the game counts, wherever it runs from.
Result<void, RuntimeStatus> check_game_processes_stopped(std::string_view game_key);

// Which running processes stop a change of a root: those running from the
// root, or any process of the game wherever it runs from (a tool's
// removal, which must not race a game started from another folder).
enum class GameCheck { at_install, anywhere };
Result<void, RuntimeStatus> check_game_stopped(GameCheck check, std::string_view game_key,
                                               const std::filesystem::path& root);

}  // namespace ridod::runtime_engine
