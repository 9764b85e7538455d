#include "blocks/saves/local/local_saves.hpp"
#include "blocks/saves/local/local_saves_detail.hpp"

#include <algorithm>
#include <set>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "blocks/foundation/in_flight_wait.hpp"
#include "blocks/saves/local/automatic_backup.hpp"
#include "blocks/saves/local/gta6_save_library.hpp"
#include "blocks/saves/local/import_copy.hpp"
#include "blocks/saves/local/slot_rename.hpp"
#include "blocks/signed_host/admission.hpp"
#include "blocks/signed_host/page_caller.hpp"
#include "core/base/utc_time.hpp"
#include "core/crypto/random_id.hpp"
#include "core/crypto/sha256.hpp"
#include "core/fs/durable_write.hpp"
#include "core/fs/path_safety.hpp"
#include "core/log/log.hpp"
#include "core/text/path_text.hpp"
#include "platform/fs.hpp"
#include "saves/snapshot/pending_backup.hpp"
#include "saves/snapshot/save_profiles.hpp"
#include "blocks/saves/local/gta6_profiles.hpp"
#include "blocks/saves/local/profile_jobs.hpp"
#include "blocks/saves/local/restore_resume.hpp"
#include "saves/snapshot/snapshot_listing.hpp"
#include "saves/snapshot/snapshot_unpack.hpp"
#include "saves/snapshot/snapshot_writer.hpp"
#include "saves/store/blob_set_writer.hpp"
#include "saves/store/save_locks.hpp"
#include "saves/tool/save_tool_answers.hpp"

namespace ridod::blocks::saves_local {

using namespace local_saves_detail;

namespace local_saves_detail {



// ---- Small helpers ----------------------------------------------------------------

bool page_current(const SaveAdmission& admission) {
  if (!admission.caller.admission(true)) return false;
  return !admission.still_admitted || admission.still_admitted();
}

TaskError lock_code(async::LockError error) {
  return error == async::LockError::busy ? TaskError::busy : TaskError::failed;
}
TaskError save_lock_code(saves::SaveLockError error) {
  switch (error) {
    case saves::SaveLockError::busy: return TaskError::busy;
    case saves::SaveLockError::unavailable: return TaskError::unavailable;
    case saves::SaveLockError::failed: break;
  }
  return TaskError::failed;
}

bool is_plain_folder(const stdfs::path& path) {
  return fs::check_path_chain_plain_dirs(path) == fs::PathChainState::complete;
}

Result<std::string, TaskError> draw_id() {
  auto id = crypto::random_hex_id();
  if (!id) return fail(TaskError::failed);
  return std::move(*id);
}

std::string io_code_word(const std::optional<IoError>& io) {
  // A full disk or an exhausted quota: the platform hands ENOSPC and
  // EDQUOT on as the codes 112 and 39.
  const auto code = io ? io->os_code() : std::nullopt;
  if (code && (*code == win_error::disk_full || *code == win_error::handle_disk_full)) return "disk_full";
  return "failed";
}

// The code word of a job's error; `changed` names the changed cause.
std::string job_code_word(const SaveError& error, std::string_view changed) {
  switch (error.kind) {
    case E::integrity: return "integrity";
    case E::missing_pair: return "missing_pair";
    case E::not_created: return "not_created";
    case E::unavailable:
    case E::scope_changed: return "unavailable";
    case E::game_running: return "game_running";
    case E::source_changed: return std::string(changed);
    case E::tree:
      if (error.tree && error.tree->kind == saves::TreeErrorKind::changed) return std::string(changed);
      if (error.tree && error.tree->kind == saves::TreeErrorKind::io) return io_code_word(error.tree->io);
      return "integrity";
    case E::io: return io_code_word(error.io);
  }
  return "failed";
}

// An error met before a task starts, as the call's code.
TaskError admission_code(const SaveError& error) {
  switch (error.kind) {
    case E::unavailable:
    case E::scope_changed:
    case E::source_changed: return TaskError::unavailable;
    case E::game_running: return TaskError::busy;
    default: return TaskError::failed;
  }
}


payload::SaveTaskState save_outcome(std::string status, std::optional<json::Value> result,
                                    std::optional<std::string_view> code) {
  payload::SaveTaskState state;
  state.status = std::move(status);
  state.result = std::move(result);
  if (code) state.error = code_object(*code);
  return state;
}
json::Value protection_result(const std::string& id) {
  return json::Value(json::Object{{"protectionSnapshotId", json::Value(id)}});
}

// The outcome of a replacement's result.
payload::SaveTaskState restore_outcome(saves::SaveOutcome outcome, const std::string& id) {
  switch (outcome) {
    case saves::SaveOutcome::committed: return save_outcome("succeeded", protection_result(id), std::nullopt);
    case saves::SaveOutcome::rolled_back: return save_outcome("rolled_back", protection_result(id), std::nullopt);
    case saves::SaveOutcome::rolled_back_in_use:
      return save_outcome("rolled_back", protection_result(id), "files_in_use");
    case saves::SaveOutcome::pending: return save_outcome("recovery_pending", protection_result(id), "recovery_pending");
    case saves::SaveOutcome::pending_in_use:
      return save_outcome("recovery_pending", protection_result(id), "files_in_use");
  }
  return save_outcome("recovery_pending", protection_result(id), "recovery_pending");
}


// The GTA6 saves member a rename works in.
std::optional<stdfs::path> saves_member_of(const SaveRoot& root) {
  for (const auto& target : root.set.targets)
    if (target.key == "saves") return target.folder;
  return std::nullopt;
}

payload::SaveTaskState rename_outcome(RenameResult kind, const std::string& id) {
  switch (kind) {
    case RenameResult::done:
      return save_outcome("succeeded",
                          json::Value(json::Object{{"renamed", json::Value(true)}, {"protectionSnapshotId", json::Value(id)}}),
                          std::nullopt);
    case RenameResult::recovery_pending: return save_outcome("recovery_pending", protection_result(id), "recovery_pending");
    case RenameResult::interrupted: break;
  }
  return interrupted_outcome();
}

std::optional<json::Value> rename_value(const saves::Rename& rename) {
  auto text = saves::write_rename_text(rename);
  if (!text) return std::nullopt;
  auto value = json::from_text<json::Value>(*text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace local_saves_detail

std::string save_folder_id(std::string_view operation_id) {
  return crypto::sha256_hex(operation_id).substr(0, 32);
}

namespace local_saves_detail {

Result<SaveRoot, TaskError> resolve(const LocalSaveService& service, const payload::Scope& scope) {
  if (!service.neighbours.resolve_root) return fail(TaskError::unavailable);
  auto root = RIDOD_TRY(service.neighbours.resolve_root(scope));
  // A call bound to one Steam player never works on another's saves.
  if (root.game_key == pbz_key && root.steam_owner != 0 && scope.local_player &&
      *scope.local_player != saves::hash_pbz_install_id(root.steam_owner, root.game_root))
    return fail(TaskError::unavailable);
  return root;
}

// Refuses while the root's game runs, or while that cannot be told; a
// service without the game facts (as in tests) has nothing to ask.
saves::SaveResult<void> check_save_game_stopped(const LocalSaveService& service, const payload::Scope& scope,
                                                const SaveRoot& root) {
  if (!service.neighbours.game_facts) return ok;
  auto facts = service.neighbours.game_facts(scope, root);
  if (!facts) return fail(SaveError::of(E::unavailable, "the installation's game is not known"));
  switch (save_game_run(root, *facts)) {
    case SaveGameRun::not_running: return ok;
    case SaveGameRun::running: return fail(SaveError::of(E::game_running, "the game runs"));
    case SaveGameRun::check_failed: break;
  }
  return fail(SaveError::of(E::unavailable, "whether the game runs cannot be told"));
}

// The root again, compared with the one a step started on.
saves::SaveResult<void> revalidate(const LocalSaveService& service, const payload::Scope& scope,
                                   const SaveRoot& root) {
  auto again = resolve(service, scope);
  if (!again || !(*again == root)) return fail(SaveError::of(E::unavailable, "save root changed"));
  return check_save_game_stopped(service, scope, root);
}

// The sign-in a profile job's identity is built from: the program's now,
// or the page's admitted account without a way to read it.
std::optional<SignedInAccount> profile_job_sign_in(const LocalSaveService& service, const payload::Binding& binding) {
  if (service.neighbours.session_context) {
    auto session = service.neighbours.session_context();
    if (!session) return std::nullopt;
    return session->account;
  }
  if (binding.scope.account == 0) return std::nullopt;
  return SignedInAccount{binding.scope.account, binding.login};
}

saves::CurrencyCheck currency_check(const LocalSaveService& service, const SaveAdmission& admission,
                                    const SaveRoot& root) {
  return [&service, admission, root]() -> saves::SaveResult<void> {
    if (!page_current(admission)) return fail(SaveError::of(E::scope_changed, "page gone"));
    return revalidate(service, admission.caller.binding.scope, root);
  };
}


// A VevidovORO restore (and the recovery that finishes one) also holds
// the install's "pbz" lock, which a launch waits for, together with the
// process-wide lock of the save root's path, which every other place that
// replaces those folders takes too.

Result<InstallLocks, TaskError> take_install_locks(const LocalSaveService& service, const SaveRoot& root,
                                                   InstallLockUse use) {
  if (!service.named_locks) return fail(TaskError::unavailable);
  InstallLocks locks;
  if (root.game_key == gta6_key) {
    if (root.install_id.empty()) return fail(TaskError::invalid_params);
    auto scope = async::try_lock_named_exclusive(*service.named_locks, saves::gta6_scope_lock, root.install_id);
    if (!scope) return fail(lock_code(scope.error()));
    locks.scope.emplace(std::move(*scope));
    auto files = saves::try_lock_gta6_save_files(service.named_locks.get(), root.data_folder);
    if (!files) return fail(save_lock_code(files.error()));
    locks.files.emplace(std::move(*files));
  } else {
    if (use == InstallLockUse::restore) {
      if (root.install_id.empty()) return fail(TaskError::invalid_params);
      auto restoring = saves::try_lock_pbz_save_root(service.named_locks.get(), root.data_folder, root.install_id);
      if (!restoring)
        return fail(restoring.error() == saves::SaveRootRefusal::snapshot_unavailable ? TaskError::failed
                                                                                      : TaskError::busy);
      locks.save_root.emplace(std::move(*restoring));
    }
    auto files = saves::try_lock_pbz_save_files(service.named_locks.get(), root.data_folder);
    if (!files) return fail(save_lock_code(files.error()));
    locks.files.emplace(std::move(*files));
  }
  return locks;
}

// ---- The snapshot unpacked ---------------------------------------------------------
saves::SaveResult<void> unpack_snapshot(const LocalSaveService& service, const saves::Receipt& receipt,
                                        const stdfs::path& snapshot_folder, const std::string& game_key,
                                        const stdfs::path& work, const saves::SaveToolHandle& tool,
                                        const saves::SaveToolHost& host) {
  // A restore gives the files back the times the snapshot recorded with
  // them (the Steam times of VevidovORO saves).
  return saves::unpack_snapshot_files(
      receipt,
      saves::SnapshotUnpack{snapshot_folder, game_key, work, work / "unpacked", host, service.neighbours.tool_time_limit,
                            saves::RestoredFileTimes::recorded},
      tool);
}

saves::SaveResult<ProvedTool> open_proved_tool(const LocalSaveService& service) {
  if (!service.neighbours.open_tool) return fail(SaveError::of(E::unavailable, "no save tool"));
  ProvedTool tool{RIDOD_TRY(service.neighbours.open_tool()), {}};
  auto host = saves::save_tool_host_of(tool.handle);
  if (!host) return fail(saves::save_error_of_tool(host.error()));
  tool.host = std::move(*host);
  return tool;
}

void remove_work_folder(const stdfs::path& folder) {
  if (!folder.empty() && is_plain_folder(folder)) (void)platform::remove_tree(folder);
}

// ---- Answers -----------------------------------------------------------------------
json::Value operation_answer(const std::string& id) {
  return json::Value(json::Object{{"operationId", json::Value(id)}});
}

// The answer of a write from its row: a delete answers its result.
Result<json::Value, TaskError> answer_save_write(payload::SaveCallKind kind, const payload::SaveTaskSnapshot& row) {
  if (kind != payload::SaveCallKind::remove) return operation_answer(row.operation_id);
  if (row.state.result) return *row.state.result;
  return fail(row.state.status == "writing" ? TaskError::busy : TaskError::failed);
}

Result<payload::SaveTaskSnapshot, TaskError> wait_joined(const BlockCaller& caller,
                                                         JoinedInFlight<payload::SaveTaskState> joined) {
  asio::io_context context;
  std::optional<Result<payload::SaveTaskSnapshot, TaskError>> out;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        auto outcome = co_await wait_in_flight_outcome<payload::SaveTaskState>(caller, std::move(joined));
        out.emplace(std::move(outcome));
      },
      asio::detached);
  context.run();
  if (!out) return fail(TaskError::unavailable);
  return std::move(*out);
}

json::Value blocked_answer(std::string_view reason) {
  return json::Value(json::Object{{"changes", json::Value(json::Array{})},
                                  {"cloud", json::Value()},
                                  {"expiresAt", json::Value()},
                                  {"planId", json::Value()},
                                  {"reason", json::Value(reason)},
                                  {"state", json::Value("ready" == reason ? "ready" : "blocked")}});
}

bool has_receipt(const SaveRoot& root, const std::string& id) {
  return saves::read_snapshot_record(root.snapshots_folder / id).has_value();
}

// Whether a snapshot folder certainly has no receipt: "snapshot.json" is
// not there at all. A receipt that is there but cannot be read now (an
// I/O error, too large, a newer form) may be a completed snapshot.
bool receipt_certainly_absent(const stdfs::path& snapshot_folder) {
  auto status = platform::metadata_no_follow(snapshot_folder / std::string(saves::receipt_name));
  return !status && status.error().is_not_found();
}

// A snapshot folder a stopped writer left without a receipt (a copy of
// the saves that nobody lists) is removed; one whose receipt merely
// fails to read is kept.
void remove_receiptless_snapshot(const SaveRoot& root, const std::string& id) {
  if (!saves::is_lower_hex_32(id)) return;
  const stdfs::path folder = root.snapshots_folder / id;
  if (!is_plain_folder(folder) || !receipt_certainly_absent(folder)) return;
  (void)platform::remove_tree(folder);
}

// Whether a folder holds no entry at all (a missing one holds none); one
// that cannot be listed counts as holding something.
bool folder_certainly_empty(const stdfs::path& folder) {
  switch (fs::check_path_chain_plain_dirs(folder)) {
    case fs::PathChainState::incomplete: return true;
    case fs::PathChainState::unsafe: return false;
    case fs::PathChainState::complete: break;
  }
  auto entries = platform::list_directory(folder);
  return entries && entries->empty();
}

// The work folder of a restore that has no journal on disk goes only
// while it certainly holds no save of the player: nothing moved into its
// "original" or "unused". A restore cut off before its journal leaves
// just its replacement there; one whose journal was set aside as
// abandoned keeps the originals it moved, and so does a folder another
// save root's journal still names (players of one game share the parent).
void remove_unjournaled_work_folder(const SaveRoot& root, const std::string& id) {
  auto journal = saves::read_save_journal(root.journal_path);
  if (!journal || *journal) return;
  auto work = saves::resolve_save_work_folder(targets_of(root), root.journal_path, id);
  if (!work || !is_plain_folder(*work)) return;
  if (!folder_certainly_empty(*work / "original") || !folder_certainly_empty(*work / "unused")) return;
  (void)platform::remove_tree(*work);
}

// The work folder of a restore settled into its row ("succeeded" or
// "rolled_back") whose finish was cut off once the journal went. It goes
// as the finish would have taken it, but only while none of the player's
// saves is there alone: after a commit its "original" holds the saves
// replaced, which the restore's protection snapshot holds too (its
// receipt must read); after a rollback the saves are back in place and
// its "original" is empty ("unused" holds the snapshot's copy).
void finish_settled_restore(const SaveRoot& root, const std::string& id, std::string_view status) {
  auto journal = saves::read_save_journal(root.journal_path);
  if (!journal || *journal) return;
  auto work = saves::resolve_save_work_folder(targets_of(root), root.journal_path, id);
  if (!work || !is_plain_folder(*work)) return;
  const bool held_elsewhere =
      status == "succeeded" ? has_receipt(root, id) : folder_certainly_empty(*work / "original");
  if (held_elsewhere) (void)platform::remove_tree(*work);
}

namespace {

bool is_plain_file_name_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
  });
}

bool is_store_key(std::string_view name) {
  return name.size() == 64 && saves::is_lower_hex_32(name.substr(0, 32)) && saves::is_lower_hex_32(name.substr(32));
}

// The folder naming the stores of one GTA6 installation.
stdfs::path installation_stores_folder(const stdfs::path& data_folder, std::string_view install_id) {
  return data_folder / "local-saves" / "gta6-installation-stores" / std::string(install_id);
}

}  // namespace

void note_store_installation(const SaveRoot& root) {
  if (root.game_key != gta6_key || !is_plain_file_name_id(root.install_id)) return;
  const std::string key = root.snapshots_folder.filename().string();
  if (!is_store_key(key)) return;
  // The data folder is the store folder's "local-saves/snapshots/<key>".
  const stdfs::path data_folder = root.snapshots_folder.parent_path().parent_path().parent_path();
  const stdfs::path folder = installation_stores_folder(data_folder, root.install_id);
  const stdfs::path marker = folder / key;
  auto status = platform::metadata_no_follow(marker);
  if (status || !status.error().is_not_found()) return;
  if (fs::check_path_chain_plain_dirs(folder) == fs::PathChainState::unsafe) return;
  if (auto made = platform::make_directories(folder); !made) return;
  if (!fs::write_file_atomically(marker, ""))
    log::write_log_line("[blocks] could not note a save store's installation");
}

std::vector<std::string> stores_naming_installation(const stdfs::path& data_folder, std::string_view install_id) {
  std::vector<std::string> keys;
  if (!is_plain_file_name_id(install_id)) return keys;
  const stdfs::path folder = installation_stores_folder(data_folder, install_id);
  if (fs::check_path_chain_plain_dirs(folder) != fs::PathChainState::complete) return keys;
  auto entries = platform::list_directory(folder);
  if (!entries) return keys;
  for (const auto& entry : *entries) {
    if (entry.type == platform::FileType::regular && is_store_key(entry.name)) keys.push_back(entry.name);
  }
  return keys;
}

void remove_parked(const SaveRoot& root, const std::string& id) {
  if (!saves::is_lower_hex_32(id)) return;
  const stdfs::path parked = root.snapshots_folder / (id + std::string(parked_suffix));
  if (is_plain_folder(parked)) (void)platform::remove_tree(parked);
}

}  // namespace local_saves_detail

// ---- Roots -----------------------------------------------------------------------------
bool operator==(const SaveRoot& a, const SaveRoot& b) {
  if (a.set.targets.size() != b.set.targets.size()) return false;
  for (std::size_t i = 0; i < a.set.targets.size(); ++i) {
    if (a.set.targets[i].key != b.set.targets[i].key || a.set.targets[i].folder != b.set.targets[i].folder)
      return false;
  }
  return a.game_key == b.game_key && a.install_id == b.install_id && a.data_folder == b.data_folder &&
         a.set.game_key == b.set.game_key && a.set.pair == b.set.pair && a.require_all == b.require_all &&
         a.snapshots_folder == b.snapshots_folder && a.journal_path == b.journal_path && a.game_root == b.game_root &&
         a.steam_owner == b.steam_owner && a.profile_state_folder == b.profile_state_folder &&
         a.default_profile_scope == b.default_profile_scope;
}

SaveRoot pbz_save_root(const stdfs::path& local_data_folder, std::string install_id, const stdfs::path& game_root,
                       std::uint32_t owner) {
  SaveRoot root;
  root.game_key = std::string(pbz_key);
  root.install_id = std::move(install_id);
  root.game_root = game_root;
  root.data_folder = game_root;
  root.steam_owner = owner;
  root.set.game_key = std::string(pbz_key);
  root.require_all = false;
  if (owner == 0) return root;
  root.set.targets = {saves::SaveTarget{"steamSave", saves::pbz_player_folder(game_root, owner)}};
  root.snapshots_folder =
      local_data_folder / "local-saves" / "pbz" / "snapshots" / saves::hash_pbz_install_id(owner, game_root);
  root.journal_path = saves::pbz_restores_folder(local_data_folder, game_root) /
                      saves::steam_id64_from_account_id(owner) / std::string(saves::journal_file_name);
  return root;
}

Result<SaveRoot, TaskError> resolve_pbz_save_root(const discovery::DiscoveryMachine& machine,
                                                  const stdfs::path& local_data_folder, std::string install_id,
                                                  const stdfs::path& game_root) {
  const std::uint32_t owner = RIDOD_TRY(saves::find_steam_active_user_saves(machine, local_data_folder, game_root));
  return pbz_save_root(local_data_folder, std::move(install_id), game_root, owner);
}

bool refresh_pbz_installation(const stdfs::path& local_data_folder, const std::string& install_id,
                              const stdfs::path& game_root, const std::vector<std::string>& process_names) {
  if (!game_root.is_absolute()) return false;
  std::error_code error;
  const stdfs::path canonical = stdfs::canonical(game_root, error);
  if (error || canonical != game_root.lexically_normal()) return false;
  if (stdfs::symlink_status(game_root / std::string(saves::pbz_process_name), error).type() !=
      stdfs::file_type::regular)
    return false;
  saves::PbzInstallation record;
  record.root = game_root;
  record.id = install_id;
  payload::SaveMember member;
  member.member_id = "steamSave";
  member.relative_path = std::string(saves::pbz_save_member_path);
  record.declaration.members = {std::move(member)};
  std::vector<std::string> names;
  for (const auto& name : process_names) {
    if (name.size() > 4 && name.ends_with(".exe") && name.find_first_of("/\\") == std::string::npos)
      names.push_back(name);
  }
  record.processes = saves::canonical_process_list(std::move(names));
  return saves::refresh_pbz_installation_record(local_data_folder, record);
}

std::string gta6_store_key(const stdfs::path& folder) {
  std::string bytes = "gta6";
  bytes.push_back('\0');
  bytes += text::normalize_windows_path_text(folder.string());
  return crypto::sha256_hex(std::string_view(bytes));
}

SaveRoot gta6_save_root(const stdfs::path& local_data_folder, std::string install_id, const stdfs::path& runtime_root) {
  SaveRoot root;
  root.game_key = std::string(gta6_key);
  root.install_id = std::move(install_id);
  root.data_folder = runtime_root / "data" / "7952987A";
  root.set.game_key = root.game_key;
  root.set.targets = {saves::SaveTarget{"saves", root.data_folder / "saves"},
                      saves::SaveTarget{"storage", root.data_folder / "storage"}};
  root.set.pair = true;
  root.require_all = true;
  const std::string key = gta6_store_key(runtime_root);
  root.snapshots_folder = local_data_folder / "local-saves" / "snapshots" / key;
  root.journal_path = local_data_folder / "local-saves" / "restores" / key / std::string(saves::journal_file_name);
  return root;
}

// ---- Admission -----------------------------------------------------------------------
SaveAdmit admit_local_saves_through_gate(std::shared_ptr<const BlockApp> app, std::function<Instant()> now,
                                         SelectedInstallCheck selected) {
  return [app = std::move(app), now = std::move(now), selected = std::move(selected)](
             const SavePageCall& page, PermissionGroup group) -> Result<SaveAdmission, TaskError> {
    if (!app || !now || !selected) return fail(TaskError::unavailable);
    if (page.install_id.empty() || page.install_id.size() > 128) return fail(TaskError::invalid_params);
    auto admitted = RIDOD_TRY(admit_page_caller(gate_block_host_call(
        app, BlockHostKind::local_saves,
        PageCall{page.caller, page.generation, page.page_sha256, page.install_id, group}, now)));
    RIDOD_TRY_VOID(selected(admitted.game_key, page.generation, page.install_id));
    return SaveAdmission{std::move(admitted.caller), std::move(admitted.still_admitted)};
  };
}

// ---- The service ---------------------------------------------------------------------
void sweep_preview_folders(const stdfs::path& data_folder) {
  // Save-library previews unpack into the local data folder itself.
  if (auto top = platform::list_directory(data_folder)) {
    for (const auto& entry : *top) {
      if (entry.type == platform::FileType::directory && entry.name.starts_with(save_library_preview_prefix))
        (void)platform::remove_tree(data_folder / entry.name);
    }
  }
  // Snapshot previews unpack into their store: GTA6 stores and the
  // VevidovORO players' stores.
  for (const stdfs::path& snapshots :
       {data_folder / "local-saves" / "snapshots", data_folder / "local-saves" / "pbz" / "snapshots"}) {
    if (!is_plain_folder(snapshots)) continue;
    auto stores = platform::list_directory(snapshots);
    if (!stores) continue;
    for (const auto& store : *stores) {
      if (store.type != platform::FileType::directory) continue;
      auto entries = platform::list_directory(snapshots / store.name);
      if (!entries) continue;
      for (const auto& entry : *entries) {
        if (entry.type == platform::FileType::directory && entry.name.starts_with(preview_folder_prefix))
          (void)platform::remove_tree(snapshots / store.name / entry.name);
      }
    }
  }
}

std::shared_ptr<LocalSaveService> open_local_save_service(const stdfs::path& data_folder,
                                                          std::shared_ptr<SaveStore> store,
                                                          std::shared_ptr<async::NamedLockTable> locks) {
  sweep_preview_folders(data_folder);
  auto service = std::make_shared<LocalSaveService>();
  service->data_folder = data_folder;
  service->store = std::move(store);
  service->named_locks = std::move(locks);
  service->watches = std::make_shared<SaveWatchTable>();
  return service;
}

void notify_save_root_changed(LocalSaveService& service, const std::string& key) { service.changes.send(key); }

json::Value local_save_error_value(TaskError code) {
  return json::Value(json::Object{{"code", json::Value(payload::task_error_word(code))},
                                  {"message", json::Value(local_save_message)}});
}

ConfirmRequest delete_confirmation(std::string_view game_key) {
  return ConfirmRequest{game_key == gta6_key ? "删除 GTA6 存档快照" : "删除影之刃零存档快照",
                        "删除后无法用这份快照还原存档。", "删除"};
}

ConfirmRequest rename_confirmation(std::string_view display) {
  return ConfirmRequest{"更改 GTA6 存档名称", "把这个存档改名为「" + std::string(display) + "」？当前存档会先备份。", "改名"};
}

ConfirmRequest profile_confirmation(ProfileJobKind kind) {
  switch (kind) {
    case ProfileJobKind::library: return {"进入精选存档体验", "先保护当前存档，再打开独立的精选体验档。", "确认"};
    case ProfileJobKind::exit_experience: return {"退出精选存档体验", "切回进入体验前使用的存档。", "确认"};
    case ProfileJobKind::profile_create: return {"新建 GTA6 档案", "创建一份空的本机档案。", "确认"};
    case ProfileJobKind::profile_switch: return {"切换 GTA6 档案", "切换后使用所选档案的独立存档和设置。", "确认"};
    case ProfileJobKind::trainer_sandbox: break;
  }
  return {"修改器沙盒", "此功能暂不可用。", "确认"};
}

ConfirmRequest restore_confirmation(const RestorePlan& plan) {
  const bool gta6 = plan.root.game_key == gta6_key;
  const bool import = plan.source == RestoreSource::import_folder;
  const ImportCopy& copy = save_import_copy();
  std::string message = import ? copy.description
                        : gta6 ? "现在的存档会先备份。还原会一次替换这一组 GTA6 存档。"
                               : "现在的存档会先备份。还原会替换当前 Steam 玩家的影之刃零存档。";
  // Steam may put its cloud copy back over the restored files.
  if (plan.cloud && plan.cloud->state == saves::CloudState::unknown)
    message += "\n无法确认 Steam 云存档状态。请先到 Steam 核对同步状态。";
  if (plan.cloud && plan.cloud->state == saves::CloudState::possible_conflict)
    message += "\nSteam 云存档可能覆盖刚还原的文件。请先到 Steam 核对同步状态。";
  std::size_t shown = 0;
  for (const auto& [action, path] : plan.changes) {
    if (shown == 12) break;
    const char* label = action == "add" ? "新增" : action == "replace" ? "替换" : "移除";
    message += "\n" + std::string(label) + " " + (import ? import_change_path(copy, path) : path);
    ++shown;
  }
  if (plan.changes.size() > 12)
    message += "\n另有 " + std::to_string(plan.changes.size() - 12) + " 个文件变更。";
  if (import) return ConfirmRequest{copy.title, std::move(message), copy.action};
  return ConfirmRequest{gta6 ? "还原 GTA6 存档" : "还原影之刃零存档", std::move(message), "还原"};
}

void publish_local_save_notification(LocalSaveService& service, const payload::Scope& scope,
                                     const AutomaticSnapshotMade& made) {
  if (!service.store) return;
  SaveWorkKind kind;
  kind.tag = SaveWorkKind::Tag::auto_save;
  auto state = save_outcome("succeeded",
                            json::Value(json::Object{{"reason", json::Value(saves::reason_word(made.reason))},
                                                     {"snapshotId", json::Value(made.backup_key)}}),
                            std::nullopt);
  if (!record_finished_save_task(*service.store, scope, made.backup_key, Work{made.store_key, std::move(kind)},
                                 std::move(state)))
    log::write_log_line("[blocks] could not publish local save notification");
}

void publish_local_save_notification(LocalSaveService& service, const payload::Scope& scope,
                                     const AutomaticBackupFailed& failed) {
  if (!service.store) return;
  // The backup's failure has a key of its own, one for all its attempts:
  // the store files a key once, and the backup's key is kept for the
  // snapshot its retry makes.
  SaveWorkKind kind;
  kind.tag = SaveWorkKind::Tag::auto_save;
  auto state = save_outcome("failed", std::nullopt, job_code_word(failed.error, "source_changed"));
  if (!record_finished_save_task(*service.store, scope, failed.backup_key + "-failed",
                                 Work{failed.store_key, std::move(kind)}, std::move(state)))
    log::write_log_line("[blocks] could not publish local save notification");
}

// ---- Recovery ------------------------------------------------------------------------
namespace {

// Whether a row's work was done on this save root. Rows are kept by
// scope, which names no Steam player, while the VevidovORO players of an
// install each have their own store, journal and snapshots and share the
// parent of their save folders (and so a restore's work folder name): a
// VevidovORO row is settled only against the player's root whose store it
// was written for.
bool row_of_root(const RowListing<Work, payload::SaveTaskState>& row, const SaveRoot& root) {
  return root.game_key != pbz_key || row.plan.key == root.snapshots_folder.filename().string();
}

// Whether a row is one of the scope's for recovery. A VevidovORO row is
// the install's whatever owner scope it or the caller carries (a pass at
// start-up knows no page's binding, and rows filed before pages were
// bound carry none): its player is told by its store (row_of_root).
bool row_of_scope(const payload::Scope& row, const payload::Scope& scope) {
  if (row.game != pbz_key) return row == scope;
  return row.account == scope.account && row.game == scope.game && row.install == scope.install;
}

// The journal finished or undone: the row of its operation takes the
// outcome, whoever recovers (a launch or the start-up pass recovers as
// nobody's sign-in, while the restore was the signed-in player's), and
// the journal and its work folder go once that row holds it. A row the
// store would not update keeps the journal for the next recovery.
void settle_journal(LocalSaveService& service, const SaveRoot& root, const saves::SaveOutcome outcome,
                    const std::string& operation_id) {
  auto rows = service.store->list_rows();
  if (!rows) return;
  for (const auto& row : *rows) {
    if (row.scope.game != root.game_key || save_folder_id(row.snapshot.operation_id) != operation_id) continue;
    if (!row_of_root(row, root)) continue;
    if (row.plan.kind.tag != SaveWorkKind::Tag::restore) continue;
    if (row.snapshot.state.status != "writing" && row.snapshot.state.status != "recovery_pending") continue;
    auto state = restore_outcome(outcome, operation_id);
    const bool succeeded = state.status == "succeeded";
    auto stored = service.store->update_row(expected_of(row.snapshot), std::move(state), true);
    if (!stored) return;
    if (succeeded && service.neighbours.game_used) service.neighbours.game_used(root.game_key);
  }
  (void)saves::finish_save_journal(targets_of(root), root.journal_path, operation_id);
}

std::optional<payload::SaveTaskState> settled_state(const RowListing<Work, payload::SaveTaskState>& row,
                                                    const SaveRoot& root, const std::set<std::string>& abandoned) {
  const std::string id = save_folder_id(row.snapshot.operation_id);
  const std::string& status = row.snapshot.state.status;
  switch (row.plan.kind.tag) {
    case SaveWorkKind::Tag::restore:
      if ((status == "writing" || status == "recovery_pending") && abandoned.contains(id))
        return save_outcome("failed", protection_result(id), "abandoned");
      if (status == "writing") return interrupted_outcome();
      return std::nullopt;
    case SaveWorkKind::Tag::manual:
      if (status != "writing") return std::nullopt;
      if (has_receipt(root, id)) return save_outcome("succeeded", json::Value(json::Object{{"snapshotId", json::Value(id)}}), std::nullopt);
      return interrupted_outcome();
    case SaveWorkKind::Tag::delete_snapshot: {
      if (status != "writing") return std::nullopt;
      const stdfs::path parked = root.snapshots_folder / (id + std::string(parked_suffix));
      if (is_plain_folder(parked))
        return save_outcome("succeeded", json::Value(json::Object{{"removed", json::Value(true)}}), std::nullopt);
      return interrupted_outcome();
    }
    default:
      if (status == "writing") return interrupted_outcome();
      return std::nullopt;
  }
}

// The save set a pending journal is undone with: for GTA6 the set rebuilt
// from what the journal recorded (its folders and the keys of its "before"),
// which must be this root's data folder members under two distinct
// portable keys; none leaves the journal as it is. Other games' roots
// are their own record.
std::optional<saves::SaveSet> recorded_save_set_of_journal(const SaveRoot& root, const saves::Journal& journal) {
  if (root.game_key != "gta6") return root.set;
  return classify_abandoned_restore_path(root.data_folder.parent_path().parent_path(), journal);
}

// What a rollback of recovery asks before every move: the game must not
// run on the saves (a game started from Steam after the crash holds them
// open, and on Linux nothing else stops the rename). Running, or no way
// to tell, leaves the journal pending.
saves::CurrencyCheck recovery_game_check(const LocalSaveService& service, const payload::Scope& scope,
                                         const SaveRoot& root) {
  return [&service, scope, root]() { return check_save_game_stopped(service, scope, root); };
}

}  // namespace

Result<void, TaskError> recover_local_save_tasks(LocalSaveService& service, const payload::Scope& scope,
                                                 const SaveRoot& root) {
  if (!service.store) return fail(TaskError::unavailable);
  auto locks = take_install_locks(service, root, InstallLockUse::restore);
  if (!locks) {
    // Another call works on the install: recovery steps aside.
    if (locks.error() == TaskError::busy) return ok;
    return fail(locks.error());
  }
  // A journal on disk is finished or undone.
  if (auto journal = saves::read_save_journal(root.journal_path); journal && *journal) {
    const std::string id = (*journal)->operation_id;
    if ((*journal)->committed) {
      settle_journal(service, root, saves::SaveOutcome::committed, id);
    } else if ((*journal)->rolled_back) {
      settle_journal(service, root, saves::SaveOutcome::rolled_back, id);
    } else if (auto recorded = recorded_save_set_of_journal(root, **journal);
               recorded && saves::journal_targets_match(**journal, root.set.targets)) {
      auto settled =
          saves::roll_back_pending_save_journal(*recorded, root.journal_path, recovery_game_check(service, scope, root));
      if (settled && *settled == saves::SettleOutcome::committed)
        settle_journal(service, root, saves::SaveOutcome::committed, id);
      else if (settled && *settled == saves::SettleOutcome::rolled_back)
        settle_journal(service, root, saves::SaveOutcome::rolled_back, id);
    }
  }
  std::optional<std::string> journal_id;
  if (auto journal = saves::read_save_journal(root.journal_path); journal && *journal)
    journal_id = (*journal)->operation_id;
  std::set<std::string> abandoned;
  for (const auto& record : saves::list_abandoned_restore_records(root.journal_path.parent_path(), root.set.targets))
    abandoned.insert(record.protection_snapshot_id);

  auto rows = RIDOD_TRY(service.store->list_rows());
  for (const auto& row : rows) {
    if (!row_of_root(row, root)) continue;
    const std::string id = save_folder_id(row.snapshot.operation_id);
    if (journal_id && *journal_id == id) continue;
    // A restore settled into its row whose finish was cut off once the
    // journal went leaves its work folder beside the saves, whichever
    // sign-in filed the row: the folder goes only while none of the
    // player's saves is there alone, so every scope of the installation
    // has it cleaned, not only the one recovering.
    const std::string& status = row.snapshot.state.status;
    if (row.plan.kind.tag == SaveWorkKind::Tag::restore && (status == "succeeded" || status == "rolled_back") &&
        row.scope.game == scope.game && row.scope.install == scope.install) {
      if (!journal_id && !abandoned.contains(id)) finish_settled_restore(root, id, status);
      continue;
    }
    if (!row_of_scope(row.scope, scope)) continue;
    if (row.plan.kind.tag == SaveWorkKind::Tag::delete_snapshot && row.snapshot.state.status == "succeeded") {
      remove_parked(root, id);
      continue;
    }
    if (row.plan.kind.tag == SaveWorkKind::Tag::profile) {
      // A profile job committed exactly when the profile state carries
      // its operation; what a cut-off one made goes.
      if (row.snapshot.state.status != "writing") continue;
      bool committed = false;
      if (root.profile_state_folder) {
        auto settled = settle_profile_job(Gta6ProfilePlace{*root.profile_state_folder, root.default_profile_scope, ""}, id);
        committed = settled && *settled;
      }
      auto state = committed ? save_outcome("succeeded", std::nullopt, std::nullopt) : interrupted_outcome();
      auto stored = service.store->update_row(expected_of(row.snapshot), std::move(state), true);
      if (!stored) return fail(stored.error());
      // A library job cut off in its protection snapshot left a copy of
      // the saves that nobody lists.
      if (!committed) remove_receiptless_snapshot(root, id);
      continue;
    }
    if (row.plan.kind.tag == SaveWorkKind::Tag::rename) {
      const std::string& status = row.snapshot.state.status;
      if (status != "writing" && status != "recovery_pending") continue;
      // Only the saves as the page sees them are settled.
      if (!revalidate(service, scope, root)) continue;
      const auto member = saves_member_of(root);
      if (!member) return fail(TaskError::unavailable);
      auto plan = saves::read_rename_value(row.plan.kind.rename);
      if (!plan) continue;
      RenameResult kind = settle_interrupted_rename(*plan, *member);
      if (kind == RenameResult::done && !has_receipt(root, id)) kind = RenameResult::recovery_pending;
      if (kind == RenameResult::interrupted && !plan->stage_id) {
        // Cut off between making the staging folder and recording it: an
        // empty one is nobody's work.
        (void)platform::remove_directory(saves::staging_generation_folder(*member / plan->relative, plan->next));
      }
      auto state = rename_outcome(kind, id);
      if (state.status == status) continue;
      const bool failed = state.status == "failed";
      auto stored = service.store->update_row(expected_of(row.snapshot), std::move(state), true);
      if (!stored) return fail(stored.error());
      if (failed) remove_receiptless_snapshot(root, id);
      continue;
    }
    // A job that ended but whose outcome the task journal would not take
    // has that outcome, not a cut-off one.
    std::optional<payload::SaveTaskState> state;
    if (row.snapshot.state.status == "writing") {
      if (auto unstored = service.unstored_outcomes.lock()) {
        if (auto kept = (*unstored)->find(row.snapshot.operation_id); kept != (*unstored)->end()) state = kept->second;
      }
    }
    const bool remembered = state.has_value();
    if (!state) state = settled_state(row, root, abandoned);
    if (!state) continue;
    const bool failed = state->status == "failed";
    auto stored = service.store->update_row(expected_of(row.snapshot), std::move(*state), true);
    if (!stored) return fail(stored.error());
    if (remembered) {
      if (auto unstored = service.unstored_outcomes.lock()) (*unstored)->erase(row.snapshot.operation_id);
    }
    if (row.plan.kind.tag == SaveWorkKind::Tag::delete_snapshot) remove_parked(root, id);
    // A manual or protection snapshot cut off before its receipt leaves
    // a copy of the saves that nobody lists.
    if (failed && (row.plan.kind.tag == SaveWorkKind::Tag::manual || row.plan.kind.tag == SaveWorkKind::Tag::restore))
      remove_receiptless_snapshot(root, id);
    // A restore cut off before its journal was written leaves its work
    // folder beside the saves; with no journal of it and none of the
    // player's saves in it, it goes. An abandoned restore keeps it: the
    // player was told its originals stay.
    if (failed && row.plan.kind.tag == SaveWorkKind::Tag::restore && !journal_id && !abandoned.contains(id))
      remove_unjournaled_work_folder(root, id);
  }
  return ok;
}

std::size_t finish_cut_off_restores(LocalSaveService& service) {
  if (!service.store) return 0;
  auto rows = service.store->list_rows();
  if (!rows) return 0;
  // The GTA6 installations with a settled restore row, whoever filed it:
  // the VevidovORO installations are recovered by their own pass.
  std::set<std::string> installs;
  for (const auto& row : *rows) {
    const std::string& status = row.snapshot.state.status;
    if (row.scope.game != gta6_key || !row.scope.install || row.plan.kind.tag != SaveWorkKind::Tag::restore) continue;
    if (status == "succeeded" || status == "rolled_back") installs.insert(*row.scope.install);
  }
  std::size_t recovered = 0;
  for (const auto& install : installs) {
    payload::Scope scope;
    scope.game = std::string(gta6_key);
    scope.install = install;
    // At start-up the pages may not be mounted yet: the installation's
    // slot binding then names its saves, as for the start-up rollback. An
    // installation whose saves cannot be located keeps its folder for the
    // next read that locates them.
    auto root = resolve(service, scope);
    if (!root) {
      const auto runtime = find_managed_slot_runtime_root(service.data_folder, install);
      if (!runtime) continue;
      root = gta6_profile_save_root(service.data_folder, install, *runtime);
      if (!root) root = gta6_save_root(service.data_folder, install, *runtime);
    }
    if (recover_local_save_tasks(service, scope, *root)) ++recovered;
  }
  return recovered;
}

// ---- The job runner -------------------------------------------------------------------
namespace local_saves_detail {

// A VevidovORO root is one Steam player's folder: Steam compares its
// files' times with its cloud record, so a snapshot records them and a
// restore gives them back.
saves::SteamTimesPolicy steam_times_of(const SaveRoot& root) {
  return root.game_key == pbz_key && root.steam_owner != 0 ? saves::SteamTimesPolicy::recorded
                                                           : saves::SteamTimesPolicy::none;
}

// The request of the snapshot that keeps a root's saves as they are
// before a restore, a rename or a library profile replaces them.
saves::SnapshotRequest protection_snapshot_request(const LocalSaveService& service, const SaveRoot& root,
                                                   const std::string& id, const saves::CurrencyCheck& check,
                                                   const saves::SaveToolHost& host) {
  saves::SnapshotRequest request;
  request.game_key = root.game_key;
  for (const auto& target : root.set.targets) request.members.push_back({target.key, target.folder});
  request.require_all_members = root.require_all;
  request.snapshots_folder = root.snapshots_folder;
  request.snapshot_id = id;
  request.reason = saves::Reason::pre_restore;
  request.steam_times = steam_times_of(root);
  request.guard = check;
  request.tool_host = host;
  request.tool_time_limit = service.neighbours.tool_time_limit;
  return request;
}

// The facts of a VevidovORO player's save folder now; none for other
// games and for a folder that does not exist.
saves::SaveResult<std::optional<PbzFolderFacts>> read_pbz_folder_facts(const SaveRoot& root) {
  if (root.game_key != pbz_key || root.set.targets.size() != 1) return std::optional<PbzFolderFacts>();
  const saves::SaveTarget& target = root.set.targets.front();
  // Held first: its number is read while it is held (a folder that cannot
  // be held is judged by the look below).
  auto kept = platform::KeptEntry::hold(target.folder);
  auto status = platform::metadata_no_follow(target.folder);
  if (!status) {
    if (status.error().is_not_found()) return std::optional<PbzFolderFacts>();
    return fail(SaveError::of_io(status.error(), "the save folder"));
  }
  if (!status->is_directory()) return fail(SaveError::of(E::integrity, "the save folder is not a folder"));
  auto times = saves::collect_steam_times({target});
  if (!times) return fail(SaveError::of_tree(std::move(times).error()));
  return std::optional<PbzFolderFacts>(
      PbzFolderFacts{status->identity, std::move(*times), kept ? std::move(*kept) : platform::KeptEntry()});
}

// The player's save folder must be the one the restore was planned on,
// with the same Steam times; any difference, or facts that cannot be
// read, is a change of the saves.
saves::SaveResult<void> check_pbz_folder_facts(const RestorePlan& plan, const SaveRoot& root) {
  if (root.game_key != pbz_key) return ok;
  auto now = read_pbz_folder_facts(root);
  if (!now || *now != plan.folder_facts)
    return fail(SaveError::of(E::source_changed, "the player's save folder changed since the preview"));
  return ok;
}

saves::SaveResult<saves::SaveOutcome> restore_saves(LocalSaveService& service, const RestorePlan& plan,
                                                    const SaveRoot& root, const std::string& operation_id,
                                                    const saves::SaveToolHandle& tool,
                                                    const saves::SaveToolHost& host,
                                                    const saves::CurrencyCheck& check) {
  const std::string id = save_folder_id(operation_id);
  RIDOD_TRY_VOID(check());
  if (RIDOD_TRY(saves::read_save_journal(root.journal_path))) return saves::SaveOutcome::pending;
  std::size_t present = 0;
  for (const auto& [key, tree] : plan.after) present += tree ? 1 : 0;
  if (present == 0) return fail(SaveError::of(E::not_created, "the snapshot holds no member"));
  if (root.require_all && present != root.set.targets.size())
    return fail(SaveError::of(E::missing_pair, "the snapshot holds part of the pair"));
  const RootTreeMap live = RIDOD_TRY(saves::measure_save_set_trees(root.set));
  if (live != plan.before) return fail(SaveError::of(E::source_changed, "saves changed since the preview"));
  RIDOD_TRY_VOID(check_pbz_folder_facts(plan, root));

  // The protection snapshot of the saves as they are: just measured, so
  // it starts from that measurement.
  saves::SnapshotRequest protection_request = protection_snapshot_request(service, root, id, check, host);
  protection_request.measured = live;
  auto protection = RIDOD_TRY(saves::write_save_snapshot(protection_request, tool));
  const auto* receipt = std::get_if<saves::Receipt>(&protection);
  if (!receipt) return fail(SaveError::of(E::integrity, "protection snapshot skipped"));
  if (receipt->tree != live) return fail(SaveError::of(E::source_changed, "saves changed during the protection"));
  RIDOD_TRY_VOID(check());
  // The saves a pending automatic backup waits for are still in place:
  // its run's snapshot is made of them now, and its record must not
  // outlive them into the restored folders unsettled. One that cannot be
  // settled keeps those saves: nothing is replaced.
  if (service.neighbours.settle_pending_backups) RIDOD_TRY_VOID(service.neighbours.settle_pending_backups(root));

  saves::ReplacementRequest replacement;
  replacement.operation_id = id;
  replacement.expected_now = live;
  replacement.after = plan.after;
  replacement.check = check;
  // Checked again once the replacement is ready, just before the journal.
  replacement.final_step = [&plan, &root]() { return check_pbz_folder_facts(plan, root); };
  const stdfs::path unpacked = plan.work_folder / "unpacked";
  replacement.fill = [&plan, unpacked](const stdfs::path& folder) -> saves::SaveResult<void> {
    RootTreeMap present_trees;
    for (const auto& [key, tree] : plan.after) {
      if (tree) present_trees[key] = tree;
    }
    // The unpacked copy, proved at the preview and used by this restore
    // alone, becomes the replacement (moved, else copied) and is proved
    // again there; the empty folder prepared for it goes first.
    if (auto removed = platform::remove_directory(folder); !removed)
      return fail(SaveError::of_io(removed.error(), "replacement"));
    if (auto copied = saves::adopt_save_root_trees(present_trees, unpacked, folder); !copied)
      return fail(SaveError::of_tree(std::move(copied).error()));
    return ok;
  };
  return saves::replace_save_set(root.set, root.journal_path, replacement);
}

// A task moved to its writing stage with a new work record (a rename's
// plan with its staging folder's identity) and the journal written; the
// caller's copy takes the stored row. Any refusal of the store, a row
// changed meanwhile included, is unavailable.
saves::SaveResult<void> mark_save_task_writing(SaveStore& store, payload::SaveTaskSnapshot& task, Work work) {
  auto stored = store.update_row(expected_of(task), writing_outcome(), true, std::move(work));
  if (!stored) return fail(SaveError::of(E::unavailable, "the task could not be marked writing"));
  const auto* row = std::get_if<payload::SaveTaskSnapshot>(&*stored);
  if (!row) return fail(SaveError::of(E::unavailable, "the task changed"));
  task = *row;
  return ok;
}

// The rename of a slot: its protection snapshot, the plan recorded in
// the row with the staging folder's identity, the new generation.
saves::SaveResult<payload::SaveTaskState> rename_slot(LocalSaveService& service, JobContext& job,
                                                      const ProvedTool& tool, const saves::CurrencyCheck& check) {
  const SaveRoot& root = job.root;
  const std::string id = save_folder_id(job.accepted.operation_id);
  const auto member = saves_member_of(root);
  if (!member) return fail(SaveError::of(E::unavailable, "no saves member"));
  RenameJob rename;
  rename.plan = *job.plan->rename;
  rename.saves_folder = *member;
  rename.revalidate = check;
  rename.protect = [&]() -> saves::SaveResult<void> {
    auto written = RIDOD_TRY(saves::write_save_snapshot(
        protection_snapshot_request(service, root, id, check, tool.host), tool.handle));
    if (!std::holds_alternative<saves::Receipt>(written))
      return fail(SaveError::of(E::integrity, "protection snapshot skipped"));
    return ok;
  };
  rename.record = [&](const saves::Rename& recorded) {
    auto value = rename_value(recorded);
    if (!value) return false;
    SaveWorkKind kind;
    kind.tag = SaveWorkKind::Tag::rename;
    kind.rename = std::move(*value);
    return static_cast<bool>(mark_save_task_writing(
        *service.store, job.accepted, Work{root.snapshots_folder.filename().string(), std::move(kind)}));
  };
  return rename_outcome(RIDOD_TRY(rename_gta6_save(rename)), id);
}

// Before a library profile replaces the saves in use: they must be as
// the preview measured them, and when they hold files they are kept as a
// protection snapshot under the operation first.
saves::SaveResult<void> protect_before_library(LocalSaveService& service, const JobContext& job,
                                               const std::string& id, const saves::CurrencyCheck& check) {
  const SaveRoot& root = job.root;
  const RestorePlan& plan = *job.plan;
  bool files = false;
  for (const auto& [key, tree] : plan.before) files = files || (tree && !tree->files.empty());
  std::optional<ProvedTool> tool;
  if (files) {
    tool = RIDOD_TRY(open_proved_tool(service));
    RIDOD_TRY_VOID(check());
    if (fs::check_path_chain_plain_dirs(root.snapshots_folder) == fs::PathChainState::unsafe)
      return fail(SaveError::of(E::integrity, "snapshot folder unsafe"));
    if (auto made = platform::make_directories(root.snapshots_folder); !made)
      return fail(SaveError::of_io(made.error(), "create the snapshot folder"));
  }
  RIDOD_TRY_VOID(check());
  const RootTreeMap live = RIDOD_TRY(saves::measure_save_set_trees(root.set));
  if (live != plan.before) return fail(SaveError::of(E::unavailable, "saves changed since the preview"));
  if (!tool) return ok;
  auto protection = RIDOD_TRY(saves::write_save_snapshot(
      protection_snapshot_request(service, root, id, check, tool->host), tool->handle));
  const auto* receipt = std::get_if<saves::Receipt>(&protection);
  if (!receipt || receipt->tree != plan.before)
    return fail(SaveError::of(E::integrity, "the protection snapshot does not hold the saves"));
  return ok;
}

void run_save_job(JobContext job) {
  LocalSaveService& service = *job.service;
  const std::string id = save_folder_id(job.accepted.operation_id);
  const bool renaming = job.plan && job.plan->rename;
  const bool profiling = job.plan && job.plan->profile;
  const bool restore = job.plan.has_value() && !renaming && !profiling;
  const std::string_view changed = restore || renaming ? "target_changed" : "source_changed";
  const saves::CurrencyCheck check = currency_check(service, job.admission, job.root);

  payload::SaveTaskState state;
  auto body = [&]() -> saves::SaveResult<payload::SaveTaskState> {
    RIDOD_TRY_VOID(check());
    if (profiling) {
      if (!job.root.profile_state_folder || !job.plan->profile_state)
        return fail(SaveError::of(E::integrity, "no profile state"));
      ProfileJob profile = *job.plan->profile;
      profile.operation_id = id;
      if (profile.kind == ProfileJobKind::library) RIDOD_TRY_VOID(protect_before_library(service, job, id, check));
      const Gta6ProfilePlace place{*job.root.profile_state_folder, job.root.default_profile_scope, ""};
      const ProfileIdentityCheck identity_matches = [&](const saves::ProfilesLedger& now) {
        return save_profile_identity_token(job.root.install_id,
                                           profile_job_sign_in(service, job.admission.caller.binding), now) ==
               job.plan->profile_identity;
      };
      RIDOD_TRY_VOID(run_profile_job(profile, place, *job.plan->profile_state, check, identity_matches));
      if (service.neighbours.save_profiles_changed) service.neighbours.save_profiles_changed();
      return save_outcome("succeeded", std::nullopt, std::nullopt);
    }
    const ProvedTool tool = RIDOD_TRY(open_proved_tool(service));
    RIDOD_TRY_VOID(check());
    const SaveRoot& root = job.root;
    if (fs::check_path_chain_plain_dirs(root.snapshots_folder) == fs::PathChainState::unsafe)
      return fail(SaveError::of(E::integrity, "snapshot folder unsafe"));
    if (auto made = platform::make_directories(root.snapshots_folder); !made)
      return fail(SaveError::of_io(made.error(), "create the snapshot folder"));
    note_store_installation(root);
    if (renaming) return rename_slot(service, job, tool, check);
    if (!restore) {
      saves::SnapshotRequest request;
      request.game_key = root.game_key;
      for (const auto& target : root.set.targets) request.members.push_back({target.key, target.folder});
      request.require_all_members = root.require_all;
      request.snapshots_folder = root.snapshots_folder;
      request.snapshot_id = id;
      request.reason = saves::Reason::manual;
      request.steam_times = steam_times_of(root);
      request.guard = check;
      request.tool_host = tool.host;
      request.tool_time_limit = service.neighbours.tool_time_limit;
      auto written = RIDOD_TRY(saves::write_save_snapshot(request, tool.handle));
      if (!std::holds_alternative<saves::Receipt>(written)) return fail(SaveError::of(E::not_created, "nothing to save"));
      // The saves are protected now: the root's unprotected markers go,
      // and watching pages work the status out again.
      {
        std::unique_lock<std::mutex> records;
        if (service.neighbours.hold_pending_records) records = service.neighbours.hold_pending_records();
        clear_pending_backup_markers(service.data_folder, root.snapshots_folder.filename().string());
      }
      notify_save_root_changed(service, root.snapshots_folder.filename().string());
      return save_outcome("succeeded", json::Value(json::Object{{"snapshotId", json::Value(id)}}), std::nullopt);
    }
    const stdfs::path journal_folder = root.journal_path.parent_path();
    if (fs::check_path_chain_plain_dirs(journal_folder) == fs::PathChainState::unsafe)
      return fail(SaveError::of(E::integrity, "journal folder unsafe"));
    if (auto made = platform::make_directories(journal_folder); !made)
      return fail(SaveError::of_io(made.error(), "create the journal folder"));
    const saves::SaveOutcome outcome = RIDOD_TRY(restore_saves(service, *job.plan, job.root, job.accepted.operation_id, tool.handle, tool.host, check));
    return restore_outcome(outcome, id);
  };
  auto done = body();
  if (done) {
    state = std::move(*done);
  } else if (restore) {
    // A journal folder that was never made holds no journal.
    const bool no_folder = fs::check_path_chain_plain_dirs(job.root.journal_path.parent_path()) ==
                           fs::PathChainState::incomplete;
    auto journal = no_folder ? saves::SaveResult<std::optional<saves::Journal>>(std::nullopt)
                             : saves::read_save_journal(job.root.journal_path);
    if (!journal || *journal) {
      state = save_outcome("recovery_pending", protection_result(id), "recovery_pending");
    } else {
      state = save_outcome("failed", std::nullopt, job_code_word(done.error(), changed));
    }
  } else {
    state = save_outcome("failed", std::nullopt, job_code_word(done.error(), changed));
  }
  const std::string status = state.status;
  // What the job leaves goes before its outcome is filed: on a full disk
  // that room may be what lets the task journal take the outcome.
  if (status == "failed") remove_receiptless_snapshot(job.root, id);
  if (job.plan) remove_work_folder(job.plan->work_folder);
  auto stored = service.store->update_row(expected_of(job.accepted), state, true);
  if (!stored) {
    // Kept for recovery, which would otherwise file the row as cut off.
    if (auto unstored = service.unstored_outcomes.lock()) (**unstored)[job.accepted.operation_id] = state;
  }
  if (stored && (status == "succeeded" || status == "rolled_back"))
    (void)saves::finish_save_journal(targets_of(job.root), job.root.journal_path, id);
  if (stored && status == "succeeded" && service.neighbours.game_used) service.neighbours.game_used(job.root.game_key);
}

void start_job(std::shared_ptr<LocalSaveService> service, JobContext job) {
  job.service = service;
  auto shared = std::make_shared<JobContext>(std::move(job));
  auto run = [shared] { run_save_job(std::move(*shared)); };
  if (service->neighbours.run_job) {
    service->neighbours.run_job(run);
  } else {
    run();
  }
}

}  // namespace local_saves_detail

// ---- A restore outside a page call ------------------------------------------------------
namespace {

// The save folders hold exactly the files the caller listed, with the
// same facts.
saves::SaveResult<void> require_listed_save_files(const SaveRoot& root, const cloud_bundle::SaveRootEntries& listed) {
  auto now = cloud_bundle::collect_save_root_entries(root.set.targets);
  if (!now) {
    if (now.error().io) return fail(SaveError::of_io(*now.error().io, now.error().detail));
    return fail(SaveError::of(E::integrity, now.error().detail));
  }
  if (*now != listed) return fail(SaveError::of(E::source_changed, "the saves changed since they were listed"));
  return ok;
}

}  // namespace

saves::SaveResult<saves::SaveOutcome> restore_snapshot_into_save_root(
    LocalSaveService& service, const SaveRoot& root, const std::string& snapshot_id, const std::string& operation_id,
    const saves::CurrencyCheck& check, const std::optional<cloud_bundle::SaveRootEntries>& listed) {
  const stdfs::path folder = root.snapshots_folder / snapshot_id;
  auto receipt = saves::read_snapshot_record(folder);
  if (!receipt) return fail(SaveError::of(E::unavailable, "no such snapshot"));
  const ProvedTool tool = RIDOD_TRY(open_proved_tool(service));
  RestorePlan plan;
  for (const auto& target : root.set.targets) {
    auto found = receipt->tree.find(target.key);
    plan.after[target.key] = found != receipt->tree.end() ? found->second : std::nullopt;
  }
  auto work_id = crypto::random_hex_id();
  if (!work_id) return fail(SaveError::of_text("no random source"));
  const stdfs::path work = root.snapshots_folder / (std::string(preview_folder_prefix) + *work_id);
  if (auto made = platform::make_directory(work); !made) return fail(SaveError::of_io(made.error(), "preview folder"));
  auto body = [&]() -> saves::SaveResult<saves::SaveOutcome> {
    RIDOD_TRY_VOID(unpack_snapshot(service, *receipt, folder, root.game_key, work, tool.handle, tool.host));
    RIDOD_TRY_VOID(check());
    if (listed) RIDOD_TRY_VOID(require_listed_save_files(root, *listed));
    plan.before = RIDOD_TRY(saves::measure_save_set_trees(root.set));
    plan.root = root;
    plan.snapshot_id = snapshot_id;
    plan.work_folder = work;
    const stdfs::path journal_folder = root.journal_path.parent_path();
    if (fs::check_path_chain_plain_dirs(journal_folder) == fs::PathChainState::unsafe)
      return fail(SaveError::of(E::integrity, "journal folder unsafe"));
    if (auto made = platform::make_directories(journal_folder); !made)
      return fail(SaveError::of_io(made.error(), "create the journal folder"));
    return restore_saves(service, plan, root, operation_id, tool.handle, tool.host, check);
  };
  auto outcome = body();
  // A settled replacement leaves no journal behind; a pending one stays
  // for recovery.
  if (outcome && (*outcome == saves::SaveOutcome::committed || *outcome == saves::SaveOutcome::rolled_back ||
                  *outcome == saves::SaveOutcome::rolled_back_in_use))
    (void)saves::finish_save_journal(targets_of(root), root.journal_path, save_folder_id(operation_id));
  if (!outcome) {
    // A protection snapshot without its receipt is nobody's.
    remove_receiptless_snapshot(root, save_folder_id(operation_id));
  }
  remove_work_folder(work);
  return outcome;
}

}  // namespace ridod::blocks::saves_local