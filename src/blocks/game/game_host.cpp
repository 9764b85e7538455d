#include "blocks/game/game_host.hpp"

#include "blocks/game/managed_launch.hpp"
#include "blocks/game_launch/launch_log.hpp"
#include "platform/process_list.hpp"

#include <algorithm>
#include <utility>

#include "blocks/game/builtin_description.hpp"
#include "blocks/game/game_host_shared.hpp"
#include "blocks/logs/log_collection.hpp"
#include "core/base/utc_time.hpp"
#include "commands/launch/close_hotkey.hpp"
#include "commands/launch/close_requests.hpp"
#include "commands/launch/process_rules.hpp"
#include "content_rules/game_description/description_validation.hpp"
#include "core/crypto/sha256.hpp"
#include "commands/game_folder/block_folder_discovery.hpp"
#include "games/folder_search_result.hpp"
#include "games/game_block_forms.hpp"
#include "discovery/folder_recognition.hpp"
#include "core/fs/path_safety.hpp"
#include "platform/system.hpp"
#include "saves/store/save_locks.hpp"

namespace ridod::blocks::game {

bool holds_grant(const block_manifest::Release& permit, std::string_view grant) {
  const auto& groups = permit.permission_groups;
  return std::find(groups.begin(), groups.end(), grant) != groups.end();
}

namespace {

// The folder search's own failure when its answer cannot be written.
constexpr std::string_view unconvertible_answer = "answer not convertible";

GameBlockError could_not_return_state() { return block_error(ErrorCode::failed, "could not return game state"); }

launch::GameFlavor flavor_of(std::string_view game_key) {
  if (game_key == "gta6") return launch::GameFlavor::gta6;
  if (game_key == "pbz") return launch::GameFlavor::vevidovoro;
  return launch::GameFlavor::other;
}

const VersionRegistry& ensure_registry(GameHost& host, GameWorking& working, bool rebuild) {
  if (rebuild || !working.registry) {
    working.registry = load_version_registry(host.description(), host.services().find_installs);
  }
  return *working.registry;
}

// The processes of every version and the installations the page knows (the
// registry's, the selected one and the last verified one), for the session
// table's observation: a process of a name several versions share is told
// apart only by the installation folder it runs from.
void observe_sessions(GameHost& host, GameWorking& working, const Selection& selection) {
  const auto& description = host.description();
  std::vector<launch::VersionProcesses> versions;
  for (const auto& version : description.versions) versions.push_back({version.versionId, version.processNames});
  std::vector<launch::ObservedInstallation> installations;
  for (const auto& [version_id, installs] : *working.registry) {
    for (const auto& [root, facts] : installs) {
      installations.push_back(
          {version_id, installation_identifier(description.gameKey, version_id, facts.folder), facts.folder});
    }
  }
  auto add_known = [&](const std::string& version_id, const std::string& install_id, const std::string& folder) {
    const bool listed = std::any_of(installations.begin(), installations.end(),
                                    [&](const launch::ObservedInstallation& known) { return known.install_id == install_id; });
    if (!listed) installations.push_back({version_id, install_id, folder});
  };
  if (selection.install_id && selection.directory) {
    add_known(selection.version_id, *selection.install_id, *selection.directory);
  }
  if (working.last_verified) {
    add_known(working.last_verified->version_id, working.last_verified->install_id, working.last_verified->folder);
  }
  const auto& services = host.services();
  const auto snapshot = services.snapshot_processes
                            ? services.snapshot_processes()
                            : Result<std::vector<platform::RunningProcess>, IoError>(
                                  fail(IoError::custom(IoErrorKind::other, "no process list")));
  launch::observe_game_processes(working.game.sessions, description.gameKey, versions, installations, snapshot);
}

// A window system that knows no windows, for hosts without a desktop.
class NoWindows final : public platform::WindowSystem {
public:
  std::vector<platform::TopWindow> list_top_windows() override { return {}; }
  std::optional<std::uint64_t> foreground_window() override { return std::nullopt; }
  bool post_close(std::uint64_t) override { return false; }
};

platform::WindowSystem& windows_of(const GameHost& host) {
  static NoWindows none;
  return host.services().windows ? *host.services().windows : none;
}

json::Value versions_list(const GameDescription& description) {
  json::Array list;
  for (const auto& version : description.versions) {
    list.push_back(json::Object{{"versionId", version.versionId}, {"label", version.label}});
  }
  return list;
}

bool has_folder_scan(const GameDescription& description) {
  return std::any_of(description.versions.begin(), description.versions.end(), [](const GameVersion& version) {
    return std::any_of(version.findRules.rules.begin(), version.findRules.rules.end(),
                       [](const content_rules::FinderRule& rule) { return rule.kind == "folderScan"; });
  });
}

json::Value operation_view(const launch::GameOperation& operation) {
  auto view = launch::game_operation_view(operation);
  // Without an error the key still stands, as null.
  if (!view.as_object().contains("error")) view.as_object().insert_or_assign("error", nullptr);
  return view;
}

GameBlockError stale_launch_plan() {
  return block_error(ErrorCode::unavailable, "the compatibility plan is no longer current");
}

// The save data folder a managed start works in: the folder holding the
// "data" of the installation's save scope (the runtime folder's own saves
// or the active save profile's), for a version that declares saves. None
// without the saves' scope lookup, or for an installation that keeps no
// saves here; a scope that cannot be worked out is a failure.
Result<std::optional<std::filesystem::path>, GameBlockError> managed_start_data_folder(
    const GameHost& host, const GameVersion& version, const std::string& install_id) {
  const auto& lookup = host.services().page_launch_save_scope;
  if (!lookup || !version.saveSync) return std::optional<std::filesystem::path>{};
  // The folder does not depend on the sign-in the scope is asked under.
  auto scope = lookup(install_id, 0, std::nullopt);
  if (!scope) return fail(stale_launch_plan());
  if (!*scope) return std::optional<std::filesystem::path>{};
  return std::optional<std::filesystem::path>((*scope)->data_root);
}

// The save-files lock of the scope the launch checked, held until its
// operation settles, once the checked saves are still as checked: no
// link on the way to their "data" folder (a folder the game has not made
// yet is fine), no unfinished restore, and the scope asked again under
// the lock unchanged.
Result<std::shared_ptr<void>, GameBlockError> hold_checked_save_files(const GameHostServices& services,
                                                                      const std::string& install_id,
                                                                      const launch::PageLaunchSaveScope& scope) {
  auto files = saves::try_lock_gta6_save_files(services.coordinator.get(), scope.save_folder);
  if (!files) {
    if (files.error() == saves::SaveLockError::busy) return fail(block_error(ErrorCode::busy, "本机存档正在写入"));
    return fail(stale_launch_plan());
  }
  if (fs::check_path_chain_plain_dirs(scope.data_root / "data") == fs::PathChainState::unsafe) {
    return fail(stale_launch_plan());
  }
  std::error_code error;
  if (std::filesystem::symlink_status(scope.restore_record, error).type() != std::filesystem::file_type::not_found) {
    return fail(block_error(ErrorCode::unavailable, "当前档案的存档还原尚未完成"));
  }
  auto again = services.page_launch_save_scope(install_id, scope.identity.account_generation.value_or(0),
                                               scope.identity.launch_login);
  if (!again || !*again || !launch::gta6_save_context_equal(**again, scope)) {
    return fail(block_error(ErrorCode::unavailable, "the managed launch approval expired or its scope changed"));
  }
  return std::shared_ptr<void>(std::make_shared<async::NamedExclusiveGuard>(std::move(*files)));
}

// The slot's runtime program is missing: nothing of it can start.
GameBlockError runtime_files_missing_error() {
  auto error = block_error(ErrorCode::unavailable, "运行组件缺文件");
  error.reason = "runtime_files_missing";
  return error;
}

// A runtime of the slot already running (started outside this program, by
// the maker's tool say) would share its files with the one a start adds;
// one whose running state cannot be told holds the start back as well.
std::optional<GameBlockError> slot_runtime_refusal(const Result<bool, IoError>& running) {
  if (!running) return block_error(ErrorCode::unavailable, "the managed slot's running state is uncertain");
  if (*running) return block_error(ErrorCode::busy, "this installation is already running");
  return std::nullopt;
}

// `approved`: the managed launch the player approved (its warnings
// confirmed, or none to confirm), from the slot it was built from.
Result<json::Value, GameBlockError> run_registered_launch(GameHost& host, GameWorking& working,
                                                          const LaunchArgs& args, const Settings& settings,
                                                          const std::optional<ApprovedManagedLaunch>& approved) {
  if (args.without_mods || args.skip_saved_launch_options) {
    return fail(block_error(ErrorCode::not_permitted, "a managed GTA6 launch is required"));
  }
  // A plan is taken and its launch approved before the runner is reached.
  if (args.compatibility_plan_id && !approved) {
    return fail(block_error(ErrorCode::unavailable, "the launch plan is outside the verified mount"));
  }
  auto version = resolve_registered_version(host.description(), args.version_id);
  if (!version) return fail(std::move(version).error());
  if ((*version)->launch.is_finder()) ensure_registry(host, working, true);
  RIDOD_TRY_VOID(refresh_game_block_state(host, working, settings));
  SelectionView view;
  view.selection = working.selection;
  view.uncertain = working.game.sessions.uncertain;
  for (const auto& [key, session] : working.game.sessions.managed) view.running.push_back(session.running);
  for (const auto& [key, session] : working.game.sessions.observed) view.running.push_back(session);
  auto confirmed = confirm_selected_installation(view, args.version_id, args.install_id);
  if (!confirmed) return fail(std::move(confirmed).error());
  if (!working.selection->can_launch) {
    return fail(block_error(ErrorCode::unavailable, "no usable platform launch for this installation"));
  }
  const auto& services = host.services();
  if (!services.coordinator) return fail(block_error(ErrorCode::unavailable, "installation is busy"));
  // The cloud-save step runs only for a managed launch that was built for
  // this installation (one that would be refused restores nothing).
  if (services.cloud_launch_check && approved && approved->install_id == confirmed->install_id &&
      services.cloud_launch_check(host.game_key(), *confirmed, host.page_block_id()) == CloudLaunchStep::cancelled) {
    return fail(block_error(ErrorCode::cancelled, "玩家取消启动"));
  }
  // The run's backup is on disk before the game can start; a launch whose
  // backup cannot be recorded does not start.
  std::optional<LaunchBackup> backup;
  if (services.prepare_launch_backup) {
    LaunchBackupFacts facts{(*version)->saveSync, std::nullopt};
    if (approved && approved->save_scope) facts.save_scope = approved->save_scope->scope;
    backup = RIDOD_TRY(services.prepare_launch_backup(host.game_key(), *confirmed, facts));
  }
  auto give_back = [&backup] {
    if (backup && backup->failed) backup->failed();
  };
  std::shared_ptr<void> install_lock = backup ? backup->install_lock : nullptr;
  if (!install_lock) {
    auto guard = async::try_lock_named_exclusive(*services.coordinator, host.game_key(), confirmed->install_id);
    if (!guard) {
      give_back();
      return fail(block_error(guard.error() == async::LockError::busy ? ErrorCode::busy : ErrorCode::unavailable,
                              "installation is busy"));
    }
    install_lock = std::make_shared<async::NamedExclusiveGuard>(std::move(*guard));
  }
  auto plan = registered_launch(*working.registry, host.description(), **version, confirmed->folder);
  if (!plan) {
    give_back();
    return fail(block_error(ErrorCode::unavailable, "no registered launch is available for this installation"));
  }
  working.last_verified = *confirmed;
  auto ports = services.ports;
  launch::InstallationIdentity installation{confirmed->install_id, confirmed->version_id, confirmed->folder};
  std::optional<ManagedRunStart> managed_run;
  std::optional<std::filesystem::path> managed_program;
  std::shared_ptr<void> save_files;
  std::shared_ptr<platform::File> launch_log;
  std::filesystem::path launch_log_path;
  std::optional<std::filesystem::path> managed_slot_used;
  std::map<std::string, json::Value> managed_options;
  std::function<std::optional<std::string_view>()> check_clean_again;
  // A GTA6 installation with a slot starts managed: the runtime's program
  // from the slot, handed the game's program.
  if (host.game_key() == "gta6" && services.managed_slot) {
    const bool same = approved && approved->install_id == confirmed->install_id;
    auto slot = same ? std::optional<std::filesystem::path>(approved->slot)
                     : services.managed_slot(confirmed->install_id, confirmed->folder);
    if (slot) {
      // The runtime is handed the game's own program in the installation's
      // folder, whatever the plain launch would start.
      const auto game_program = std::filesystem::path(confirmed->folder) / std::string(gta6_game_program);
      // The options the approval was built with; without one, the saved
      // options still available.
      const auto channel = managed_runtime_channel_of(host, confirmed->install_id, *slot);
      // The graphics selection is read again for the start: one changed
      // since the approval starts nothing.
      const auto graphics = approved ? read_graphics_selection(approved->read_graphics) : launch::GraphicsSelection{};
      if (same && graphics != approved->graphics) {
        give_back();
        return fail(stale_launch_plan());
      }
      auto options = managed_launch_options_for(
          host, **version, confirmed->folder,
          same ? std::optional<std::map<std::string, json::Value>>(approved->options) : std::nullopt, channel,
          graphics);
      // The saves the launch checked decide the folder the runtime works
      // in; without a checked scope it is worked out as the check did.
      std::optional<std::filesystem::path> data_folder;
      if (same && approved->save_scope && approved->save_scope->scope) {
        if ((*version)->saveSync) data_folder = approved->save_scope->scope->data_root;
      } else {
        auto resolved = managed_start_data_folder(host, **version, confirmed->install_id);
        if (!resolved) {
          give_back();
          return fail(std::move(resolved).error());
        }
        data_folder = std::move(*resolved);
      }
      auto managed = build_managed_gta6_launch_with(*slot, game_program, platform::default_wine_prefix(), options,
                                                    managed_launch_declaration_of(host, *confirmed, channel, graphics),
                                                    data_folder);
      if (!managed) {
        give_back();
        if (managed.error() != ManagedLaunchRefusal::no_runtime) {
          return fail(block_error(ErrorCode::invalid_params,
                                  "launch options are outside the current signed catalog or available values"));
        }
        return fail(runtime_files_missing_error());
      }
      managed_slot_used = *slot;
      {
        const auto snapshot =
            services.snapshot_processes ? services.snapshot_processes() : platform::snapshot_running_processes();
        if (auto refused = slot_runtime_refusal(launch::runtime_running_in(managed->runtime_root, snapshot))) {
          give_back();
          return fail(std::move(*refused));
        }
      }
      // The warnings were confirmed for exactly this launch, or there are
      // none: a runtime changed while the dialog was open starts nothing,
      // nor does a launch its declaration blocks.
      if (managed->blocked() || (same ? approved->digest != managed->digest : !managed->warnings.empty())) {
        give_back();
        return fail(block_error(ErrorCode::unavailable, "the compatibility plan is no longer current"));
      }
      // The saves the launch checked are the ones it starts on, and no
      // save job writes them while it starts.
      if (services.page_launch_save_scope) {
        if (!same || !approved->save_scope) {
          give_back();
          return fail(stale_launch_plan());
        }
        if (const auto& checked = approved->save_scope->scope) {
          auto files = hold_checked_save_files(services, confirmed->install_id, *checked);
          if (!files) {
            give_back();
            return fail(std::move(files).error());
          }
          save_files = std::move(*files);
        }
      }
      // The MOD switch is read last, as the start's own step: unless the
      // page asked for mods and the installation's saved "$modsEnabled" is
      // on, the runtime starts without mods. The digest compared above is
      // that of the launch as built and confirmed; the switch only adds
      // the no-mods variables to this very launch, which is what starts
      // (it is not built again).
      const bool saved_mods = services.saved_options && services.saved_options->mods_enabled(host.game_key(),
                                                                                              confirmed->folder);
      if (launch::launch_without_mods(args.without_mods ? launch::Vanilla::yes : launch::Vanilla::no, saved_mods) ==
          launch::Vanilla::yes) {
        force_vanilla_environment(*managed);
      }
      // A start without mods is refused while a proxy DLL would still load:
      // checked for the launch as prepared, and again just before the start.
      if (auto unclean = check_clean_launch_folders(*managed, std::filesystem::path(confirmed->folder))) {
        give_back();
        return fail(block_error(ErrorCode::unavailable, std::string(*unclean)));
      }
      check_clean_again = [launch = *managed, folder = std::filesystem::path(confirmed->folder)] {
        return check_clean_launch_folders(launch, folder);
      };
      // The runtime's output goes to a fresh launch log below its save data
      // folder (its root without one); one that cannot be made starts the
      // runtime without a log.
      if (auto made = game_launch::create_launch_log(managed->data_folder.value_or(managed->runtime_root))) {
        launch_log = std::make_shared<platform::File>(std::move(made->file));
        launch_log_path = made->path;
        if (managed->pipeline_dir_ignored) {
          game_launch::write_launch_log_line(*launch_log, "ignored invalid pipeline_cache_dir");
        }
      }
      plan = managed->target;
      managed_program = managed->target.exe;
      managed_options = managed->option_values;
      installation.root = managed->runtime_root.string();
      managed_run = ManagedRunStart{confirmed->install_id, managed->runtime_root, {}, host.description_digest(), 0};
      if (launch_log) managed_run->host_log_path = launch_log_path;
      if (same && approved->save_scope && approved->save_scope->scope) {
        const auto& checked = *approved->save_scope->scope;
        managed_run->profile = ProfileToken{checked.scope, checked.revision, checked.store_key};
      }
      ports = with_managed_environment(std::move(ports), managed->environment);
      if (launch_log) ports = with_launch_log_output(std::move(ports), launch_log);
    }
  }
  // The installation lock is held until the launch's operation settles.
  launch::HeldLocks held{std::move(install_lock)};
  if (save_files) held.push_back(std::move(save_files));
  std::vector<launch::ProcessKey> before;
  for (const auto& [key, session] : working.game.sessions.managed) before.push_back(key);
  if (managed_program && services.prefer_discrete_gpu) services.prefer_discrete_gpu(*managed_program);
  // What the game's own logs hold just before the runtime starts, so that
  // the run's record can tell what this run appended to them.
  if (managed_run && services.record_managed_run) {
    managed_run->log_sources = (*version)->logSources;
    managed_run->started_at = utc_time_of(
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
    managed_run->baselines = logs::capture_log_baselines(managed_run->runtime_root, managed_run->log_sources);
  }
  if (check_clean_again) {
    if (auto unclean = check_clean_again()) {
      give_back();
      return fail(block_error(ErrorCode::unavailable, std::string(*unclean)));
    }
  }
  auto started = launch::start_registered_launch(working.game, host.operation_host(), *plan, installation, ports,
                                                 std::move(held));
  if (!started) {
    give_back();
    return started;
  }
  // The launch's own process is the managed session it added.
  std::optional<std::uint32_t> pid;
  for (const auto& entry : working.game.sessions.managed) {
    if (std::find(before.begin(), before.end(), entry.first) == before.end()) pid = entry.first.pid;
  }
  // The quit hotkey follows the installation's saved switch from the
  // start on (the managed session runs from the runtime's folder).
  if (managed_run && pid && services.saved_options &&
      services.saved_options->gentle_alt_f4(host.game_key(), confirmed->folder)) {
    launch::set_close_hotkey(working.game.sessions, installation.root, launch::HotkeyArm::on, services.windows);
  }
  // What the managed start runs with, for the page's launch options.
  if (managed_run && pid && managed_slot_used) {
    working.managed_launch =
        ManagedLaunchRecord{confirmed->version_id, confirmed->install_id, *managed_slot_used, *pid, managed_options};
  }
  // The run's record, whose recorder also appends the exit to the log;
  // without one the log alone takes the runtime's exit code once it ended.
  bool log_watched = false;
  if (managed_run && pid && services.record_managed_run && started->is_object()) {
    if (const auto* operation = started->as_object().find("operationId"); operation && operation->is_string()) {
      managed_run->operation_id = operation->as_string();
      managed_run->pid = *pid;
      managed_run->host_log = launch_log;
      log_watched = launch_log != nullptr;
      services.record_managed_run(*managed_run);
    }
  }
  if (launch_log && pid && !log_watched) {
    auto process = platform::ProcessHandle::open(*pid);
    if (!process || !game_launch::watch_launch_exit(std::move(*process), launch_log)) {
      game_launch::write_launch_log_line(*launch_log, "could not monitor the exit code");
    }
  }
  if (backup && backup->started) backup->started(pid);
  return started;
}

// "game.pickdirectory" and "host.select-found-directory".
Result<json::Value, GameBlockError> choose_directory(GameHost& host, GameWorking& working, const DirectoryArgs& args,
                                                     RequestKind kind) {
  const auto& description = host.description();
  auto versions = find_versions_at_directory(*working.registry, description, args);
  if (!versions) return fail(std::move(versions).error());
  if (versions->size() != 1) {
    return fail(block_error(ErrorCode::failed, "directory requires a confirmed registered version"));
  }
  if (kind == RequestKind::select_found_directory) {
    const auto names = collect_description_process_names(description);
    const auto& services = host.services();
    bool none_found = false;
    if (services.snapshot_processes) {
      if (auto snapshot = services.snapshot_processes()) {
        none_found = std::none_of(snapshot->begin(), snapshot->end(), [&](const platform::RunningProcess& process) {
          return file_name_in_list(names, process.name);
        });
      }
    }
    if (!none_found) return fail(block_error(ErrorCode::busy, "game is running or its state could not be verified"));
  }
  const auto* version = *resolve_registered_version(description, versions->front());
  // The folder is read again here: it may have been renamed or removed
  // since the versions were found in it.
  const auto canonical = canonicalize_game_directory(args.directory);
  if (!canonical) return fail(block_error(ErrorCode::failed, "directory requires a confirmed registered version"));
  auto entry = installation_entry(*working.registry, description, *version, *canonical);
  working.last_verified = VerifiedInstallation{entry.version_id, *entry.install_id, *entry.directory};
  return write_game_selection(entry);
}

// The reason a marker of the version's folder rule is not as declared in
// the folder, none when it is.
std::optional<std::string> marker_reason(const std::string& folder, const content_rules::Marker& marker) {
  switch (discovery::check_marker(std::filesystem::path(folder), marker)) {
    case discovery::MarkerCheck::match: return std::nullopt;
    case discovery::MarkerCheck::missing: return std::string("missing_marker");
    case discovery::MarkerCheck::unusable: return std::string("unreadable_marker");
    case discovery::MarkerCheck::differs: return std::string("marker_mismatch");
  }
  return std::string("unreadable_marker");
}

launch::OptionFits fits_version(const GameVersion& version) {
  return [&version](std::string_view option_id, const json::Value& value) {
    return launch::check_supplied_launch_options(version, {{std::string(option_id), value}}).has_value();
  };
}

Result<VerifiedInstallation, GameBlockError> select_target_of(GameHost& host, const Settings& settings,
                                                              std::string_view version_id,
                                                              std::string_view install_id) {
  return host.with_working([&](GameWorking& working) {
    ensure_registry(host, working, false);
    return select_game_target(*working.registry, host.description(), settings, working.last_verified, version_id,
                              install_id);
  });
}

// The account generation a managed launch reference carries: the sign-in
// login of the call (0 when signed out or unreadable).
std::uint64_t account_generation_of(const GameCallContext& context) {
  std::uint64_t value = 0;
  for (const char c : context.epoch) {
    if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10) return 0;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// The sign-in that launches: the host instance with the call's login;
// none while signed out.
std::optional<launch::LaunchLogin> launch_login_of(const GameCallContext& context) {
  const std::uint64_t login = account_generation_of(context);
  if (login == 0) return std::nullopt;
  return launch::LaunchLogin{context.host_instance, login};
}

std::optional<games::MarkerPresenceReason> marker_reason_value(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  if (*text == "missing_marker") return games::MarkerPresenceReason::missing_marker;
  if (*text == "marker_mismatch") return games::MarkerPresenceReason::marker_mismatch;
  return games::MarkerPresenceReason::unreadable_marker;
}

// The launch option values of the running managed session of this
// installation: the host's latest managed start when it is of this version,
// installation and slot and its runtime's process still runs in its
// session; none otherwise.
std::optional<std::map<std::string, json::Value>> running_launch_option_values(GameHost& host,
                                                                               const VerifiedInstallation& target,
                                                                               std::string_view version_id) {
  const auto& services = host.services();
  if (!services.managed_slot) return std::nullopt;
  const auto slot = services.managed_slot(target.install_id, target.folder);
  if (!slot) return std::nullopt;
  return host.with_working([&](GameWorking& working) -> std::optional<std::map<std::string, json::Value>> {
    const auto& record = working.managed_launch;
    if (!record || record->version_id != version_id || record->install_id != target.install_id ||
        record->slot != *slot) {
      return std::nullopt;
    }
    for (const auto& [key, session] : working.game.sessions.managed) {
      if (key.pid == record->pid) return record->options;
    }
    return std::nullopt;
  });
}

// "game.launchoptions": the version's options for the selected installation,
// with what the player saved for it and, for GTA6, the values of its running
// managed session under the runtime channel recorded for its slot.
Result<json::Value, GameBlockError> answer_launch_options(GameHost& host, const Settings& settings, const Target& args,
                                                          const GameCallContext& context) {
  auto target = select_target_of(host, settings, args.version_id, args.install_id);
  if (!target) return fail(std::move(target).error());
  auto version = resolve_registered_version(host.description(), args.version_id);
  if (!version) return fail(std::move(version).error());
  if (host.game_key() == "gta6") {
    // Without vantle slots the GTA6 options are answered as for an
    // installation that has none.
    auto reference = managed_launch_reference(host.description(), account_generation_of(context), target->install_id);
    if (!reference) return fail(std::move(reference).error());
  }
  const auto& store = host.services().saved_options;
  launch::LaunchOptionsInputs inputs;
  inputs.version = *version;
  const auto folder = target->folder;
  inputs.markers = launch::check_version_markers(
      **version, [&folder](const content_rules::Marker& marker) { return marker_reason(folder, marker); });
  inputs.hardware = holds_grant(context.permit, "hardware") ? launch::HardwareGrant::present : launch::HardwareGrant::absent;
  inputs.graphics = graphics_selection_of(context);
  if (store) inputs.saved_values = store->read_for_version(host.game_key(), folder, fits_version(**version));
  if (host.game_key() == "gta6" && host.services().managed_slot) {
    // With a slot its runtime program must be there.
    if (auto slot = host.services().managed_slot(target->install_id, target->folder)) {
      auto program = platform::metadata_no_follow(*slot / "Vantle" / "bin" / "vantle.exe");
      if (!program || !program->is_regular()) return fail(runtime_files_missing_error());
      inputs.channel = managed_runtime_channel_of(host, target->install_id, *slot);
    }
    if (auto running = running_launch_option_values(host, *target, args.version_id)) inputs.running_values = *running;
  }
  auto answer = launch::build_launch_options_answer(inputs);
  if (host.game_key() == "gta6" && answer.is_object()) {
    answer.as_object().insert_or_assign("gentleAltF4", store ? store->gentle_alt_f4(host.game_key(), folder) : false);
    answer.as_object().insert_or_assign("modsEnabled", store ? store->mods_enabled(host.game_key(), folder) : false);
  }
  return answer;
}

// The plan key of a page call for a selected installation, under the save
// scope texts the call was checked with (empty where no save scope is
// worked out: without the saves' scope lookup, or for an installation
// that keeps no saves here).
launch::LaunchPlanKey page_launch_plan_key(const GameCallContext& context, const VerifiedInstallation& target,
                                           bool without_mods, const launch::ScopeDigest& scope) {
  return launch::LaunchPlanKey{
      {context.scope, context.epoch, "gta6", target.install_id, std::to_string(account_generation_of(context))},
      {target.version_id, target.install_id, target.folder},
      {scope.scope, scope.revision, scope.store_key},
      without_mods};
}

// The scope texts of a worked-out save scope; empty texts without one.
launch::ScopeDigest scope_digest_of(const std::optional<launch::PageLaunchSaveScope>& scope) {
  return scope ? scope->digest() : launch::ScopeDigest{};
}

// Without the saves' scope lookup no save scope can be worked out: a
// version that declares saves then has none, so its launch plans cannot
// be formed and it does not start from the page.
bool page_launch_declares_saves(const GameVersion& version) { return version.saveSync.has_value(); }

GameBlockError plan_not_current() {
  return block_error(ErrorCode::unavailable, "the compatibility plan is no longer current");
}

// The digest a plan pins: the launch's own, with the graphics selection and
// the save scope texts it was checked under.
Result<std::string, GameBlockError> page_observed_digest(const PageManagedLaunch& built,
                                                         const launch::ScopeDigest& scope) {
  return launch::observed_launch_digest(built.launch.digest, built.graphics, scope);
}

}  // namespace

// The managed launch of a page's chosen GTA6 installation from its slot.
std::optional<launch::ChannelRecord> managed_runtime_channel_of(const GameHost& host, std::string_view install_id,
                                                                const std::filesystem::path& slot) {
  const auto& lookup = host.services().managed_runtime_channel;
  if (!lookup) return std::nullopt;
  return lookup(install_id, slot);
}

launch::GraphicsSelection read_block_host_graphics_selection() { return launch::GraphicsSelection{}; }

launch::GraphicsSelection read_graphics_selection(const GraphicsReader& reader) {
  return reader ? reader() : launch::GraphicsSelection{};
}

launch::GraphicsSelection graphics_selection_of(const GameCallContext& context) {
  return read_graphics_selection(context.read_graphics);
}

ManagedLaunchDeclaration managed_launch_declaration_of(const GameHost& host, const VerifiedInstallation& installation,
                                                       const std::optional<launch::ChannelRecord>& channel,
                                                       const launch::GraphicsSelection& graphics) {
  ManagedLaunchDeclaration declaration{installation.install_id, installation.version_id, host.description_digest(),
                                       graphics.selected_channel, channel};
  if (auto version = resolve_registered_version(host.description(), installation.version_id)) {
    declaration.executable_identity = (*version)->executableIdentity;
  }
  return declaration;
}

ManagedLaunchOptions managed_launch_options_for(const GameHost& host, const GameVersion& version,
                                                const std::string& folder,
                                                const std::optional<std::map<std::string, json::Value>>& chosen,
                                                const std::optional<launch::ChannelRecord>& channel,
                                                const launch::GraphicsSelection& graphics) {
  ManagedLaunchOptions options;
  options.declared = version.launchOptions;
  options.available = launch::build_availability_map(version.launchOptions, channel, graphics);
  if (chosen) {
    options.chosen = *chosen;
    return options;
  }
  const auto& store = host.services().saved_options;
  if (!store) return options;
  // A saved value that this machine no longer allows is left out, not
  // refused: the player saved it when it was allowed.
  for (auto& [id, value] : store->read_for_version(host.game_key(), folder, fits_version(version))) {
    const auto allowed = options.available.find(id);
    if (allowed == options.available.end() || !launch::value_allowed_by_constraint(allowed->second, value)) continue;
    options.chosen.insert_or_assign(id, std::move(value));
  }
  return options;
}

Result<PageManagedLaunch, PageManagedFailure> build_page_managed_launch(
    GameHost& host, const Settings& settings, std::string_view version_id, std::string_view install_id,
    const std::optional<std::map<std::string, json::Value>>& chosen_options,
    const launch::GraphicsSelection& graphics) {
  struct Chosen {
    VerifiedInstallation installation;
    std::filesystem::path game_program;
    const GameVersion* version = nullptr;
  };
  auto chosen = host.with_working([&](GameWorking& working) -> std::optional<Chosen> {
    ensure_registry(host, working, false);
    auto target = select_game_target(*working.registry, host.description(), settings, working.last_verified,
                                     std::string(version_id), std::string(install_id));
    auto version = resolve_registered_version(host.description(), std::string(version_id));
    if (!target || !version) return std::nullopt;
    auto plan = registered_launch(*working.registry, host.description(), **version, target->folder);
    if (!plan) return std::nullopt;
    return Chosen{*target, std::filesystem::path(target->folder) / std::string(gta6_game_program), *version};
  });
  if (!chosen) return fail(PageManagedFailure::no_target);
  const auto& services = host.services();
  auto slot = services.managed_slot ? services.managed_slot(chosen->installation.install_id, chosen->installation.folder)
                                    : std::nullopt;
  if (!slot) return fail(PageManagedFailure::no_slot);
  const auto channel = managed_runtime_channel_of(host, chosen->installation.install_id, *slot);
  const auto options =
      managed_launch_options_for(host, *chosen->version, chosen->installation.folder, chosen_options, channel,
                                 graphics);
  auto data_folder = managed_start_data_folder(host, *chosen->version, chosen->installation.install_id);
  if (!data_folder) return fail(PageManagedFailure::save_scope_unavailable);
  auto declaration = managed_launch_declaration_of(host, chosen->installation, channel, graphics);
  auto managed = build_managed_gta6_launch_with(*slot, chosen->game_program, platform::default_wine_prefix(), options,
                                                declaration, *data_folder);
  if (!managed) {
    return fail(managed.error() == ManagedLaunchRefusal::options_refused ? PageManagedFailure::options_refused
                                                                         : PageManagedFailure::not_built);
  }
  return PageManagedLaunch{chosen->installation, *slot, std::move(*managed), graphics};
}

namespace {

// "game.compatibility": the checks every game shares, then the blocked
// answers of a folder that no longer matches and of a plain launch. The
// managed GTA6 check needs the vantle runtime's slots, which this program
// does not manage.
Result<json::Value, GameBlockError> answer_compatibility(GameHost& host, const Settings& settings,
                                                         const CompatibilityArgs& args, const GameCallContext& context) {
  const bool has_options = args.launch_options.has_value();
  if (args.skip_saved_launch_options && (args.mode == CompatibilityMode::vanilla || has_options)) {
    return fail(block_error(ErrorCode::invalid_params,
                            "launch options are outside the current signed catalog or available values"));
  }
  auto target = select_target_of(host, settings, args.version_id, args.install_id);
  if (!target) return fail(std::move(target).error());
  auto version = resolve_registered_version(host.description(), args.version_id);
  if (!version) return fail(std::move(version).error());
  if (has_options) RIDOD_TRY_VOID(launch::check_supplied_launch_options(**version, *args.launch_options));
  auto reference = managed_launch_reference(host.description(), account_generation_of(context), target->install_id);
  if (!reference) return fail(std::move(reference).error());
  const auto folder = target->folder;
  const auto markers = launch::check_version_markers(
      **version, [&folder](const content_rules::Marker& marker) { return marker_reason(folder, marker); });
  std::optional<games::MarkerPresenceReason> kept;
  for (const auto& marker : markers) {
    if (marker.reason) {
      kept = marker_reason_value(marker.reason);
      break;
    }
  }
  if (!discovery::resolve_folder_by_rule(folder, (*version)->folder)) {
    return launch::blocked_compatibility_answer(launch::BlockerKind::unknown_install, kept);
  }
  if (args.mode == CompatibilityMode::vanilla) {
    if (has_options && !args.launch_options->empty()) {
      return fail(block_error(ErrorCode::invalid_params,
                              "launch options are outside the current signed catalog or available values"));
    }
    return launch::blocked_compatibility_answer(launch::BlockerKind::vanilla_not_ready, kept);
  }
  const auto& services = host.services();
  if (host.game_key() != "gta6" || !services.managed_slot) {
    return fail(block_error(ErrorCode::unavailable, "the verified launch context is unavailable"));
  }
  // The options checked: none when the page skips the saved ones, else
  // the page's own, else the saved ones still available.
  std::optional<std::map<std::string, json::Value>> effective;
  if (args.skip_saved_launch_options) {
    effective.emplace();
  } else if (args.launch_options) {
    effective = *args.launch_options;
  }
  auto built =
      build_page_managed_launch(host, settings, args.version_id, args.install_id, effective,
                                graphics_selection_of(context));
  if (!built) {
    if (built.error() == PageManagedFailure::no_slot) {
      return launch::blocked_compatibility_answer(launch::BlockerKind::invalid_artifact, kept);
    }
    if (built.error() == PageManagedFailure::save_scope_unavailable) return fail(plan_not_current());
    if (built.error() == PageManagedFailure::not_built || built.error() == PageManagedFailure::options_refused) {
      return fail(block_error(ErrorCode::invalid_params,
                              "launch options are outside the current signed catalog or available values"));
    }
    return fail(block_error(ErrorCode::unavailable, "the installed Vantle working set could not be verified"));
  }
  // A repair or a launch holding the installation for writing: nothing to
  // check against until it is done.
  auto reading = async::try_lock_named_shared(*services.coordinator, host.game_key(), target->install_id);
  if (!reading) return fail(block_error(ErrorCode::busy, "installation is busy"));
  // The save scope the plan is checked under: the launch must find the
  // same scope, revision and store key to take it.
  std::optional<launch::PageLaunchSaveScope> save_scope;
  if (services.page_launch_save_scope) {
    auto computed =
        services.page_launch_save_scope(target->install_id, account_generation_of(context), launch_login_of(context));
    if (!computed) return fail(plan_not_current());
    save_scope = std::move(*computed);
  } else if (page_launch_declares_saves(**version)) {
    return fail(plan_not_current());
  }
  const auto scope_texts = scope_digest_of(save_scope);
  auto digest = page_observed_digest(*built, scope_texts);
  if (!digest) return fail(std::move(digest).error());
  launch::CompatibilityResult result = built->launch.compatibility;
  result.digest = *digest;
  // A blocked launch is answered with its blockers and leaves no plan.
  if (built->launch.blocked()) return launch::compatibility_answer(result, std::nullopt, kept);
  json::Object pinned;
  pinned.insert_or_assign("digest", *digest);
  pinned.insert_or_assign("slot", built->slot.string());
  json::Object pinned_options;
  for (const auto& [id, value] : built->launch.option_values) pinned_options.insert_or_assign(id, value);
  pinned.insert_or_assign("options", std::move(pinned_options));
  auto plan = host.launch_plans().put(page_launch_plan_key(context, *target, false, scope_texts),
                                      json::Value(std::move(pinned)));
  if (!plan) return fail(std::move(plan).error());
  return launch::compatibility_answer(result, *plan, kept);
}

// "game.setlaunchoptions": saves the player's options and switches for the
// verified installation.
Result<json::Value, GameBlockError> save_launch_options(GameHost& host, const Settings& settings,
                                                        const SetLaunchOptions& args, const GameCallContext& context) {
  auto target = select_target_of(host, settings, args.version_id, args.install_id);
  if (!target) return fail(std::move(target).error());
  auto version = resolve_registered_version(host.description(), args.version_id);
  if (!version) return fail(std::move(version).error());
  if (!discovery::resolve_folder_by_rule(target->folder, (*version)->folder)) {
    return fail(block_error(ErrorCode::not_installed, "no verified installation"));
  }
  if (!args.launch_options && !args.gentle_alt_f4 && !args.mods_enabled) {
    return fail(block_error(ErrorCode::invalid_params, "no launch options were supplied"));
  }
  if (args.gentle_alt_f4 && host.game_key() != "gta6") {
    return fail(block_error(ErrorCode::not_permitted, "the quit hotkey is only available for GTA6"));
  }
  if (args.mods_enabled && host.game_key() != "gta6") {
    return fail(block_error(ErrorCode::not_permitted, "the MOD switch is only available for GTA6"));
  }
  if (args.launch_options) RIDOD_TRY_VOID(launch::check_supplied_launch_options(**version, *args.launch_options));
  const auto& store = host.services().saved_options;
  if (!store) return fail(block_error(ErrorCode::unavailable, "the verified launch context is unavailable"));
  return host.with_working([&](GameWorking& working) -> Result<json::Value, GameBlockError> {
    launch::SavedOptionsStore::SaveRequest request{args.launch_options, args.gentle_alt_f4, args.mods_enabled};
    auto saved = store->save(host.game_key(), target->folder, fits_version(**version), request,
                             [&host, &context] { return check_game_mount_current(host, context).has_value(); });
    if (!saved) return fail(std::move(saved).error());
    json::Object answer;
    json::Object options;
    for (const auto& [key, value] : *saved) options.insert_or_assign(key, value);
    answer.insert_or_assign("savedOptions", std::move(options));
    if (args.gentle_alt_f4) {
      // The running managed sessions of the installation follow the switch:
      // those of its folder, and its managed start's, which runs from the
      // runtime's folder in its slot.
      const auto arm = *args.gentle_alt_f4 ? launch::HotkeyArm::on : launch::HotkeyArm::off;
      launch::set_close_hotkey(working.game.sessions, target->folder, arm, host.services().windows);
      if (working.managed_launch && working.managed_launch->install_id == target->install_id) {
        launch::set_close_hotkey(working.game.sessions, (working.managed_launch->slot / "Vantle").string(), arm,
                                 host.services().windows);
      }
      answer.insert_or_assign("gentleAltF4", *args.gentle_alt_f4);
    }
    if (args.mods_enabled) answer.insert_or_assign("modsEnabled", *args.mods_enabled);
    return json::Value(std::move(answer));
  });
}

}  // namespace

json::Value write_game_block_error(const GameBlockError& error) { return launch::game_error_view(error); }

GameBlockError folder_search_error(std::string_view failure) {
  if (failure == game_folder::scan_busy) return block_error(ErrorCode::busy, "a directory search is already running");
  if (failure == game_folder::scan_cancelled) {
    return block_error(ErrorCode::cancelled, "the directory search was cancelled");
  }
  if (failure == game_folder::scan_unavailable) return block_error(ErrorCode::failed, "the directory search failed");
  if (failure == unconvertible_answer) return could_not_return_state();
  return block_error(ErrorCode::unavailable, "the directory search is unavailable");
}

Result<json::Value, std::string> run_block_folder_search(
    const GameDescription& description, const ScanArgs& args, const std::function<bool()>& mount_current,
    const std::function<void(std::string_view event, json::Value payload)>& emit) {
  std::optional<std::filesystem::path> local_app_data;
  if (auto folder = platform::local_app_data_folder()) local_app_data = std::move(*folder);
  std::optional<std::string_view> version;
  if (args.version_id) version = *args.version_id;
  const auto target = game_folder::build_block_scan_target(description, version, local_app_data);
  const auto depth =
      args.depth == payload::SearchDepth::deep ? game_folder::SearchDepth::deep : game_folder::SearchDepth::quick;
  // A search for any version is the plain scan: no remembered folders, no
  // depth and no progress; a cancel or a game that starts ends it with
  // "cancelled".
  auto answer = version ? game_folder::start_block_host_folder_scan(target, args.scan_id, depth,
                                                                     args.remembered_directories, mount_current, emit)
                        : game_folder::run_host_folder_scan(target, args.scan_id, std::nullopt, mount_current);
  if (!answer) return fail(std::move(answer).error());
  auto value = json::to_value(*answer);
  if (!value) return fail(std::string(unconvertible_answer));
  return std::move(*value);
}

GameHost::GameHost(std::shared_ptr<const GameDescription> description, HostSource source, std::string builtin_digest,
                   std::shared_ptr<const GameHostServices> services)
    : description_(std::move(description)), source_(source), builtin_digest_(std::move(builtin_digest)),
      services_(std::move(services)) {}

launch::GameOperationHost GameHost::operation_host() {
  launch::GameOperationHost operations;
  operations.game_key = game_key();
  std::weak_ptr<GameHost> weak = weak_from_this();
  operations.with_state = [weak](const std::function<void(launch::GameWorkingState&)>& visit)
      -> Result<void, GameBlockError> {
    auto host = weak.lock();
    if (!host) return fail(block_error(ErrorCode::unavailable, "the game mount is no longer current"));
    host->with_working([&](GameWorking& working) {
      visit(working.game);
      return 0;
    });
    return ok;
  };
  operations.observe_processes = [weak](launch::GameWorkingState&) {
    // Called with the lock held by `with_state`: the observation reads the
    // host's own installations without taking the lock again.
    auto host = weak.lock();
    if (!host || !host->working_.registry) return;
    observe_sessions(*host, host->working_, host->working_.selection.value_or(Selection{}));
  };
  operations.announce_game_used = services_->announce_game_used;
  operations.run_in_background = services_->run_in_background;
  return operations;
}

std::shared_ptr<GameHost> new_game_host(std::shared_ptr<const GameDescription> accepted,
                                        std::shared_ptr<const GameHostServices> services,
                                        std::string description_digest) {
  auto host =
      std::make_shared<GameHost>(std::move(accepted), HostSource::accepted, std::string(), std::move(services));
  host->set_accepted_digest(std::move(description_digest));
  return host;
}

Result<std::shared_ptr<GameHost>, GameBlockError> build_builtin_game_host(
    std::shared_ptr<const GameHostServices> services) {
  const auto text = builtin_gta6_game_description();
  auto digest = crypto::sha256_hex(text);
  auto description = content_rules::parse_and_validate_game_description(text);
  if (!description) return fail(block_error(ErrorCode::unavailable, "the game description is invalid"));
  return std::make_shared<GameHost>(std::make_shared<const GameDescription>(std::move(*description)),
                                    HostSource::builtin, std::move(digest), std::move(services));
}

std::optional<ScopeTexts> recheck_game_permit(const GameCallContext& context,
                                              const std::vector<block_manifest::Release>& fresh) {
  if (!holds_grant(context.permit, game_grant)) return std::nullopt;
  const bool same = std::any_of(fresh.begin(), fresh.end(),
                                [&](const block_manifest::Release& record) { return record == context.permit; });
  if (!same) return std::nullopt;
  return ScopeTexts{context.scope, context.epoch};
}

Result<void, GameBlockError> check_game_mount_current(const GameHost&, const GameCallContext& context) {
  if (!holds_grant(context.permit, game_grant)) {
    return fail(block_error(ErrorCode::not_permitted, "the game permission is required"));
  }
  const auto fresh = context.reread_permit ? context.reread_permit() : std::vector<block_manifest::Release>{};
  if (!recheck_game_permit(context, fresh)) {
    return fail(block_error(ErrorCode::unavailable, "the game mount is no longer current"));
  }
  return ok;
}

namespace {

// An installation whose managed change is still to be finished.
GameBlockError install_recovery_pending_error() {
  auto error = block_error(ErrorCode::unavailable, "上次安装还没收尾");
  error.reason = "install_recovery_pending";
  return error;
}

bool managed_install_unfinished_of(const GameHost& host, std::string_view install_id) {
  const auto& probe = host.services().managed_install_unfinished;
  return probe && probe(install_id);
}

// The answer an installation's interrupted managed change gives, once the
// managed service tried to finish it; none when nothing is left.
std::optional<GameBlockError> managed_interruption_error(const GameHost& host, std::string_view install_id) {
  const auto& settle = host.services().managed_install_interruption;
  ManagedInterruption state = ManagedInterruption::none;
  if (settle) {
    state = settle(install_id);
  } else if (managed_install_unfinished_of(host, install_id)) {
    state = ManagedInterruption::unfinished;
  }
  switch (state) {
    case ManagedInterruption::none: return std::nullopt;
    case ManagedInterruption::unfinished: return install_recovery_pending_error();
    case ManagedInterruption::files_in_use: {
      auto error = block_error(ErrorCode::unavailable, "有文件被占用，请关掉游戏或杀毒软件后再试");
      error.reason = "install_recovery_pending";
      return error;
    }
  }
  return install_recovery_pending_error();
}

// What a managed state request adds to the refresh: the installation whose
// launchability it decided, and the exit code of its latest run.
struct ManagedStateMark {
  std::string install_id;
  bool can_launch = false;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> diagnosis_id;
};

Result<json::Value, GameBlockError> refresh_game_block_state_marked(GameHost& host, GameWorking& working,
                                                                    const Settings& settings,
                                                                    const ManagedStateMark* mark);

}  // namespace

Result<json::Value, GameBlockError> refresh_game_block_state(GameHost& host, GameWorking& working,
                                                             const Settings& settings) {
  return refresh_game_block_state_marked(host, working, settings, nullptr);
}

namespace {

Result<json::Value, GameBlockError> refresh_game_block_state_marked(GameHost& host, GameWorking& working,
                                                                    const Settings& settings,
                                                                    const ManagedStateMark* mark) {
  const auto& description = host.description();
  launch::poll_close_operation(working.game);
  const auto& registry = ensure_registry(host, working, false);
  auto selection = resolve_game_selection(registry, description, settings, std::nullopt);
  if (!selection) return fail(std::move(selection).error());
  if (mark && selection->install_id && *selection->install_id == mark->install_id) {
    selection->can_launch = mark->can_launch;
  }

  observe_sessions(host, working, *selection);
  auto [uncertain, running] =
      launch::list_running_sessions(working.game.sessions, working.game.closing_process, windows_of(host));
  const bool pending =
      working.game.last_operation && working.game.last_operation->state == launch::OperationState::pending;
  if (uncertain || pending) {
    selection->can_launch = false;
  } else if (selection->install_id) {
    const bool selected_runs = std::any_of(running.begin(), running.end(), [&](const launch::RunningSession& s) {
      return s.install_id ? *s.install_id == *selection->install_id : s.version_id == selection->version_id;
    });
    if (selected_runs) selection->can_launch = false;
  }

  json::Object body;
  body.insert_or_assign("versions", versions_list(description));
  if (has_folder_scan(description)) body.insert_or_assign("folderScan", true);
  if (description.gameKey == "gta6") body.insert_or_assign("launchWithoutSavedOptions", true);
  // VevidovORO's page shows whether its installed build and runtime files
  // are the runtime package's; the check is part of the published state, so
  // a change of either moves the revision.
  if (description.gameKey == "pbz" && host.services().pbz_build_check) {
    body.insert_or_assign("compatibility",
                          launch::pbz_build_check_view(host.services().pbz_build_check(selection->directory)));
  }
  body.insert_or_assign("selection", write_game_selection(*selection));
  body.insert_or_assign("observation", games::observation_text(uncertain ? games::Observation::unknown : games::Observation::known));
  json::Array running_views;
  for (const auto& session : running) running_views.push_back(launch::running_session_view(session));
  body.insert_or_assign("running", std::move(running_views));
  json::Value last = working.game.last_operation ? operation_view(*working.game.last_operation) : json::Value(nullptr);
  if (mark && mark->exit_code && last.is_object()) last.as_object().insert_or_assign("exitCode", *mark->exit_code);
  if (mark && mark->diagnosis_id && last.is_object()) {
    last.as_object().insert_or_assign("diagnosisId", *mark->diagnosis_id);
  }
  body.insert_or_assign("lastOperation", std::move(last));
  json::Value published(std::move(body));
  host.show_selection(*selection);
  working.selection = std::move(*selection);
  if (!working.published || !(*working.published == published)) {
    working.published = published;
    working.revision += 1;
  }
  json::Value answer = *working.published;
  answer.as_object().insert_or_assign("revision", working.revision);
  return answer;
}

// The state of a verified GTA6 installation under the vantle runtime: the
// page's scope and the installation's slot checked again, then the state
// with the installation launchable only when its runtime program is there,
// and with the latest run's exit code for a page that may read logs.
// `not_installed` and `unavailable` answers send the caller to the plain
// state.
Result<json::Value, GameBlockError> read_managed_install_state(GameHost& host, const Settings& settings,
                                                               bool rescan, const GameCallContext& context) {
  struct Referenced {
    std::string version_id;
    std::string install_id;
    std::string folder;
  };
  auto referenced = host.with_working([&](GameWorking& working) -> Result<Referenced, GameBlockError> {
    ensure_registry(host, working, rescan);
    auto selection = resolve_game_selection(*working.registry, host.description(), settings, std::nullopt);
    if (!selection) return fail(std::move(selection).error());
    if (!selection->install_id || selection->install_id->empty()) {
      return fail(block_error(ErrorCode::not_installed, "no verified installation"));
    }
    return Referenced{selection->version_id, *selection->install_id, selection->directory.value_or("")};
  });
  if (!referenced) return fail(std::move(referenced).error());
  if (host.game_key() != "gta6" || context.game_key != host.game_key() ||
      context.epoch != std::to_string(account_generation_of(context))) {
    return fail(block_error(ErrorCode::not_permitted, "the installed launch is outside the current scope"));
  }
  const auto& services = host.services();
  if (auto interrupted = managed_interruption_error(host, referenced->install_id)) return fail(std::move(*interrupted));
  auto slot = services.managed_slot(referenced->install_id, referenced->folder);
  if (!slot) return fail(block_error(ErrorCode::not_installed, "this installation has no approved Vantle slot"));
  const auto runtime_root = *slot / "Vantle";
  auto program = platform::metadata_no_follow(runtime_root / "bin" / "vantle.exe");
  ManagedStateMark mark;
  mark.install_id = referenced->install_id;
  mark.can_launch = program && program->is_regular();
  if (holds_grant(context.permit, "logsread") && services.latest_run_exit_code) {
    mark.exit_code = services.latest_run_exit_code(referenced->install_id, runtime_root);
    // Classified by the selected version's exit rules, as far as they
    // tell without reading the run's logs.
    const auto& versions = host.description().versions;
    const auto version = std::find_if(versions.begin(), versions.end(), [&](const auto& candidate) {
      return candidate.versionId == referenced->version_id;
    });
    if (mark.exit_code && version != versions.end()) {
      mark.diagnosis_id = logs::diagnose_exit_code_without_logs(*mark.exit_code, version->exitCodeRules);
    }
  }
  return host.with_working([&](GameWorking& working) -> Result<json::Value, GameBlockError> {
    auto selection = resolve_game_selection(*working.registry, host.description(), settings, std::nullopt);
    if (!selection) return fail(std::move(selection).error());
    if (!selection->install_id || *selection->install_id != referenced->install_id) {
      return fail(block_error(ErrorCode::unavailable, "the installation selection changed"));
    }
    RIDOD_TRY_VOID(resolve_registered_version(host.description(), selection->version_id));
    if (!selection->directory) {
      return fail(block_error(ErrorCode::not_installed, "the selected installation is unavailable"));
    }
    return refresh_game_block_state_marked(host, working, settings, &mark);
  });
}

}  // namespace

Result<json::Value, GameBlockError> run_game_action(GameHost& host, const Request& request, const Settings& settings,
                                                    const std::optional<ApprovedManagedLaunch>& approved_launch) {
  return host.with_working([&](GameWorking& working) -> Result<json::Value, GameBlockError> {
    launch::poll_close_operation(working.game);
    const auto kind = request.kind;
    const auto flavor = flavor_of(host.game_key());
    auto answer_close = [&]() -> Result<json::Value, GameBlockError> {
      const auto args = std::visit([](const auto& record) { return json::to_value(record); }, request.args);
      if (!args) return fail(could_not_return_state());
      return launch::run_close_action(working.game, host.operation_host(), request_name(kind), *args, flavor,
                                      windows_of(host));
    };
    if (kind == RequestKind::close_status || kind == RequestKind::close_force || kind == RequestKind::close_cancel) {
      return answer_close();
    }
    if (kind != RequestKind::state && working.game.last_operation &&
        working.game.last_operation->state == launch::OperationState::pending) {
      return fail(block_error(ErrorCode::busy, "another action is pending for this game"));
    }
    ensure_registry(host, working, kind == RequestKind::rescan);
    switch (kind) {
      case RequestKind::state:
      case RequestKind::rescan:
        return refresh_game_block_state(host, working, settings);
      case RequestKind::select_version: {
        auto selection = resolve_game_selection(*working.registry, host.description(), settings,
                                                std::get<SelectArgs>(request.args).version_id);
        if (!selection) return fail(std::move(selection).error());
        return write_game_selection(*selection);
      }
      case RequestKind::pick_directory:
      case RequestKind::select_found_directory:
        return choose_directory(host, working, std::get<DirectoryArgs>(request.args), kind);
      case RequestKind::inspect_directory: {
        auto versions =
            find_versions_at_directory(*working.registry, host.description(), std::get<DirectoryArgs>(request.args));
        if (!versions) return fail(std::move(versions).error());
        json::Array list;
        for (const auto& id : *versions) list.push_back(json::Object{{"versionId", id}});
        return json::Value(std::move(list));
      }
      case RequestKind::find_directory:
        return games::empty_folder_search_result();
      case RequestKind::launch_options:
      case RequestKind::set_launch_options:
      case RequestKind::compatibility:
        return fail(block_error(ErrorCode::unavailable, "the verified launch context is unavailable"));
      case RequestKind::launch:
        return run_registered_launch(host, working, std::get<LaunchArgs>(request.args), settings, approved_launch);
      case RequestKind::close:
      case RequestKind::stop_target:
        return answer_close();
      case RequestKind::close_status:
      case RequestKind::close_force:
      case RequestKind::close_cancel:
        break;
    }
    return answer_close();
  });
}

Result<std::optional<ApprovedManagedLaunch>, GameBlockError> approve_managed_launch_warnings(
    GameHost& host, const Settings& settings, const LaunchArgs& args, const std::function<bool()>& still_current,
    const std::optional<PlannedManagedLaunch>& planned, const GraphicsReader& read_graphics) {
  const auto& services = host.services();
  // A launch the runner refuses anyway asks nothing.
  if (host.game_key() != "gta6" || !services.managed_slot || args.without_mods || args.skip_saved_launch_options ||
      (args.compatibility_plan_id && !planned)) {
    return std::optional<ApprovedManagedLaunch>{};
  }
  // With a plan its options, without one the saved options still
  // available.
  const auto graphics = read_graphics_selection(read_graphics);
  auto built = build_page_managed_launch(
      host, settings, args.version_id, args.install_id,
      planned ? std::optional<std::map<std::string, json::Value>>(planned->options) : std::nullopt, graphics);
  if (!built) {
    if (planned || built.error() == PageManagedFailure::save_scope_unavailable) return fail(plan_not_current());
    if (built.error() == PageManagedFailure::options_refused) {
      return fail(block_error(ErrorCode::invalid_params,
                              "launch options are outside the current signed catalog or available values"));
    }
    return std::optional<ApprovedManagedLaunch>{};
  }
  // What the plan checked is what would start now.
  if (planned) {
    auto digest = page_observed_digest(*built, planned->scope);
    if (!digest || *digest != planned->digest) return fail(plan_not_current());
  }
  // A launch its declaration blocks is not offered to the player.
  if (built->launch.blocked()) return fail(plan_not_current());
  ApprovedManagedLaunch approved{built->installation.install_id, built->slot, built->launch.digest,
                                 built->launch.option_values};
  approved.graphics = built->graphics;
  approved.read_graphics = read_graphics;
  if (built->launch.warnings.empty()) return std::optional<ApprovedManagedLaunch>(std::move(approved));
  if (!services.confirm_launch_warnings ||
      !services.confirm_launch_warnings("启动前提醒", launch::launch_warning_text(built->launch.warnings))) {
    return fail(block_error(ErrorCode::cancelled, "the player cancelled the warning"));
  }
  // The dialog may have been open for long.
  if (still_current && !still_current()) return fail(plan_not_current());
  return std::optional<ApprovedManagedLaunch>(std::move(approved));
}

Result<std::optional<async::NamedExclusiveGuard>, GameBlockError> lock_page_launch_save_files(
    const GameHost& host, const std::optional<ApprovedManagedLaunch>& approved) {
  if (!approved) return std::optional<async::NamedExclusiveGuard>{};
  // A checked save scope holds its save files itself, from the start
  // until the launch's operation settles.
  if (approved->save_scope && approved->save_scope->scope) return std::optional<async::NamedExclusiveGuard>{};
  auto files = saves::try_lock_gta6_save_files(host.services().coordinator.get(),
                                               approved->slot / "Vantle" / "data" / "7952987A");
  if (!files) {
    if (files.error() == saves::SaveLockError::busy) return fail(block_error(ErrorCode::busy, "本机存档正在写入"));
    return fail(block_error(ErrorCode::unavailable, "installation coordinator unavailable"));
  }
  return std::optional<async::NamedExclusiveGuard>(std::move(*files));
}

// The page's scope texts against the save scope worked out now; a scope
// with an unfinished restore has it finished first, while no lock of the
// launch is held (the restore takes the installation's own).
Result<CheckedSaveScope, GameBlockError> check_launch_save_scope(GameHost& host, const LaunchArgs& args,
                                                                 std::uint64_t account_generation,
                                                                 const std::optional<launch::LaunchLogin>& login) {
  const auto& services = host.services();
  auto computed = services.page_launch_save_scope(args.install_id, account_generation, login);
  if (!computed) return fail(stale_launch_plan());
  RIDOD_TRY_VOID(launch::check_page_launch_scope(*computed, args.scope, args.revision));
  if (*computed) {
    std::error_code error;
    const bool pending = std::filesystem::symlink_status((*computed)->restore_record, error).type() !=
                         std::filesystem::file_type::not_found;
    if (pending && (!services.finish_pending_profile_restore || services.finish_pending_profile_restore(**computed))) {
      return fail(block_error(ErrorCode::unavailable, "当前档案的存档还原尚未完成"));
    }
  }
  return CheckedSaveScope{std::move(*computed)};
}

namespace {

// What the page's checks of a GTA6 launch found: the plan taken (none
// without a plan id) and the save scope checked (none without the saves'
// scope lookup).
struct PageLaunchChecks {
  std::optional<PlannedManagedLaunch> planned;
  std::optional<CheckedSaveScope> checked;
};

// The page's checks of a GTA6 launch before its approval: the mods switch,
// the selection, the save scope and, with a plan id, the plan taken under
// that scope's texts (used up whatever follows). The scope is checked
// before the plan is taken, so a page sending stale texts keeps its plan.
Result<PageLaunchChecks, GameBlockError> take_page_launch_plan(GameHost& host, const Settings& settings,
                                                               const LaunchArgs& args,
                                                               const GameCallContext& context) {
  if (args.without_mods && (!args.skip_saved_launch_options || !args.compatibility_plan_id)) {
    return fail(block_error(ErrorCode::invalid_params,
                            "launch options are outside the current signed catalog or available values"));
  }
  auto target = select_target_of(host, settings, args.version_id, args.install_id);
  if (!target) {
    if (args.compatibility_plan_id) return fail(plan_not_current());
    return fail(std::move(target).error());
  }
  auto version = resolve_registered_version(host.description(), args.version_id);
  if (!version) return fail(std::move(version).error());
  if (target->install_id.empty()) return fail(block_error(ErrorCode::not_installed, "no verified installation"));
  PageLaunchChecks checks;
  // Without the local saves' scope the computed scope is empty: a page
  // may carry none, or exactly it, and a version that declares saves does
  // not start. With it, the scope is checked against the saves' own.
  if (!host.services().page_launch_save_scope) {
    if (page_launch_declares_saves(**version)) return fail(plan_not_current());
    if (args.scope.has_value() != args.revision.has_value() || (args.scope && !args.scope->empty()) ||
        (args.revision && !args.revision->empty())) {
      return fail(plan_not_current());
    }
  } else {
    checks.checked = RIDOD_TRY(check_launch_save_scope(host, args, account_generation_of(context),
                                                        launch_login_of(context)));
  }
  if (!args.compatibility_plan_id) return checks;
  const auto scope_texts = checks.checked ? scope_digest_of(checks.checked->scope) : launch::ScopeDigest{};
  auto plan = host.launch_plans().take(*args.compatibility_plan_id,
                                       page_launch_plan_key(context, *target, args.without_mods, scope_texts));
  if (!plan) return fail(std::move(plan).error());
  const auto* digest = plan->launch.is_object() ? plan->launch.as_object().find("digest") : nullptr;
  if (digest == nullptr || !digest->is_string()) return fail(plan_not_current());
  PlannedManagedLaunch planned{digest->as_string(), {}, scope_texts};
  if (const auto* options = plan->launch.as_object().find("options"); options != nullptr && options->is_object()) {
    for (const auto& [id, value] : options->as_object()) planned.options.insert_or_assign(id, value);
  }
  checks.planned = std::move(planned);
  return checks;
}

// The one folder the host's settings hold for a version: the one
// remembered for it, else the current folder when it is that version's (or
// of no version in a description with a single version).
std::optional<std::string> held_folder_of(const Settings& settings, const std::string& version_id,
                                          std::size_t version_count) {
  if (auto it = settings.remembered.find(version_id); it != settings.remembered.end()) return it->second;
  if (settings.current && (settings.current->version_id == version_id ||
                           (!settings.current->version_id && version_count == 1))) {
    return settings.current->directory;
  }
  return std::nullopt;
}

}  // namespace

Result<json::Value, GameBlockError> handle_game_request(GameHost& host, const Settings& settings,
                                                        const Request& request, const GameCallContext& context) {
  RIDOD_TRY_VOID(check_game_mount_current(host, context));
  if (request.kind == RequestKind::find_directory) {
    const auto& args = std::get<ScanArgs>(request.args);
    if (args.automatic && (settings.current || !settings.remembered.empty())) {
      return games::empty_folder_search_result();
    }
    if (args.version_id) RIDOD_TRY_VOID(resolve_registered_version(host.description(), *args.version_id));
    const auto& search = host.services().folder_search;
    if (!search) return fail(folder_search_error(""));
    // The folder the host holds for the version is rechecked first, ahead
    // of the page's own remembered list.
    ScanArgs searched = args;
    if (args.version_id) {
      if (auto held = held_folder_of(settings, *args.version_id, host.description().versions.size())) {
        searched.remembered_directories.insert(searched.remembered_directories.begin(), std::move(*held));
      }
    }
    auto found = search(host.description(), searched,
                        [&host, &context] { return check_game_mount_current(host, context).has_value(); });
    if (!found) return fail(folder_search_error(found.error()));
    return std::move(*found);
  }
  if (!host.services().coordinator) {
    return fail(block_error(ErrorCode::unavailable, "installation coordinator unavailable"));
  }
  switch (request.kind) {
    case RequestKind::rescan:
    case RequestKind::state: {
      if (host.game_key() == "gta6" && host.services().managed_slot) {
        auto managed = read_managed_install_state(host, settings, request.kind == RequestKind::rescan, context);
        if (managed || (managed.error().code != ErrorCode::not_installed &&
                        managed.error().code != ErrorCode::unavailable)) {
          return managed;
        }
      }
      return run_game_action(host, request, settings);
    }
    case RequestKind::launch: {
      const auto& args = std::get<LaunchArgs>(request.args);
      if (host.game_key() == "pbz" && (args.without_mods || args.scope || args.revision)) {
        return fail(block_error(ErrorCode::not_permitted, "a managed GTA6 launch is required"));
      }
      if (host.game_key() == "pbz") {
        auto target = host.with_working([&](GameWorking& working) {
          ensure_registry(host, working, false);
          return select_game_target(*working.registry, host.description(), settings, working.last_verified,
                                    args.version_id, args.install_id);
        });
        if (!target) return fail(std::move(target).error());
        RIDOD_TRY_VOID(resolve_registered_version(host.description(), args.version_id));
        const auto fresh = context.reread_permit ? context.reread_permit() : std::vector<block_manifest::Release>{};
        if (!recheck_game_permit(context, fresh)) {
          return fail(block_error(ErrorCode::unavailable, "the game mount is no longer current"));
        }
      }
      PageLaunchChecks checks;
      if (host.game_key() == "gta6") checks = RIDOD_TRY(take_page_launch_plan(host, settings, args, context));
      auto& planned = checks.planned;
      auto& checked = checks.checked;
      // The slot is not looked up while the installation's last managed
      // change is unfinished; a plan taken is used up all the same.
      if (host.game_key() == "gta6") {
        if (auto interrupted = managed_interruption_error(host, args.install_id)) {
          if (args.compatibility_plan_id) return fail(plan_not_current());
          return fail(std::move(*interrupted));
        }
      }
      auto approved = approve_managed_launch_warnings(
          host, settings, args,
          [&host, &context] {
            const auto fresh =
                context.reread_permit ? context.reread_permit() : std::vector<block_manifest::Release>{};
            return check_game_mount_current(host, context).has_value() &&
                   recheck_game_permit(context, fresh).has_value();
          },
          planned, context.read_graphics);
      if (!approved) return fail(std::move(approved).error());
      if (*approved && checked) (*approved)->save_scope = std::move(checked);
      auto save_files = RIDOD_TRY(lock_page_launch_save_files(host, *approved));
      return run_game_action(host, request, settings, *approved);
    }
    case RequestKind::launch_options:
      return answer_launch_options(host, settings, std::get<Target>(request.args), context);
    case RequestKind::set_launch_options:
      return save_launch_options(host, settings, std::get<SetLaunchOptions>(request.args), context);
    case RequestKind::compatibility:
      return answer_compatibility(host, settings, std::get<CompatibilityArgs>(request.args), context);
    default:
      return run_game_action(host, request, settings);
  }
}

}  // namespace ridod::blocks::game
