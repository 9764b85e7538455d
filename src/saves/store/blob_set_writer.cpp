/*
 * Builds the next generation of a save slot from the current one's blobs and a new manifest, then
 * publishes it with one folder move. Everything is first written to the staging folder
 * "v<next>.new": the blobs, their count, then the manifest. The staged files are read back and
 * checked against the digests in the rename record, and the source generation is checked again
 * just before the move. Nothing here creates the staging folder, and a failure leaves whatever was
 * already staged in place.
 */
#include "saves/store/blob_set_writer.hpp"

#include <cstdint>
#include <limits>

#include "core/crypto/sha256.hpp"
#include "core/fs/path_safety.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"
#include "saves/store/slot_scan.hpp"

namespace ridod::saves {

namespace {

namespace stdfs = std::filesystem;

SaveError blob_tree_error(TreeErrorKind kind, std::string detail) {
  return SaveError::of_tree(TreeError{kind, std::nullopt, std::move(detail)});
}
SaveError blob_integrity(std::string detail) { return SaveError::of(SaveErrorKind::integrity, std::move(detail)); }

// Only an io failure keeps its underlying system error; every other scan failure is reported as an
// integrity error with just its detail text.
SaveError blob_scan_error(const SlotScanFailure& failure) {
  if (failure.kind == SlotScanFailureKind::io)
    return SaveError::of_tree(TreeError{TreeErrorKind::io, failure.io, failure.detail});
  return blob_tree_error(TreeErrorKind::integrity, failure.detail);
}

// Lets hash_save_file write to an open file. It holds only a reference, so the file must outlive
// the sink.
class FileSink final : public SaveFileSink {
public:
  explicit FileSink(platform::File& file) : file_(file) {}
  Result<void, IoError> write(std::string_view bytes) override { return file_.write_all(bytes); }

private:
  platform::File& file_;
};

// A new file of the staging folder with `bytes`, flushed to disk.
SaveResult<void> blob_write_new(const stdfs::path& path, std::string_view bytes) {
  auto file = platform::File::open(path, platform::OpenOptions{platform::OpenMode::write_new, true});
  if (!file) return fail(SaveError::of_io(file.error(), "create " + path.filename().string()));
  if (auto written = file->write_all(bytes); !written) return fail(SaveError::of_io(written.error(), "write"));
  if (auto synced = file->sync(); !synced) return fail(SaveError::of_io(synced.error(), "flush"));
  return ok;
}

// The blobs of a generation hashed against the record, in blob order.
SaveResult<void> blob_verify(const stdfs::path& root, const std::string& prefix, const Rename& rename, SaveWalkMode mode) {
  // A blob's file name is its index in the record, so the prefix alone decides which copy is
  // checked: "" for staging, "<slot>/v7/" for generation 7. The first mismatch ends the check, and
  // a record without blobs passes.
  for (std::size_t i = 0; i < rename.blobs.size(); ++i) {
    auto digest = hash_save_file(root, prefix + std::to_string(i), mode);
    if (!digest) return fail(SaveError::of_tree(digest.error()));
    if (*digest != rename.blobs[i]) return fail(blob_integrity("blob " + std::to_string(i) + " differs"));
  }
  return ok;
}

SaveResult<void> blob_check_source(const BlobSetCommit& commit, const std::string& source_prefix) {
  const Rename& rename = commit.rename;
  // Run here and again after the blobs are hashed, since hashing takes time in which the caller's
  // condition may stop holding.
  if (commit.revalidate) RIDOD_TRY_VOID(commit.revalidate());
  switch (fs::check_path_chain_plain_dirs(commit.slot_folder)) {
    case fs::PathChainState::unsafe: return fail(blob_integrity("unsafe slot folder"));
    case fs::PathChainState::incomplete: return fail(SaveError::of(SaveErrorKind::unavailable, "slot folder missing"));
    case fs::PathChainState::complete: break;
  }
  std::uint64_t budget = 4096;
  auto scan = scan_save_folder_entries(commit.slot_folder, &budget, 256);
  if (!scan) return fail(blob_scan_error(scan.error()));
  const auto* slot = std::get_if<SlotFolderRecord>(&*scan);
  if (slot == nullptr) return fail(SaveError::of(SaveErrorKind::unavailable, "no usable generation"));
  // With version 7 and next 8, the scan must still find 7 as the usable generation and 8 as the
  // highest number. A newer generation, or a number above 8, means the record no longer describes
  // this slot.
  if (slot->generation != rename.version || slot->highest_number != rename.next)
    return fail(blob_tree_error(TreeErrorKind::changed, "the slot moved on"));
  // The generation number alone would not reveal a manifest rewritten in place.
  if (crypto::sha256_hex(slot->manifest) != rename.before)
    return fail(blob_tree_error(TreeErrorKind::changed, "the slot's manifest changed"));
  RIDOD_TRY_VOID(blob_verify(commit.slot_folder.parent_path(), source_prefix, rename, SaveWalkMode::gta6_slots));
  if (commit.revalidate) RIDOD_TRY_VOID(commit.revalidate());
  return ok;
}

}  // namespace

stdfs::path generation_folder(const stdfs::path& slot_folder, std::uint64_t generation) {
  return slot_folder / ("v" + std::to_string(generation));
}
stdfs::path staging_generation_folder(const stdfs::path& slot_folder, std::uint64_t generation) {
  return slot_folder / ("v" + std::to_string(generation) + ".new");
}

SaveResult<void> write_and_commit_save_snapshot(const BlobSetCommit& commit) {
  const Rename& rename = commit.rename;
  // Must come before the cast below, which would silently cut a larger count to 32 bits.
  if (rename.blobs.size() > std::numeric_limits<std::uint32_t>::max())
    return fail(blob_integrity("more blobs than a count can hold"));
  // An equal number is refused too, as the final move would then aim at the current generation's
  // own folder.
  if (rename.next <= rename.version) return fail(blob_integrity("the new generation is not newer"));
  const auto count = static_cast<std::uint32_t>(rename.blobs.size());
  const stdfs::path staging = staging_generation_folder(commit.slot_folder, rename.next);
  // Blobs are named below the slot's parent so the hash recognises them
  // as slot blobs (which generations may share by hard links).
  const std::string source_prefix =
      commit.slot_folder.filename().string() + "/v" + std::to_string(rename.version) + "/";

  for (std::size_t i = 0; i < rename.blobs.size(); ++i) {
    const stdfs::path staged = staging / std::to_string(i);
    auto file = platform::File::open(staged, platform::OpenOptions{platform::OpenMode::write_new, true});
    if (!file) return fail(SaveError::of_io(file.error(), "create blob " + std::to_string(i)));
    FileSink sink(*file);
    // Copies and hashes in one pass, so the digest compared below belongs to the bytes handed to
    // the staged file rather than to a separate read of the source.
    auto copied = hash_save_file(commit.slot_folder.parent_path(), source_prefix + std::to_string(i),
                                 SaveWalkMode::gta6_slots, &sink);
    if (!copied) return fail(SaveError::of_tree(copied.error()));
    if (*copied != rename.blobs[i])
      return fail(blob_tree_error(TreeErrorKind::changed, "blob " + std::to_string(i) + " changed"));
    if (auto synced = file->sync(); !synced) return fail(SaveError::of_io(synced.error(), "flush blob"));
  }
  platform::crash_point(crash_blob_set_blobs);
  std::string count_bytes(4, '\0');
  // Least significant byte first, whatever the machine's byte order: a count of 258 is stored as
  // 2, 1, 0, 0.
  for (int k = 0; k < 4; ++k) count_bytes[static_cast<std::size_t>(k)] = static_cast<char>((count >> (8 * k)) & 0xFF);
  RIDOD_TRY_VOID(blob_write_new(staging / "blobs", count_bytes));
  platform::crash_point(crash_blob_set_count);
  RIDOD_TRY_VOID(blob_write_new(staging / "manifest", commit.manifest));
  platform::crash_point(crash_blob_set_manifest);

  RIDOD_TRY_VOID(blob_verify(staging, "", rename, SaveWalkMode::all));
  {
    auto file = platform::File::open(staging / "manifest", platform::OpenOptions{platform::OpenMode::read, true});
    if (!file) return fail(SaveError::of_io(file.error(), "open staged manifest"));
    // The buffer is cut to the bytes actually read before hashing. This is also where a
    // commit.manifest that does not match the record's "after" digest is caught, as it is written
    // above unchecked.
    std::string bytes(rename_manifest_read_cap, '\0');
    auto got = file->read_full(std::as_writable_bytes(std::span(bytes)));
    if (!got) return fail(SaveError::of_io(got.error(), "read staged manifest"));
    bytes.resize(*got);
    if (crypto::sha256_hex(bytes) != rename.after) return fail(blob_integrity("staged manifest differs"));
  }

  // Left until the staged files have passed, to keep the time between this check and the move
  // short.
  RIDOD_TRY_VOID(blob_check_source(commit, source_prefix));
  auto staged_count = read_blob_count(staging);
  if (!staged_count) return fail(blob_scan_error(staged_count.error()));
  const auto* counted = std::get_if<std::uint32_t>(&*staged_count);
  // The blob hashes do not cover the count file, so it is read back separately and must hold the
  // number written above.
  if (counted == nullptr || *counted != count) return fail(blob_integrity("staged count differs"));

  // The commit point: until this move the new generation exists only under its ".new" name, so the
  // files must be complete and flushed by now. An existing folder of that generation is not
  // replaced.
  RIDOD_TRY_VOID(move_folder_without_replace(staging, generation_folder(commit.slot_folder, rename.next)));
  platform::crash_point(crash_blob_set_committed);
  return ok;
}

}  // namespace ridod::saves
