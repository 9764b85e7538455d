/*
 * Decides from one list of running processes whether a save root's game is in use. save_game_run
 * takes a fresh list and hands it to save_game_run_in, which holds the whole decision and can also
 * be given a list. The root's game key selects which facts count, and any other key answers
 * not_running.
 */
#include "blocks/saves/local/game_running_check.hpp"

#include "blocks/configuration/config_installation.hpp"
#include "blocks/saves/local/local_saves.hpp"
#include "commands/launch/process_rules.hpp"
#include "saves/snapshot/pending_backup.hpp"
#include "saves/store/save_locks.hpp"

namespace ridod::blocks::saves_local {

SaveGameRun save_game_run_in(const SaveRoot& root, const SaveGameFacts& facts,
                             const Result<std::vector<platform::RunningProcess>, IoError>& snapshot) {
  // Comes before the key is looked at, so a failed list gives check_failed for every root; the
  // dereferences below rely on it.
  if (!snapshot) return SaveGameRun::check_failed;
  if (root.game_key == "pbz") {
    const auto names = saves::canonical_process_list(facts.process_names);
    return saves::is_process_running_in_folder_of(*snapshot, root.game_root, names) ? SaveGameRun::running
                                                                                      : SaveGameRun::not_running;
  }
  if (root.game_key != "gta6") return SaveGameRun::not_running;
  if (facts.game_folder) {
    const std::optional<std::string> folder = facts.game_folder->string();
    if (launch::game_process_running_in("gta6", folder, *snapshot)) return SaveGameRun::running;
  }
  // Reached only when the folder check found nothing.
  if (facts.runtime_root) {
    auto runtime = config::runtime_running_in(*facts.runtime_root, snapshot);
    if (!runtime) return SaveGameRun::check_failed;
    if (*runtime) return SaveGameRun::running;
  }
  return SaveGameRun::not_running;
}

SaveGameRun save_game_run(const SaveRoot& root, const SaveGameFacts& facts) {
  return save_game_run_in(root, facts, platform::snapshot_running_processes());
}

}  // namespace ridod::blocks::saves_local
