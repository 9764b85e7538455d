// The storage view of a managed GTA6 installation: how much the managed
// runtime, the runtime of a slot that could be adopted, the graphics caches,
// the local saves and the program's local save backups take, and the free
// space of the slot's volume. It only reads.
//
// What this unit promises:
// - Every folder is walked without following links, at most 48 levels and
//   262144 entries per part; a link, an unreadable folder or entry, or a
//   limit reached marks the part "partial" (or "unknown" when nothing of it
//   could be read); a missing folder below an existing root counts as read
//   and empty.
// - One set of file identities (device, inode) is shared by all parts of one
//   view: a file reached twice, by two parts or two hard links, counts once.
// - Sizes are capped at 2^53 - 1; reaching the cap marks the part partial.
// - In saves mode the settings files and program files are left out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "blocks/managed/engine/disk_facts.hpp"
#include "core/json/json.hpp"

namespace ridod::managed {

inline constexpr std::uint64_t storage_byte_cap = 9007199254740991ull;

enum class StorageState : std::uint8_t { complete, partial, unknown };

struct StoragePart {
  std::optional<std::uint64_t> bytes;
  StorageState state = StorageState::unknown;
  friend bool operator==(const StoragePart&, const StoragePart&) = default;
};

using FileIdentities = std::set<std::pair<std::uint64_t, std::uint64_t>>;

struct FolderTally {
  std::uint64_t bytes = 0;
  bool partial = false;
  bool seen = false;
  std::uint64_t entries = 0;
  FileIdentities* identities = nullptr;
  StoragePart part() const;
};

enum class TallyMode : std::uint8_t { plain, saves };

void measure_folder_tree(FolderTally& tally, const std::filesystem::path& folder, TallyMode mode,
                         const std::function<bool()>& go_on = {});

struct TargetVolume {
  std::string label{target_volume_label};
  std::optional<std::uint64_t> free_bytes;
};
// The volume of the nearest existing folder of `folder`; none: no folder.
TargetVolume describe_target_volume(const std::optional<std::filesystem::path>& folder);

struct ManagedStorageView {
  StoragePart runtime;
  StoragePart previous_runtime;
  StoragePart graphics_cache;
  StoragePart local_saves;
  StoragePart local_backups;
  TargetVolume target_volume;
};

// The view of a slot (its folder holding "Vantle", none before the first
// claim), the slot an adoption would take over and the folders of the
// program's local save backups of the installation (none: they could not
// be listed).
struct StorageInputs {
  std::optional<std::filesystem::path> slot_folder;
  std::optional<std::filesystem::path> previous_slot_folder;
  bool previous_undecided = false;
  // The installation that left that slot is being written (its lock is
  // held): the slot's runtime has no size to give.
  bool previous_in_use = false;
  // A managed transaction of the installation is unfinished (or whether
  // one is could not be told): its files are between two states, so the
  // runtime has no size to give.
  bool transaction_unfinished = false;
  std::optional<std::vector<std::filesystem::path>> backup_folders;
  // The continue check of long walks (a lock still held, the page still
  // mounted).
  std::function<bool()> go_on;
};
ManagedStorageView build_storage_view(const StorageInputs& inputs);
// The parts read under the installation's lock: every part but the local
// backups (left unknown), their files entered into `identities`; the
// backups are measured afterwards with the same identities
// (`measure_backup_folders`), the lock released.
ManagedStorageView build_locked_storage_parts(const StorageInputs& inputs, FileIdentities& identities);
// The view with every part unknown but the backups: no managed scope.
ManagedStorageView unscoped_storage_view(const std::optional<std::vector<std::filesystem::path>>& backup_folders,
                                         const std::function<bool()>& go_on = {});

// The local backups part: the folders tallied in order in the plain mode,
// each file counted once across them and the other parts of the view;
// unknown when the folders could not be listed. A missing folder counts
// as read and empty.
StoragePart measure_backup_folders(const std::optional<std::vector<std::filesystem::path>>& folders,
                                   FileIdentities& identities, const std::function<bool()>& go_on = {});

json::Value write_storage_view(const ManagedStorageView& view);

}  // namespace ridod::managed
