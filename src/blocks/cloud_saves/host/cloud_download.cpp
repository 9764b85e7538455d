/*
 * Downloads one cloud backup and imports it as a local snapshot, reporting through a task row. A
 * call is checked, registered under its request id and answered with the operation id, while the
 * job goes on to find the backup in the catalogue, fetch it into a staging folder, compare it with
 * its listing and import it under the game's locks. The job carries the row and the sign-in it
 * runs under, and asks again between steps whether its request is still current. Failures travel
 * as one type and become a code and reason pair when the row is closed.
 */
#include "blocks/cloud_saves/host/cloud_download.hpp"
#include "blocks/cloud_saves/host/cloud_catalog.hpp"
#include "blocks/cloud_saves/host/cloud_tasks.hpp"

#include <chrono>
#include <thread>
#include <variant>

#include "blocks/cloud_saves/transfer/checkpointed_download.hpp"
#include "blocks/cloud_saves/transfer/object_store.hpp"
#include "blocks/cloud_saves/transfer/staging.hpp"
#include "blocks/foundation/task_model.hpp"
#include "core/crypto/random_id.hpp"
#include "games/game_operations.hpp"
#include "platform/fs.hpp"
#include "saves/store/save_locks.hpp"

namespace ridod::blocks::cloud_host {
namespace {

namespace stdfs = std::filesystem;
using cloud_control::CatalogItem;
using cloud_control::ControlErrorClass;
using cloud_control::ControlPlaneError;
using Kind = DownloadFailure::Kind;

// The first three spellings are compared literally in download_failure_pair; changing one here
// alone would turn that failure into the general storage answer.
constexpr std::string_view download_game_running = "BACKUP_GAME_RUNNING";
constexpr std::string_view download_not_found = "BACKUP_NOT_FOUND";
constexpr std::string_view download_object_invalid = "BACKUP_OBJECT_INVALID";
constexpr std::string_view download_storage = "BACKUP_STORAGE_UNAVAILABLE";

DownloadFailure download_code(std::string_view code) { return DownloadFailure::of_code(std::string(code)); }
DownloadFailure download_cancelled() { return DownloadFailure{Kind::cancelled, {}}; }

// What "savecloud.download" answers: the task's operation id alone, as
// "savecloud.upload" does.
json::Value operation_answer(const std::string& operation_id) {
  return json::Value(json::Object{{"operationId", json::Value(operation_id)}});
}

// One download job: what it was admitted with and its row.
struct DownloadJob {
  std::shared_ptr<CloudHostService> service;
  CloudAdmission admission;
  ProfileToken token;
  std::string cloud_id;
  // Chosen before the work starts, handed to the import and reported as the result on success.
  std::string snapshot_id;
  payload::CloudSaveTaskSnapshot row;
  // Stays 0 until run_download_steps settles the generation; while it is 0,
  // download_request_current leaves out the account and generation checks.
  std::uint64_t sign_in = 0;
};

const payload::Scope& download_scope(const DownloadJob& job) { return job.admission.caller.binding.scope; }

// A missing `check_request` or `profile_current` counts as not current, while a missing
// `still_admitted` is passed over. Once the job has a sign-in, the same account signed in again
// under another generation also ends the request.
bool download_request_current(const DownloadJob& job) {
  const auto& n = job.service->neighbours;
  if (job.admission.still_admitted && !job.admission.still_admitted()) return false;
  if (!n.check_request || !n.check_request(job.admission)) return false;
  if (!n.profile_current || !n.profile_current(job.admission, job.token)) return false;
  if (job.sign_in != 0) {
    const auto account = n.signed_in_account ? n.signed_in_account() : std::nullopt;
    if (!account || *account != download_scope(job).account) return false;
    if (n.sign_in_generation && n.sign_in_generation() != job.sign_in) return false;
  }
  return true;
}

json::Value download_error_value(const DownloadFailure& failure) {
  const auto [code, reason] = download_failure_pair(failure);
  json::Object error;
  error.insert_or_assign("code", json::Value(code));
  error.insert_or_assign("reason", json::Value(reason));
  return json::Value(std::move(error));
}

// The row's writes as cloud operations of the job's sign-in, while the
// job's request is current.
CloudTaskWriter download_writer(DownloadJob& job) {
  // The check refers to the job itself, so it sees `sign_in` as soon as that is set; the writer
  // must not outlive the job.
  return CloudTaskWriter{job.service->neighbours.sign_in, download_scope(job).account,
                         [&job] { return download_request_current(job); }};
}

// Writes the row's next state; the row the store answers becomes the
// job's (a throttled progress report keeps the old one). A write refused
// (the request no longer current, the row gone) leaves the row as it was.
void report_download(DownloadJob& job, payload::CloudSaveTaskState state, bool force) {
  // The write is made against what expected_of draws from the row the job holds, which is why a
  // newly stored row has to replace it before the next report.
  auto stored = update_cloud_task(*job.service->store, download_writer(job), expected_of(job.row), std::move(state), force);
  if (!stored) return;
  if (auto* row = std::get_if<payload::CloudSaveTaskSnapshot>(&*stored)) job.row = std::move(*row);
}

// The requested backup among the game's active backups.
Result<CatalogItem, DownloadFailure> find_download_item(const cloud_control::CloudControlClient& client,
                                                        const DownloadJob& job) {
  std::optional<std::string> cursor;
  // Reads at most `download_catalog_pages` pages, so a backup beyond that limit is answered as not
  // found, just like one that is not listed.
  for (std::size_t page = 0; page < download_catalog_pages; ++page) {
    auto listed = client.list_snapshots(false, cursor);
    if (!listed) return fail(download_failure_of(listed.error()));
    // Recorded before the page is searched, so the quota summary is refreshed even by a page that
    // does not hold the backup. The result is not looked at: a refused record does not stop the
    // search.
    record_cloud_catalog(CloudStateTarget{job.service->data_folder, job.service->neighbours.sign_in,
                                          download_scope(job).account, download_scope(job).game,
                                          [&job] { return download_request_current(job); }},
                         *listed);
    for (auto& item : listed->items) {
      if (item.backup_id == job.cloud_id) return std::move(item);
    }
    if (!listed->next_cursor) break;
    cursor = std::move(listed->next_cursor);
  }
  return fail(download_code(download_not_found));
}

// Removes the folder on every way out of its scope, a thrown exception included. An empty path
// means that none was made, and nothing is removed.
struct StagingFolder {
  stdfs::path path;
  ~StagingFolder() {
    if (!path.empty()) (void)platform::remove_tree(path);
  }
};

// Carries the job from the first check to the import and answers the snapshot id. The caller owns
// `staging`, so an early return here needs no clean-up of its own.
Result<std::string, DownloadFailure> run_download_steps(DownloadJob& job, StagingFolder& staging) {
  const auto& n = job.service->neighbours;
  if (!download_request_current(job)) return fail(download_cancelled());
  auto made = cloud_transfer::create_random_staging_dir(job.service->downloads_folder);
  if (!made) {
    // A full disk keeps its own code; any other failure to make the folder becomes the general
    // storage code.
    const auto code = cloud_transfer::backup_error_code_for_io_error(made.error());
    return fail(download_code(code == cloud_transfer::disk_full_code ? code : download_storage));
  }
  // Set as soon as the folder exists, so that each return from here on leaves it to the caller's
  // StagingFolder to remove.
  staging.path = *made;
  // The sign-in the job goes on under.
  const auto account = n.signed_in_account ? n.signed_in_account() : std::nullopt;
  const std::uint64_t generation = n.sign_in_generation ? n.sign_in_generation() : 0;
  if (!account || *account != download_scope(job).account || generation == 0)
    return fail(DownloadFailure{Kind::not_signed_in, {}});
  // From here on the currency check also compares account and generation. The value has just been
  // found not to be 0, which would have left that check switched off.
  job.sign_in = generation;
  if (!n.make_client) return fail(download_code(download_storage));
  auto client = n.make_client(download_scope(job).game, [&job] { return download_request_current(job); });
  if (!client) return fail(download_failure_of(client.error()));
  if (!download_request_current(job)) return fail(download_cancelled());

  auto item = find_download_item(*client, job);
  if (!item) return fail(item.error());
  // The listing is checked before its id is used for the transfer: a backup of another game, one
  // that is not ready or one with a malformed id is answered as not found.
  if (item->game_key != download_scope(job).game || item->state != cloud_control::CloudBackupState::ready ||
      !is_lower_hex_32(item->backup_id))
    return fail(download_code(download_not_found));

  auto http = cloud_transfer::build_save_http_client();
  if (!http) return fail(download_code(download_storage));
  cloud_transfer::CloudTransferContext context;
  context.gate = [&job] { return download_request_current(job); };
  context.progress = [&job](std::string_view stage, std::uint64_t done,
                            std::uint64_t total) -> Result<void, cloud_transfer::TransferError> {
    // Answers ok even when nothing is reported, so a skipped or refused report does not fail the
    // transfer. Whether the request still holds is asked separately, through `gate`.
    if (stage != "downloading" || !download_request_current(job)) return ok;
    // The change of stage always shows; progress within it as the store
    // allows.
    const bool first = job.row.state.status != "transferring";
    report_download(job, payload::CloudSaveTaskState{"transferring", done, total, std::nullopt, std::nullopt},
                    first);
    return ok;
  };
  const stdfs::path archive = staging.path / "backup.zip";
  auto fetched = cloud_transfer::download_backup_with_checkpoint(*client, *http, staging.path / "download.json",
                                                                 archive, item->backup_id, context);
  if (!fetched) return fail(download_failure_of(fetched.error()));
  // The fetched size and hash must both equal those of the catalogue item, so an archive that
  // differs from its listing never reaches the import.
  if (fetched->size != item->size_bytes || fetched->sha256 != item->sha256)
    return fail(download_code(download_object_invalid));
  if (!download_request_current(job)) return fail(download_cancelled());
  report_download(job, payload::CloudSaveTaskState{"verifying", fetched->size, fetched->size, std::nullopt, std::nullopt},
                  true);

  // Nothing local changes unless the page, its profile and its install
  // are still the ones the call was admitted under.
  if (job.admission.still_admitted && !job.admission.still_admitted()) return fail(download_code(download_storage));
  if (!n.identity) return fail(download_code(download_storage));
  auto token = n.identity(job.admission);
  // The identity is asked for anew and compared with the token taken at admission, so a profile or
  // install that changed during a long transfer stops the job before the import.
  if (!token || !(*token == job.token)) return fail(download_code(download_storage));
  if (!n.restore_target || !n.import_backup) return fail(download_code(download_storage));
  auto target = n.restore_target(job.admission);
  if (!target || target->install_folder.empty()) return fail(download_code(download_storage));
  // `operation` and `files` are locals that live until the return, so both locks cover the whole
  // import; the save files are released first, then the game operation. Moving either into a
  // narrower scope would let the import run without it.
  auto operation = async::game_operation_lock(download_scope(job).game, target->install_folder);
  auto* started = std::get_if<async::StartedGameOperation>(&operation);
  if (started == nullptr) return fail(download_code(download_game_running));
  auto files = saves::try_lock_gta6_save_files(target->locks.get(), target->save_folder);
  if (!files) {
    // Save files held by someone else are reported like a running game, a busy answer; other lock
    // errors are reported as storage failures.
    return fail(download_code(files.error() == saves::SaveLockError::busy ? download_game_running : download_storage));
  }
  auto imported = n.import_backup(CloudImportRequest{job.admission, staging.path, archive, *item, job.snapshot_id});
  if (!imported) {
    switch (imported.error()) {
      case ImportFault::game_running: return fail(download_code(download_game_running));
      case ImportFault::storage: return fail(download_code(download_storage));
      case ImportFault::invalid: return fail(download_code(download_object_invalid));
    }
  }
  return job.snapshot_id;
}

// Owns the job until its end and writes the closing row. An exception derived from std::exception
// becomes a storage failure, so the row can still be closed.
void run_cloud_download(DownloadJob job) {
  Result<std::string, DownloadFailure> outcome = fail(download_code(download_storage));
  {
    // The inner scope ends before the closing report, so the staging folder's removal has been
    // attempted by the time the row says "succeeded" or "failed".
    StagingFolder staging;
    try {
      outcome = run_download_steps(job, staging);
    } catch (const std::exception&) {
      outcome = fail(download_code(download_storage));
    }
  }
  // A request no longer current is not answered: the row keeps its last
  // report and the page that asked has gone or changed.
  if (!download_request_current(job)) return;
  if (outcome) {
    // The byte counts are carried over from the last row held, so a finished task keeps the
    // figures of its last stored report.
    report_download(job,
                    payload::CloudSaveTaskState{"succeeded", job.row.state.done_bytes, job.row.state.total_bytes,
                                                std::nullopt,
                                                json::Value(json::Object{{"snapshotId", json::Value(*outcome)}})},
                    true);
  } else {
    report_download(job,
                    payload::CloudSaveTaskState{"failed", job.row.state.done_bytes, job.row.state.total_bytes,
                                                download_error_value(outcome.error()), std::nullopt},
                    true);
  }
}

// Describes what the call asks for; the request id is left out and goes to start_cloud_task beside
// it.
json::Value download_fingerprint(const CloudCall& call) {
  json::Object fingerprint;
  fingerprint.insert_or_assign("cloudId", json::Value(call.cloud_id));
  fingerprint.insert_or_assign("installId", json::Value(call.install_id));
  fingerprint.insert_or_assign("name", json::Value("savecloud.download"));
  return json::Value(std::move(fingerprint));
}

}  // namespace

// Maps a failure to the code and reason shown in the row. The views returned point to string
// literals, so they stay valid after `failure` is gone. A code not listed here, the storage code
// among them, ends at the last line.
std::pair<std::string_view, std::string_view> download_failure_pair(const DownloadFailure& failure) {
  switch (failure.kind) {
    case Kind::not_signed_in: return {"not_logged_in", "credential_expired"};
    case Kind::cancelled: return {"unavailable", "session_changed"};
    case Kind::code: break;
  }
  const std::string_view code = failure.code;
  if (code == "BACKUP_GAME_RUNNING") return {"busy", "game_running"};
  if (code == "RATE_LIMITED") return {"busy", "rate_limited"};
  if (code == "BACKUP_NOT_FOUND") return {"unavailable", "not_found"};
  if (code == "BACKUP_NOT_OFFERED") return {"unavailable", "not_offered"};
  if (code == "BACKUP_CAPACITY_FULL") return {"unavailable", "capacity_full"};
  if (code == "BACKUP_SIZE_MISMATCH" || code == "BACKUP_OBJECT_INVALID") return {"failed", "integrity"};
  return {"unavailable", "storage_unavailable"};
}

// Only a service error keeps its own code. A superseded request becomes a cancellation, and
// classes not named here fall back to the storage code.
DownloadFailure download_failure_of(const ControlPlaneError& error) {
  switch (error.kind) {
    case ControlErrorClass::not_signed_in: return DownloadFailure{Kind::not_signed_in, {}};
    case ControlErrorClass::superseded: return download_cancelled();
    case ControlErrorClass::service: return DownloadFailure::of_code(error.code);
    default: return download_code(download_storage);
  }
}

// A transfer error that is not a control error holds its code as a string, so the `std::get` below
// cannot meet another alternative.
DownloadFailure download_failure_of(const cloud_transfer::TransferError& error) {
  if (const auto* control = std::get_if<ControlPlaneError>(&error)) return download_failure_of(*control);
  return DownloadFailure::of_code(std::get<std::string>(error));
}

// Registers the request, accepts it as a "queued" row and only then starts the work, so the id in
// the answer belongs to a stored task. A failure before acceptance is returned to the caller; a
// later one shows in the row.
Result<json::Value, TaskError> start_cloud_download(const std::shared_ptr<CloudHostService>& service,
                                                    const CloudAdmission& admission, const ProfileToken& token,
                                                    const CloudCall& call) {
  // Malformed ids are turned away before anything is registered, so they leave no task behind.
  if (!is_lower_hex_32(call.cloud_id) || !is_request_id(call.request_id)) return fail(TaskError::invalid_params);
  // Another call of the same request registering it right now is waited
  // for (30 s at most); then its row answers, or this call registers.
  const CloudTaskWriter writer{service->neighbours.sign_in, admission.caller.binding.scope.account,
                               [service, admission, token] {
                                 const auto& n = service->neighbours;
                                 if (admission.still_admitted && !admission.still_admitted()) return false;
                                 if (!n.check_request || !n.check_request(admission)) return false;
                                 return n.profile_current && n.profile_current(admission, token);
                               }};
  // The deadline is fixed once, before the first attempt, and on the steady clock, so neither the
  // retries nor a change of the system time extends the wait.
  const auto give_up = std::chrono::steady_clock::now() + running_task_wait;
  auto started = start_cloud_task(*service->store, writer, admission.caller, call.request_id, download_fingerprint(call));
  while (started && std::holds_alternative<JoinedInFlight<payload::CloudSaveTaskState>>(*started)) {
    if (std::chrono::steady_clock::now() >= give_up) return fail(TaskError::busy);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    started = start_cloud_task(*service->store, writer, admission.caller, call.request_id, download_fingerprint(call));
  }
  if (!started) return fail(started.error());
  // A call of a request already started answers that task's id, as a new
  // one does; the page follows the task through its watch and the state.
  if (auto* row = std::get_if<1>(&*started)) return operation_answer(row->operation_id);
  auto registration = std::move(std::get<0>(*started));
  auto snapshot_id = crypto::random_hex_id();
  if (!snapshot_id) return fail(TaskError::failed);
  // The plan stored with the task carries the same snapshot id that the job gets below, so both
  // name one import.
  TransferPlan plan{token, call.cloud_id, *snapshot_id, std::string(), std::string()};
  auto accepted = accept_cloud_task(*service->store, writer, std::move(registration), admission.caller,
                                    std::move(plan),
                                    payload::CloudSaveTaskState{"queued", 0, std::nullopt, std::nullopt, std::nullopt});
  if (!accepted) return fail(accepted.error());
  // Built before `accepted` is moved into the job on the next line; read after that, the operation
  // id could be empty.
  auto answer = operation_answer(accepted->operation_id);
  DownloadJob job{service, admission, token, call.cloud_id, *snapshot_id, std::move(*accepted), 0};
  auto work = [job = std::move(job)]() mutable { run_cloud_download(std::move(job)); };
  // With no `run_job` the whole download runs on the calling thread and the answer comes only
  // after it ends. The work moves its job out when run, so it can be run once only.
  if (service->neighbours.run_job) service->neighbours.run_job(std::move(work));
  else work();
  return answer;
}

// Removes the direct entries whose names are 32 lower-case hex digits and leaves the others. It
// does not ask whether a job is using an entry, so it belongs at a time when no download is
// running.
void sweep_cloud_download_folders(const std::filesystem::path& downloads_folder) {
  std::error_code ec;
  // The status is taken without following a link, so a downloads folder that is itself a symbolic
  // link is not swept; neither is a missing one.
  if (!stdfs::is_directory(stdfs::symlink_status(downloads_folder, ec))) return;
  for (const auto& entry : stdfs::directory_iterator(downloads_folder, ec)) {
    const auto name = entry.path().filename().string();
    if (is_lower_hex_32(name)) (void)platform::remove_tree(entry.path());
  }
}

}  // namespace ridod::blocks::cloud_host
