// The program's cloud bundles and imports: both run the save tool the
// local saves prove (looked up when a bundle or an import runs, so the
// upload worker may start before the local saves are filled) and work on
// the page's GTA6 save root.
#pragma once

#include <memory>

#include "blocks/cloud_saves/host/cloud_host.hpp"
#include "blocks/cloud_saves/host/upload_prepare.hpp"
#include "blocks/saves/local/local_saves.hpp"
#include "program/saves/cloud_start_context.hpp"

namespace ridod::program {

// A local snapshot's "backup.zip", built in the work folder with the save
// members the owning install's version declares (the GTA6 block's entry of
// the install, read when the bundle is built); no declaration, or a
// snapshot of other members, is "BACKUP_OBJECT_INVALID". A failure is its
// backup code.
blocks::cloud_host::BuildCloudBundle program_cloud_bundle_builder(
    std::shared_ptr<blocks::saves_local::LocalSaveService> local_saves, CloudInstallSources install);

// A downloaded archive taken as a new local snapshot of the admitted
// install's save root, under the download's snapshot id: the members the
// installed version declares, while the install's cloud-start context
// stays the one captured first and the game does not run.
std::function<Result<void, blocks::cloud_host::ImportFault>(const blocks::cloud_host::CloudImportRequest&)>
program_cloud_importer(std::shared_ptr<blocks::saves_local::LocalSaveService> local_saves,
                       CloudInstallSources install);

// The restore of a chosen cloud backup before a GTA6 launch: downloaded
// into a fresh folder under "cloud-launch" of the local data folder (gone
// when the run ends), proved by size and digest, imported as a new local
// snapshot and restored into the save folders under the game's operation
// lock and the save files' lock (both tried, never waited for), the
// current saves kept as a protection snapshot first. The launch must
// still be wanted before each long step. Answers the new snapshot's
// save-tree identity, or a failure text.
struct LaunchRestoreOrder {
  std::shared_ptr<blocks::saves_local::LocalSaveService> local_saves;
  std::shared_ptr<blocks::cloud_host::CloudHostService> cloud_host;
  blocks::saves_local::SaveRoot root;
  std::filesystem::path install_folder;
  std::filesystem::path data_folder;
  // The members the installed version declares (the cloud-start context's);
  // none given: the save root's.
  std::vector<std::string> member_ids;
  std::function<bool()> still_wanted;
  // The context unchanged and the game not running (asked before the
  // download and the locks).
  std::function<bool()> precheck;
  // The game runs from the install (asked again at every step that may
  // change the saves).
  std::function<bool()> game_running;
  // The save files as the check listed them before the player chose (none:
  // not listed); the restore goes ahead only while the save folders still
  // hold exactly those.
  std::optional<cloud_bundle::SaveRootEntries> listed;
  std::string bucket_host;  // tests
};
Result<std::string, std::string> restore_cloud_backup_for_launch(const LaunchRestoreOrder& order,
                                                                 const cloud_control::CatalogItem& item);

}  // namespace ridod::program
