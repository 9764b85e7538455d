// The automatic uploads of the signed-in account's GTA6 saves: a settled
// run snapshot handed over by the automatic backups joins the queue, and
// each upload pass the availability watcher starts takes one step of it.
//
// What the unit promises:
// - The enqueue itself is a gate: under the operation lock the sign-in
//   must still be the hand-off's and its recorded profile still resolve;
//   then, under the pending records' lock, the run's record the hand-off
//   carries must still be eligible for the cloud (read from its live
//   place, which holds it unchanged, for this account), and the write runs
//   inside what the caller holds for it (`UploadHandOff::hold`). A state
//   or queue file that cannot be read queues nothing.
// - A hand-off queues the snapshot only when someone is signed in,
//   automatic cloud backups are on and consent is given, its id is well
//   formed, its folder lies under the local saves' snapshots and, when it
//   names its profile, that profile still resolves to the same identity
//   and holds the folder (the entry records it); a
//   snapshot whose content the cloud already holds (normally exited) or
//   that was too large is not queued. A failed enqueue logs
//   "[blocks] could not queue a cloud save". After an enqueue the worker is
//   woken and a clean-up task is handed to `run_task`: once no upload runs
//   (it waits for the upload lock), the staging folders no entry owns and
//   with no server upload are removed. The hand-off itself never waits for
//   a running upload, so its caller's locks (the installation's and the
//   save store's) are not held across someone else's transfer.
// - The queue step uses an entry only while its profile resolves with its
//   managed slot bound and owns the entry's store (upload_entry.hpp), its
//   store names a folder inside the snapshot store
//   (`queue_entry_snapshot_folder`), and its snapshot record is still the
//   entry's tree; an upload asked for any other entry is refused.
// - An upload run prepares the archive (built once, reused), checks that
//   the session is still the entry's account, withdraws the server uploads
//   of orphaned staging folders, then uploads and confirms the archive.
// - An automatic upload pass (`run_pass`) is one step of the queue of the
//   session's account on the calling thread; the availability watcher
//   starts the passes, one at a time, and keeps the wait each asks for.
//   `stop` turns the step's gate false (a pass in progress ends at its
//   next request, unrecorded), waits for a running pass to end and refuses
//   every later one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "blocks/cloud_saves/control/client.hpp"
#include "blocks/cloud_saves/host/cloud_commit.hpp"
#include "blocks/cloud_saves/host/cloud_host.hpp"
#include "blocks/cloud_saves/host/upload_entry.hpp"
#include "blocks/cloud_saves/host/upload_prepare.hpp"
#include "blocks/cloud_saves/host/upload_step.hpp"
#include "saves/snapshot/pending_backup.hpp"

namespace ridod::blocks::cloud_host {

// The longest the worker sleeps between two looks at the queue.
inline constexpr std::chrono::seconds upload_worker_longest_wait{300};

// The pending record a settled run snapshot comes from: a copy as it was
// settled, the local data folder it lies under and the file it was read
// from (its live place).
struct HandedRecord {
  saves::PendingBackup record;
  std::filesystem::path data_folder;
  std::filesystem::path record_path;
};

// What the automatic uploads need of the program.
struct CloudUploadServices {
  std::filesystem::path data_folder;
  // The signed-in account and its generation; none when signed out.
  std::function<std::optional<UploadSession>()> session;
  // The sign-in the archive's commit and the catalogue summary hold
  // (none: an archive is never committed, so no upload goes out).
  CloudSignIn sign_in;
  // Automatic cloud backups switched on, consent given and cloud saves
  // offered to this program.
  std::function<bool()> automatic_backups_on;
  std::function<cloud_control::ControlResult<cloud_control::CloudControlClient>(const std::string& game_key,
                                                                                 cloud_control::OperationGate gate)>
      make_client;
  // The snapshot's cloud bundle; empty: uploads fail "storage unavailable".
  BuildCloudBundle build_bundle;
  // The object store's address when not the built one (tests).
  std::string bucket_host;
  // The profiles queue entries belong to (none: no entry is usable).
  QueueEntryProfiles profiles;
  // Runs the enqueue while a hand-off's pending record is still eligible
  // for the account's cloud hand-off, under the record files' lock; false
  // (nothing run) when it is not. Empty: a hand-off with a record queues
  // nothing, as its record cannot be asked.
  std::function<bool(const HandedRecord& record, std::uint64_t account, const std::function<void()>& enqueue)>
      record_gate;
  // Runs a task off the caller's thread (the blocking pool); the clean-up
  // after an enqueue goes there. Empty: the clean-up is left to the next
  // enqueue that has a runner and to the upload runs' orphan clean-up.
  std::function<void(std::function<void()>)> run_task;
};

// A run snapshot settled by the automatic backups.
struct UploadHandOff {
  std::string snapshot_id;
  std::filesystem::path snapshot_folder;
  std::string tree_digest;
  bool normal = false;
  bool unobserved = false;
  // The profile the snapshot was taken under, recorded with the entry.
  std::optional<payload::CloudOrigin> profile;
  // The run's pending record the snapshot was settled from; the enqueue
  // runs through the services' record gate with it. None: the hand-off has
  // no record behind it, and the enqueue runs under the operation lock
  // alone.
  std::optional<HandedRecord> record;
  // What the caller holds around the write itself, inside the operation
  // lock and the record gate (the sign-in it handed over under): runs the
  // write, or answers false and runs nothing (nothing queued). Empty: the
  // write runs as it is.
  std::function<bool(std::uint64_t account, const std::function<void()>& write)> hold;
};

// Whether a new snapshot with `digest` should be queued for the account,
// given the state and the queue as read: not when the cloud holds that
// content from a normal exit, not when it was too large, not when a queued
// entry of the account that still counts (`entry_counts`: its recorded
// profile still resolves; one without a profile while the account is
// signed in) waits with that content as a normal exit. The queue itself is
// not changed by the look.
bool should_queue_automatic_upload(const Progress& progress, const std::vector<payload::Queued>& queue,
                                   std::uint64_t account, std::string_view digest,
                                   const std::function<bool(const payload::Queued&)>& entry_counts);

// The snapshot folder a queue entry's store names below the data folder:
// none unless the store lies under "local-saves/snapshots/", every step
// of it a plain name (no "..", no absolute or Windows-reserved part) and
// nothing on the way a link, so an entry never leads out of the snapshot
// store.
std::optional<std::filesystem::path> queue_entry_snapshot_folder(const std::filesystem::path& data_folder,
                                                                 const payload::Queued& entry);

// Queues the snapshot (see above); true when an entry was written.
bool queue_cloud_upload_hook(const CloudUploadServices& services, const UploadHandOff& hand_off);

// One upload of a queue entry for the session.
UploadRunResult upload_snapshot_to_cloud(const CloudUploadServices& services, const payload::Queued& entry,
                                         std::string_view note, const UploadSession& session);

// One step of the queue of the session's account.
std::optional<std::chrono::seconds> run_upload_queue_step_for(const CloudUploadServices& services,
                                                             const UploadSession& session);

class CloudUploadWorker {
public:
  explicit CloudUploadWorker(CloudUploadServices services);
  ~CloudUploadWorker();
  CloudUploadWorker(const CloudUploadWorker&) = delete;
  CloudUploadWorker& operator=(const CloudUploadWorker&) = delete;
  // One automatic upload pass for the session on this thread: the wait it
  // asks for before the next one, none to wait for a trigger. After
  // `stop`: none, and nothing runs.
  std::optional<std::chrono::seconds> run_pass(const UploadSession& session);
  void stop();
  // Passes run so far (tests).
  std::uint64_t steps() const { return steps_.load(); }

private:
  CloudUploadServices services_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> steps_{0};
  std::mutex mutex_;
  std::condition_variable idle_;
  int running_ = 0;
};

}  // namespace ridod::blocks::cloud_host
