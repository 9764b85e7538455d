#include "program/saves/cloud_host_commands.hpp"

#include "program/context/page_calls.hpp"
#include "program/saves/cloud_snapshot_queue.hpp"

#include <asio/post.hpp>
#include <atomic>
#include <mutex>

#include "blocks/cloud_saves/control/token_source.hpp"
#include "blocks/cloud_saves/host/exit_note.hpp"
#include "blocks/cloud_saves/host/upload_manual.hpp"
#include "core/fs/path_safety.hpp"
#include "blocks/signed_host/admission.hpp"
#include "blocks/signed_host/page_caller.hpp"
#include "commands/cloud_save_settings/cloud_save_settings.hpp"
#include "commands/sessions/sessions.hpp"
#include "core/async/runtime.hpp"
#include "core/json/json.hpp"
#include "program/signed_content/block_caller.hpp"
#include "program/saves/cloud_bundle_wiring.hpp"
#include "program/saves/cloud_profile_identity.hpp"
#include "shell/core/ipc.hpp"

namespace ridod::program {
using shell::CommandAnswer;
using shell::CommandCall;
using shell::open_watch_channel;
using shell::Dispatcher;
namespace {

namespace host = blocks::cloud_host;
using payload::TaskError;

// The credential source every control-plane client of the program shares:
// one per sign-in, so a ticket fetched for one call serves the next while
// it lasts, and a new sign-in never sees the ticket of an earlier one.
std::shared_ptr<cloud_control::CredentialTokenSource> shared_credential_source(
    const std::shared_ptr<sessions::Sessions>& sessions, std::uint64_t account, std::uint64_t generation) {
  struct Held {
    std::weak_ptr<sessions::Sessions> sessions;
    std::uint64_t account = 0;
    std::uint64_t generation = 0;
    std::shared_ptr<cloud_control::CredentialTokenSource> source;
  };
  static std::mutex mutex;
  static Held held;
  std::lock_guard lock(mutex);
  if (!held.source || held.sessions.lock() != sessions || held.account != account || held.generation != generation) {
    held = Held{sessions, account, generation,
                std::make_shared<cloud_control::CredentialTokenSource>(sessions, account, generation)};
  }
  return held.source;
}

// A control-plane client with the signed-in player's cloud-save credential.
cloud_control::ControlResult<cloud_control::CloudControlClient> program_cloud_client(
    const std::shared_ptr<sessions::Sessions>& sessions, const std::string& origin, const std::string& game_key,
    cloud_control::OperationGate gate) {
  using cloud_control::ControlErrorClass;
  using cloud_control::ControlPlaneError;
  if (!sessions) return fail(ControlPlaneError::of(ControlErrorClass::not_signed_in));
  const auto identity = sessions->identity();
  if (!identity.signed_in) return fail(ControlPlaneError::of(ControlErrorClass::not_signed_in));
  auto source = shared_credential_source(sessions, identity.account_id, identity.generation);
  return cloud_control::CloudControlClient::create(game_key, cloud_control::CredentialTokenSource::as_source(source),
                                                   std::move(gate),
                                                   origin.empty() ? cloud_control::built_control_origin() : origin);
}

}  // namespace

void CloudHostStates::set_service(std::shared_ptr<host::CloudHostService> service) {
  std::lock_guard lock(mutex_);
  if (!service_) service_ = std::move(service);
}

std::shared_ptr<host::CloudHostService> CloudHostStates::service() const {
  std::lock_guard lock(mutex_);
  return service_;
}

bool register_cloud_host_commands(Dispatcher& d, std::shared_ptr<CloudHostStates> states, async::Runtime& runtime,
                                  RunSaveScript run_in_view) {
  bool all = true;
  all &= d.register_deferred_command("block_preview_savecloud", [states, &runtime](CommandCall call) {
    auto envelope = program::read_page_call(call, {program::PageField::seq, program::PageField::request});
    if (!envelope) return call.resolver.reject(envelope.error());
    host::CloudPageCall page{block_caller_view(call.caller), envelope->generation, envelope->seq,
                             std::move(envelope->page_sha256)};
    program::post_page_call(
        runtime, call.resolver,
        [service = states->service(), page = std::move(page),
         request = std::move(envelope->request)]() -> Result<json::Value, json::Value> {
          auto answer = host::run_savecloud_call(service, page, request);
          if (!answer) return fail(host::block_error_code_value(answer.error()));
          return std::move(*answer);
        },
        host::block_error_code_value(TaskError::failed));
  });
  all &= d.register_deferred_command("block_preview_savecloud_watch", [states, &runtime,
                                                                      run_in_view](CommandCall call) {
    auto envelope = program::read_page_call(call, {program::PageField::seq, program::PageField::install_id});
    if (!envelope) return call.resolver.reject(envelope.error());
    auto opened = open_watch_channel(call, run_in_view);
    if (!opened) return call.resolver.reject(opened.error());
    auto channel = std::move(*opened);
    const host::CloudPageCall page{block_caller_view(call.caller), envelope->generation, envelope->seq, std::move(envelope->page_sha256)};
    auto id = host::start_cloud_watch(runtime, states->service(), page, envelope->install_id,
                                      [channel](const json::Value& view) { return channel->send(view); });
    if (!id) return call.resolver.reject(host::block_error_code_value(id.error()));
    call.resolver.resolve(json::Value(std::move(*id)));
  });
  all &= d.register_command("block_preview_savecloud_unwatch", [states](const CommandCall& call) -> CommandAnswer {
    auto id = command_argument<std::string>(call, "subscriptionId");
    if (!id) return fail(id.error());
    auto removed = host::remove_cloud_save_subscription(states->service(), block_caller_view(call.caller), *id);
    if (!removed) return fail(host::block_error_code_value(removed.error()));
    return json::Value();
  });
  all &= d.register_command("block_preview_skip_cloud_check", [states](const CommandCall& call) -> CommandAnswer {
    auto id = command_argument<std::string>(call, "id");
    if (!id) return fail(id.error());
    host::skip_cloud_check(states->launch_checks(), block_caller_view(call.caller), *id);
    return json::Value();
  });
  return all;
}

void start_program_cloud_host(CloudHostStates& states, std::shared_ptr<host::CloudHostService> service,
                              CloudHostStart start) {
  if (!service) return;
  auto& n = service->neighbours;
  n.admit = [app = start.app](const host::CloudPageCall& page, std::string_view install_id,
                              payload::PermissionGroup group) -> Result<host::CloudAdmission, TaskError> {
    if (!app) return fail(TaskError::unavailable);
    const auto now = [] {
      return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    };
    auto admitted = RIDOD_TRY(blocks::admit_page_caller(blocks::gate_block_host_call(
        app, blocks::BlockHostKind::cloud_saves,
        blocks::PageCall{page.caller, page.generation, page.page_sha256, std::string(install_id), group}, now)));
    return host::CloudAdmission{std::move(admitted.caller), std::move(admitted.still_admitted)};
  };
  // The page works under its installation's GTA6 cloud profile: the
  // default profile's identity under the sign-in; every later step asks
  // whether that identity is still the one the same look gives.
  const CloudProfileSource profiles{service->data_folder, start.sessions, start.local_saves, start.host_instance};
  n.identity = [profiles](const host::CloudAdmission& admission) -> Result<blocks::ProfileToken, TaskError> {
    return current_gta6_cloud_identity(profiles, admission.caller.binding.scope);
  };
  // The import's cloud-start context holds the same identity.
  if (!start.install.save_identity) start.install.save_identity = program_cloud_save_identity(profiles);
  n.profile_current = [profiles](const host::CloudAdmission& admission, const blocks::ProfileToken& token) {
    return current_cloud_profile_for_host_request(profiles, admission.caller.binding.scope, token);
  };
  n.signed_in_account = [sessions = start.sessions]() -> std::optional<std::uint64_t> {
    if (!sessions) return std::nullopt;
    const auto identity = sessions->identity();
    if (!identity.signed_in) return std::nullopt;
    return identity.account_id;
  };
  n.sign_in = host::cloud_sign_in_of(start.sessions);
  // The install's admission: its save status (the request's account
  // signed in, its save root), then the block of the request's page
  // granting the install its save backups.
  SaveBackupGrant grant;
  if (start.signed_states) grant = program_save_backup_grant(start.signed_states, start.install);
  n.check_request = [account = n.signed_in_account, local = start.local_saves, sessions = start.sessions, grant](
                        const host::CloudAdmission& admission) -> Result<void, TaskError> {
    const auto signed_in = account();
    const auto& binding = admission.caller.binding;
    if (!signed_in || *signed_in != binding.scope.account) return fail(TaskError::not_logged_in);
    if (!local || !local->neighbours.resolve_root) return fail(TaskError::unavailable);
    if (auto root = local->neighbours.resolve_root(binding.scope); !root) return fail(TaskError::unavailable);
    if (grant) {
      const CloudStartRequest request{binding.scope.game, binding.scope.account,
                                      sessions ? sessions->identity().generation : 0, binding.scope.install, {},
                                      binding.release_id};
      if (!grant(request)) return fail(TaskError::unavailable);
    }
    return {};
  };
  n.make_client = [sessions = start.sessions, origin = start.control_origin](const std::string& game_key,
                                                                            cloud_control::OperationGate gate) {
    return program_cloud_client(sessions, origin, game_key, std::move(gate));
  };
  if (start.run_job) {
    auto uploads = std::make_shared<host::ManualUploadServices>();
    uploads->run_job = start.run_job;
    uploads->snapshot_folder = [local = start.local_saves](const host::CloudAdmission& admission,
                                                           std::string_view snapshot_id)
        -> Result<std::filesystem::path, TaskError> {
      if (!local || !local->neighbours.resolve_root) return fail(TaskError::unavailable);
      auto root = local->neighbours.resolve_root(admission.caller.binding.scope);
      if (!root) return fail(root.error());
      auto folder = fs::join_checked_relative_path(root->snapshots_folder, snapshot_id);
      if (!folder) return fail(TaskError::invalid_params);
      return *folder;
    };
    uploads->build_bundle = program_cloud_bundle_builder(start.local_saves, start.install);
    uploads->consent_given = [folder = service->data_folder] { return cloud_settings::user_consent_state(folder); };
    service->uploads = std::move(uploads);
  }
  n.confirm = [confirm = std::move(start.confirm)](const host::CloudConfirm& request) {
    return confirm && confirm(blocks::saves_local::ConfirmRequest{request.title, request.message, "确定"});
  };
  n.sign_in_generation = [sessions = start.sessions]() -> std::uint64_t {
    if (!sessions) return 0;
    const auto identity = sessions->identity();
    return identity.signed_in ? identity.generation : 0;
  };
  n.run_job = start.run_job;
  // A download's import lands in the install's save root: its runtime
  // folder is the game's operation key, its data folder the save files'.
  n.restore_target = [local = start.local_saves](
                         const host::CloudAdmission& admission) -> Result<host::DownloadRestoreTarget, TaskError> {
    if (!local || !local->neighbours.resolve_root) return fail(TaskError::unavailable);
    auto root = local->neighbours.resolve_root(admission.caller.binding.scope);
    if (!root) return fail(root.error());
    return host::DownloadRestoreTarget{root->data_folder.parent_path().parent_path(), root->data_folder,
                                       local->named_locks};
  };
  n.import_backup = start.import_backup ? start.import_backup : program_cloud_importer(start.local_saves, start.install);
  states.set_service(std::move(service));
}

std::shared_ptr<host::CloudUploadWorker> start_program_cloud_uploads(ProgramAutoBackups& backups,
                                                                    CloudUploadStart start) {
  host::CloudUploadServices services;
  services.data_folder = start.local_data_dir;
  services.session = [sessions = start.sessions]() -> std::optional<host::UploadSession> {
    if (!sessions) return std::nullopt;
    const auto identity = sessions->identity();
    if (!identity.signed_in) return std::nullopt;
    return host::UploadSession{identity.account_id, identity.generation};
  };
  services.sign_in = host::cloud_sign_in_of(start.sessions);
  // Switched on, consented to, and offered: an upload stops at its next
  // gate once the page's permit for cloud saves ends.
  services.automatic_backups_on = [folder = start.local_data_dir, available = start.available] {
    if (available && !available()) return false;
    return cloud_settings::automatic_cloud_backup_enabled(folder);
  };
  services.build_bundle = program_cloud_bundle_builder(start.local_saves, start.install);
  services.run_task = start.run_job;
  services.make_client = [sessions = start.sessions, origin = start.control_origin](const std::string& game_key,
                                                                                  cloud_control::OperationGate gate) {
    return program_cloud_client(sessions, origin, game_key, std::move(gate));
  };
  // A queued entry belongs to the save root (profile) of its install:
  // resolved again before every use, with the install's managed slot bound.
  // Only the install's cloud profile (its default profile under the
  // sign-in) takes uploads; the entry's origin must still resolve back to
  // that same profile under the session context, at the revision it names.
  // An entry queued without an origin is named by the installation's own
  // origin under the session now, as a run without its launch's is.
  const CloudProfileSource cloud_profiles{start.local_data_dir, start.sessions, start.local_saves, start.host_instance};
  const auto cloud_profile_of = [local = start.local_saves, cloud_profiles](
                                    const payload::Scope& scope,
                                    std::string_view store_key) -> std::optional<host::EntryProfile> {
    if (!local || !local->neighbours.resolve_root) return std::nullopt;
    auto root = local->neighbours.resolve_root(scope);
    if (!root) return std::nullopt;
    const auto identity = current_gta6_cloud_identity(cloud_profiles, scope);
    if (!identity || identity->store_key != store_key) return std::nullopt;
    return host::EntryProfile{scope, root->snapshots_folder.filename().string(), root->snapshots_folder,
                              identity->scope, identity->revision};
  };
  services.profiles.resolve = [cloud_profile_of, folder = start.local_data_dir, origins = backups.weak_from_this()](
                                  const payload::CloudOrigin& origin) -> std::optional<host::EntryProfile> {
    auto profile = cloud_profile_of(origin.scope, origin.store_key);
    if (!profile) return std::nullopt;
    const auto owner = origins.lock();
    const auto session = owner ? owner->origin_session() : std::nullopt;
    const bool named = origin.launch_login || origin.account_generation;
    const auto own = named ? std::optional(origin)
                           : blocks::auto_backup::build_local_cloud_origin(folder, origin.scope, origin.store_key, session);
    if (!own) return std::nullopt;
    const auto back = blocks::auto_backup::resolve_save_profile_for_cloud(*own, folder, session);
    if (!back || back->identity.profile_id != profile->profile_id || back->identity.token != profile->profile_token)
      return std::nullopt;
    return profile;
  };
  services.profiles.session_settled = [origins = backups.weak_from_this()] {
    const auto owner = origins.lock();
    const auto session = owner ? owner->origin_session() : std::nullopt;
    return session && session->current && session->settled;
  };
  services.profiles.current = [cloud_profiles](const host::EntryProfile& profile) {
    return cloud_profile_is_current(cloud_profiles, profile.scope,
                                    blocks::ProfileToken{profile.profile_id, profile.profile_token, profile.store_key});
  };
  // An entry queued without its profile goes up only while its account's
  // GTA6 run is live (the program's managed run in flight, and the live
  // record of its launch): the run's record names the install, whose
  // current cloud identity is worked out again from its save root.
  services.profiles.live_run = [folder = start.local_data_dir, sessions = start.sessions,
                                cloud_profile_of]() -> std::optional<host::EntryProfile> {
    if (!sessions) return std::nullopt;
    const auto identity = sessions->identity();
    if (!identity.signed_in || !active_gta6_run_ref(identity.account_id)) return std::nullopt;
    const auto run = blocks::auto_backup::find_live_gta6_run(folder, identity.account_id);
    if (!run) return std::nullopt;
    return cloud_profile_of(run->scope, run->store_key);
  };
  services.profiles.has_managed_slot = [local = start.local_saves](std::string_view install_id) {
    return local && local->neighbours.bound_runtime_root &&
           local->neighbours.bound_runtime_root(std::string(install_id)).has_value();
  };
  // The hand-off is offered a run's snapshot only while its account is
  // signed in; the workers ask the same sign-in state.
  backups.set_signed_in_account([sessions = start.sessions]() -> std::uint64_t {
    if (!sessions) return 0;
    const auto identity = sessions->identity();
    return identity.signed_in ? identity.account_id : 0;
  });
  // A normal run's unchanged saves still make a snapshot while the cloud
  // lacks the previous one.
  backups.set_cloud_needs_snapshot([sessions = start.sessions, folder = start.local_data_dir](
                                       const saves::PendingBackup& pending, std::string_view previous_digest) {
    return cloud_upload_needs_snapshot(sessions, folder, pending, previous_digest);
  });
  // A hand-off's enqueue runs while the run's pending record is still the
  // cloud's to take: read from its live place, which still holds it
  // unchanged, for the signed-in account.
  services.record_gate = [](const host::HandedRecord& handed, std::uint64_t account,
                            const std::function<void()>& enqueue) {
    return blocks::auto_backup::run_while_cloud_eligible(handed.data_folder, handed.record, handed.record_path, account,
                                                         enqueue);
  };
  backups.set_cloud_hand_off([services, sessions = start.sessions, origins = backups.weak_from_this()](
                                 const blocks::auto_backup::SettledSnapshot& settled) {
    if (settled.pending.scope.game != "gta6") return;
    // The sign-in the hand-off begins under: the snapshot is queued only
    // while it still holds.
    const auto seen = seen_sign_in_of(sessions);
    host::UploadHandOff hand_off{settled.pending.key, settled.snapshot_folder, settled.content_sha256,
                                 settled.exit == saves::SaveExitKind::normal,
                                 settled.exit == saves::SaveExitKind::unobserved, std::nullopt};
    // The profile the snapshot was taken under: the launch's cloud origin,
    // or for a run launched without one the installation's own saves under
    // the session as it is now; handed on only while it still resolves to
    // the install's cloud profile.
    const auto owner = origins.lock();
    if (!owner) return;
    // The session context, as the queue resolves the origin again.
    const auto session_now = [&] { return owner->origin_session(); };
    const auto session = session_now();
    const auto origin = settled.pending.profile_origin
                            ? settled.pending.profile_origin
                            : blocks::auto_backup::build_local_cloud_origin(services.data_folder, settled.pending.scope,
                                                                            settled.pending.store_key, session);
    if (!origin) return;
    const auto resolved = blocks::auto_backup::resolve_save_profile_for_cloud(*origin, services.data_folder, session);
    if (!resolved) return;
    hand_off.profile = *origin;
    // The request carries the run's record as it was settled, with the
    // place it was read from: the enqueue and the exit note ask it again,
    // and only a copy of its live place goes on.
    hand_off.record = host::HandedRecord{settled.pending, services.data_folder,
                                         blocks::auto_backup::record_place_of(services.data_folder, settled.pending)};
    // The run's exit goes into the cloud progress first, for the account
    // the run belongs to while it is still signed in, with automatic
    // backups on and the snapshot still its profile's: under the cloud
    // operation lock the install's current cloud profile, asked again, is
    // the one resolved above, and the note is written while the run's
    // record is still the cloud's to take (operation, records, sign-in,
    // state file: the queue's order).
    const auto still_cloud_profile = [&] {
      const auto now = session_now();
      const blocks::ProfileToken token{resolved->identity.profile_id, resolved->identity.token,
                                       resolved->identity.key};
      return now && now->account_id == settled.pending.scope.account &&
             blocks::auto_backup::current_cloud_save_profile(services.data_folder, settled.pending.scope, token, now);
    };
    if (services.automatic_backups_on && services.automatic_backups_on() &&
        host::is_lower_hex_32(settled.pending.key) &&
        host::hand_off_profile_matches(*hand_off.profile, hand_off.snapshot_folder, services.profiles))
      (void)host::note_cloud_exit_in_progress(
          services.sign_in, services.data_folder, settled.pending.scope, settled.pending.key,
          [] { cloud_settings::CloudWakeSignal::instance().wake(); }, still_cloud_profile,
          [&services, &hand_off](std::uint64_t account, const std::function<void()>& note) {
            return services.record_gate(*hand_off.record, account, note);
          });
    (void)queue_snapshot_for_cloud_upload(sessions, seen, services, settled.pending.scope.game, hand_off);
  });
  return std::make_shared<host::CloudUploadWorker>(std::move(services));
}

UploadPassStarter program_upload_pass(std::shared_ptr<host::CloudUploadWorker> uploads, async::Runtime& runtime) {
  return [uploads = std::move(uploads), &runtime](std::uint64_t account, std::uint64_t generation,
                                                  std::function<void(UploadPassEnd)> done) {
    asio::post(runtime.blocking_executor(), [uploads, account, generation, done = std::move(done)] {
      if (!uploads) return done(UploadPassEnd{UploadPassEnd::Kind::abnormal, std::nullopt});
      try {
        done(UploadPassEnd{UploadPassEnd::Kind::finished, uploads->run_pass(host::UploadSession{account, generation})});
      } catch (...) {
        done(UploadPassEnd{UploadPassEnd::Kind::abnormal, std::nullopt});
      }
    });
  };
}

}  // namespace ridod::program
