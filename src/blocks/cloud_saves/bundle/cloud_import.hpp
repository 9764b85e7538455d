// A downloaded cloud bundle taken back as local saves: the archive is
// opened and checked, its full backup restored by the save tool into the
// staging folder's "import-members", and those members become a new local
// snapshot through the one snapshot writer.
//
// What the unit promises:
// - The archive must hold exactly its three entries; descriptor and
//   mapping are read at most 4 MiB each and tied together (one backup of
//   the game, exactly the declared member ids), the tool's ZIP is
//   extracted under the backup's name into "import-archive/<tool game
//   folder>" beside "mapping.yaml" and checked entry by entry before the
//   tool reads it. A differential backup is refused.
// - The tool restores the virtual root "C:/__ridod_save_backup__" into
//   "import-members" (its "config.yaml" in "import-config"), first as a
//   preview, then for real; each report must name exactly the archive's
//   files with their sizes and original paths. Then every member is
//   proved: a marker's folder is made, every file must have the
//   descriptor's size and SHA-256.
// - The new snapshot is written by the snapshot writer with the caller's
//   id and currency check; what it refuses is its own error.
// - Failures: `invalid` for content refused, `failed` for an archive that
//   cannot be read or a tool that did not run, `io` for local storage.
//   Nothing outside the staging folder and the new snapshot is written.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "blocks/cloud_saves/archive/backup_archive.hpp"
#include "blocks/cloud_saves/bundle/cloud_bundle.hpp"
#include "saves/snapshot/snapshot_receipt.hpp"
#include "saves/store/save_replacement.hpp"

namespace ridod::cloud_bundle {

// Test builds: the new snapshot committed, nothing reported yet.
inline constexpr std::string_view crash_import_after_snapshot = "cloud-import.after-snapshot";

enum class ImportFailure : std::uint8_t { invalid, empty, failed, game_running, context_changed, io };
struct ImportError {
  ImportFailure kind = ImportFailure::invalid;
  std::string detail;
  std::optional<IoError> io;
};
template <class T>
using ImportResult = Result<T, ImportError>;

struct ExtractedBackup {
  std::string backup_name;
  std::vector<cloud_archive::Member> members;
};

// Opens "backup.zip" and extracts its full backup into `tool_folder` (the
// tool's folder of the game) as a tool backup folder.
ImportResult<ExtractedBackup> open_backup_archive(const std::filesystem::path& archive,
                                                  const std::filesystem::path& tool_folder, std::string_view game_key,
                                                  const std::vector<std::string>& member_ids);

// A bundle made through the save tool, or an older single-object
// checkpoint of GTA6 saves, whose slots are laid over a copy of the
// install's current saves.
enum class ImportKind : std::uint8_t { tool_archive, legacy };

struct ImportOrder {
  std::filesystem::path archive;
  std::filesystem::path staging;
  std::string game_key;
  std::vector<std::string> member_ids;  // the install's save members
  BundleTool tool;
  ImportKind kind = ImportKind::tool_archive;
  // A legacy checkpoint: the object's listed size and digest, and the
  // install's live save folders (copied first, listed again after).
  std::uint64_t expected_size = 0;
  std::string expected_sha256;
  std::vector<saves::SaveTarget> live_targets;
};

// "import-members" filled with the archive's members; its path.
ImportResult<std::filesystem::path> restore_archive_into_import_members(const ImportOrder& order);

// "import-members" made of a copy of the live saves with the legacy
// checkpoint's slots put into "saves" (an existing slot folder replaced)
// and a "storage" folder; the live saves' file facts must be the same
// before and after the copy (`context_changed`), and every copied file
// must have the content measured before it was copied. `guard` (when
// given) is asked once the copy is made. Its path.
ImportResult<std::filesystem::path> restore_legacy_into_import_members(const ImportOrder& order,
                                                                       const saves::CurrencyCheck& guard = {});

struct SnapshotTarget {
  std::filesystem::path snapshots_folder;
  std::string snapshot_id;
  saves::CurrencyCheck guard;
};

// The archive restored and written as the local snapshot `target`.
ImportResult<saves::Receipt> import_archive_as_snapshot(const ImportOrder& order, const SnapshotTarget& target);

}  // namespace ridod::cloud_bundle
