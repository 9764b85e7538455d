/*
 * Runs an upload the player asked for as a background job with a task row that reports its
 * progress. The entry point claims the request id, stores a queued row and hands the job to
 * `run_job`; the job then packs the snapshot, uploads it, records the published backup and writes
 * the final row. The job object is shared by these steps, and its copy of the row must follow each
 * write, because the next write is made against it. Whether the request is still wanted is asked
 * again around each long step, since sign-in, consent or profile may change meanwhile.
 */
#include "blocks/cloud_saves/host/upload_manual.hpp"
#include "blocks/cloud_saves/host/cloud_catalog.hpp"
#include "blocks/cloud_saves/host/cloud_tasks.hpp"

#include <mutex>
#include <thread>

#include "blocks/cloud_saves/control/save_tags.hpp"
#include "blocks/cloud_saves/host/upload_stage.hpp"
#include "blocks/cloud_saves/host/upload_step.hpp"
#include "blocks/cloud_saves/transfer/object_store.hpp"
#include "core/fs/path_safety.hpp"
#include "platform/fs.hpp"
#include "saves/snapshot/snapshot_receipt.hpp"

namespace ridod::blocks::cloud_host {
namespace {

namespace stdfs = std::filesystem;
using cloud_transfer::CloudBackupError;

// Everything one upload needs after the starting call has returned. The mutex guards `row` once
// the job runs; the other fields are set before the job is handed over and only read afterwards.
struct ManualJob {
  std::shared_ptr<CloudHostService> service;
  CloudAdmission admission;
  ProfileToken token;
  CloudCall call;
  std::function<bool()> still_wanted;
  // The row as this job last wrote it.
  std::mutex mutex;
  Expected row;
};

// A job without the function counts as not wanted, so a forgotten callback stops the work instead
// of letting it run unchecked.
bool manual_wanted(ManualJob& job) { return job.still_wanted && job.still_wanted(); }

// A missing consent function means no consent, unlike a missing `profile_current`, which lets the
// job go on.
bool manual_consented(const ManualJob& job) {
  const auto& consent = job.service->uploads->consent_given;
  return consent && consent();
}

// Writes the row as a cloud operation of the job's sign-in while the job
// is wanted; a refusal says why the job ends.
Result<void, CloudTaskStop> manual_report(ManualJob& job, payload::CloudSaveTaskState state) {
  // Held across the store write, so that two reports cannot both start from the same expected row.
  std::lock_guard lock(job.mutex);
  const CloudTaskWriter writer{job.service->neighbours.sign_in, job.admission.caller.binding.scope.account,
                               [&job] { return manual_wanted(job); }};
  auto stored = update_cloud_task(*job.service->store, writer, job.row, std::move(state), true);
  if (!stored) return fail(stored.error());
  // Only a stored snapshot moves the expected row forward; with the other outcome `row` stays as
  // it was.
  if (const auto* snap = std::get_if<0>(&*stored)) job.row = expected_of(*snap);
  return ok;
}

// The manual upload's row as the stage report sees the cloud-save host:
// the signed-in account and the install's cloud profile checked again at
// each report, the stage stored in the job's row.
class ManualUploadHost final : public CloudUploadHost {
public:
  explicit ManualUploadHost(ManualJob& job) : job_(job) {}
  std::optional<CloudAccountIdentity> current_account_identity() override {
    // A host that names no account (no sign-in seam) keeps one identity.
    const auto& n = job_.service->neighbours;
    if (!n.signed_in_account) return CloudAccountIdentity{};
    const auto account = n.signed_in_account();
    if (!account) return std::nullopt;
    return CloudAccountIdentity{std::to_string(*account), {}};
  }
  // The two names passed in are ignored: the job's own admission and token say which profile is
  // meant.
  bool is_current_profile(std::string_view, std::string_view) override {
    const auto& n = job_.service->neighbours;
    return manual_wanted(job_) && (!n.profile_current || n.profile_current(job_.admission, job_.token));
  }
  std::variant<CloudUploadTask, CloudUploadStop> update_upload_task(std::string_view, const CloudUploadTask& stage,
                                                                    bool) override {
    // A cancelled write ends the transfer quietly through the end marker, which the progress
    // callback turns into "superseded". Any other refusal carries the storage code, so the player
    // sees a failure of the store and not a cancellation.
    auto written = manual_report(job_, payload::CloudSaveTaskState{stage.stage, stage.bytes_done, stage.bytes_total,
                                                                   std::nullopt, std::nullopt});
    if (!written && written.error() == CloudTaskStop::cancelled) return CloudUploadStop{true, {}};
    if (!written) return CloudUploadStop{false, std::string(cloud_transfer::storage_unavailable_code)};
    return stage;
  }

private:
  ManualJob& job_;
};

// The one error for a job that was overtaken, also used where no client can be made.
CloudBackupError manual_cancelled() {
  return CloudBackupError::of_control(cloud_control::ControlPlaneError::of(cloud_control::ControlErrorClass::superseded));
}

// Asks for a registering upload's status until it is ready, 8 times at
// most, 2 s apart.
cloud_transfer::CloudBackupResult<PublishedUpload> manual_wait_for_registration(
    ManualJob& job, const cloud_control::CloudControlClient& client, const stdfs::path& staging,
    const PreparedArchive& archive, const std::string& note) {
  const auto& uploads = *job.service->uploads;
  // The upload id is known only from the checkpoint the transfer left in the staging folder;
  // without it there is nothing to ask about.
  auto journal = cloud_transfer::read_transfer_checkpoint(staging / "upload.json");
  if (!journal || !*journal || !(*journal)->upload_id)
    return fail(CloudBackupError::of_code(cloud_transfer::upload_not_ready_code));
  for (int read = 0; read < manual_registration_reads; ++read) {
    // Sleeps before the first read too, as the service has just said the upload is not ready. With
    // 8 reads 2 s apart that is about 16 s of waiting, and the job may be cancelled during each
    // pause, hence the check that follows.
    std::this_thread::sleep_for(uploads.registration_poll);
    if (!manual_wanted(job)) return fail(manual_cancelled());
    auto status = client.get_upload_status(*(*journal)->upload_id);
    if (!status) return fail(CloudBackupError::of_control(std::move(status).error()));
    if (status->state == cloud_control::CloudUploadPhase::completing ||
        status->state == cloud_control::CloudUploadPhase::pending_registration)
      continue;
    // Any state other than the two waiting ones is held against the game, note, size and hash of
    // this archive. An answer that does not match ends the polling at once and is reported as not
    // ready.
    auto published = confirm_upload_answer(UploadAnswerCheck{client.game_key(), note, archive.size, archive.sha256},
                                           cloud_control::UploadResult(*status), {});
    if (published) return std::move(*published);
    break;
  }
  return fail(CloudBackupError::of_code(cloud_transfer::upload_not_ready_code));
}

cloud_transfer::CloudBackupResult<PublishedUpload> manual_upload(ManualJob& job, const stdfs::path& game_dir,
                                                                 const stdfs::path& staging, std::string& digest) {
  auto& service = *job.service;
  const auto& uploads = *service.uploads;
  if (!uploads.snapshot_folder) return fail(CloudBackupError::of_code(cloud_transfer::object_invalid_code));
  auto folder = uploads.snapshot_folder(job.admission, job.call.snapshot_id);
  if (!folder) return fail(CloudBackupError::of_code(cloud_transfer::object_invalid_code));
  const auto receipt = saves::read_snapshot_record(*folder);
  if (!receipt) return fail(CloudBackupError::of_code(cloud_transfer::object_invalid_code));
  // Handed out to the caller, which needs it to record the published upload after this function
  // has returned.
  digest = receipt->content_sha256;
  // Never beside an automatic upload.
  std::lock_guard upload(automatic_upload_lock());
  // Asked after the lock is taken, because waiting for an automatic upload can take long enough
  // for consent to be withdrawn.
  if (!manual_consented(job)) return fail(CloudBackupError::of_code(cloud_transfer::consent_required_code));
  const auto wanted = [&job] { return manual_wanted(job); };
  const auto& scope = job.admission.caller.binding.scope;
  // Tells the archive step whether its commit really ran: true only for `CommitRun::ran`, so a
  // commit refused for a changed sign-in or an unwanted job is not taken as done.
  const auto commit_hold = [&service, &scope, wanted](const std::function<void()>& commit) {
    return run_cloud_commit(service.neighbours.sign_in, scope.account, wanted, commit) == CommitRun::ran;
  };
  auto prepared =
      prepare_upload_archive(PrepareOrder{staging, *folder, scope, digest, wanted, uploads.build_bundle, commit_hold});
  if (!prepared) return fail(std::move(prepared).error());
  if (!service.neighbours.make_client) return fail(manual_cancelled());
  auto client = service.neighbours.make_client(job.admission.caller.binding.scope.game, wanted);
  if (!client) return fail(CloudBackupError::of_control(std::move(client).error()));
  auto http = cloud_transfer::build_save_http_client();
  if (!http) return fail(CloudBackupError::of_code(cloud_transfer::network_error_code));
  cloud_transfer::CloudTransferContext context;
  context.gate = wanted;
  // Each stage report checks the account and profile again; one that is no
  // longer current stops the transfer as superseded.
  ManualUploadHost stage_host(job);
  CloudUploadContext stage_context;
  stage_context.may_go_on = wanted;
  stage_context.host = &stage_host;
  if (auto account = stage_host.current_account_identity()) stage_context.account = *account;
  stage_context.install = job.call.install_id;
  stage_context.profile = job.token.scope;
  stage_context.upload_id = job.call.request_id;
  // Holds `stage_context` by reference, and that in turn points at `stage_host`; both must stay in
  // this frame until the upload call has returned.
  context.progress = [&stage_context](std::string_view stage, std::uint64_t done,
                                      std::uint64_t total) -> Result<void, cloud_transfer::TransferError> {
    const auto outcome = report_cloud_transfer_stage(stage_context, stage, done, total);
    if (const auto* stop = std::get_if<CloudUploadStop>(&outcome)) {
      if (stop->end_marker) {
        return fail(cloud_transfer::TransferError(
            cloud_control::ControlPlaneError::of(cloud_control::ControlErrorClass::superseded)));
      }
      return fail(cloud_transfer::TransferError(stop->code));
    }
    return ok;
  };
  const std::string note(cloud_control::manual_save_tag);
  UploadRunOrder order{*client, cloud_transfer::ObjectStoreAccess{*http, uploads.bucket_host}, *prepared,
                     cloud_control::UploadOrigin::manual, note, std::move(context), {},
                     cloud_catalog_hook(CloudStateTarget{service.data_folder, service.neighbours.sign_in, scope.account,
                                                         scope.game, wanted})};
  auto result = start_cloud_upload(order);
  // Only the "not ready" code leads to polling: the bytes are up and registration is pending.
  // Other errors go back unchanged. The upload lock is still held while polling.
  if (!result && result.error().kind == CloudBackupError::Kind::code &&
      result.error().code == cloud_transfer::upload_not_ready_code)
    result = manual_wait_for_registration(job, *client, staging, *prepared, note);
  (void)game_dir;
  return result;
}

void run_manual_cloud_upload(const std::shared_ptr<ManualJob>& job) {
  auto& service = *job->service;
  const auto& scope = job->admission.caller.binding.scope;
  std::string digest;
  // Starts as cancelled; each branch below replaces it.
  cloud_transfer::CloudBackupResult<PublishedUpload> result = fail(manual_cancelled());
  auto game_dir = resolve_cloud_game_dir(service.data_folder, scope.account, scope.game);
  std::optional<stdfs::path> staging;
  if (game_dir) {
    // The folder name depends on the snapshot alone, so a later request for the same snapshot
    // finds the same staging folder, with any checkpoint left in it.
    if (auto joined = fs::join_checked_relative_path(*game_dir, "manual-" + job->call.snapshot_id)) staging = *joined;
  }
  // Tested ahead of the staging path, so a malformed id is reported as bad input even when the
  // folder could not be formed either.
  if (!is_lower_hex_32(job->call.snapshot_id)) {
    result = fail(CloudBackupError::of_code("BACKUP_INPUT_INVALID"));
  } else if (!staging) {
    result = fail(CloudBackupError::of_code(cloud_transfer::storage_unavailable_code));
  } else {
    // An exception must not leave the job's thread of work without a final row; it becomes an
    // ordinary storage failure.
    try {
      result = manual_upload(*job, *game_dir, *staging, digest);
    } catch (const std::exception&) {
      result = fail(CloudBackupError::of_code(cloud_transfer::storage_unavailable_code));
    }
  }
  if (!manual_wanted(*job)) return;
  if (result) {
    // The finished upload goes into the state as a commit of the request's
    // sign-in: while the request, the player's consent and the profile
    // still stand, and the sign-in is the one the request was made under.
    std::optional<Result<void, std::string>> recorded;
    const auto confirm = [&job] {
      const auto& n = job->service->neighbours;
      return manual_wanted(*job) && manual_consented(*job) &&
             (!n.profile_current || n.profile_current(job->admission, job->token));
    };
    const auto ran = run_cloud_commit(service.neighbours.sign_in, scope.account, confirm, [&] {
      recorded.emplace(record_published_upload(*game_dir, digest, false, *result));
    });
    if (ran != CommitRun::ran || !recorded) {
      result = fail(manual_cancelled());
    } else if (!*recorded) {
      result = fail(CloudBackupError::of_code(cloud_transfer::storage_unavailable_code));
    } else if (fs::check_path_chain_plain_dirs(*staging) == fs::PathChainState::complete) {
      (void)platform::remove_tree(*staging);
    }
  }
  // Asked again because the commit may have waited; the final row is written only for a request
  // that still stands.
  if (!manual_wanted(*job)) return;
  if (result) {
    (void)manual_report(*job, payload::CloudSaveTaskState{"succeeded", 0, std::nullopt, std::nullopt,
                                                    json::Value(json::Object{{"cloudId", json::Value(result->backup_id)}})});
  } else {
    // The row's code is "unavailable" for each failure; the specific cause travels in "reason".
    const auto reason = map_cloud_backup_error_code(result.error());
    (void)manual_report(*job, payload::CloudSaveTaskState{
                            "failed", 0, std::nullopt,
                            json::Value(json::Object{{"code", json::Value("unavailable")}, {"reason", json::Value(reason)}}),
                            std::nullopt});
  }
}

}  // namespace

// Returns the operation id as soon as the row is accepted, without waiting for the upload. A start
// has three outcomes: index 0 is a fresh claim to go on with, index 1 an existing row whose id is
// returned without a second job, and index 2 a registration in progress, polled every 100 ms until
// the deadline and then answered with busy.
Result<json::Value, TaskError> start_manual_cloud_upload(const std::shared_ptr<CloudHostService>& service,
                                                         const CloudAdmission& admission, const ProfileToken& token,
                                                         const CloudCall& call, std::function<bool()> still_wanted) {
  if (!service || !service->uploads || !service->uploads->run_job) return fail(TaskError::unavailable);
  const auto fingerprint = json::Value(json::Object{{"action", json::Value("upload")},
                                                    {"snapshotId", json::Value(call.snapshot_id)}});
  const CloudTaskWriter writer{service->neighbours.sign_in, admission.caller.binding.scope.account, still_wanted};
  // Another call of the same request registering it right now is waited
  // for (30 s at most); then its row answers, or this call registers.
  const auto give_up = std::chrono::steady_clock::now() + running_task_wait;
  auto started = start_cloud_task(*service->store, writer, admission.caller, call.request_id, fingerprint);
  while (started && started->index() == 2) {
    if (std::chrono::steady_clock::now() >= give_up) return fail(TaskError::busy);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    started = start_cloud_task(*service->store, writer, admission.caller, call.request_id, fingerprint);
  }
  if (!started) return fail(started.error());
  if (auto* row = std::get_if<1>(&*started))
    return json::Value(json::Object{{"operationId", json::Value(row->operation_id)}});
  TransferPlan plan{token, std::nullopt, call.snapshot_id, "", ""};
  // Started, the row is queued until its job runs and reports its first
  // stage, as a started download's is.
  auto accepted = accept_cloud_task(*service->store, writer, std::move(std::get<0>(*started)), admission.caller, plan,
                                    payload::CloudSaveTaskState{"queued", 0, std::nullopt, std::nullopt, std::nullopt});
  if (!accepted) return fail(accepted.error());
  auto job = std::make_shared<ManualJob>();
  job->service = service;
  job->admission = admission;
  job->token = token;
  job->call = call;
  // Moved only now, after the last use of `writer`, which was built from the same function.
  job->still_wanted = std::move(still_wanted);
  job->row = expected_of(*accepted);
  const std::string id = accepted->operation_id;
  // The lambda shares ownership of the job, keeping it and the service alive until the upload
  // ends.
  service->uploads->run_job([job] { run_manual_cloud_upload(job); });
  return json::Value(json::Object{{"operationId", json::Value(id)}});
}

}  // namespace ridod::blocks::cloud_host
