// Whether the game uses a save root's folders right now, asked again
// before every snapshot, restore, rename and profile write runs, so that
// saves are never read or replaced under a running game.
//
// What the unit promises:
// - VevidovORO: running when a process named by one of the install's
//   executables (with "PBZ.exe" always among them) runs a program inside
//   the install folder.
// - GTA6: running when the game's process rules find one of its
//   executables running for the game folder, or when "bin/vantle.exe" of
//   the managed runtime folder runs. A process list that cannot be read,
//   or a "vantle.exe" whose image cannot be examined, answers
//   check_failed: the caller refuses rather than guesses.
// - No second process matcher: the launch rules, the configuration
//   block's runtime check and the save folders' process check decide.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/base/io_error.hpp"
#include "core/base/result.hpp"
#include "platform/process_list.hpp"

namespace ridod::blocks::saves_local {

struct SaveRoot;

// What of an installation shows its game running.
struct SaveGameFacts {
  // VevidovORO: the executables of the install's game version.
  std::vector<std::string> process_names;
  // GTA6: the game's folder for its process rules, and the managed
  // runtime folder that holds "bin/vantle.exe".
  std::optional<std::filesystem::path> game_folder;
  std::optional<std::filesystem::path> runtime_root;
};

enum class SaveGameRun : std::uint8_t { not_running, running, check_failed };

SaveGameRun save_game_run_in(const SaveRoot& root, const SaveGameFacts& facts,
                             const Result<std::vector<platform::RunningProcess>, IoError>& snapshot);
// The same on the processes running now.
SaveGameRun save_game_run(const SaveRoot& root, const SaveGameFacts& facts);

}  // namespace ridod::blocks::saves_local
