/*
 * Hands a local snapshot to the cloud upload hook only while the sign-in the caller saw is still
 * current. The caller takes that sign-in with seen_sign_in_of beforehand and passes it back when
 * queueing, where it is compared before the game key and the snapshot folder are checked.
 */
#include "shell/cloud_snapshot_queue.hpp"

#include <algorithm>

#include "core/fs/path_safety.hpp"

namespace ridod::shell {
namespace {

constexpr std::string_view snapshot_queue_store_prefix = "local-saves/snapshots/";

// The snapshot's place relative to the data folder, or none when it lies
// elsewhere.
std::optional<std::string> snapshot_queue_store_of(const std::filesystem::path& data_folder,
                                                   const std::filesystem::path& snapshot_folder) {
  if (data_folder.empty() || !snapshot_folder.is_absolute()) return std::nullopt;
  std::string relative = snapshot_folder.lexically_normal().lexically_relative(data_folder.lexically_normal()).generic_string();
  std::replace(relative.begin(), relative.end(), '\\', '/');
  // With data folder C:/d, C:/d/local-saves/snapshots/a passes as local-saves/snapshots/a, while
  // C:/other becomes ../other and fails the prefix.
  if (!relative.starts_with(snapshot_queue_store_prefix) || relative.size() <= snapshot_queue_store_prefix.size())
    return std::nullopt;
  for (const auto& part : std::filesystem::path(relative))
    if (part == "..") return std::nullopt;
  if (!fs::join_checked_relative_path(data_folder, relative)) return std::nullopt;
  return relative;
}

}  // namespace

// Without sessions or a sign-in this yields the default value; queueing answers stale for
// generation 0 even when both looks agree.
SeenSignIn seen_sign_in_of(const std::shared_ptr<sessions::Sessions>& sessions) {
  if (!sessions) return {};
  const auto identity = sessions->identity();
  if (!identity.signed_in) return {};
  return SeenSignIn{identity.generation, sessions->stamp()};
}

Result<SnapshotQueueing, SnapshotQueueError> queue_snapshot_for_cloud_upload(
    const std::shared_ptr<sessions::Sessions>& sessions, const SeenSignIn& seen,
    const blocks::cloud_host::CloudUploadServices& services, std::string_view game_key,
    const blocks::cloud_host::UploadHandOff& candidate) {
  // Another sign-in since the caller looked: its snapshot is not this
  // one's to queue.
  if (seen.generation == 0 || !(seen_sign_in_of(sessions) == seen)) return SnapshotQueueing::stale;
  if (game_key != "gta6") return SnapshotQueueing::nothing_to_do;
  if (!snapshot_queue_store_of(services.data_folder, candidate.snapshot_folder))
    return fail(SnapshotQueueError::integrity);
  // A hook that answers false is not an error here: the caller gets the same result as for another
  // game.
  return blocks::cloud_host::queue_cloud_upload_hook(services, candidate) ? SnapshotQueueing::queued
                                                                          : SnapshotQueueing::nothing_to_do;
}

}  // namespace ridod::shell
