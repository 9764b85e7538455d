/*
 * Chains a filter with a probe that starts the root's game operation and at once ends it, so a
 * pass holds only for that moment.
 */
#include "games/gta6_busy.hpp"

#include <utility>
#include <variant>

#include "games/game_operations.hpp"

namespace ridod::fs {

EntryFilter gta6_root_not_busy(EntryFilter inner, std::filesystem::path install_root) {
  return [inner = std::move(inner), root = std::move(install_root)](const std::filesystem::path& entry) {
    // Asked first, so an entry that inner refuses never takes the lock.
    if (inner && !inner(entry)) return false;
    auto handle = async::game_operation_lock("gta6", root);
    if (auto* started = std::get_if<async::StartedGameOperation>(&handle)) {
      async::finish_game_operation(std::move(*started));
      return true;
    }
    return false;
  };
}

}  // namespace ridod::fs
