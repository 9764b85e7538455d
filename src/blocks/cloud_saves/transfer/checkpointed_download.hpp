// One cloud backup object fetched into a local archive resumably across
// runs of the program, its state in a checkpoint beside it
// ("download.json" and "backup.zip" of a fresh staging folder).
//
// What the unit promises:
// - The checkpoint is on disk before any request uses its request key, so
//   a start repeated after a crash carries the same idempotency key. A
//   checkpoint that cannot be read (a link on its way, not a plain file,
//   beyond 512 KiB, not JSON) is "BACKUP_STORAGE_UNAVAILABLE" ("DISK_FULL"
//   for a full disk), one of another backup "BACKUP_OBJECT_INVALID".
// - The start answer is used only with a size of 1 to 2^31 bytes, a
//   64-digit lowercase SHA-256, the requested backup id and a 32-digit
//   download id; its values go into the checkpoint before any byte moves.
// - Bytes already held are kept: the transfer goes on from the archive's
//   size through a resume of the same download (a resume naming another
//   download is "BACKUP_OBJECT_INVALID"); an archive larger than the
//   object is "BACKUP_OBJECT_INVALID" and left in place, a link on its way
//   "BACKUP_STORAGE_UNAVAILABLE".
// - A finished archive of another size or digest is removed and the
//   checkpoint kept, so the next call fetches it again from offset 0.
// - The gate is asked before every checkpoint write and removal and once
//   at the end (turned false: `superseded`); progress is told
//   "downloading" and "verifying". Control-plane and transfer failures
//   come back unchanged. Nothing is deleted on success.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "blocks/cloud_saves/control/client.hpp"
#include "blocks/cloud_saves/transfer/journal.hpp"
#include "core/http/client.hpp"

namespace ridod::cloud_transfer {

inline constexpr std::uint64_t max_backup_object_bytes = 2147483648ull;
// Named crash point: a fresh checkpoint written, its key not yet used.
inline constexpr std::string_view crash_download_after_fresh_checkpoint = "cloud-download.after-fresh-checkpoint";

struct DownloadedObject {
  std::string sha256;
  std::uint64_t size = 0;
  friend bool operator==(const DownloadedObject&, const DownloadedObject&) = default;
};

TransferResult<DownloadedObject> download_backup_with_checkpoint(const cloud_control::CloudControlClient& control,
                                                                 const http::Client& client,
                                                                 const std::filesystem::path& checkpoint_path,
                                                                 const std::filesystem::path& object_path,
                                                                 std::string_view backup_id,
                                                                 const CloudTransferContext& context,
                                                                 std::string_view bucket_host = {});

}  // namespace ridod::cloud_transfer
