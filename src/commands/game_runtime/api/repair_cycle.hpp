// The automatic runtime repairs the game-process watcher asks for at the
// end of each of its cycles (about every 3 seconds).
//
// Each cycle builds, per game, a fingerprint of everything that should
// trigger a repair when it changes (the installed tools that declare a
// game mod, the community-mods state entries, the runtime profiles of
// those games, unfinished community-mod transactions, and whether consent
// is on record), and the repair targets (runtime installs of the install
// ledger, transactions, and watched installs of games with a fingerprint).
// A target gets "startup" when it is new or its fingerprint changed,
// "gameExited" when its game process exited this cycle, and, every 20th
// cycle, "lightCheck" when the ledger's records no longer match the disk.
// The deferred folder clean-up of a runtime removed earlier runs in the
// light check while the runtime permit is free. Repairs are started
// through `launch`, never waited for. A failure to collect the targets is
// logged and launches nothing; the previous fingerprints then stay.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "commands/game_runtime/api/runtime_services.hpp"
#include "commands/ledger/ledger_records.hpp"
#include "core/base/result.hpp"

namespace ridod::runtime_api {

inline constexpr std::string_view collect_targets_failed_prefix = "[runtime] cannot collect repair targets: ";
inline constexpr std::string_view cleanup_postponed_prefix = "[runtime] deferred parent cleanup postponed: ";

struct RepairCycleState {
  std::uint64_t counter = 0;
  std::map<std::string, std::string> previous;
};

struct WatchedRoot {
  std::string game;
  std::string root;
};
struct ProcessChange {
  std::string game;
  std::string root;
  std::string state;  // "exited" when the process ended
};

using RepairLauncher = std::function<void(std::string_view game, std::string_view root, std::string_view reason)>;

void run_runtime_repair_cycle(RepairCycleState& state, const RuntimeServices& services,
                              const std::vector<WatchedRoot>& installs, const std::vector<ProcessChange>& events,
                              const RepairLauncher& launch);

bool ledger_shows_runtime_drift(const ledger::Ledger& ledger, std::string_view key, std::string_view game,
                                std::string_view root);
Result<bool, std::string> run_deferred_runtime_parent_cleanup(const std::filesystem::path& root,
                                                              std::string_view game,
                                                              const std::filesystem::path& ledger_path);

}  // namespace ridod::runtime_api
