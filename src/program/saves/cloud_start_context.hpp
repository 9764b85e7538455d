// The cloud-start context of a GTA6 install: the facts the launch check,
// the checkpoint import and the restore for launch agree on before they
// touch the install's save folder, captured once and checked again just
// before anything changes.
//
// What the unit promises:
// - Only "gta6" has a context; the context is built in one order of
//   checks, each failure its task error code: another game, or a block
//   that does not grant the install its save backups, "unavailable";
//   the current save identity unreadable: that failure's code; no install
//   "not_installed"; the local save status unreadable: its code; a status
//   of another install "unavailable"; the install's managed installation
//   unresolved: its code (an engine code beyond the task codes "busy"),
//   none "not_installed"; the GTA6 block not loaded "unavailable" (another
//   lookup failure its code), no entry of the block for the install
//   "unavailable"; the save members the installed version declares not
//   all among the save root's folders, or the local snapshots unreadable,
//   "unavailable". Nothing is written.
// - The members are the installed version's declared save members, in the
//   declaration's order, each with the save root's folder of that id: the
//   import restores exactly those.
// - Two contexts are equal when every field is, paths compared after
//   normalisation: a snapshot taken, a member root or save folder moved,
//   the install's saved launch options changed, another profile make them
//   differ.
// - The re-check builds the context again: a failure or a difference is
//   `context_changed`; then the game running from the install (or a
//   process test that fails) is `game_running`; otherwise `ok`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blocks/configuration/config_installation.hpp"
#include "blocks/foundation/task_kinds.hpp"
#include "blocks/saves/local/local_saves.hpp"
#include "commands/launch/saved_options.hpp"
#include "core/base/result.hpp"
#include "core/payload/task_error.hpp"

namespace ridod::program {

// One save member root: its name and absolute folder.
struct CloudStartMember {
  std::string name;
  std::filesystem::path folder;
};

struct CloudStartContext {
  // The current GTA6 save identity: account name, profile name and key.
  blocks::ProfileToken identity;
  std::string install_id;
  std::filesystem::path install_folder;
  // The game block's entry of the install: its folder, installed version
  // and the launch options saved for it.
  std::filesystem::path entry_folder;
  std::string entry_version;
  launch::SavedOptions entry_options;
  // The install's managed installation: its game folder and runtime root.
  std::filesystem::path managed_game_folder;
  std::filesystem::path managed_runtime_root;
  // The local save status: the save folder and the local snapshot folder.
  std::filesystem::path save_folder;
  std::filesystem::path snapshots_folder;
  std::vector<CloudStartMember> members;
  // The install's local snapshots by name, sorted.
  std::vector<std::string> snapshots;
  // The local saves operation journal, and the folder local restores name.
  std::filesystem::path journal_path;
  std::filesystem::path restore_folder;
};
bool operator==(const CloudStartContext& a, const CloudStartContext& b);

// The launch request as the game page hands it over.
struct CloudStartRequest {
  std::string game_key;
  std::uint64_t account = 0;
  // The sign-in generation the launch began under.
  std::uint64_t generation = 0;
  // The install, none when the page has none.
  std::optional<std::string> install_id;
  std::filesystem::path install_folder;
  // The signed block the launching page was mounted from; empty: none.
  std::string block_id;
};

// The mounted GTA6 block's entry of an install: its folder, the version
// installed there, that version's declared save member ids (the
// description's save declaration, in its order; none declared: empty) and
// the launch options saved for the install's folder.
struct CloudInstallEntry {
  std::filesystem::path folder;
  std::string version_id;
  std::vector<std::string> member_ids;
  launch::SavedOptions options;
};

// Where the install's facts beyond its saves come from.
struct CloudInstallSources {
  // The managed installation (the managed service's codes: 0 to 8 the task
  // codes, higher ones the engine's own); none when it has none.
  std::function<blocks::config::ManagedInstallAnswer(const payload::Scope&)> managed_install;
  // The block's entry of the install; none when the block lists no such
  // install; a failure when the block is not loaded (or another lookup
  // fails).
  std::function<Result<std::optional<CloudInstallEntry>, payload::TaskError>(const payload::Scope&)> install_entry;
  // The install's current GTA6 cloud save identity (its default profile
  // under the sign-in); empty: no context ("unavailable").
  std::function<Result<blocks::ProfileToken, payload::TaskError>(const payload::Scope&)> save_identity;
};

// What the context is read from.
struct CloudStartSources {
  // Whether the game's signed block grants the install its save backups;
  // empty or false: no context ("unavailable").
  std::function<bool(const CloudStartRequest&)> grants_save_backup;
  // The current GTA6 save identity of the install.
  std::function<Result<blocks::ProfileToken, payload::TaskError>(const payload::Scope&)> save_identity;
  // The install's local save status (its save root).
  std::function<Result<blocks::saves_local::SaveRoot, payload::TaskError>(const payload::Scope&)> save_root;
  // The game (or its runtime) runs from the install; an error counts as
  // running.
  std::function<Result<bool, std::string>(const std::filesystem::path& install_folder,
                                          const std::filesystem::path& save_folder)>
      game_running;
  // The managed installation and the block's entry (empty: "unavailable").
  CloudInstallSources install;
};

// What the grant of the save backup is decided on, read for one request.
struct SaveBackupGrantFacts {
  // The install's current GTA6 save identity could be read.
  bool identity_readable = false;
  // The loaded signed GTA6 block: its identifier (its mounted release's)
  // and the features its current permit declares; none: no signed block is
  // loaded, or its permit is no longer current.
  struct LoadedBlock {
    std::string id;
    std::vector<std::string> features;
  };
  std::optional<LoadedBlock> block;
  // The block's entry of the requested install; none: the block lists no
  // such install.
  struct ListedInstall {
    // The install's managed registration (its slot binding and ledger)
    // is on record.
    bool registered = false;
    // The signed list keeps the block enabled.
    bool enabled = false;
  };
  std::optional<ListedInstall> install;
};

bool block_grants_save_backup_permission(const SaveBackupGrantFacts& facts, std::string_view page_block_id);

// The grant as the cloud-start context asks it.
using SaveBackupGrant = std::function<bool(const CloudStartRequest&)>;

Result<CloudStartContext, payload::TaskError> build_cloud_start_context(const CloudStartSources& sources,
                                                                        const CloudStartRequest& request);

// The program's sources: the save root from the local saves service, the
// install's cloud save identity as `install.save_identity` gives it, the game
// process rules, and the grant of the save backup while `save_backup_offered`
// says the mounted signed GTA6 release declares "platform.save_backup" for
// a listed, enabled block (the cloud saves' availability).
CloudStartSources program_cloud_start_sources(std::shared_ptr<blocks::saves_local::LocalSaveService> local_saves,
                                              std::function<bool()> save_backup_offered, CloudInstallSources install);

// The same with the grant asked of `grant` for each request (the program's
// launch road gives it `program_save_backup_grant`).
CloudStartSources program_granted_cloud_start_sources(std::shared_ptr<blocks::saves_local::LocalSaveService> local_saves,
                                                      SaveBackupGrant grant, CloudInstallSources install);

// The program's grant: the facts above read from the block app mounted
// now (its mount, permit and signed list) and from `install` (the save
// identity, the block's entry of the install, its managed registration).
class SignedCommandStates;
SaveBackupGrant program_save_backup_grant(std::shared_ptr<SignedCommandStates> states, CloudInstallSources install);

// The program's install sources: the managed installation from the managed
// engine's records in the local data folder, and the block's entry from the
// installs the game library finds for the mounted GTA6 page's description
// (the install whose identifier the page was given), both read on each call
// from the block app mounted then; the entry's options are those saved in
// `launch_options_folder` for its folder (none without one).
CloudInstallSources program_cloud_install_sources(
    std::shared_ptr<SignedCommandStates> states, std::filesystem::path data_folder,
    std::optional<std::filesystem::path> launch_options_folder = std::nullopt);

enum class CloudStartRecheck : std::uint8_t { ok, context_changed, game_running };
CloudStartRecheck cloud_start_precheck(const CloudStartContext& expected, const CloudStartSources& sources,
                                       const CloudStartRequest& request);
// The same for a step that is itself taking the local snapshot `own`: that
// snapshot's folder, present or not, is no change.
CloudStartRecheck cloud_start_precheck_taking(const CloudStartContext& expected, const CloudStartSources& sources,
                                              const CloudStartRequest& request, const std::string& own);

}  // namespace ridod::program
