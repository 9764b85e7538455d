/*
 * Makes the staged archive an upload sends, or returns the one an earlier run left behind if its
 * receipt still matches the file. A new archive is built in a randomly named work folder, moved to
 * "backup.zip", and only then described by "prepared.json". The receipt is therefore the sign of a
 * finished preparation: with it the archive is checked and reused, without it a leftover archive
 * is deleted and built anew. Failures come back as backup codes, and a request no longer wanted as
 * a superseded error.
 */
#include "blocks/cloud_saves/host/upload_prepare.hpp"

#include <optional>

#include "blocks/cloud_saves/transfer/journal.hpp"
#include "blocks/cloud_saves/transfer/object_store.hpp"
#include "core/crypto/random_id.hpp"
#include "core/fs/durable_write.hpp"
#include "core/fs/path_safety.hpp"
#include "core/payload/cloud_save_records.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"
#include "saves/snapshot/snapshot_receipt.hpp"

namespace ridod::blocks::cloud_host {
namespace {

namespace stdfs = std::filesystem;
using cloud_transfer::CloudBackupError;
using cloud_transfer::CloudBackupResult;

CloudBackupError prepare_code(std::string code) { return CloudBackupError::of_code(code); }
CloudBackupError prepare_invalid() { return CloudBackupError::of_code(cloud_transfer::object_invalid_code); }
CloudBackupError prepare_cancelled() {
  return CloudBackupError::of_control(cloud_control::ControlPlaneError::of(cloud_control::ControlErrorClass::superseded));
}

// The work folder goes on every way out.
class PrepareWorkFolder {
public:
  explicit PrepareWorkFolder(stdfs::path path) : path_(std::move(path)) {}
  ~PrepareWorkFolder() {
    // Runs after the archive has been moved out, so on success only the remains of the build go.
    // The chain check keeps the recursive delete from following a link put in the folder's place.
    if (fs::check_path_chain_plain_dirs(path_) == fs::PathChainState::complete) (void)platform::remove_tree(path_);
  }
  PrepareWorkFolder(const PrepareWorkFolder&) = delete;
  PrepareWorkFolder& operator=(const PrepareWorkFolder&) = delete;
  const stdfs::path& path() const { return path_; }

private:
  stdfs::path path_;
};

// The recorded archive, checked against the file.
CloudBackupResult<PreparedArchive> prepare_reuse(const PrepareOrder& order, const payload::PreparedReceipt& receipt) {
  if (receipt.tree_sha256 != order.tree_digest) return fail(prepare_invalid());
  // The whole file is hashed again on each reuse, so a truncated or altered archive is refused
  // instead of uploaded.
  auto digest = cloud_transfer::digest_backup_file(order.staging / "backup.zip");
  if (!digest) return fail(prepare_code(queue_backup_code_for_io_error(digest.error())));
  if (digest->size != receipt.size || digest->sha256 != receipt.sha256) return fail(prepare_invalid());
  // The last member keeps its default here; only a freshly built archive passes on
  // `bundle->verified`.
  return PreparedArchive{order.staging, receipt.size, receipt.sha256};
}

// Work folders of preparations that were cut off (a crash) go before the
// next one; only plain folders named as a work folder are taken.
void prepare_sweep_work_folders(const stdfs::path& staging) {
  std::error_code ec;
  for (stdfs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    // Entry staging folders under the game folder have names of this same form, so `staging` must
    // be one entry's own folder; given the game folder, this sweep would remove its siblings.
    if (!is_lower_hex_32(name)) continue;
    if (fs::check_path_chain_plain_dirs(it->path()) == fs::PathChainState::complete) (void)platform::remove_tree(it->path());
  }
}

}  // namespace

// A missing or malformed file is a fault of the staged content, a full disk has its own code, and
// every other error counts as storage being unavailable.
std::string queue_backup_code_for_io_error(const IoError& error) {
  switch (error.kind()) {
    case IoErrorKind::not_found:
    case IoErrorKind::not_a_directory:
    case IoErrorKind::invalid_data: return std::string(cloud_transfer::object_invalid_code);
    case IoErrorKind::storage_full: return std::string(cloud_transfer::disk_full_code);
    default: return std::string(cloud_transfer::storage_unavailable_code);
  }
}

CloudBackupResult<PreparedArchive> prepare_upload_archive(const PrepareOrder& order) {
  // An unset `still_wanted` counts as no longer wanted, so a new build is cancelled. Reuse returns
  // before the first check and does not depend on it.
  const auto wanted = [&] { return order.still_wanted && order.still_wanted(); };
  if (auto made = platform::make_directories(order.staging); !made)
    return fail(prepare_code(queue_backup_code_for_io_error(made.error())));
  const stdfs::path receipt_path = order.staging / "prepared.json";
  const stdfs::path archive_path = order.staging / "backup.zip";
  prepare_sweep_work_folders(order.staging);
  auto receipt_bytes = cloud_transfer::read_checkpoint_bytes(receipt_path);
  if (receipt_bytes) {
    auto receipt = payload::read_prepared_receipt(*receipt_bytes);
    // An unreadable receipt is an error and not a reason to rebuild, so the files beside it stay
    // untouched.
    if (!receipt) return fail(prepare_invalid());
    return prepare_reuse(order, *receipt);
  }
  // Only a receipt known to be absent leads to a build; after another read error a valid archive
  // may still be there.
  if (receipt_bytes.error().kind() != IoErrorKind::not_found)
    return fail(prepare_code(queue_backup_code_for_io_error(receipt_bytes.error())));

  if (!wanted()) return fail(prepare_cancelled());
  // A journal without its record belongs to an archive nobody knows.
  if (auto journal = platform::metadata_no_follow(order.staging / "upload.json"); journal) {
    return fail(prepare_invalid());
  } else if (journal.error().kind() != IoErrorKind::not_found) {
    return fail(prepare_code(queue_backup_code_for_io_error(journal.error())));
  }
  auto snapshot = saves::read_snapshot_record(order.snapshot_folder);
  // The snapshot may have changed since it was queued; its recorded digest must still be the one
  // the order names.
  if (!snapshot || snapshot->content_sha256 != order.tree_digest) return fail(prepare_invalid());
  if (auto leftover = platform::metadata_no_follow(archive_path); leftover) {
    // A leftover without a receipt comes from a run cut off between the move and the receipt, so
    // it is removed; a folder or link of that name is refused.
    if (leftover->type != platform::FileType::regular) return fail(prepare_invalid());
    if (auto removed = platform::remove_file(archive_path); !removed)
      return fail(prepare_code(cloud_transfer::backup_error_code_for_io_error(removed.error())));
  } else if (leftover.error().kind() != IoErrorKind::not_found) {
    return fail(prepare_code(queue_backup_code_for_io_error(leftover.error())));
  }

  auto name = crypto::random_hex_id();
  if (!name) return fail(prepare_code(std::string(cloud_transfer::storage_unavailable_code)));
  // Lies inside the staging folder, so the later move is a rename between neighbours, and a crash
  // leaves it where the next sweep looks.
  const PrepareWorkFolder work(order.staging / *name);
  if (auto made = platform::make_directories(work.path() / "snapshot-reference"); !made)
    return fail(prepare_code(cloud_transfer::backup_error_code_for_io_error(made.error())));
  if (!wanted()) return fail(prepare_cancelled());
  if (!order.build_bundle) return fail(prepare_code(std::string(cloud_transfer::storage_unavailable_code)));
  auto bundle = order.build_bundle(order.snapshot_folder, order.owner, work.path());
  if (!bundle) return fail(prepare_code(bundle.error()));
  // Asked again because the build can take long; until here nothing has been put in the archive's
  // final place.
  if (!wanted()) return fail(prepare_cancelled());

  // Made before the move, so a receipt that cannot be serialised does not leave an archive behind.
  auto text = payload::write_prepared_receipt(payload::PreparedReceipt{order.tree_digest, bundle->size, bundle->sha256});
  if (!text) return fail(prepare_invalid());
  std::optional<CloudBackupError> committed_error;
  // The callback returns nothing, so its failure travels through `committed_error`. It refers to
  // locals of this call and must run before `commit_hold` returns.
  const auto commit = [&] {
    auto moved = platform::rename_replace(bundle->path, archive_path);
    if (!moved) {
      committed_error = prepare_code(cloud_transfer::backup_error_code_for_io_error(moved.error()));
      return;
    }
    platform::crash_point(crash_prepare_after_archive_move);
    // Must follow the move: a receipt written first could, after a crash, describe an archive that
    // is not there.
    if (auto written = fs::write_file_atomically(receipt_path, *text); !written) {
      committed_error = prepare_code(std::string(cloud_transfer::storage_unavailable_code));
      return;
    }
    platform::crash_point(crash_prepare_after_receipt);
  };
  if (order.commit_hold) {
    // False means the commit was refused, which ends as a cancellation; true does not tell whether
    // the move and the write worked, hence the check below.
    if (!order.commit_hold(commit)) return fail(prepare_cancelled());
  } else {
    commit();
  }
  if (committed_error) return fail(std::move(*committed_error));
  return PreparedArchive{order.staging, bundle->size, bundle->sha256, bundle->verified};
}

}  // namespace ridod::blocks::cloud_host
