// The automatic upload queue of one account and game: "pending.json" in
// the game's cloud folder, a JSON array of queued snapshots, oldest first,
// and the staging folders (named by snapshot id) beside it.
//
// What the unit promises:
// - The queue holds at most one entry per kind of run (a normal game exit
//   or not): queuing a snapshot drops every entry of its kind, then
//   appends it. The answer says whether one was dropped.
// - Every change is a read and a whole rewrite under one process-wide
//   lock, through the durable writer: a crash leaves the old queue or the
//   new one, never a torn file. A queue that cannot be read is left as it
//   is and the change fails.
// - A missing file is an empty queue.
// - A staging folder that no entry owns is listed with the server upload
//   its journal names, if any, so that the caller removes only those with
//   no upload left to cancel or finish; a removal never takes a folder
//   that became queued meanwhile.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.hpp"
#include "core/payload/cloud_save_records.hpp"

namespace ridod::blocks::cloud_host {

inline constexpr std::uint64_t upload_queue_cap = 256 * 1024;

// Held by every writer of "progress.json" and "pending.json".
std::mutex& cloud_state_file_lock();

Result<std::vector<payload::Queued>, std::string> read_upload_queue(const std::filesystem::path& game_dir);
// Queues the entry by the replacement rule; true when an entry was dropped.
Result<bool, std::string> replace_queue_entry(const std::filesystem::path& game_dir, payload::Queued entry);
// Takes the entry of that snapshot and kind off the queue.
Result<void, std::string> remove_queue_entry(const std::filesystem::path& game_dir, std::string_view snapshot_id,
                                             bool normal);

struct UnqueuedFolder {
  std::string snapshot_id;
  std::optional<std::string> upload_id;
  friend bool operator==(const UnqueuedFolder&, const UnqueuedFolder&) = default;
};
Result<std::vector<UnqueuedFolder>, std::string> list_unqueued_upload_folders(const std::filesystem::path& game_dir);
// Removes the named folders that are still unqueued.
Result<void, std::string> remove_unqueued_upload_folders(const std::filesystem::path& game_dir,
                                                         const std::vector<std::string>& snapshot_ids);

}  // namespace ridod::blocks::cloud_host
