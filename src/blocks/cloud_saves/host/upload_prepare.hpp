// The one preparation of an upload, queued or asked for by the player:
// the snapshot's cloud bundle is built once into the staging folder as
// "backup.zip", and "prepared.json" records what it holds, so that every
// later run reuses it.
//
// What the unit promises:
// - A recorded archive is reused only when the record names the
//   snapshot's tree and the file still has the recorded size and digest;
//   anything else is "BACKUP_OBJECT_INVALID" and nothing is changed.
// - Without a record: a journal in the folder is "BACKUP_OBJECT_INVALID"
//   (an upload whose archive is unknown); the snapshot must still be the
//   expected tree; a leftover "backup.zip" (a file) is deleted, a folder or
//   link there is refused; the bundle is built in a fresh work folder and
//   moved over "backup.zip", then the record is written. The work folder
//   goes whatever happens.
// - The still-wanted check is asked before the build, after it and at the
//   commit; a false answer ends the preparation cancelled with what was
//   committed kept reusable.
// - The commit (the move over "backup.zip" and the record) runs through
//   the order's commit hold, which the program makes the operation lock
//   and the sign-in's lock with the entry's account and profile checked
//   again; a hold that refuses ends the preparation cancelled with nothing
//   moved.
// - A freshly built archive is handed on with the verification its
//   bundle proved (the move keeps the file and its time); "prepared.json"
//   keeps its three keys, so a reused archive comes without one and its
//   upload verifies it by reading.
// - A crash after the move leaves an archive without a record: the next
//   preparation deletes and rebuilds it. A crash after the record leaves
//   a reusable pair.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "blocks/cloud_saves/host/upload_run.hpp"
#include "blocks/cloud_saves/transfer/multipart_upload.hpp"
#include "core/payload/task_scope.hpp"

namespace ridod::blocks::cloud_host {

inline constexpr std::string_view crash_prepare_after_archive_move = "cloud-prepare.after-archive-move";
inline constexpr std::string_view crash_prepare_after_receipt = "cloud-prepare.after-receipt";

struct BuiltBundle {
  std::filesystem::path path;  // inside the work folder
  std::uint64_t size = 0;
  std::string sha256;
  // The bundle's own verification of the file, handed on to its upload.
  std::optional<cloud_transfer::VerifiedArchive> verified;
};
// Builds the snapshot's cloud bundle inside the work folder, with the
// save members the owning install's version declares; a failure is its
// backup code.
using BuildCloudBundle = std::function<Result<BuiltBundle, std::string>(const std::filesystem::path& snapshot_folder,
                                                                        const payload::Scope& owner,
                                                                        const std::filesystem::path& work_folder)>;

struct PrepareOrder {
  std::filesystem::path staging;
  std::filesystem::path snapshot_folder;
  // The install the snapshot belongs to.
  payload::Scope owner;
  std::string tree_digest;
  std::function<bool()> still_wanted;
  BuildCloudBundle build_bundle;
  // Runs the commit under the locks that make it the asked-for sign-in's;
  // false when it refused (nothing run). Empty: the commit runs as it is.
  std::function<bool(const std::function<void()>& commit)> commit_hold;
};

cloud_transfer::CloudBackupResult<PreparedArchive> prepare_upload_archive(const PrepareOrder& order);

// "BACKUP_OBJECT_INVALID" for a missing file, not a folder or invalid
// data; "DISK_FULL" for a full disk; else "BACKUP_STORAGE_UNAVAILABLE".
std::string queue_backup_code_for_io_error(const IoError& error);

}  // namespace ridod::blocks::cloud_host
