// A committed snapshot restored into a fresh folder by the save tool and
// proved against its receipt: the one way a snapshot's files come back out
// of its archive (a restore preview, a cloud bundle).
//
// What the unit promises:
// - The tool works on a copy of the snapshot's archive in the work folder
//   ("archive"), proved by the receipt's digest before it runs, with its
//   configuration in "cli"; the snapshot folder is only read. The copy and
//   its digest come from one read of each file, so the bytes proved are
//   the bytes copied; an archive laid out otherwise than the writer left
//   it (a stray entry, a file behind a link) is refused.
// - Every member the receipt holds gets its folder in the target, empty
//   sub-folders included (the tool restores files only). The tool runs in
//   three verified stages: its listing must hold the receipt's backup, and
//   both its restore preview's and its restore's report must name exactly
//   the receipt's files redirected into the target; the target must then
//   measure exactly as the receipt's trees, else `integrity`.
// - The target is made by the unpack and must not exist before.
// - Asked for the recorded times (`RestoredFileTimes::recorded`), a
//   snapshot that carries Steam times gets them back on its restored
//   files once the target is proved (`apply_restored_file_times`): only a
//   VevidovORO snapshot of one member may carry them, every restored file
//   must have its time and nothing else may be recorded, else
//   `integrity`; a file that cannot be reached without a link, or whose
//   time cannot be set, fails the unpack.
// - A full volume is told as one, wherever the unpack meets it: a write of
//   its own (the archive's copy, the configuration, a folder) keeps the
//   system's code, and a tool run that fails while the volume it writes to
//   has no room left failed for the full disk, not for damage (the tool
//   does not say why it stopped). Only a snapshot whose archive cannot be
//   read otherwise is `unavailable`.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "saves/snapshot/snapshot_receipt.hpp"
#include "saves/tool/save_tool_run.hpp"

namespace ridod::saves {

// Whether the restored files keep the times the unpack gave them or get
// the last-write times the snapshot recorded.
enum class RestoredFileTimes : std::uint8_t { as_unpacked, recorded };

struct SnapshotUnpack {
  std::filesystem::path snapshot_folder;
  std::string game_key;
  std::filesystem::path work_folder;  // holds "archive" and "cli"
  std::filesystem::path target;       // one folder per member id
  SaveToolHost host;
  std::chrono::milliseconds time_limit{300000};
  RestoredFileTimes times = RestoredFileTimes::as_unpacked;
};

// Sets each restored file of the one member below `target` to its
// recorded last-write time (whole seconds since 1970, keyed by the
// lower-cased "/"-separated path inside the member).
SaveResult<void> apply_restored_file_times(const std::vector<std::string>& member_ids,
                                           const std::filesystem::path& target, const RootTreeMap& tree,
                                           const std::map<std::string, std::uint64_t>& times);

// The save error a failed run of the save tool stands for.
SaveError save_error_of_tool(const SaveToolError& error);
// The same for a run that wrote below `written_to`: one that failed while
// that volume has no room for another file failed for the full disk.
SaveError save_error_of_tool_run(const SaveToolError& error, const std::filesystem::path& written_to);

SaveResult<void> unpack_snapshot_files(const Receipt& receipt, const SnapshotUnpack& order, const SaveToolHandle& tool);

}  // namespace ridod::saves
