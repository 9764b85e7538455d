// The reader of GTA6 save slot folders: a slot folder holds generation
// folders "v" + N (and "v" + N + ".new" while one is written); the newest
// complete generation is the one read. A generation is complete when its
// "manifest" (key, label, one string per blob; at most 8 MiB) names this
// very slot folder, its optional "blobs" count matches, and every blob
// file exists. Missing or malformed content only makes the reader try the
// next lower generation; an operating-system error other than absence
// ends the read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/base/io_error.hpp"
#include "core/base/result.hpp"
#include "platform/fs.hpp"

namespace ridod::saves {

inline constexpr std::uint64_t slot_manifest_cap = 8388608;

struct SlotFolderRecord {
  std::string key;
  std::string label;
  std::string manifest;
  std::vector<std::uint64_t> blob_sizes;
  std::uint64_t generation = 0;
  std::uint64_t highest_number = 0;
  std::int64_t manifest_time = 0;  // nanoseconds since the Unix epoch
  bool count_checked = false;
};

struct NotASlotFolder {};
struct NoUsableGeneration {};
using SlotScan = std::variant<NotASlotFolder, NoUsableGeneration, SlotFolderRecord>;

enum class SlotScanFailureKind : std::uint8_t { unusable, io };
struct SlotScanFailure {
  SlotScanFailureKind kind = SlotScanFailureKind::unusable;
  std::optional<IoError> io;
  std::string detail;
};

// `budget`, when given, is decremented once per folder entry listed and
// per manifest entry checked; `maximum` bounds the slot folder's entries.
Result<SlotScan, SlotScanFailure> scan_save_folder_entries(const std::filesystem::path& folder,
                                                           std::uint64_t* budget, std::uint64_t maximum);

// A "blobs" file: absent (none), exactly 4 bytes (the count), or invalid.
// Invalid is anything else: a folder, a link, another size, a file with a
// second hard link, or one whose last-write time moved while it was read.
struct InvalidBlobCount {};
Result<std::variant<std::monostate, std::uint32_t, InvalidBlobCount>, SlotScanFailure> read_blob_count(
    const std::filesystem::path& generation_folder);

// The slot listing's form: none for a missing folder, a folder that is
// not a slot or a slot without a usable generation; an unsafe chain is
// `unusable`. Reads with a fresh budget of 4096 and at most 256 entries.
Result<std::optional<SlotFolderRecord>, SlotScanFailure> read_gta6_slot_folder(const std::filesystem::path& slot_folder);

// Blob `index` of a generation folder opened read-only without following
// a link; a folder or anything but a regular file is `unusable`.
Result<platform::File, SlotScanFailure> open_slot_blob(const std::filesystem::path& generation_folder, std::uint64_t index);

// One length-prefixed UTF-8 string of a manifest at `cursor` (a 32-bit
// little-endian length, then the bytes). On success the cursor moves past
// it; a short or invalid entry gives none and leaves the cursor alone.
std::optional<std::string> read_manifest_string(std::string_view bytes, std::size_t& cursor);

// One generation "v" + `generation` of a slot folder read on its own, with
// the caller's `tag` handed back beside it. Malformed content of any kind
// is none (a damaged generation is simply not offered); only an
// operating-system error, or a used-up budget in the bounded form, fails.
struct SaveBlobSet {
  SlotFolderRecord record;
  std::uint64_t tag = 0;
};
Result<std::optional<SaveBlobSet>, SlotScanFailure> load_save_snapshot_entries(
    const std::filesystem::path& slot_folder, std::uint64_t generation, std::uint64_t tag);
// The same, spending one unit of the caller's shared `budget` per blob
// entry before it is read; a budget at 0 is `unusable`.
Result<std::optional<SaveBlobSet>, SlotScanFailure> load_save_snapshot_entries_bounded(
    const std::filesystem::path& slot_folder, std::uint64_t generation, std::uint64_t tag, std::uint64_t& budget);

}  // namespace ridod::saves
