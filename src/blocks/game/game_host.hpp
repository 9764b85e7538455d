// The game block host: the back end of a signed game page. The page never
// reaches the back end itself; the front end relays each of its requests
// as one call of `block_preview_game`, and this host admits the call and
// answers it with the page's game state or a game block error
// {code, message, reason?}.
//
// Admission, in order, each first failure ending the call: the caller is
// the main window at the app's own origin (checked by the command); a page
// is mounted under the call's generation; its permit is still current; the
// call carries the permit's page digest byte for byte; the permit grants
// "game"; the page came with an accepted game description, or it is the
// GTA6 page whose permit carries the digest of the built-in description.
//
// One `GameHost` serves one mounted page generation (the built-in host is
// kept across generations): its version registry, the page's selection,
// the process sessions of its game, the close attempt and the last
// operation, and the state it published last with its revision. The
// revision rises by one exactly when the published state changes, so the
// page can tell a newer state from a repeat. Nothing of it is written to
// disk; a restart begins from an empty host.
//
// All work runs on the blocking pool. The host's working-state lock
// serialises the requests of one page; the slot lock is only held while
// the host for a call is chosen.
#pragma once

#include "commands/launch/launch_plans.hpp"
#include "blocks/game/managed_launch.hpp"
#include "blocks/logs/run_writer.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blocks/game/game_requests.hpp"
#include "blocks/game/installations.hpp"
#include "blocks/permit/permit.hpp"
#include "commands/launch/game_actions.hpp"
#include "commands/launch/game_sessions.hpp"
#include "commands/launch/launch_target.hpp"
#include "commands/launch/saved_options.hpp"
#include "commands/launch/pbz_build_check.hpp"
#include "core/async/named_locks.hpp"
#include "core/json/json.hpp"
#include "platform/desktop/desktop.hpp"
#include "platform/process_list.hpp"

namespace ridod::blocks::game {

// {"code","message"[,"reason"]}
json::Value write_game_block_error(const GameBlockError& error);

// The automatic backup of one launch, made ready before the game starts:
// told the started game's process id (none when the game is found only
// later), or that the start failed, so that its record is taken back.
struct LaunchBackup {
  std::function<void(std::optional<std::uint32_t> game_pid)> started;
  std::function<void()> failed;
  // The installation lock (game key, install id) the hook already took for
  // this launch: the launch holds it instead of taking its own, to the end
  // of its operation, so nothing that waits for it runs in between. None:
  // the launch takes the lock itself.
  std::shared_ptr<void> install_lock;
};
// What the launch knows of the launched version for its backup: its save
// declaration (none: the version declares none).
struct LaunchBackupFacts {
  std::optional<content_rules::VersionSaveSync> save_declaration;
  // The save scope the page launch checked (the profile it starts on and
  // the sign-in that launches); none for a launch that checked none.
  std::optional<launch::PageLaunchSaveScope> save_scope;
};
// Runs before the installation lock of a managed launch; an error stops
// the launch before the game starts; none: the launch has no backup.
using PrepareLaunchBackup = std::function<Result<std::optional<LaunchBackup>, GameBlockError>(
    std::string_view game_key, const VerifiedInstallation& installation, const LaunchBackupFacts& facts)>;

// A managed GTA6 run just started and verified: what its run record is
// opened with.
struct ManagedRunStart {
  std::string install_id;
  std::filesystem::path runtime_root;
  std::string operation_id;
  std::string game_digest;  // the page's game description digest
  std::uint32_t pid = 0;
  // The version's log sources and the baselines of its tracked logs, with
  // the time they were taken, just before the runtime started.
  std::vector<content_rules::LogSource> log_sources;
  std::vector<logs::LogBaseline> baselines;
  std::optional<payload::UtcTime> started_at;
  // The launch log the runtime writes to, when it has one: the recorder
  // then also appends the exit to it.
  std::optional<std::filesystem::path> host_log_path;
  std::shared_ptr<platform::File> host_log;
  // The texts of the save scope the launch was checked under, when it
  // checked one: the run is that profile's.
  std::optional<ProfileToken> profile;
};

// What a host asks of the application. Empty members are services the
// program does not offer (then the request they serve says so).
// Where an installation's interrupted managed change stands.
enum class ManagedInterruption : std::uint8_t { none, unfinished, files_in_use };

// How the cloud-save step before a page launch ended: the launch goes
// on, or the player cancelled it when asked about an unfinished restore.
enum class CloudLaunchStep : std::uint8_t { went_on, cancelled };

struct GameHostServices {
  // The automatic backup of a page launch; empty: launches have none.
  PrepareLaunchBackup prepare_launch_backup;
  // The cloud-save step before a managed page launch whose launch was
  // built: the installation's unfinished save restores settled (the
  // player may cancel the launch there), then the cloud-save check, run
  // holding no lock, which never stops the launch. `page_block_id` names
  // the signed block the launching page was mounted from (empty for a page
  // of no signed block). Empty: none.
  std::function<CloudLaunchStep(std::string_view game_key, const VerifiedInstallation& installation,
                                std::string_view page_block_id)>
      cloud_launch_check;
  InstallFinder find_installs;
  std::function<Result<std::vector<platform::RunningProcess>, IoError>()> snapshot_processes;
  std::shared_ptr<platform::WindowSystem> windows;
  launch::LaunchPorts ports;
  // The app-wide installation locks; none: the coordinator is missing.
  std::shared_ptr<async::NamedLockTable> coordinator;
  // The "block-game-used" event of a game that was started.
  std::function<void(std::string_view game_key)> announce_game_used;
  // Runs an operation's observation worker; empty: a thread of its own.
  std::function<void(std::function<void()>)> run_in_background;
  // The saved launch options of the installations; none: not available.
  std::shared_ptr<launch::SavedOptionsStore> saved_options;
  // The slot folder a GTA6 installation's managed runtime runs from (its
  // marker its own, its "Vantle" folder present); none: a plain launch.
  std::function<std::optional<std::filesystem::path>(std::string_view install_id,
                                                     const std::filesystem::path& game_root)>
      managed_slot;
  // True while the managed mods service holds an unfinished change of the
  // installation's files (its transaction journal is still there): its
  // state and a launch without a plan then answer {unavailable, "上次安装
  // 还没收尾", install_recovery_pending}. Empty: never unfinished.
  std::function<bool(std::string_view install_id)> managed_install_unfinished;
  // The installation's interrupted managed change, tried again by the
  // managed mods service: still unfinished answers as above, a recovery
  // refused because a file is held or the game runs answers {unavailable,
  // "有文件被占用，请关掉游戏或杀毒软件后再试", install_recovery_pending}.
  // Empty: `managed_install_unfinished` alone decides.
  std::function<ManagedInterruption(std::string_view install_id)> managed_install_interruption;
  // The launch warning dialog over the main window (title, text with one
  // line per warning; OK and Cancel), waited for by the calling thread:
  // true when the player chose OK. Empty: no dialog, a launch with
  // warnings is not started.
  std::function<bool(const std::string& title, const std::string& text)> confirm_launch_warnings;
  // Just before a managed start, with the runtime's program: the graphics
  // preference sweep and, on a machine with an integrated and a discrete
  // adapter, the discrete adapter asked for that program; failures are only
  // logged. Empty: no preference is touched.
  std::function<void(const std::filesystem::path& program)> prefer_discrete_gpu;
  // The exit code the latest run record of an installation's runtime
  // holds; none without one. Empty: the state carries no exit code.
  std::function<std::optional<std::int32_t>(std::string_view install_id, const std::filesystem::path& runtime_root)>
      latest_run_exit_code;
  // Records a managed GTA6 run (its record, "latest.json", its end); its
  // failures never stop the launch. Given a host log it owns the log's exit
  // line. Empty: runs have no record (the host appends the exit itself).
  std::function<void(const ManagedRunStart&)> record_managed_run;
  // The disk search for the folders of a game's versions: the answer, or
  // the search's own failure text ("busy", "cancelled", "scan unavailable",
  // ...). `mount_current` turns false when the page lost its mount.
  std::function<Result<json::Value, std::string>(const GameDescription& description, const ScanArgs& args,
                                                 const std::function<bool()>& mount_current)>
      folder_search;
  // The save scope of a GTA6 page launch of an installation under the
  // call's account generation and launch login (launch_plans.hpp; none
  // while signed out, or for the built-in page): none when the
  // installation keeps no saves here; a failure when it cannot be worked
  // out. Empty: a launch checks no save scope.
  std::function<Result<std::optional<launch::PageLaunchSaveScope>, GameBlockError>(
      const std::string& install_id, std::uint64_t account_generation,
      const std::optional<launch::LaunchLogin>& launch_login)>
      page_launch_save_scope;
  // Finishes the unfinished restore of the scope's saves (it takes the
  // saves' own locks, so it runs before the launch takes any); true while
  // the restore record is still there. Empty: a record left stays.
  std::function<bool(const launch::PageLaunchSaveScope&)> finish_pending_profile_restore;
  // The VevidovORO build check of the selected installation's folder (none
  // when no folder is selected), published as the state's "compatibility"
  // of a "pbz" page. Empty: the state carries no "compatibility".
  std::function<launch::PbzBuildCheck(const std::optional<std::string>& root)> pbz_build_check;
  // The runtime channel of a GTA6 installation's slot as the managed engine
  // recorded its runtime (channel, whether the DLSS files are missing);
  // none when nothing is recorded, and every launch option is then
  // "unknown". Empty: no channel is known.
  std::function<std::optional<launch::ChannelRecord>(std::string_view install_id,
                                                     const std::filesystem::path& slot)>
      managed_runtime_channel;
};

// The game library's folder scan for a page: a target from the description
// (the named version, or every version with a folder-scan rule), the page's
// remembered folders, progress to the web views through `emit`.
Result<json::Value, std::string> run_block_folder_search(
    const GameDescription& description, const ScanArgs& args, const std::function<bool()>& mount_current,
    const std::function<void(std::string_view event, json::Value payload)>& emit);

// A folder search's failure text as the page's error.
GameBlockError folder_search_error(std::string_view failure);

// The working state of one page, under the host's lock.
// The host's latest managed GTA6 start: what it started (the version,
// installation and slot), its runtime's process and the launch option
// values it was started with.
struct ManagedLaunchRecord {
  std::string version_id;
  std::string install_id;
  std::filesystem::path slot;
  std::uint32_t pid = 0;
  std::map<std::string, json::Value> options;
};

struct GameWorking {
  std::optional<ManagedLaunchRecord> managed_launch;
  std::optional<VersionRegistry> registry;
  std::optional<Selection> selection;  // the selection last published
  std::optional<VerifiedInstallation> last_verified;
  launch::GameWorkingState game;
  std::optional<json::Value> published;  // the state last published, without its revision
  std::uint64_t revision = 0;
};

enum class HostSource : std::uint8_t { accepted, builtin };

class GameHost : public std::enable_shared_from_this<GameHost> {
public:
  GameHost(std::shared_ptr<const GameDescription> description, HostSource source, std::string builtin_digest,
           std::shared_ptr<const GameHostServices> services);

  const GameDescription& description() const { return *description_; }
  const std::string& game_key() const { return description_->gameKey; }
  HostSource source() const { return source_; }
  const std::string& builtin_digest() const { return builtin_digest_; }
  // The digest of the game description in force: the built-in text's, or
  // the one the page's permit names for its accepted description.
  const std::string& description_digest() const { return builtin_digest_.empty() ? accepted_digest_ : builtin_digest_; }
  // Set by `new_game_host`, before the host is shared.
  void set_accepted_digest(std::string digest) { accepted_digest_ = std::move(digest); }
  const GameHostServices& services() const { return *services_; }
  // The identifier of the signed block this page was mounted from (the
  // mounted release's); empty for the built-in page and a synthetic mount.
  const std::string& page_block_id() const { return page_block_id_; }
  // Set once, by whoever builds the host for a mount, before it is shared.
  void name_page_block(std::string id) { page_block_id_ = std::move(id); }

  // What the operations this host begins need of it: its working state
  // under its lock (an operation's worker comes back through a weak
  // reference, so a host gone ends the worker), the process observation,
  // the "block-game-used" event and the worker's thread.
  launch::GameOperationHost operation_host();

  // The single-use plans of this page's compatibility checks.
  launch::LaunchPlanStore& launch_plans() { return launch_plans_; }

  // Runs `visit` with the working state locked.
  template <class F>
  auto with_working(F&& visit) {
    std::lock_guard lock(mutex_);
    return visit(working_);
  }

  // The selection the page was shown last, kept beside the working state
  // under a lock of its own: the other block hosts ask it from inside this
  // page's own calls (a launch's cloud check runs while the working state
  // is locked), so they must never wait for the working state.
  std::optional<Selection> shown_selection() const;
  void show_selection(const Selection& selection);

private:
  std::shared_ptr<const GameDescription> description_;
  HostSource source_;
  std::string builtin_digest_;
  std::string accepted_digest_;
  std::shared_ptr<const GameHostServices> services_;
  std::string page_block_id_;
  std::mutex mutex_;
  GameWorking working_;
  mutable std::mutex shown_mutex_;
  std::optional<Selection> shown_;
  launch::LaunchPlanStore launch_plans_;
};

std::shared_ptr<GameHost> new_game_host(std::shared_ptr<const GameDescription> accepted,
                                        std::shared_ptr<const GameHostServices> services,
                                        std::string description_digest = {});
Result<std::shared_ptr<GameHost>, GameBlockError> build_builtin_game_host(
    std::shared_ptr<const GameHostServices> services);

// Reads the player's graphics selection a call works under (the selected
// runtime channel, the adapter reference, DLSS support), each time it is
// used.
using GraphicsReader = std::function<launch::GraphicsSelection()>;

// The selection the block host's reader answers: this program keeps no
// channel the player selected and no adapter reference that outlives one
// hardware report, and does not know whether DLSS is supported, so nothing
// is selected and DLSS support is unknown.
launch::GraphicsSelection read_block_host_graphics_selection();

// What `reader` answers; without one nothing is selected and nothing known
// (as the block host's reader answers).
launch::GraphicsSelection read_graphics_selection(const GraphicsReader& reader);

// The per-call facts of a page with an accepted description.
struct GameCallContext {
  block_manifest::Release permit;  // copy of the current permit's record
  std::string game_key;            // the mount's
  // Reads the page's permit again: its records (none when it cannot be read).
  std::function<std::vector<block_manifest::Release>()> reread_permit;
  std::string scope;  // preview identity : generation : account : mount's recorded value
  std::string epoch;  // sign-in login as decimal, "0" when signed out
  // The running preview host's identity text (the first part of `scope`):
  // with the login, the launch login a page launch's save identity names.
  std::string host_instance;
  // The block host's graphics reader; empty: nothing selected, nothing
  // known (as the block host's reader answers).
  GraphicsReader read_graphics;
};

// The graphics selection of a call, read through its context's reader.
launch::GraphicsSelection graphics_selection_of(const GameCallContext& context);

struct ScopeTexts {
  std::string scope;
  std::string epoch;
};
// The context's scope texts when a record of the fresh read equals its
// permit copy and the copy holds "game"; none otherwise.
std::optional<ScopeTexts> recheck_game_permit(const GameCallContext& context,
                                              const std::vector<block_manifest::Release>& fresh);
Result<void, GameBlockError> check_game_mount_current(const GameHost& host, const GameCallContext& context);

// The host the slot keeps, and who built it.
struct GameHostSlot {
  std::mutex mutex;
  HostSource kind = HostSource::accepted;
  std::uint32_t generation = 0;
  std::shared_ptr<GameHost> host;
  // The preview host's identity text, the first part of a call's scope.
  std::string preview_identity;
};

// The installation a call of another block host names, checked against
// the selection the game page the slot holds was shown last (never
// waiting for the page's working state): no page, a page of another
// game, or a signed page of another generation is unavailable; then as
// `check_selection_names_installation`.
Result<VerifiedInstallation, payload::TaskError> check_selected_installation(GameHostSlot& slot,
                                                                            std::string_view game_key,
                                                                            std::uint32_t generation,
                                                                            std::string_view install_id);

// The state the page sees, refreshed: the revision rises when it changed.
// Builds the registry first when the host has none.
Result<json::Value, GameBlockError> refresh_game_block_state(GameHost& host, GameWorking& working,
                                                             const Settings& settings);

// The game action runner: every request of the built-in page, and the
// selection, directory, launch, close and stop requests of the others.
// A managed GTA6 launch as the player approved it: the slot it was built
// from and its digest.
// The save scope a page launch checked against the page's texts; its
// scope none when the installation keeps no saves here.
struct CheckedSaveScope {
  std::optional<launch::PageLaunchSaveScope> scope;
};

struct ApprovedManagedLaunch {
  std::string install_id;
  std::filesystem::path slot;
  std::string digest;
  // The launch option values it was built with.
  std::map<std::string, json::Value> options;
  // Set once the save scope was checked for this launch.
  std::optional<CheckedSaveScope> save_scope;
  // The graphics selection it was built under, and the reader the start
  // asks again: a selection changed since starts nothing.
  launch::GraphicsSelection graphics;
  GraphicsReader read_graphics;
};

// `approved_launch`: the managed GTA6 launch whose warnings the player
// confirmed, or that had none (see `approve_managed_launch_warnings`).
Result<json::Value, GameBlockError> run_game_action(
    GameHost& host, const Request& request, const Settings& settings,
    const std::optional<ApprovedManagedLaunch>& approved_launch = std::nullopt);

// The managed launch of a page's chosen GTA6 installation, built from its
// slot: the installation, the slot folder and the launch.
struct PageManagedLaunch {
  VerifiedInstallation installation;
  std::filesystem::path slot;
  ManagedLaunchTarget launch;
  launch::GraphicsSelection graphics;  // the selection it was built under
};
// Why none was built: the selection or its registered launch is gone, the
// installation has no slot, the slot's runtime could not be built, the
// chosen launch options were refused, or the save scope whose folder the
// runtime would work in could not be worked out.
enum class PageManagedFailure : std::uint8_t { no_target, no_slot, not_built, options_refused, save_scope_unavailable };
// `chosen`: the launch option values to build with; none: the saved ones
// still available on this machine under `graphics`.
Result<PageManagedLaunch, PageManagedFailure> build_page_managed_launch(
    GameHost& host, const Settings& settings, std::string_view version_id, std::string_view install_id,
    const std::optional<std::map<std::string, json::Value>>& chosen, const launch::GraphicsSelection& graphics);

// The launch options of a managed start of `version` in `folder`: the
// version's options, `chosen` (none: the saved values that are still
// available) and the availability map under the slot's runtime channel
// (none known: every option "unknown") and the graphics selection.
ManagedLaunchOptions managed_launch_options_for(const GameHost& host, const GameVersion& version,
                                                const std::string& folder,
                                                const std::optional<std::map<std::string, json::Value>>& chosen,
                                                const std::optional<launch::ChannelRecord>& channel,
                                                const launch::GraphicsSelection& graphics);

// The declaration inputs of a managed start of `installation` beside its
// slot's files: its identity, the host's description digest, the channel
// the graphics selection names and the slot's recorded runtime channel.
ManagedLaunchDeclaration managed_launch_declaration_of(const GameHost& host, const VerifiedInstallation& installation,
                                                       const std::optional<launch::ChannelRecord>& channel,
                                                       const launch::GraphicsSelection& graphics);

// The runtime channel the host's services know for the installation's
// slot; none without one.
std::optional<launch::ChannelRecord> managed_runtime_channel_of(const GameHost& host, std::string_view install_id,
                                                                const std::filesystem::path& slot);

// A compatibility plan a launch took: the digest it pinned and the launch
// option values it was checked with.
struct PlannedManagedLaunch {
  std::string digest;
  std::map<std::string, json::Value> options;
  // The save scope texts the plan was checked (and taken) under; the
  // digest pins them with the launch.
  launch::ScopeDigest scope;
};

// Before a GTA6 launch from its slot, with no lock of the host held: the
// managed launch is built, and when it carries warnings the player is asked
// ("启动前提醒"); Cancel answers {cancelled, "the player cancelled the
// warning"}, a page no longer current afterwards {unavailable, "the
// compatibility plan is no longer current"}. Answers the slot and digest
// of the approved launch; none when no managed launch could be built (the
// launch itself then answers whatever stops it).
// `planned`: the compatibility plan the launch took; the launch built now
// with its options must have its digest, else {unavailable, "the
// compatibility plan is no longer current"}. Without a plan the saved
// options still available are used, and options refused answer
// {invalid_params, "launch options are outside the current signed catalog
// or available values"}. The launch is built under the graphics selection
// `read_graphics` answers (empty: nothing selected, nothing known), which
// is part of what a plan pinned.
Result<std::optional<ApprovedManagedLaunch>, GameBlockError> approve_managed_launch_warnings(
    GameHost& host, const Settings& settings, const LaunchArgs& args, const std::function<bool()>& still_current,
    const std::optional<PlannedManagedLaunch>& planned, const GraphicsReader& read_graphics);

// The handler of pages with an accepted description.
Result<json::Value, GameBlockError> handle_game_request(GameHost& host, const Settings& settings,
                                                        const Request& request, const GameCallContext& context);

Result<Request, GameBlockError> read_game_request_value(const json::Value& value);
Result<Settings, GameBlockError> read_game_folder_settings(const json::Value& value);

Result<json::Value, GameBlockError> apply_game_host_call(GameHost& host, const json::Value& settings,
                                                         const json::Value& request, const GameCallContext& context);

// `block_preview_game` after its caller check, on a blocking-pool thread.
Result<json::Value, GameBlockError> run_game_block_call(const BlockApp& app, GameHostSlot& slot,
                                                        std::shared_ptr<const GameHostServices> services,
                                                        std::uint32_t generation, std::string_view page_sha256,
                                                        const json::Value& settings, const json::Value& request,
                                                        Instant now);

}  // namespace ridod::blocks::game
