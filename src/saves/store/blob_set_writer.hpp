// The writer of a new GTA6 slot generation, the form a save rename takes:
// the slot's current generation "v" + version is never touched; the new
// one is staged as "v" + next + ".new" (the caller made it, empty), proved
// and only then moved to "v" + next without replacing anything.
//
// What the writer promises:
// - Each blob is copied from the current generation into a new file of
//   the staging folder while it is hashed; a size or digest other than the
//   rename record's is `changed`. Then the count file "blobs" (4 bytes,
//   little-endian) and the new manifest are written new; every file is
//   flushed to disk before anything is read back.
// - The staged blobs are hashed again and the staged manifest read back
//   (at most 65537 bytes) against the record's digests: `integrity` when
//   they differ.
// - Right before the commit the source is checked again: the caller's
//   revalidation, the slot folder's chain, the slot's current generation
//   and highest number (`changed` when another generation appeared), its
//   manifest digest, its blobs, the revalidation once more, and the staged
//   count.
// - The first problem stops the writer; the staging folder stays as it is
//   (its transient name keeps every reader away from it) and nothing is
//   committed. A crash at any point leaves the same: a staging folder, or
//   the committed generation, never a half generation under a version
//   name.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "saves/store/save_error.hpp"
#include "saves/store/save_rename.hpp"
#include "saves/store/save_replacement.hpp"

namespace ridod::saves {

inline constexpr std::string_view crash_blob_set_blobs = "blob-set.blobs-staged";
inline constexpr std::string_view crash_blob_set_count = "blob-set.count-staged";
inline constexpr std::string_view crash_blob_set_manifest = "blob-set.manifest-staged";
inline constexpr std::string_view crash_blob_set_committed = "blob-set.committed";
inline constexpr std::array<std::string_view, 4> blob_set_crash_points = {
    crash_blob_set_blobs, crash_blob_set_count, crash_blob_set_manifest, crash_blob_set_committed};

// The read-back cap of a staged manifest: renames build manifests of at
// most 65536 bytes, so one byte more can never match its digest.
inline constexpr std::size_t rename_manifest_read_cap = 65537;

struct BlobSetCommit {
  const Rename& rename;
  std::filesystem::path slot_folder;
  std::string manifest;  // the new generation's manifest bytes
  // The local saves service's check that the saves are still the ones the
  // player saw (install, scope, game not running); run twice.
  CurrencyCheck revalidate;
};

std::filesystem::path generation_folder(const std::filesystem::path& slot_folder, std::uint64_t generation);
std::filesystem::path staging_generation_folder(const std::filesystem::path& slot_folder, std::uint64_t generation);

SaveResult<void> write_and_commit_save_snapshot(const BlobSetCommit& commit);

}  // namespace ridod::saves
