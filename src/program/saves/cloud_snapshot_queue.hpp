// A settled run's snapshot put on its account's cloud upload queue, for
// the sign-in its hand-off began under.
//
// What the unit promises:
// - Nothing is read and nothing queued unless the sign-in is still the
//   one the caller saw (signed in, the same generation and the same
//   session stamp): otherwise the answer is `stale`.
// - Only GTA6 keeps a cloud working folder: another game's snapshot is
//   `nothing_to_do`.
// - The snapshot must lie in the local data folder's
//   "local-saves/snapshots/" and name a folder below it ("\" counted as
//   "/", no ".." part, the path joined back safely); otherwise the answer
//   is the `integrity` error, before any cloud file is read.
// - A snapshot whose content the signed-in account's bookkeeping lists as
//   too large is `nothing_to_do`, and "too_large" is recorded as its skip
//   reason again; bookkeeping that cannot be read or written then is the
//   `storage` error.
// - Past those checks the host's queue decides (automatic backups on, the
//   content not already in the cloud or too large or waiting, the run's
//   record still the cloud's): `queued` when the entry was written,
//   `nothing_to_do` otherwise. A snapshot that already has an entry
//   waiting (of either kind of run) is `nothing_to_do`: a run settled
//   twice is queued once, and one the bookkeeping lists as skipped for a
//   replacement conflict is not queued again; the checks are made where
//   the entry would be written, under the host's operation lock, and the
//   entry is written
//   holding the sign-in's lock while the sign-in the caller saw is still
//   in force (a sign-out or another account meanwhile queues nothing).
//   The locks go operation, pending records, sign-in, as every other
//   writer of the cloud files takes them.
// - `cloud_upload_needs_snapshot` answers whether the cloud still lacks a
//   store's previous automatic snapshot for the record's sign-in: false
//   unless the record is a GTA6 run on the installation's own saves whose
//   `cloudAccount` is the signed-in account and its scope's; then true
//   unless the host's bookkeeping names that content as published from a
//   normal exit, lists it as too large, or the account's queue holds a
//   normal entry of it. Bookkeeping that cannot be read counts as lacking
//   it (one snapshot more, never one too few).
// - `active_gta6_run_ref` names the GTA6 run in flight now, if any.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "blocks/cloud_saves/host/upload_worker.hpp"
#include "commands/sessions/sessions.hpp"
#include "saves/snapshot/pending_backup.hpp"
#include "core/base/result.hpp"

namespace ridod::program {

// The sign-in as a caller saw it; generation 0 while signed out.
struct SeenSignIn {
  std::uint64_t generation = 0;
  std::optional<sessions::SessionStamp> stamp;
  friend bool operator==(const SeenSignIn&, const SeenSignIn&) = default;
};
SeenSignIn seen_sign_in_of(const std::shared_ptr<sessions::Sessions>& sessions);

enum class SnapshotQueueing : std::uint8_t { queued, nothing_to_do, stale };
// `integrity`: the snapshot folder is not one of the stores'; `storage`:
// the cloud bookkeeping could not be read or written.
enum class SnapshotQueueError : std::uint8_t { integrity, storage };

Result<SnapshotQueueing, SnapshotQueueError> queue_snapshot_for_cloud_upload(
    const std::shared_ptr<sessions::Sessions>& sessions, const SeenSignIn& seen,
    const blocks::cloud_host::CloudUploadServices& services, std::string_view game_key,
    const blocks::cloud_host::UploadHandOff& candidate);

// The live GTA6 run a cloud operation of `account` belongs to: the
// program's current managed run (only GTA6 runs are managed), by its run
// id (the launch's operation id); none when no run is in flight. A
// reference is never made with an empty game key or run id.
struct Gta6RunRef {
  std::string game_key;
  std::string run_id;
  std::uint64_t account = 0;
  friend bool operator==(const Gta6RunRef&, const Gta6RunRef&) = default;
};
std::optional<Gta6RunRef> active_gta6_run_ref(std::uint64_t account);

bool cloud_upload_needs_snapshot(const std::shared_ptr<sessions::Sessions>& sessions,
                                 const std::filesystem::path& data_folder, const saves::PendingBackup& pending,
                                 std::string_view previous_digest);

}  // namespace ridod::program
