/*
 * Decides whether a queued upload still has an owner by resolving its profile anew through the
 * caller's functions and comparing the results. An entry with a recorded origin resolves from
 * that, one without from the live run, and both ways meet at the same slot and store checks. No
 * answer is kept, so each one holds only for the moment of the call and has to be asked for again
 * after a long step.
 */
#include "blocks/cloud_saves/host/upload_entry.hpp"

namespace ridod::blocks::cloud_host {
namespace {

namespace stdfs = std::filesystem;

// Leaves out the snapshots folder, profile id and token: a profile that differs only in those
// still passes here.
bool entry_same_identity(const EntryProfile& profile, const payload::Scope& scope, std::string_view store_key) {
  return profile.scope.account == scope.account && profile.scope.game == scope.game &&
         profile.scope.install == scope.install && profile.store_key == store_key;
}

// The store the profile gives the snapshot, as the queue writes it.
std::optional<std::string> entry_store_of(const stdfs::path& data_folder, const EntryProfile& profile,
                                          std::string_view snapshot_id) {
  // Works on path text alone. With data folder /d, snapshots folder /d/local-saves/snapshots/k1
  // and id a1 the result is "local-saves/snapshots/k1/a1"; a folder outside /d leaves a ".." part
  // and gives no store.
  if (profile.snapshots_folder.empty() || !profile.snapshots_folder.is_absolute()) return std::nullopt;
  const auto relative =
      (profile.snapshots_folder / std::string(snapshot_id)).lexically_normal().lexically_relative(data_folder.lexically_normal());
  if (relative.empty() || relative.is_absolute()) return std::nullopt;
  for (const auto& part : relative) {
    if (part == "..") return std::nullopt;
  }
  return relative.generic_string();
}

// The store key an entry without a profile names: the folder right under
// the snapshots prefix.
std::optional<std::string> entry_store_key(std::string_view store) {
  if (!store.starts_with(queue_store_prefix)) return std::nullopt;
  store.remove_prefix(queue_store_prefix.size());
  // For "local-saves/snapshots/k1/a1" the rest is "k1/a1", the slash is at 2 and the key is "k1".
  // An empty key, or a rest without a slash, names no store.
  const auto slash = store.find('/');
  if (slash == 0 || slash == std::string_view::npos) return std::nullopt;
  return std::string(store.substr(0, slash));
}

}  // namespace

std::optional<EntryProfile> resolve_queue_entry_profile(const stdfs::path& data_folder, std::uint64_t account,
                                                        const payload::Queued& entry,
                                                        const QueueEntryProfiles& profiles) {
  if (!profiles.resolve || !profiles.has_managed_slot) return std::nullopt;
  std::optional<EntryProfile> resolved;
  if (entry.profile) {
    const auto& origin = *entry.profile;
    if (origin.scope.account != account || origin.scope.game != "gta6") return std::nullopt;
    resolved = profiles.resolve(origin);
    if (!resolved || !entry_same_identity(*resolved, origin.scope, origin.store_key)) return std::nullopt;
  } else {
    const auto live = profiles.live_run ? profiles.live_run() : std::nullopt;
    if (!live || live->scope.account != account || live->scope.game != "gta6") return std::nullopt;
    const auto key = entry_store_key(entry.store);
    if (!key) return std::nullopt;
    payload::CloudOrigin origin;
    origin.scope = live->scope;
    origin.store_key = *key;
    resolved = profiles.resolve(origin);
    // Compares the whole profile, folder and cloud identity included, since this entry recorded no
    // identity of its own to hold against it.
    if (!resolved || !(*resolved == *live)) return std::nullopt;
  }
  // The install is optional in the scope, so it is tested before it is dereferenced.
  if (!resolved->scope.install || !profiles.has_managed_slot(*resolved->scope.install)) return std::nullopt;
  const auto store = entry_store_of(data_folder, *resolved, entry.snapshot_id);
  if (!store || *store != entry.store) return std::nullopt;
  return resolved;
}

bool queue_entry_profile_current(const stdfs::path& data_folder, std::uint64_t account, const payload::Queued& entry,
                                 const QueueEntryProfiles& profiles) {
  const auto resolved = resolve_queue_entry_profile(data_folder, account, entry, profiles);
  return resolved && (!profiles.current || profiles.current(*resolved));
}

bool queued_profile_still_resolves(const payload::CloudOrigin& origin, const QueueEntryProfiles& profiles) {
  if (!profiles.resolve) return false;
  const auto resolved = profiles.resolve(origin);
  return resolved && entry_same_identity(*resolved, origin.scope, origin.store_key) &&
         (!profiles.current || profiles.current(*resolved));
}

bool hand_off_profile_matches(const payload::CloudOrigin& origin, const stdfs::path& snapshot_folder,
                              const QueueEntryProfiles& profiles) {
  if (!profiles.resolve) return false;
  const auto resolved = profiles.resolve(origin);
  if (!resolved || !entry_same_identity(*resolved, origin.scope, origin.store_key)) return false;
  // Path text is compared after normalising, so "." parts or doubled separators do not make equal
  // folders differ.
  return resolved->snapshots_folder.lexically_normal() == snapshot_folder.parent_path().lexically_normal();
}

}  // namespace ridod::blocks::cloud_host
