// The one snapshot writer: a copy of a game's save folders archived with
// the save tool, counted only once restoring the archive into a scratch
// folder gives the same files, and committed by its receipt.
//
// What the unit promises:
// - The snapshot exists completely (receipt, archive whose digest the
//   receipt names, the measured tree) or not at all: the snapshot folder
//   is held by a guard that removes it on any failure, before or after the
//   tool ran, so a failed snapshot never leaves a copy of the saves
//   behind. The work folders ("cli-", "read-") and "readback" never
//   outlive the writer, and the staged copy ("source") goes as soon as
//   the tool's archive of it is made and listed.
// - The tree's members are matched with the save set's members as a set,
//   whatever order the game's declaration lists them in.
// - The saves are measured before staging (or taken as the caller has
//   just measured them, `measured`) and at the end; each file is digested
//   as it is staged and must match, so a change in between is
//   `source_changed`, and nothing is written.
// - Every tool run is judged: the backup report must describe exactly the
//   staged files, the listing exactly one full backup, each restore report
//   exactly the staged files redirected into "readback".
// - A save set with a Steam user (one member) also records the Steam
//   times of its files: collected with the first scan, applied to the
//   read-back copy as a restore applies them and read back from it, and
//   collected again at the end; a change is `source_changed`.
// - The guard (the caller's currency check) runs before the first scan,
//   once the tool has restored the read-back (while a thread beside
//   proves and removes it) and just before the receipt is written.
// - A frozen source (the copy of an automatic backup's saves taken before
//   a later launch, with its "source.json") stands for the members: its
//   recorded tree is the snapshot's, matched with the member ids as a set,
//   its files are copied and proved against that tree, its Steam times go
//   with the receipt (and are checked on the read-back copy), and the
//   live folders are never read. A missing, torn or oversized
//   "source.json" is `integrity` before any folder is made; the guard
//   runs right after it is read.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/base/failure.hpp"
#include "saves/snapshot/snapshot_receipt.hpp"
#include "saves/store/save_replacement.hpp"
#include "saves/tool/save_tool_run.hpp"

namespace ridod::saves {

struct SnapshotMember {
  std::string id;  // one portable segment; the member's folder name in "source"
  std::filesystem::path folder;
};

// Whether the save set belongs to a Steam user whose file times go with
// the snapshot.
enum class SteamTimesPolicy : std::uint8_t { none, recorded };

struct SnapshotRequest {
  std::string game_key;
  std::vector<SnapshotMember> members;
  bool require_all_members = false;
  // A frozen pending backup folder ("source.json" and "source"): the
  // snapshot is taken from it instead of the members' live folders, whose
  // paths are then not read.
  std::optional<std::filesystem::path> frozen_folder;
  SteamTimesPolicy steam_times = SteamTimesPolicy::none;
  std::filesystem::path snapshots_folder;
  std::string snapshot_id;
  Reason reason = Reason::manual;
  // Automatic reasons: the previous automatic snapshot's content digest.
  std::optional<std::string> previous_content_sha256;
  // The members' trees as the caller measured them after its own check,
  // just before asking (a restore's protection): the snapshot starts from
  // them instead of reading every save once more. Not with a frozen source.
  std::optional<RootTreeMap> measured;
  CurrencyCheck guard;
  // How the tool runs (Wine or native, its time limit); the paths the
  // tool reads and reports take the host's form.
  SaveToolHost tool_host;
  std::vector<std::pair<std::string, std::string>> tool_environment;
  std::chrono::milliseconds tool_time_limit{300000};
};

struct SnapshotSkipped {};    // automatic: no member present
// Automatic: the same content as before; `live_automatic` as a receipt
// of it would have said.
struct SnapshotUnchanged {
  bool live_automatic = false;
};
using SnapshotOutcome = std::variant<Receipt, SnapshotSkipped, SnapshotUnchanged>;

// A write of the file layer that failed, as a save error that keeps the
// system's code, so a full disk is told as one.
SaveError save_error_of_write(const RuntimeStatus& status, std::string what);

// The digest of a snapshot's "archive" folder, which must hold exactly the
// game's folder with "mapping.yaml" and the backup `backup_id`.
SaveResult<std::string> snapshot_archive_digest(const std::filesystem::path& archive, std::string_view game_key,
                                                const std::string& backup_id);

// The same archive copied into `copy_to` (an existing folder without the
// game's folder), each file read once: its bytes are digested as they are
// written, so the digest answered is that of the bytes copied, and the
// copy's "mapping.yaml" is read back and must match. Links in the archive
// are refused, not followed.
SaveResult<std::string> copy_snapshot_archive(const std::filesystem::path& archive, std::string_view game_key,
                                              const std::string& backup_id, const std::filesystem::path& copy_to);

SaveResult<SnapshotOutcome> write_save_snapshot(const SnapshotRequest& request, const SaveToolHandle& tool);

}  // namespace ridod::saves
