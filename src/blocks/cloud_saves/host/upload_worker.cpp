/*
 * Fills the upload queue from settled snapshots and carries out the uploads the queue step asks
 * for. A hand-off is checked, written to the queue under the operation lock, and followed by a
 * wake; a later pass binds the session's checks into the step's callbacks and runs it. Each upload
 * prepares an archive, opens a client and sends the archive, with one gate asked along the way.
 * The worker adds a stop flag to the settings callback, so a stop reaches every gate built on it.
 * Where both locks are needed, the upload lock is taken before the operation lock.
 */
#include "blocks/cloud_saves/host/upload_worker.hpp"

#include <algorithm>

#include "blocks/cloud_saves/host/cloud_catalog.hpp"
#include "blocks/cloud_saves/host/upload_queue.hpp"
#include "blocks/cloud_saves/host/upload_run.hpp"
#include "blocks/cloud_saves/transfer/object_store.hpp"
#include "core/async/blocking_pool.hpp"
#include "core/log/log.hpp"
#include "saves/snapshot/snapshot_receipt.hpp"

namespace ridod::blocks::cloud_host {
namespace {

namespace stdfs = std::filesystem;
using cloud_transfer::CloudBackupError;

// The closing slash matters: a store under "local-saves/snapshots-old/" does not match. The same
// prefix is asked for when an entry is written and when it is read back.
constexpr std::string_view worker_snapshots_prefix = "local-saves/snapshots/";

CloudBackupError worker_not_signed_in() {
  return CloudBackupError::of_control(cloud_control::ControlPlaneError::of(cloud_control::ControlErrorClass::not_signed_in));
}

// Compares the whole session value, not just the account; signed out or without a callback the
// answer is false.
bool worker_session_is(const CloudUploadServices& s, const UploadSession& session) {
  return s.session && s.session() == std::optional<UploadSession>(session);
}

bool worker_wanted(const CloudUploadServices& s, const UploadSession& session) {
  return worker_session_is(s, session) && s.automatic_backups_on && s.automatic_backups_on();
}

}  // namespace

// The prefix is a plain text test that "local-saves/snapshots/../x" would pass, so the checked
// join after it is needed to keep the path inside.
std::optional<stdfs::path> queue_entry_snapshot_folder(const stdfs::path& data_folder, const payload::Queued& entry) {
  if (!entry.store.starts_with(worker_snapshots_prefix)) return std::nullopt;
  auto folder = fs::join_checked_relative_path(data_folder, entry.store);
  if (!folder) return std::nullopt;
  return *folder;
}

// Looks at the digest alone, not at how the new run ended. If D was published from a crash, a new
// snapshot with D is queued, and the queue step later drops it unless it is a normal one.
bool should_queue_automatic_upload(const Progress& progress, const std::vector<payload::Queued>& queue,
                                   std::uint64_t account, std::string_view digest,
                                   const std::function<bool(const payload::Queued&)>& entry_counts) {
  if (progress.last_published_tree == digest && progress.last_published_normal.value_or(false)) return false;
  if (progress.oversized &&
      std::find(progress.oversized->begin(), progress.oversized->end(), digest) != progress.oversized->end())
    return false;
  // Only entries that can still go up hold the content back: one whose
  // profile is gone never will.
  return std::none_of(queue.begin(), queue.end(), [&](const payload::Queued& queued) {
    // An after-crash entry does not hold the content back, so a normal copy of the same content
    // can still join.
    if (queued.account_id != account || !queued.normal || queued.digest != digest) return false;
    return entry_counts && entry_counts(queued);
  });
}

// The checks before the operation lock turn away hopeless hand-offs early; the sign-in and the
// profile are asked again under the lock, since either may change in between.
bool queue_cloud_upload_hook(const CloudUploadServices& s, const UploadHandOff& hand_off) {
  const auto session = s.session ? s.session() : std::nullopt;
  if (!session || !s.automatic_backups_on || !s.automatic_backups_on()) return false;
  if (!is_lower_hex_32(hand_off.snapshot_id)) return false;
  if (hand_off.profile && (hand_off.profile->scope.account != session->account ||
                           !hand_off_profile_matches(*hand_off.profile, hand_off.snapshot_folder, s.profiles)))
    return false;
  // Worked out from the path text alone. With data folder /d, /d/local-saves/snapshots/ab gives
  // "local-saves/snapshots/ab"; a folder elsewhere gives an empty path or one with "..", and both
  // are refused. The generic form has forward slashes on Windows too, as the prefix needs.
  const auto relative = hand_off.snapshot_folder.lexically_relative(s.data_folder).generic_string();
  if (!relative.starts_with(worker_snapshots_prefix) || relative.find("..") != std::string::npos) return false;
  auto game_dir = resolve_cloud_game_dir(s.data_folder, session->account, "gta6");
  if (!game_dir) return false;
  {
    auto progress = read_cloud_progress(*game_dir);
    auto queue = read_upload_queue(*game_dir);
    if (!progress || !queue) return false;
    // An entry with a profile is judged by that profile alone. One without counts only while this
    // session stands and the profiles report it settled; a missing settled callback is taken as
    // settled.
    const auto counts = [&s, &session](const payload::Queued& queued) {
      if (queued.profile) return queued_profile_still_resolves(*queued.profile, s.profiles);
      return worker_session_is(s, *session) && (!s.profiles.session_settled || s.profiles.session_settled());
    };
    if (!should_queue_automatic_upload(*progress, *queue, session->account, hand_off.tree_digest, counts)) return false;
  }
  payload::Queued entry;
  entry.store = relative;
  entry.account_id = session->account;
  entry.snapshot_id = hand_off.snapshot_id;
  entry.digest = hand_off.tree_digest;
  entry.normal = hand_off.normal;
  entry.unobserved = hand_off.unobserved;
  entry.profile = hand_off.profile;
  {
    // The enqueue gate: one cloud operation at a time, for the sign-in and
    // the profile the snapshot was handed over under, and only while the
    // run's pending record is still the cloud's to take.
    std::lock_guard operation(cloud_operation_lock());
    if (!worker_session_is(s, *session)) return false;
    if (hand_off.profile && !queued_profile_still_resolves(*hand_off.profile, s.profiles)) return false;
    // Stays empty when the gate or the holder never ran the write, which is a silent refusal; a
    // value holding an error is a write that failed, and only that is logged.
    std::optional<Result<bool, std::string>> queued;
    // Moves the entry away, so whoever holds the write may run it once at most.
    const auto write = [&] { queued.emplace(replace_queue_entry(*game_dir, std::move(entry))); };
    // The nesting is fixed: operation lock, then record gate, then the caller's hold, then the
    // write. The hold's answer can be ignored because the result above shows whether the write
    // ran.
    const auto enqueue = [&] {
      if (hand_off.hold) {
        (void)hand_off.hold(session->account, write);
      } else {
        write();
      }
    };
    if (hand_off.record) {
      if (!s.record_gate || !s.record_gate(*hand_off.record, session->account, enqueue)) return false;
    } else {
      enqueue();
    }
    if (!queued) return false;
    if (!*queued) {
      log::write_log_line("[blocks] could not queue a cloud save");
      return false;
    }
  }
  // The staging folders of replaced entries go, unless their upload is
  // still at the server (the next upload run withdraws it). The clean-up
  // waits for a running upload, so it is a task of its own: the caller
  // holds the installation's and the store's locks. The upload runs on the
  // blocking pool as well, so the wait is declared there: several runs
  // ending during one long upload leave the pool a thread for the rest of
  // its work.
  if (s.run_task) {
    // Copies the session callback, the session and the folder, because the task may run after this
    // call and its arguments are gone.
    s.run_task([session_of = s.session, session = *session, game_dir = *game_dir] {
      // Deferred so that the blocking wait falls inside the scope that declares it to the pool.
      // The upload lock comes before the operation lock, as in the queue step; the reverse order
      // could deadlock with a step about to commit.
      std::unique_lock upload(automatic_upload_lock(), std::defer_lock);
      {
        async::WaitingInPool waiting;
        upload.lock();
      }
      std::lock_guard operation(cloud_operation_lock());
      // The wait may have been long, so the sign-in is compared again before anything is removed.
      if (!session_of || session_of() != std::optional<UploadSession>(session)) return;
      auto unowned = list_unqueued_upload_folders(game_dir);
      if (!unowned) return;
      std::vector<std::string> idle;
      for (const auto& folder : *unowned) {
        // A folder with an upload id is kept, since the id is needed to withdraw the upload at the
        // server.
        if (!folder.upload_id) idle.push_back(folder.snapshot_id);
      }
      (void)remove_unqueued_upload_folders(game_dir, idle);
    });
  }
  // Sent after the operation lock is released, so the pass it starts does not have to wait for
  // this call.
  wake_cloud_upload_worker();
  return true;
}

// Local checks come first and the network last, so a bad entry fails before a client is made. Each
// refusal is returned as an error for the caller to record or drop.
UploadRunResult upload_snapshot_to_cloud(const CloudUploadServices& s, const payload::Queued& entry,
                                         std::string_view note, const UploadSession& session) {
  if (!worker_wanted(s, session)) return fail(CloudBackupError::of_code("BACKUP_CONSENT_REQUIRED"));
  auto game_dir = resolve_cloud_game_dir(s.data_folder, session.account, "gta6");
  if (!game_dir) return fail(CloudBackupError::of_code(cloud_transfer::storage_unavailable_code));
  const auto snapshot = queue_entry_snapshot_folder(s.data_folder, entry);
  if (!snapshot) return fail(CloudBackupError::of_code(cloud_transfer::object_invalid_code));
  // The bundle takes the members its install's version declares.
  const auto owner = resolve_queue_entry_profile(s.data_folder, session.account, entry, s.profiles);
  if (!owner) return fail(CloudBackupError::of_code(cloud_transfer::object_invalid_code));
  // The folder is named by the snapshot id, so a later run of the same entry finds the same
  // staging folder again.
  auto staging = fs::join_checked_relative_path(*game_dir, entry.snapshot_id);
  if (!staging) return fail(CloudBackupError::of_code(cloud_transfer::object_invalid_code));
  // Wanted while the sign-in, the settings and the offer stand, and the
  // entry's profile is still the install's current one.
  const auto wanted = [&s, session, &entry] {
    // Holds the services and the entry by reference, so both must outlive each copy of this gate
    // handed to the client, the transfer and the catalogue hook.
    return worker_wanted(s, session) && queue_entry_profile_current(s.data_folder, session.account, entry, s.profiles);
  };
  const auto commit_hold = [&s, session, wanted](const std::function<void()>& commit) {
    return run_cloud_commit(s.sign_in, session.account, wanted, commit) == CommitRun::ran;
  };
  auto prepared =
      prepare_upload_archive(PrepareOrder{*staging, *snapshot, owner->scope, entry.digest, wanted, s.build_bundle, commit_hold});
  if (!prepared) return fail(std::move(prepared).error());
  // Preparing the archive can take long, so the session is compared again before a client is made
  // for it.
  if (!worker_session_is(s, session)) return fail(worker_not_signed_in());
  if (!s.make_client) return fail(worker_not_signed_in());
  auto client = s.make_client("gta6", wanted);
  if (!client) return fail(CloudBackupError::of_control(std::move(client).error()));
  // Making the client may take time too. The superseded class is one the queue step records
  // without a timed retry.
  if (!wanted()) return fail(CloudBackupError::of_control(cloud_control::ControlPlaneError::of(
      cloud_control::ControlErrorClass::superseded)));
  (void)withdraw_orphan_uploads(*client, *game_dir, wanted);
  auto http = cloud_transfer::build_save_http_client();
  if (!http) return fail(CloudBackupError::of_code(cloud_transfer::network_error_code));
  cloud_transfer::CloudTransferContext context;
  context.gate = wanted;
  // Progress goes nowhere for an automatic upload and does not stop it; stopping is left to the
  // gate.
  context.progress = [](std::string_view, std::uint64_t, std::uint64_t) -> Result<void, cloud_transfer::TransferError> {
    return ok;
  };
  UploadRunOrder order{*client,        cloud_transfer::ObjectStoreAccess{*http, s.bucket_host},
                     *prepared,      cloud_control::UploadOrigin::auto_,
                     std::string(note), std::move(context),
                     {},
                     cloud_catalog_hook(CloudStateTarget{s.data_folder, s.sign_in, session.account, "gta6", wanted})};
  return start_cloud_upload(order);
}

std::optional<std::chrono::seconds> run_upload_queue_step_for(const CloudUploadServices& s,
                                                             const UploadSession& session) {
  auto game_dir = resolve_cloud_game_dir(s.data_folder, session.account, "gta6");
  if (!game_dir) return std::nullopt;
  UploadStepNeighbours n;
  n.still_wanted = [&s, session] { return worker_wanted(s, session); };
  n.entry_usable = [&s, session](const payload::Queued& entry) {
    if (!resolve_queue_entry_profile(s.data_folder, session.account, entry, s.profiles)) return false;
    const auto folder = queue_entry_snapshot_folder(s.data_folder, entry);
    if (!folder) return false;
    // Published and oversized content is remembered by digest, so a snapshot that no longer
    // matches its entry would be booked under the wrong content. A missing record makes the entry
    // unusable as well.
    const auto receipt = saves::read_snapshot_record(*folder);
    return receipt && receipt->content_sha256 == entry.digest;
  };
  n.profile_current = [&s, session](const payload::Queued& entry) {
    return queue_entry_profile_current(s.data_folder, session.account, entry, s.profiles);
  };
  // With this set, the step's own locking and checks are bypassed, so the confirm callback has to
  // ask both questions. Any result other than ran counts as refused.
  n.commit_hold = [&s, session, profile_current = n.profile_current](const payload::Queued& entry,
                                                                    const std::function<void()>& commit) {
    const auto confirm = [&] { return worker_wanted(s, session) && profile_current(entry); };
    return run_cloud_commit(s.sign_in, session.account, confirm, commit) == CommitRun::ran;
  };
  n.upload = [&s, session](const payload::Queued& entry, std::string_view note) {
    return upload_snapshot_to_cloud(s, entry, note, session);
  };
  return run_upload_queue_step(*game_dir, session.account, n);
}

// The given callback is moved into the wrapper before the wrapper takes its place. The wrapper
// keeps this object's address, which is one reason the worker must not be copied.
CloudUploadWorker::CloudUploadWorker(CloudUploadServices services) : services_(std::move(services)) {
  // A stop ends an upload in progress at its next gate: nothing of it is
  // recorded, and the next start continues from its journal.
  services_.automatic_backups_on = [this, on = std::move(services_.automatic_backups_on)] {
    // Read by a running pass without the mutex, hence the atomic flag.
    return !stopping_.load() && on && on();
  };
}

CloudUploadWorker::~CloudUploadWorker() { stop(); }

std::optional<std::chrono::seconds> CloudUploadWorker::run_pass(const UploadSession& session) {
  {
    std::lock_guard lock(mutex_);
    // The flag is tested and the count raised under the mutex that stop holds to set the flag, so
    // either this pass sees the stop or the stop sees this pass and waits for it.
    if (stopping_) return std::nullopt;
    ++running_;
  }
  // A guard object, so the running count also falls when the step throws; otherwise a later stop
  // would wait forever.
  struct PassEnd {
    CloudUploadWorker& worker;
    ~PassEnd() {
      {
        std::lock_guard lock(worker.mutex_);
        --worker.running_;
        ++worker.steps_;
      }
      worker.idle_.notify_all();
    }
  } end{*this};
  return run_upload_queue_step_for(services_, session);
}

// Must not be called from within a pass: the count it waits for would include its own caller. A
// second call finds the count at zero and returns.
void CloudUploadWorker::stop() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  // The wait gives up the mutex while it sleeps, which lets an ending pass lower the count.
  idle_.wait(lock, [this] { return running_ == 0; });
}

}  // namespace ridod::blocks::cloud_host
