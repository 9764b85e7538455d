#include "program/saves/auto_backup_wiring.hpp"

#include <algorithm>
#include <set>
#include <string>

#include "blocks/configuration/config_installation.hpp"
#include "blocks/saves/auto_backup/watcher_scans.hpp"
#include "blocks/saves/local/automatic_backup.hpp"
#include "blocks/saves/local/gta6_profiles.hpp"
#include "commands/sessions/sessions.hpp"
#include "content_rules/game_description/description_reader.hpp"
#include "core/fs/durable_write.hpp"
#include "core/fs/path_safety.hpp"
#include "core/log/log.hpp"
#include "saves/cloud_account/account_generation.hpp"
#include "saves/steam/steam_players.hpp"
#include "saves/store/save_journal.hpp"
#include "saves/store/save_locks.hpp"
#include "program/saves/cloud_profile_identity.hpp"

namespace ridod::program {
namespace {

namespace ab = blocks::auto_backup;
namespace local = blocks::saves_local;

// The runtime folder of a GTA6 save root ("<runtime>/data/7952987A").
std::filesystem::path runtime_root_of(const local::SaveRoot& root) {
  return root.data_folder.parent_path().parent_path();
}

// What became of an unfinished restore of the launch's saves.
enum class RestoreChoice : std::uint8_t { none_left, launch, cancelled };

// A restore of the saves that recovery left unfinished is put to the
// player before the launch: "取消" keeps it (the launch fails), "照样启动"
// sets its journal aside when `same_player` still holds and lets
// recovery end the page's restore task as "failed" ("abandoned").
// `hold_files` / `release_files` take and drop the caller's save files
// lock around recovery, which takes it itself.
RestoreChoice settle_unfinished_restore(local::LocalSaveService& service, const payload::Scope& scope,
                                        const local::SaveRoot& root,
                                        const std::function<local::ConfirmRequest(const saves::Journal&)>& question,
                                        const std::function<bool()>& same_player,
                                        const std::function<void()>& release_files,
                                        const std::function<bool()>& hold_files) {
  release_files();
  (void)local::recover_local_save_tasks(service, scope, root);
  if (!hold_files()) return RestoreChoice::none_left;
  auto journal = saves::read_save_journal(root.journal_path);
  if (!journal || !*journal || !service.neighbours.confirm) return RestoreChoice::none_left;
  if (!service.neighbours.confirm(question(**journal))) return RestoreChoice::cancelled;
  if (same_player && !same_player()) return RestoreChoice::launch;
  if (auto archived = saves::archive_save_journal(root.journal_path, **journal); !archived) {
    log::write_log_line("[blocks] could not archive abandoned save restore: " + archived.error().detail);
    return RestoreChoice::launch;
  }
  release_files();
  (void)local::recover_local_save_tasks(service, scope, root);
  (void)hold_files();
  return RestoreChoice::launch;
}

constexpr std::string_view launch_cancelled_text = "玩家取消启动";

// The game description's save declaration in the record's form (both
// are written alike).
std::optional<payload::VersionSaveSync> launch_save_declaration(const content_rules::VersionSaveSync& declared) {
  auto text = content_rules::version_save_sync_json(declared);
  if (text.empty()) return std::nullopt;
  auto read = json::from_text<payload::VersionSaveSync>(text);
  if (!read) return std::nullopt;
  return std::move(*read);
}

// The question of an unfinished GTA6 restore: the folders that keep the
// originals it had replaced, each once, sorted.
local::ConfirmRequest gta6_restore_question(const saves::Journal& journal) {
  std::set<std::string> folders;
  for (const auto& target : journal.targets) folders.insert(std::filesystem::path(target).parent_path().string());
  std::string message = "Lanternhall没能收尾。选择「照样启动」会放下这次还原。保护快照和以下目录中的原件仍可在本机存档查看。\n";
  for (const auto& folder : folders) message += "\n" + folder;
  return local::ConfirmRequest{"GTA6 存档还原未完成", std::move(message), "照样启动"};
}

// The profile a checked page launch starts on, onto its record: a chosen
// profile other than the default one as `profileRoot` and `profileToken`
// (only while its folder and the ledger still name it, and the ledger is
// still the one the page checked), and the launch's cloud origin as
// `profileOrigin` where one can be built. `runtime_root` is the
// installation's own runtime folder, whose key names its profiles. The
// session is the session context; the origin is built only when the page
// checked the launch under the same login.
void note_launch_save_profile(saves::PendingBackup& pending, const std::filesystem::path& local_data_folder,
                              const std::filesystem::path& runtime_root, const launch::PageLaunchSaveScope& checked,
                              std::optional<ab::OriginSession> session) {
  const auto page_login = checked.identity.launch_login;
  const bool same_login = session && page_login && page_login->host_instance == session->launch_login.host_instance &&
                          page_login->login_revision == session->launch_login.login_revision;
  const auto origin_session = same_login ? session : std::nullopt;
  // A checked launch without a cloud origin is the cloud's to leave: its
  // record never carries an account, so its run is never handed on.
  const bool declared_cloud = pending.declaration.cloud;
  pending.declaration.cloud = false;
  const auto place = local::derive_gta6_profile_place(local_data_folder, local::gta6_store_key(runtime_root));
  if (!place) return;
  if (checked.scope != place->default_scope) {
    // The chosen profile's identity under the sign-in; while nobody is
    // signed in, that of nobody (account 0, no login text).
    const auto ledger = saves::load_save_profiles_ledger(place->state_folder, place->default_scope);
    if (!ledger || ledger->active != checked.scope || std::to_string(ledger->revision) != checked.revision) return;
    const ab::ProfileAccount account =
        session ? ab::ProfileAccount{session->account_id, session->account_generation} : ab::ProfileAccount{};
    const auto identity = ab::build_save_profile_identity(*ledger, pending.scope.install.value_or(checked.install_id), account,
                                                          session ? session->launch_login.host_instance : "", *place);
    const blocks::ProfileToken token{identity.profile_id, identity.token, identity.key};
    if (!ab::check_profile_token(local_data_folder, checked.data_root, token)) return;
    pending.profile_root = checked.data_root;
    pending.profile_token = token;
    // A local or library profile is never the cloud's.
    const ab::LaunchProfile profile{*place, identity,
                                    checked.identity.scope == launch::SaveScopeKind::default_scope
                                        ? ab::LaunchProfileUse::cloud_allowed
                                        : ab::LaunchProfileUse::local_only};
    pending.profile_origin = ab::build_launch_cloud_origin(pending.scope, profile, origin_session);
  } else {
    pending.profile_origin =
        ab::build_local_cloud_origin(local_data_folder, pending.scope, pending.store_key, origin_session);
  }
  if (pending.profile_origin) pending.declaration.cloud = declared_cloud;
}

}  // namespace

bool archive_abandoned_gta6_restores(local::LocalSaveService& service, const payload::Scope& scope,
                                     const local::SaveRoot& root, const std::function<void()>& release_locks,
                                     const std::function<bool()>& hold_locks) {
  return settle_unfinished_restore(service, scope, root, gta6_restore_question, nullptr, release_locks, hold_locks) !=
         RestoreChoice::cancelled;
}

std::function<std::optional<ab::OriginSession>()> program_origin_session(
    std::shared_ptr<sessions::Sessions> sessions, std::shared_ptr<cloud_account::CloudAccountTracker> accounts,
    std::string launch_login_text) {
  return [sessions = std::move(sessions), accounts = std::move(accounts),
          text = std::move(launch_login_text)]() -> std::optional<ab::OriginSession> {
    return capture_cloud_origin_session(sessions.get(), accounts.get(), text);
  };
}

ProgramAutoBackups::ProgramAutoBackups(std::shared_ptr<LocalSaveStates> states) : states_(std::move(states)) {}

ProgramAutoBackups::~ProgramAutoBackups() {
  stopping_.store(true);
  std::vector<Attaching> attaching;
  {
    std::lock_guard lock(mutex_);
    attaching.swap(attaching_);
  }
  for (auto& task : attaching)
    if (task.thread.joinable()) task.thread.join();
  std::vector<std::unique_ptr<ab::AutoBackupWorker>> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  workers.clear();  // each worker stops and is joined
}

void ProgramAutoBackups::set_timing(std::chrono::milliseconds poll, std::chrono::milliseconds quiet) {
  std::lock_guard lock(mutex_);
  poll_ = poll;
  quiet_ = quiet;
}

void ProgramAutoBackups::set_cloud_hand_off(std::function<void(const ab::SettledSnapshot&)> hand_off) {
  std::lock_guard lock(mutex_);
  cloud_hand_off_ = std::move(hand_off);
}

void ProgramAutoBackups::set_cloud_needs_snapshot(
    std::function<bool(const saves::PendingBackup&, std::string_view previous_digest)> needs) {
  std::lock_guard lock(mutex_);
  cloud_needs_snapshot_ = std::move(needs);
}

std::optional<ab::AutoBackupSetup> ProgramAutoBackups::setup() {
  auto service = states_ ? states_->service() : nullptr;
  if (!service) return std::nullopt;
  ab::AutoBackupSetup setup;
  setup.local_data_folder = service->data_folder;
  setup.open_tool = service->neighbours.open_tool;
  setup.tool_time_limit = service->neighbours.tool_time_limit;
  setup.bound_runtime_root = service->neighbours.bound_runtime_root;
  {
    std::lock_guard lock(mutex_);
    setup.poll_interval = poll_;
    setup.quiet_time = quiet_;
    setup.wall_clock = wall_clock_;
    setup.game_still_running = game_check_;
    setup.hand_off = cloud_hand_off_;
    setup.cloud_needs_snapshot = cloud_needs_snapshot_;
    setup.signed_in_account = signed_in_account_;
    setup.sign_in_step = sign_in_step_;
    setup.run_evidence_folder = run_evidence_folder_;
  }
  if (!setup.game_still_running) {
    setup.game_still_running = [](const saves::PendingBackup& pending) {
      if (pending.scope.game == saves::pbz_game_key)
        return ab::pbz_game_running_from_install(pending.installation, pending.processes);
      auto running = blocks::config::is_game_runtime_running(pending.installation);
      return !running || *running;
    };
  }
  setup.named_locks = service->named_locks;
  {
    std::lock_guard lock(mutex_);
    setup.pbz_steam_account = steam_account_;
    setup.launch_window = launch_window_;
  }
  if (!setup.pbz_steam_account) {
    setup.pbz_steam_account = [machine = service->neighbours.steam_machine,
                               local = service->data_folder](const std::filesystem::path& folder) -> std::uint32_t {
      auto found = machine ? machine() : nullptr;
      if (!found) return 0;
      auto owner = saves::find_steam_active_user_saves(*found, local, folder);
      return owner ? *owner : 0;
    };
  }
  std::weak_ptr<local::LocalSaveService> weak = service;
  setup.settled = [weak](const std::string& key) {
    if (auto held = weak.lock()) local::notify_save_root_changed(*held, key);
  };
  // Every automatic snapshot becomes a finished save task of its scope.
  setup.snapshot_settled = [weak](const saves::PendingBackup& pending, const saves::Receipt& receipt) {
    if (auto held = weak.lock())
      local::publish_local_save_notification(*held, pending.scope,
                                             local::AutomaticSnapshotMade{pending.key, pending.store_key, receipt.reason});
  };
  // So does every failed settle, as a failed task of its own.
  setup.backup_failed = [weak](const saves::PendingBackup& pending, const saves::SaveError& error) {
    if (auto held = weak.lock())
      local::publish_local_save_notification(*held, pending.scope,
                                             local::AutomaticBackupFailed{pending.key, pending.store_key, error});
  };
  return setup;
}

void ProgramAutoBackups::set_run_evidence_folder(std::filesystem::path folder) {
  std::lock_guard lock(mutex_);
  run_evidence_folder_ = std::move(folder);
}

void ProgramAutoBackups::set_sign_in_step(std::chrono::milliseconds step) {
  std::lock_guard lock(mutex_);
  sign_in_step_ = step;
}

void ProgramAutoBackups::set_wall_clock(std::function<std::chrono::system_clock::time_point()> clock) {
  std::lock_guard lock(mutex_);
  wall_clock_ = std::move(clock);
}

void ProgramAutoBackups::set_signed_in_account(std::function<std::uint64_t()> account) {
  std::lock_guard lock(mutex_);
  signed_in_account_ = std::move(account);
}

void ProgramAutoBackups::set_origin_session(std::function<std::optional<ab::OriginSession>()> session) {
  std::lock_guard lock(mutex_);
  origin_session_ = std::move(session);
}

std::optional<ab::OriginSession> ProgramAutoBackups::origin_session() {
  std::function<std::optional<ab::OriginSession>()> session;
  {
    std::lock_guard lock(mutex_);
    session = origin_session_;
  }
  return session ? session() : std::nullopt;
}

std::uint64_t ProgramAutoBackups::signed_in_account() {
  std::function<std::uint64_t()> account;
  {
    std::lock_guard lock(mutex_);
    account = signed_in_account_;
  }
  return account ? account() : 0;
}

void ProgramAutoBackups::set_game_check(std::function<bool(const saves::PendingBackup&)> check) {
  std::lock_guard lock(mutex_);
  game_check_ = std::move(check);
}

void ProgramAutoBackups::set_event_sink(std::function<void(std::string_view, json::Value)> sink) {
  std::lock_guard lock(mutex_);
  event_sink_ = std::move(sink);
}

void ProgramAutoBackups::set_steam_account(std::function<std::uint32_t(const std::filesystem::path&)> account) {
  std::lock_guard lock(mutex_);
  steam_account_ = std::move(account);
}

void ProgramAutoBackups::set_launch_window(std::chrono::milliseconds window, std::chrono::milliseconds poll) {
  std::lock_guard lock(mutex_);
  launch_window_ = window;
  attach_poll_ = poll;
}

std::size_t ProgramAutoBackups::attaching() {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(attaching_.begin(), attaching_.end(), [](const Attaching& task) { return !task.done->load(); }));
}

void ProgramAutoBackups::emit(std::string_view event, json::Value payload) {
  std::function<void(std::string_view, json::Value)> sink;
  {
    std::lock_guard lock(mutex_);
    sink = event_sink_;
  }
  if (sink) sink(event, std::move(payload));
}

bool ProgramAutoBackups::start_worker(saves::PendingBackup pending, platform::ProcessHandle game, WakeExisting wake,
                                      ab::AwaitLaunch await_launch, ab::RecordOwnership ownership) {
  auto made = setup();
  if (!made) return false;
  made->ownership = ownership;
  std::lock_guard lock(mutex_);
  // Finished workers go; their threads have ended their work.
  workers_.erase(std::remove_if(workers_.begin(), workers_.end(), [](const auto& w) { return w->finished(); }),
                 workers_.end());
  for (const auto& worker : workers_) {
    if (worker->pending().key != pending.key) continue;
    if (wake == WakeExisting::no) return false;
    worker->wake();
    return true;
  }
  workers_.push_back(std::make_unique<ab::AutoBackupWorker>(*made, std::move(pending), std::move(game), await_launch));
  // Asked to wake: a new worker tries at once, keeping the record's retry
  // for the count of its attempts.
  if (wake == WakeExisting::yes) workers_.back()->wake();
  return true;
}

namespace {

// Whether a listing takes the frozen copies whose live record is gone.
enum class FrozenCopies : std::uint8_t { left_out, included };

// The pending records of the data folder, in key order: each live record
// (its save root's pending backup, at its live name) and, when asked, each
// frozen copy whose live record is gone (a later launch of the same saves
// set it aside), which is settled from its copy.
std::vector<saves::PendingBackup> pending_records_of(const std::filesystem::path& local, FrozenCopies frozen) {
  const auto folder = ab::pending_backups_folder(local);
  std::vector<saves::PendingBackup> records;
  std::vector<saves::PendingBackup> frozen_only;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const auto name = it->path().filename().string();
    if (name.starts_with("frozen-")) {
      std::error_code kind;
      if (frozen == FrozenCopies::left_out || it->symlink_status(kind).type() != std::filesystem::file_type::directory)
        continue;
      auto copy = saves::load_pending_backup(folder, it->path() / "pending.json");
      if (copy && name == "frozen-" + copy->key) frozen_only.push_back(std::move(*copy));
      continue;
    }
    if (!name.ends_with(".json") || name.starts_with("unprotected-") || name.starts_with("resolved-")) continue;
    auto record = saves::load_pending_backup(folder, it->path());
    if (!record || saves::live_pending_backup_name(*record) != name) continue;
    records.push_back(std::move(*record));
  }
  for (auto& copy : frozen_only) {
    const bool live =
        std::any_of(records.begin(), records.end(), [&](const auto& record) { return record.key == copy.key; });
    if (!live) records.push_back(std::move(copy));
  }
  std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  return records;
}

// The pending records of one store (see above).
std::vector<saves::PendingBackup> store_records_of(const std::filesystem::path& local, const std::string& store_key,
                                                   FrozenCopies frozen) {
  auto records = pending_records_of(local, frozen);
  std::erase_if(records, [&](const auto& record) { return record.store_key != store_key; });
  return records;
}

std::optional<local::AutomaticBackupStatus> retrying(const std::optional<saves::BackupRetry>& retry) {
  if (!retry) return std::nullopt;
  const auto word = saves::retry_reason_code_value(retry->reason);
  return local::AutomaticBackupStatus{"retrying", word.is_string() ? word.as_string() : std::string("other")};
}

}  // namespace

std::vector<ab::BackupWatcherEntry> ProgramAutoBackups::store_watchers(const std::string& store_key) {
  // The running workers of one store: each covers its own record (one
  // worker per key, so no other worker claims its saves), all of the
  // store's game.
  std::vector<ab::BackupWatcherEntry> entries;
  for (const auto& worker : workers_) {
    if (worker->finished() || worker->pending().store_key != store_key) continue;
    auto* held = worker.get();
    entries.push_back(ab::BackupWatcherEntry{held->pending().key, held->pending().scope.game,
                                             ab::WatcherCoverage::owned, store_key, [held] { held->wake(); },
                                             [held] { return held->retry(); }});
  }
  return entries;
}

std::optional<local::AutomaticBackupStatus> ProgramAutoBackups::automatic_backup_status(const std::string& store_key) {
  auto service = states_ ? states_->service() : nullptr;
  if (!service) return std::nullopt;
  const auto records = store_records_of(service->data_folder, store_key, FrozenCopies::included);
  std::optional<saves::BackupRetry> latest;
  auto consider = [&latest](const std::optional<saves::BackupRetry>& retry) {
    if (retry && (!latest || !(retry->next_at < latest->next_at))) latest = retry;
  };
  {
    std::lock_guard lock(mutex_);
    const auto entries = store_watchers(store_key);
    if (!entries.empty())
      latest = ab::latest_backup_watcher_moment(entries, entries.front().game_key, {}, nullptr, std::nullopt);
  }
  if (latest) return retrying(latest);
  for (const auto& record : records) consider(record.retry);
  if (latest) return retrying(latest);
  return local::compute_automatic_backup_status(service->data_folder, store_key);
}

bool ProgramAutoBackups::retry_pending_backups(const std::string& store_key) {
  auto service = states_ ? states_->service() : nullptr;
  if (!service) return false;
  std::set<std::string> woken;
  {
    std::lock_guard lock(mutex_);
    const auto entries = store_watchers(store_key);
    if (!entries.empty()) ab::wake_backup_watchers(entries, entries.front().game_key, {}, nullptr, woken);
  }
  bool queued = !woken.empty();
  for (auto& record : store_records_of(service->data_folder, store_key, FrozenCopies::included)) {
    if (woken.contains(record.key)) continue;
    queued = start_worker(std::move(record), platform::ProcessHandle{}, WakeExisting::yes) || queued;
  }
  return queued;
}

void ProgramAutoBackups::serve_saves_page(const std::shared_ptr<ProgramAutoBackups>& backups,
                                          local::LocalSaveService& service) {
  // The workers know a retry's time before any record does, so the view
  // comes from them; the store key is the save root's snapshot folder.
  service.neighbours.automatic_backup = [weak = std::weak_ptr(backups)](const local::SaveRoot& root) {
    auto owner = weak.lock();
    return local::write_save_retry_status(owner ? owner->automatic_backup_status(root.snapshots_folder.filename().string())
                                                : std::nullopt);
  };
  service.neighbours.retry_backup = [weak = std::weak_ptr(backups)](
                                        const local::SaveRoot& root) -> Result<json::Value, payload::TaskError> {
    auto owner = weak.lock();
    if (!owner) return fail(payload::TaskError::unavailable);
    const bool queued = owner->retry_pending_backups(root.snapshots_folder.filename().string());
    return json::Value(json::Object{{"queued", json::Value(queued)}});
  };
  // A manual snapshot clears its root's markers under the lock the
  // workers change them under.
  service.neighbours.hold_pending_records = [] { return ab::hold_pending_records(); };
  service.neighbours.settle_pending_backups =
      [weak = std::weak_ptr(backups)](const local::SaveRoot& root) -> saves::SaveResult<void> {
    if (auto owner = weak.lock()) return owner->settle_pending_backups(root.snapshots_folder.filename().string());
    return {};
  };
}

saves::SaveResult<void> ProgramAutoBackups::settle_pending_backups(const std::string& store_key) {
  auto made = setup();
  if (!made) return {};
  // The first record that cannot be settled refuses the restore: it and
  // the store's markers stay as they are, its worker keeps its retry.
  for (const auto& record : store_records_of(made->local_data_folder, store_key, FrozenCopies::left_out))
    RIDOD_TRY_VOID(ab::settle_pending_backup_before_restore(*made, record));
  {
    auto records = ab::hold_pending_records();
    local::clear_pending_backup_markers(made->local_data_folder, store_key);
  }
  // Each worker of the store finds its record settled (gone, or its
  // snapshot taken while it waits for the sign-in); one that goes on from
  // a frozen copy keeps the saves that copy holds.
  std::lock_guard lock(mutex_);
  for (const auto& entry : store_watchers(store_key)) entry.wake();
  return {};
}

std::size_t ProgramAutoBackups::take_up_left_records() {
  auto made = setup();
  if (!made) return 0;
  const auto settled = ab::take_up_left_records(*made);
  // What could not be settled gets its worker, which waits for the
  // record's retry, or for the end of a game that still runs (a program
  // stopped while its game ran).
  // A frozen copy whose live record is gone gets its worker as well: its
  // settle failed, and it is settled from its copy.
  auto left = pending_records_of(made->local_data_folder, FrozenCopies::included);
  for (auto& record : left) (void)start_worker(std::move(record), platform::ProcessHandle{}, WakeExisting::no);
  (void)take_up_pbz_installations();
  return settled;
}

std::size_t ProgramAutoBackups::take_up_pbz_installations() {
  auto service = states_ ? states_->service() : nullptr;
  auto made = setup();
  if (!service || !made || !made->pbz_steam_account) return 0;
  const std::filesystem::path folder = made->local_data_folder / "local-saves" / "pbz" / "installations";
  if (ridod::fs::check_path_chain_plain_dirs(folder) != ridod::fs::PathChainState::complete) return 0;
  std::vector<saves::PbzInstallation> installations;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (it->path().extension() != ".json") continue;
    if (auto record = saves::load_pbz_installation(it->path())) installations.push_back(std::move(*record));
  }
  std::size_t started = 0;
  for (const auto& installation : installations) {
    std::uint32_t owner = 0;
    {
      // Another operation changing the save files: the installation waits
      // for its next launch.
      auto files = saves::try_lock_pbz_save_files(service->named_locks.get(), installation.root);
      if (!files) continue;
      owner = made->pbz_steam_account(installation.root);
    }
    if (owner == 0) continue;
    payload::Scope scope;
    scope.game = std::string(saves::pbz_game_key);
    scope.install = installation.id;
    const auto root = local::pbz_save_root(made->local_data_folder, installation.id, installation.root, owner);
    // Recovery takes the save files lock itself.
    (void)local::recover_local_save_tasks(*service, scope, root);
    std::error_code present;
    if (std::filesystem::symlink_status(root.journal_path, present).type() != std::filesystem::file_type::not_found)
      continue;  // a restore still unfinished is the player's to decide at the next launch
    auto pending = ab::build_pbz_pending_backup(installation.id, installation.root, owner, 0, installation,
                                                std::chrono::system_clock::now());
    if (!pending) continue;
    const auto live = ab::live_pending_backup_path(made->local_data_folder, *pending);
    if (std::filesystem::symlink_status(live, present).type() != std::filesystem::file_type::not_found) continue;
    // No run of the game ended here: nobody saw an end.
    pending->exit = saves::SaveExitKind::unobserved;
    if (start_worker(std::move(*pending), platform::ProcessHandle{}, WakeExisting::no, ab::AwaitLaunch::no,
                     ab::RecordOwnership::given))
      ++started;
  }
  return started;
}

std::size_t ProgramAutoBackups::waiting_workers() {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(workers_.begin(), workers_.end(),
                                                [](const auto& worker) { return !worker->finished(); }));
}

launch::LaunchRecordSteps ProgramAutoBackups::launch_record_steps(
    saves::PendingBackup pending, std::optional<saves::BackupRetryReason> protection_failure) {
  // What the record step learnt, for the steps after the start.
  struct Attached {
    std::optional<ab::AutoBackupSetup> setup;
    saves::PendingBackup record;
    std::optional<ab::DetachedRecord> previous;
    bool recorded = false;
  };
  auto attached = std::make_shared<Attached>();
  attached->setup = setup();
  attached->record = std::move(pending);
  launch::LaunchRecordSteps steps;
  std::weak_ptr<ProgramAutoBackups> weak = weak_from_this();
  steps.record = [attached, protection_failure,
                  weak]() -> Result<void, launch::LaunchRecordFailure> {
    const auto held = weak.lock();
    if (!held || !attached->setup)
      return fail(launch::LaunchRecordFailure{launch::LaunchRecordStage::record,
                                              "the local data folder is not available"});
    // The account signed in now: the record carries it where its run's
    // snapshot may go to that account's cloud saves.
    auto placed = ab::attach_launch_record(attached->setup->local_data_folder, attached->record, protection_failure,
                                           attached->setup->run_evidence_folder, held->signed_in_account());
    if (!placed) {
      const auto stage = placed.error().stage == ab::LaunchRecordStage::detach ? launch::LaunchRecordStage::detach
                                                                               : launch::LaunchRecordStage::record;
      return fail(launch::LaunchRecordFailure{stage, std::move(placed).error().text});
    }
    attached->previous = std::move(*placed);
    attached->recorded = true;
    return ok;
  };
  steps.roll_back = [attached] {
    if (!attached->recorded) return;
    ab::put_back_detached_record(attached->setup->local_data_folder, attached->record, attached->previous);
  };
  steps.started = [attached, weak](std::optional<std::uint32_t> pid) {
    if (!attached->recorded) return;
    const auto& setup = *attached->setup;
    // The run's record was opened by the start: the launch time taken
    // now lies inside the run, so its run record can tell its end.
    auto stamped = ab::stamp_launch_time(setup.local_data_folder, attached->record,
                                         setup.wall_clock ? setup.wall_clock() : std::chrono::system_clock::now());
    // A resolved earlier record has its copy: its marker goes once the
    // game started. An unprotected one stays for the saves page.
    if (attached->previous && attached->previous->resolved)
      (void)ridod::fs::remove_regular_file_if_present(attached->previous->marker);
    auto held = weak.lock();
    if (!held) return;  // the start-up pass settles it
    auto record = stamped.value_or(attached->record);
    if (pid) {
      if (auto game = platform::ProcessHandle::open(*pid)) {
        (void)held->start_worker(std::move(record), std::move(*game), WakeExisting::no);
        return;
      }
    }
    // No handle: a game the launcher finds only later (no pid) is looked
    // for within the launch window and then followed by its runtime; one
    // that ended before its handle opened is backed up at once. Either way
    // this run's saves are kept in this session.
    (void)held->start_worker(std::move(record), platform::ProcessHandle{}, WakeExisting::no,
                             pid ? ab::AwaitLaunch::no : ab::AwaitLaunch::yes);
  };
  return steps;
}

blocks::game::PrepareLaunchBackup ProgramAutoBackups::launch_hook(std::shared_ptr<ProgramAutoBackups> backups) {
  return [backups](std::string_view game_key, const blocks::game::VerifiedInstallation& installation,
                   const blocks::game::LaunchBackupFacts& facts)
             -> Result<std::optional<blocks::game::LaunchBackup>, blocks::game::GameBlockError> {
    using None = std::optional<blocks::game::LaunchBackup>;
    const auto need = ab::launch_backup_need(
        game_key, facts.save_declaration ? ab::VersionSaves::declared : ab::VersionSaves::undeclared);
    if (game_key == saves::pbz_game_key) {
      auto service = backups->states_ ? backups->states_->service() : nullptr;
      PbzRootNow root_now;
      if (service && service->neighbours.resolve_root) {
        payload::Scope scope;
        scope.game = std::string(saves::pbz_game_key);
        scope.install = installation.install_id;
        root_now = [service, scope]() -> std::optional<local::SaveRoot> {
          auto root = service->neighbours.resolve_root(scope);
          if (!root) return std::nullopt;
          return std::move(*root);
        };
      }
      return backups->prepare_pbz_launch(installation, root_now);
    }
    if (game_key != "gta6") return None{};
    auto refused = [](std::string_view why) {
      log::write_log_line("[blocks] could not record the new pending backup: " + std::string(why));
      return blocks::game::block_error(payload::ErrorCode::failed, std::string(ab::record_failure_text));
    };
    // Without the local saves service there is no data folder to hold the
    // record: the game would run unprotected, so it does not start.
    auto service = backups->states_ ? backups->states_->service() : nullptr;
    auto made = backups->setup();
    if (!service || !made) {
      if (need == ab::LaunchBackupNeed::none) return None{};
      return fail(refused("the local data folder is not available"));
    }
    if (!service->neighbours.resolve_root) return None{};
    payload::Scope scope;
    scope.game = "gta6";
    scope.install = installation.install_id;
    auto root = service->neighbours.resolve_root(scope);
    if (!root) return None{};
    // A restore of these saves that recovery cannot finish is the
    // player's to decide before the game may overwrite them.
    if (settle_unfinished_restore(*service, scope, *root, gta6_restore_question, nullptr, [] {}, [] { return true; }) ==
        RestoreChoice::cancelled)
      return fail(blocks::game::block_error(payload::ErrorCode::cancelled, std::string(launch_cancelled_text)));
    // A version that declares no saves has no run to keep (the restore
    // above is still settled: the game could overwrite it all the same).
    if (need == ab::LaunchBackupNeed::none) return None{};
    auto pending = ab::build_gta6_pending_backup(installation.install_id, runtime_root_of(*root),
                                                 std::chrono::system_clock::now());
    if (!pending) return fail(refused(pending.error()));
    // The record names the launched version's save declaration and the
    // account the launch belongs to (the one signed in now), so that its
    // run's snapshot can be handed to that account's cloud saves.
    if (facts.save_declaration) {
      auto declaration = launch_save_declaration(*facts.save_declaration);
      if (!declaration) return fail(refused("the version's save declaration cannot be read"));
      pending->declaration = std::move(*declaration);
    }
    const std::uint64_t account = backups->signed_in_account();
    pending->scope.account = account;
    // The profile the launch checked and starts on, and its cloud origin.
    if (facts.save_scope && service->neighbours.bound_runtime_root)
      if (const auto runtime = service->neighbours.bound_runtime_root(installation.install_id))
        note_launch_save_profile(*pending, made->local_data_folder, *runtime, *facts.save_scope,
                                 backups->origin_session());
    // A launch without a cloud origin (one the page did not check, or whose
    // installation has no bound runtime to name its profiles) is not the
    // cloud's either: its record carries no account and its run is never
    // handed on.
    if (!pending->profile_origin) pending->declaration.cloud = false;
    // An earlier run's backup of the same saves that is still pending is
    // frozen first (3 s at most), so that this run cannot overwrite what
    // it protects; one that could not be frozen is shown unprotected.
    const auto live = ab::live_pending_backup_path(made->local_data_folder, *pending);
    const auto protection =
        ab::protect_pending_save_before_launch(*made, live, std::chrono::steady_clock::now() + std::chrono::seconds(3));
    std::optional<saves::BackupRetryReason> failure;
    if (protection.outcome == ab::ProtectionOutcome::failed) failure = protection.reason;
    auto steps = backups->launch_record_steps(*pending, failure);
    if (auto recorded = steps.record(); !recorded) {
      if (recorded.error().stage != launch::LaunchRecordStage::detach) return fail(refused(recorded.error().text));
      log::write_log_line("[blocks] could not detach the previous backup: " + recorded.error().text);
      return fail(blocks::game::block_error(payload::ErrorCode::failed, std::string(ab::record_failure_text)));
    }
    // The earlier record's worker learns at once that its record moved:
    // it goes on from the frozen copy, or ends.
    if (protection.pending && protection.pending->key != pending->key)
      (void)backups->start_worker(*protection.pending, platform::ProcessHandle{}, WakeExisting::yes);
    blocks::game::LaunchBackup backup;
    // A launch that did not start puts the earlier run's record back.
    backup.failed = steps.roll_back;
    backup.started = steps.started;
    return None{std::move(backup)};
  };
}

namespace {

constexpr std::string_view pbz_wait_event = "pbz-restore-launch-wait";
constexpr std::string_view pbz_busy_text = "the save files are in use; the game was not started";
constexpr std::chrono::minutes pbz_restore_wait_limit{10};

blocks::game::GameBlockError pbz_refused(std::string_view why) {
  log::write_log_line("[blocks] could not record the new pending backup: " + std::string(why));
  return blocks::game::block_error(payload::ErrorCode::failed, std::string(ab::record_failure_text));
}

// The save files lock of the installation, tried every 50 ms for 3 s.
Result<async::NamedExclusiveGuard, saves::SaveLockError> take_pbz_save_files(async::NamedLockTable* table,
                                                                            const std::filesystem::path& folder) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (;;) {
    auto files = saves::try_lock_pbz_save_files(table, folder);
    if (files || files.error() != saves::SaveLockError::busy) return files;
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return files;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(50)));
  }
}


}  // namespace

void ProgramAutoBackups::start_pbz_attach(ab::PbzAttach attach) {
  auto made = setup();
  if (!made) return;
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mutex_);
  if (stopping_.load()) return;
  attach.poll = attach_poll_;
  attaching_.erase(std::remove_if(attaching_.begin(), attaching_.end(),
                                  [](Attaching& task) {
                                    if (!task.done->load()) return false;
                                    if (task.thread.joinable()) task.thread.join();
                                    return true;
                                  }),
                   attaching_.end());
  // The task hands its record to a worker of this object, which outlives
  // it: the destructor joins the task before the workers go.
  attach.start = [this](saves::PendingBackup pending) {
    (void)start_worker(std::move(pending), platform::ProcessHandle{}, WakeExisting::no, ab::AwaitLaunch::yes);
  };
  std::thread thread([this, setup = *made, attach = std::move(attach), done] {
    (void)ab::attach_pbz_launch_backup(setup, attach, stopping_);
    done->store(true);
  });
  attaching_.push_back(Attaching{std::move(done), std::move(thread)});
}

std::optional<saves::PbzInstallation> ProgramAutoBackups::find_pbz_installation_record(
    const std::filesystem::path& folder) {
  auto made = setup();
  if (!made) return std::nullopt;
  return ab::read_pbz_installation_of(made->local_data_folder, folder);
}

Result<void, std::string> ProgramAutoBackups::launch_pbz_with_save_restore(
    const saves::PbzInstallation& record, const std::function<Result<void, std::string>()>& open) {
  auto made = setup();
  // The record names the folder and its install id; its saves are those
  // of the folder's Steam player now.
  auto root_now = [&]() -> std::optional<local::SaveRoot> {
    if (!made || !made->pbz_steam_account) return std::nullopt;
    const std::uint32_t owner = made->pbz_steam_account(record.root);
    if (owner == 0) return std::nullopt;
    return local::pbz_save_root(made->local_data_folder, record.id, record.root, owner);
  };
  auto prepared = prepare_pbz_launch({"", record.id, record.root.string()}, root_now);
  if (!prepared) return fail(std::move(prepared).error().message);
  auto opened = open();
  if (*prepared) {
    if (opened) {
      if ((*prepared)->started) (*prepared)->started(std::nullopt);
    } else if ((*prepared)->failed) {
      (*prepared)->failed();
    }
  }
  return opened;
}

Result<std::optional<blocks::game::LaunchBackup>, blocks::game::GameBlockError> ProgramAutoBackups::prepare_pbz_launch(
    const blocks::game::VerifiedInstallation& installation, const PbzRootNow& root_now) {
  using None = std::optional<blocks::game::LaunchBackup>;
  auto service = states_ ? states_->service() : nullptr;
  auto made = setup();
  if (!service || !made) return fail(pbz_refused("the local data folder is not available"));
  if (!root_now) return None{};
  const std::filesystem::path folder = installation.folder;
  payload::Scope scope;
  scope.game = std::string(saves::pbz_game_key);
  scope.install = installation.install_id;
  auto* table = service->named_locks.get();

  // A restore of the install holds its "pbz" lock: the launch waits for
  // it, and the page is told while it waits. Once taken the lock stays
  // with the launch to its end (the game host holds it through the
  // launch's operation), so no restore starts between this backup and
  // the game.
  std::shared_ptr<void> install_lock;
  if (table != nullptr) {
    auto free = async::try_lock_named_exclusive(*table, saves::pbz_install_lock, installation.install_id);
    if (free) {
      install_lock = std::make_shared<async::NamedExclusiveGuard>(std::move(*free));
    } else if (free.error() == async::LockError::busy) {
      emit(pbz_wait_event, json::Value(true));
      // Bounded, so that a lock nobody gives back holds no thread for good.
      auto waited = async::lock_named_with_deadline_blocking(*table, saves::pbz_install_lock, installation.install_id,
                                                             pbz_restore_wait_limit);
      emit(pbz_wait_event, json::Value(false));
      if (!waited) {
        return fail(blocks::game::block_error(
            waited.error() == async::LockError::busy ? payload::ErrorCode::busy : payload::ErrorCode::unavailable,
            "installation is busy"));
      }
      install_lock = std::make_shared<async::NamedExclusiveGuard>(std::move(*waited));
    }
  }
  const auto protection_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  // Another operation changing the save files for longer than 3 s: the
  // game does not start without its backup.
  std::optional<async::NamedExclusiveGuard> files;
  auto take_files = [&]() -> Result<void, blocks::game::GameBlockError> {
    auto taken = take_pbz_save_files(table, folder);
    if (!taken) {
      if (taken.error() == saves::SaveLockError::busy)
        return fail(blocks::game::block_error(payload::ErrorCode::busy, std::string(pbz_busy_text)));
      return fail(pbz_refused("the save files lock is not available"));
    }
    files.emplace(std::move(*taken));
    return ok;
  };
  RIDOD_TRY_VOID(take_files());
  std::optional<saves::PendingBackup> prepared;
  std::optional<ab::DetachedRecord> detached;
  auto root = root_now();
  if (root && root->steam_owner != 0) {
    // An unfinished restore of the player is completed or rolled back;
    // one that stays is the player's to decide. Its journal is set aside
    // only while the same Steam player is active.
    std::optional<blocks::game::GameBlockError> lost_lock;
    const auto choice = settle_unfinished_restore(
        *service, scope, *root,
        [](const saves::Journal&) {
          return local::ConfirmRequest{"存档还原未完成", "没能完成存档还原。选择「照样启动」会保留原件和保护快照。",
                                       "照样启动"};
        },
        [&] {
          auto now_root = root_now();
          return now_root && now_root->steam_owner == root->steam_owner;
        },
        [&] { files.reset(); },
        [&] {
          auto taken = take_files();
          if (!taken) lost_lock = taken.error();
          return taken.has_value();
        });
    if (lost_lock) return fail(std::move(*lost_lock));
    if (choice == RestoreChoice::cancelled)
      return fail(blocks::game::block_error(payload::ErrorCode::cancelled, std::string(launch_cancelled_text)));
    auto pending = ab::build_pbz_pending_backup(installation.install_id, folder, root->steam_owner, signed_in_account(),
                                                ab::read_pbz_installation_of(made->local_data_folder, folder),
                                                std::chrono::system_clock::now());
    if (!pending) return fail(pbz_refused(pending.error()));
    const auto live = ab::live_pending_backup_path(made->local_data_folder, *pending);
    const auto protection = ab::protect_pending_save_before_launch(*made, live, protection_deadline);
    std::optional<saves::BackupRetryReason> failure;
    if (protection.outcome == ab::ProtectionOutcome::failed) failure = protection.reason;
    auto moved = ab::attach_launch_record(made->local_data_folder, *pending, failure, made->run_evidence_folder, 0);
    if (!moved) {
      if (moved.error().stage != ab::LaunchRecordStage::detach) return fail(pbz_refused(moved.error().text));
      log::write_log_line("[blocks] could not detach the previous backup: " + moved.error().text);
      return fail(blocks::game::block_error(payload::ErrorCode::failed, std::string(ab::record_failure_text)));
    }
    if (protection.pending && protection.pending->key != pending->key)
      (void)start_worker(*protection.pending, platform::ProcessHandle{}, WakeExisting::yes);
    prepared = std::move(*pending);
    detached = std::move(*moved);
  }
  files.reset();

  blocks::game::LaunchBackup backup;
  backup.install_lock = std::move(install_lock);
  const auto local_folder = made->local_data_folder;
  backup.failed = [local_folder, prepared, detached] {
    if (!prepared) return;
    ab::put_back_detached_record(local_folder, *prepared, detached);
  };
  std::weak_ptr<ProgramAutoBackups> weak = weak_from_this();
  backup.started = [weak, prepared, detached, install_id = installation.install_id,
                    folder](std::optional<std::uint32_t>) {
    if (detached && detached->resolved) (void)ridod::fs::remove_regular_file_if_present(detached->marker);
    auto held = weak.lock();
    if (!held) return;
    // Steam starts the game: it is looked for, and its player's backup
    // follows it.
    ab::PbzAttach attach;
    attach.install_id = install_id;
    attach.installation = folder;
    attach.prepared = prepared;
    // The check is the workers' own (a copy, so that the task keeps no
    // owner of this object alive).
    auto made = held->setup();
    attach.game_running = [check = made ? made->game_still_running : nullptr, folder] {
      saves::PendingBackup probe;
      probe.scope.game = std::string(saves::pbz_game_key);
      probe.installation = folder;
      probe.processes = saves::canonical_process_list({});
      return check && check(probe);
    };
    held->start_pbz_attach(std::move(attach));
  };
  return None{std::move(backup)};
}

}  // namespace ridod::program
