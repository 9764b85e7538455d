// Which profile a queued upload belongs to, and whether it may still go
// up: the queue step asks this of every entry before it touches it, and
// again after the upload.
//
// What the unit promises:
// - An entry that recorded its profile goes up only while that profile
//   still resolves to the same identity (account, install, store key) for
//   the step's account and game.
// - An entry without a recorded profile goes up only while a GTA6 run is
//   live: its store must lie under "local-saves/snapshots/", name the live
//   run's store key, and resolve to exactly the live run's profile.
// - Either way the profile's install must have its managed slot bound, and
//   the entry's store must be the profile's snapshots folder joined with
//   the entry's snapshot id, relative to the local data folder with "/"
//   separators (no "..", no absolute path): an entry never uploads a
//   folder its profile does not own.
// - Anything that does not resolve is no profile: the entry is passed over
//   and stays queued.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/payload/cloud_save_records.hpp"

namespace ridod::blocks::cloud_host {

inline constexpr std::string_view queue_store_prefix = "local-saves/snapshots/";

struct EntryProfile {
  payload::Scope scope;
  std::string store_key;
  std::filesystem::path snapshots_folder;
  // The cloud profile's identity under the sign-in: its profile id and
  // identity token (empty where the program names none).
  std::string profile_id;
  std::string profile_token;
  friend bool operator==(const EntryProfile&, const EntryProfile&) = default;
};

struct QueueEntryProfiles {
  // The profile an origin names now; none when it no longer resolves.
  std::function<std::optional<EntryProfile>(const payload::CloudOrigin&)> resolve;
  // The live GTA6 run's profile; none when no run is live or its save
  // identity is not known.
  std::function<std::optional<EntryProfile>()> live_run;
  // Whether the install has its managed slot bound.
  std::function<bool(std::string_view install_id)> has_managed_slot;
  // Whether a resolved profile is still its install's cloud profile under
  // the sign-in as it is now (empty: resolving again is the whole check).
  std::function<bool(const EntryProfile&)> current;
  // Whether the sign-in is the cloud account's current one and nothing
  // about it is still being decided: an entry queued without its profile
  // holds a new snapshot of the same content back only then (empty: being
  // signed in is enough).
  std::function<bool()> session_settled;
};

std::optional<EntryProfile> resolve_queue_entry_profile(const std::filesystem::path& data_folder,
                                                        std::uint64_t account, const payload::Queued& entry,
                                                        const QueueEntryProfiles& profiles);

// Whether the entry's profile resolves and is still its install's cloud
// profile (`current`): the queue asks it before the upload, after it and
// before every commit of its outcome.
bool queue_entry_profile_current(const std::filesystem::path& data_folder, std::uint64_t account,
                                 const payload::Queued& entry, const QueueEntryProfiles& profiles);

// Whether a recorded profile still resolves to the same identity
// (account, install, store key) and is still the cloud profile.
bool queued_profile_still_resolves(const payload::CloudOrigin& origin, const QueueEntryProfiles& profiles);

// The profile a hand-off records with its entry: the origin must resolve
// to the same identity and its snapshots folder must hold the snapshot.
bool hand_off_profile_matches(const payload::CloudOrigin& origin, const std::filesystem::path& snapshot_folder,
                              const QueueEntryProfiles& profiles);

}  // namespace ridod::blocks::cloud_host
