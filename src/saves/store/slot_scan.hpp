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
struct InvalidBlobCount {};
Result<std::variant<std::monostate, std::uint32_t, InvalidBlobCount>, SlotScanFailure> read_blob_count(
    const std::filesystem::path& generation_folder);

}  // namespace ridod::saves
