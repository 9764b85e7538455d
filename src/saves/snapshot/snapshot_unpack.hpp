// A committed snapshot restored into a fresh folder by the save tool and
// proved against its receipt: the one way a snapshot's files come back out
// of its archive (a restore preview, a cloud bundle).
//
// What the unit promises:
// - The tool works on a copy of the snapshot's archive in the work folder
//   ("archive"), proved by the receipt's digest before it runs, with its
//   configuration in "cli"; the snapshot folder is only read.
// - Every member the receipt holds gets its folder in the target, empty
//   sub-folders included (the tool restores files only); the restore
//   report must name exactly the receipt's files redirected into the
//   target, and the target must then measure exactly as the receipt's
//   trees, else `integrity`.
// - The target is made by the unpack and must not exist before.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "saves/snapshot/snapshot_receipt.hpp"
#include "saves/tool/save_tool_run.hpp"

namespace ridod::saves {

struct SnapshotUnpack {
  std::filesystem::path snapshot_folder;
  std::string game_key;
  std::filesystem::path work_folder;  // holds "archive" and "cli"
  std::filesystem::path target;       // one folder per member id
  SaveToolHost host;
  std::chrono::milliseconds time_limit{300000};
};

// The save error a failed run of the save tool stands for.
SaveError save_error_of_tool(const SaveToolError& error);

SaveResult<void> unpack_snapshot_files(const Receipt& receipt, const SnapshotUnpack& order, const SaveToolHandle& tool);

}  // namespace ridod::saves
