// What the game host's two sources share: the host's own request handling
// (game_host.cpp) and the page call that reaches it (game_block_call.cpp).
//
// - `holds_grant`: whether a permit lists a permission group's word; the
//   "game" word admits a page's game calls at all.
// - `lock_page_launch_save_files`: the save files of an approved managed
//   launch's slot, held until the launch answered, so a save operation
//   writing them refuses the start ("本机存档正在写入"); a launch whose
//   checked save scope holds its files itself takes nothing here.
// - `check_launch_save_scope`: the page's scope texts against the save
//   scope worked out now; a scope with an unfinished restore has it
//   finished first, while no lock of the launch is held (the restore takes
//   the installation's own).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "blocks/game/game_host.hpp"
#include "core/async/named_locks.hpp"

namespace ridod::blocks::game {

inline constexpr std::string_view game_grant = "game";

bool holds_grant(const block_manifest::Release& permit, std::string_view grant);

Result<std::optional<async::NamedExclusiveGuard>, GameBlockError> lock_page_launch_save_files(
    const GameHost& host, const std::optional<ApprovedManagedLaunch>& approved);

Result<CheckedSaveScope, GameBlockError> check_launch_save_scope(GameHost& host, const LaunchArgs& args,
                                                                 std::uint64_t account_generation,
                                                                 const std::optional<launch::LaunchLogin>& login);

}  // namespace ridod::blocks::game
