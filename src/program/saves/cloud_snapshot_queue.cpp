#include "program/saves/cloud_snapshot_queue.hpp"

#include <algorithm>

#include "blocks/cloud_saves/host/cloud_host.hpp"
#include "blocks/cloud_saves/host/upload_queue.hpp"
#include "blocks/cloud_saves/host/upload_step.hpp"
#include "blocks/logs/run_registry.hpp"
#include "core/fs/path_safety.hpp"

namespace ridod::program {
namespace {

constexpr std::string_view snapshot_queue_store_prefix = "local-saves/snapshots/";

// The snapshot's place relative to the data folder, or none when it lies
// elsewhere.
std::optional<std::string> snapshot_queue_store_of(const std::filesystem::path& data_folder,
                                                   const std::filesystem::path& snapshot_folder) {
  if (data_folder.empty() || !snapshot_folder.is_absolute()) return std::nullopt;
  std::string relative = snapshot_folder.lexically_normal().lexically_relative(data_folder.lexically_normal()).generic_string();
  std::replace(relative.begin(), relative.end(), '\\', '/');
  if (!relative.starts_with(snapshot_queue_store_prefix) || relative.size() <= snapshot_queue_store_prefix.size())
    return std::nullopt;
  for (const auto& part : std::filesystem::path(relative))
    if (part == "..") return std::nullopt;
  if (!fs::join_checked_relative_path(data_folder, relative)) return std::nullopt;
  return relative;
}

// Whether the account's queue already holds an entry of the snapshot; a
// queue that cannot be read holds it (nothing is written over it).
bool snapshot_queue_holds(const std::filesystem::path& data_folder, std::uint64_t account,
                          std::string_view snapshot_id) {
  auto game_dir = blocks::cloud_host::resolve_cloud_game_dir(data_folder, account, "gta6");
  if (!game_dir) return true;
  auto queue = blocks::cloud_host::read_upload_queue(*game_dir);
  if (!queue) return true;
  return std::any_of(queue->begin(), queue->end(),
                     [&](const payload::Queued& entry) { return entry.snapshot_id == snapshot_id; });
}

// Whether the account's bookkeeping lists the snapshot as skipped for a
// replacement conflict; bookkeeping that cannot be read lists it (nothing
// is queued over it).
bool snapshot_skipped_for_conflict(const std::filesystem::path& data_folder, std::uint64_t account,
                                   std::string_view snapshot_id) {
  auto game_dir = blocks::cloud_host::resolve_cloud_game_dir(data_folder, account, "gta6");
  if (!game_dir) return true;
  auto progress = blocks::cloud_host::read_cloud_progress(*game_dir);
  return !progress || blocks::cloud_host::upload_skipped_for_replacement_conflict(*progress, snapshot_id);
}

}  // namespace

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
  // A snapshot too large for the cloud is never queued; why it is not
  // there is recorded for it again.
  if (const auto identity = sessions->identity(); identity.signed_in) {
    if (auto game_dir = blocks::cloud_host::resolve_cloud_game_dir(services.data_folder, identity.account_id, "gta6")) {
      auto oversized = blocks::cloud_host::record_oversized_snapshot_again(*game_dir, candidate.tree_digest);
      if (!oversized) return fail(SnapshotQueueError::storage);
      if (*oversized) return SnapshotQueueing::nothing_to_do;
    }
  }
  // Where the entry is written (under the host's operation lock and the
  // record's gate) the sign-in is held: the entry goes in only while the
  // sign-in the caller saw is still in force, and an entry of this
  // snapshot already waiting keeps it.
  auto once = candidate;
  once.hold = [sessions, generation = seen.generation, folder = services.data_folder, id = candidate.snapshot_id](
                  std::uint64_t account, const std::function<void()>& write) {
    return sessions->run_while_generation(generation, [&] {
      if (!snapshot_queue_holds(folder, account, id) && !snapshot_skipped_for_conflict(folder, account, id)) write();
    });
  };
  return blocks::cloud_host::queue_cloud_upload_hook(services, once) ? SnapshotQueueing::queued
                                                                     : SnapshotQueueing::nothing_to_do;
}

std::optional<Gta6RunRef> active_gta6_run_ref(std::uint64_t account) {
  const auto run = blocks::logs::find_current_run();
  if (!run || run->operation.empty()) return std::nullopt;
  return Gta6RunRef{"gta6", run->operation, account};
}

bool cloud_upload_needs_snapshot(const std::shared_ptr<sessions::Sessions>& sessions,
                                 const std::filesystem::path& data_folder, const saves::PendingBackup& pending,
                                 std::string_view previous_digest) {
  if (!sessions) return false;
  const auto identity = sessions->identity();
  if (!identity.signed_in || identity.account_id == 0) return false;
  // Only a run the signed-in account's cloud takes has a cloud to lack it.
  if (pending.scope.game != "gta6" || pending.profile_root || pending.cloud_account != identity.account_id ||
      pending.scope.account != identity.account_id)
    return false;
  auto game_dir = blocks::cloud_host::resolve_cloud_game_dir(data_folder, identity.account_id, "gta6");
  if (!game_dir) return true;
  auto progress = blocks::cloud_host::read_cloud_progress(*game_dir);
  auto queue = blocks::cloud_host::read_upload_queue(*game_dir);
  if (!progress || !queue) return true;
  return blocks::cloud_host::should_queue_automatic_upload(*progress, *queue, identity.account_id, previous_digest,
                                                           [](const payload::Queued&) { return true; });
}

}  // namespace ridod::program
