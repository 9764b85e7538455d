// The bodies of the finder commands of the front end, which the program
// registers: `find_game_installs` and `find_game_leads`. Each reads
// `gameKey`, answers [] at once for "gta6", waits for the one-time
// finder-rules refresh, then runs the finding on the blocking pool, one
// finding at a time (a finding held up past a few seconds lets the others
// go ahead beside it). A
// finding that fails (throws or is cancelled) rejects with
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

// The bodies: each answers its call through the call's resolver, the
// finding from a task on the runtime.
void answer_find_game_installs(shell::CommandCall call, async::Runtime& runtime, discovery::FinderService& service,
                               const LoaderSource& loader);
void answer_find_game_leads(shell::CommandCall call, async::Runtime& runtime, discovery::FinderService& service,
                            const LoaderSource& loader);

}  // namespace ridod::game_finder
