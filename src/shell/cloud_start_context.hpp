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
//   of another install "unavailable"; the local snapshots unreadable
//   "unavailable". Nothing is written.
// - Two contexts are equal when every field is, paths compared after
//   normalisation: a snapshot taken, a member root or save folder moved,
//   another profile make them differ.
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
#include <vector>

#include "blocks/foundation/task_kinds.hpp"
#include "blocks/saves/local/local_saves.hpp"
#include "core/base/result.hpp"
#include "core/payload/task_error.hpp"

namespace ridod::shell {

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
};

Result<CloudStartContext, payload::TaskError> build_cloud_start_context(const CloudStartSources& sources,
                                                                        const CloudStartRequest& request);

// The program's sources: the save root from the local saves service, the
// install's one default profile named by its save root's key, the game
// process rules, and the grant of the save backup while `save_backup_offered`
// says the mounted signed GTA6 release declares "platform.save_backup" for
// a listed, enabled block (the cloud saves' availability).
CloudStartSources program_cloud_start_sources(std::shared_ptr<blocks::saves_local::LocalSaveService> local_saves,
                                              std::function<bool()> save_backup_offered);

enum class CloudStartRecheck : std::uint8_t { ok, context_changed, game_running };
CloudStartRecheck cloud_start_precheck(const CloudStartContext& expected, const CloudStartSources& sources,
                                       const CloudStartRequest& request);

}  // namespace ridod::shell
