// The finder commands of the front end: `find_game_installs` and
// `find_game_leads`. Each reads `gameKey`, answers [] at once for "gta6",
// waits for the one-time finder-rules refresh, then runs the finding on the
// blocking pool. A finding that fails (throws or is cancelled) rejects with
// "查找游戏目录失败: " and its text; every other outcome is an answer.
#pragma once

#include <functional>
#include <memory>

#include "commands/game_finder/finder_rules_source.hpp"
#include "shell/core/dispatcher.hpp"

namespace ridod::async {
class Runtime;
}

namespace ridod::game_finder {

inline constexpr std::string_view find_failed_prefix = "查找游戏目录失败: ";

// The loader whose refresh the commands wait for; none makes them pass
// straight to the finding (nothing to wait for).
using LoaderSource = std::function<std::shared_ptr<FinderRulesLoader>()>;

[[nodiscard]] bool register_game_finder_commands(shell::Dispatcher& dispatcher, async::Runtime& runtime,
                                                 discovery::FinderService& service = discovery::finder_service(),
                                                 LoaderSource loader = program_finder_rules_loader);

}  // namespace ridod::game_finder
