// The automatic runtime repairs the game-process watcher asks for at the
// end of each of its cycles (about every 3 seconds).
//
// Each cycle builds, per game, a fingerprint of everything that should
// trigger a repair when it changes (the installed tools that declare a
// game mod, the community-mods state entries, the runtime profiles of
// those games, unfinished community-mod transactions, and whether consent
// is on record), and the repair targets (runtime installs of the install
// ledger, the root of every trusted unfinished community-mod transaction,
// and watched installs of games with a fingerprint; an earlier source's
// target for the same root stays). A target gets "startup" when it is new or its fingerprint
// changed, "gameExited" when its game process exited this cycle, and,
// every 20th cycle, "lightCheck" when the ledger's records no longer match
// the disk or a mod the player enabled still waits for the runtime there:
// a pending external mod whose verified receipt names a file that is
// missing, or present but recorded for the runtime, rather than placed at
// that root by someone else. The deferred folder clean-up of a runtime
// removed earlier runs in the light check while the runtime permit is
// free. Repairs are started through `launch`, never waited for. A failure
// to collect the targets is logged and launches nothing; the previous
// fingerprints then stay. A failure inside the light check only means no
// repair for that target.
//
// A repair that met another operation and so did nothing (one on the same
// root, or a community-mod operation holding the mods' slot, which a
// repair never waits for) is put on the state's `due` list by whoever ran
// it; the next cycle that has no other reason for that target launches it
// again with its first reason, until one runs. An enable asked while the
// game ran is thus placed after the game's exit even when the page's own
// status read holds the slot at that moment.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "commands/game_runtime/api/runtime_services.hpp"
#include "commands/ledger/ledger_records.hpp"
#include "content_rules/mods_catalog.hpp"
#include "core/base/result.hpp"

namespace ridod::runtime_api {

inline constexpr std::string_view collect_targets_failed_prefix = "[runtime] cannot collect repair targets: ";
inline constexpr std::string_view cleanup_postponed_prefix = "[runtime] deferred parent cleanup postponed: ";

// The repairs due again, by target key with their reason; filled from the
// workers that ran them, emptied by the cycle.
class DueRepairs {
public:
  // The first reason of a target stays until the cycle takes it.
  void add(std::string_view game, std::string_view root, std::string_view reason);
  std::map<std::string, std::string> take_all();

private:
  std::mutex mutex_;
  std::map<std::string, std::string> due_;
};

struct RepairCycleState {
  std::uint64_t counter = 0;
  std::map<std::string, std::string> previous;
  std::shared_ptr<DueRepairs> due = std::make_shared<DueRepairs>();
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
// Whether a mod the player enabled still waits for the runtime at this
// root: true when one of its files is not already placed there by someone
// other than the runtime (missing, or recorded for the runtime).
Result<bool, std::string> pending_external_mods_need_repair(const std::filesystem::path& data_folder,
                                                            std::string_view game, std::string_view root,
                                                            std::string_view base, const ledger::Ledger& ledger);
// The mod ids with a file present under "<base>/ue4ss/Mods/<folder>/" that
// the ledger does not record for the runtime at this root.
Result<std::set<std::string>, std::string> plan_runtime_repair_restores(
    std::string_view root, std::string_view game, std::string_view base, const ledger::Ledger& ledger,
    const std::vector<content_rules::ModEntry>& receipts);
Result<bool, std::string> run_deferred_runtime_parent_cleanup(const std::filesystem::path& root,
                                                              std::string_view game,
                                                              const std::filesystem::path& ledger_path);

}  // namespace ridod::runtime_api
