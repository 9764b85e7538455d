// The record of one GTA6 save rename, as a rename task carries it in its
// row of the local saves task journal: the slot folder (three plain path
// segments below the GTA6 save folder), the generation it starts from and
// the one it writes, the SHA-256 of the old and the new manifest, every
// blob's size and digest in blob order, whether the new generation must
// hold a blob count, the new label, and the identity of the staging folder
// once the task has made it.
//
// What the record promises:
// - It is written as compact JSON with keys in the order relative,
//   version, next, before, after, blobs, expect_blob_count (only when
//   true), display, stage_id (only when known); writing a record back
//   gives the bytes it was read from when it was written by this unit.
// - It reads from an object (keys in any order, other keys skipped, a
//   repeated key refused) or an array of the values in written order; a
//   blob's digest refuses keys of its own it does not know.
// - `stage_id` is null or exactly three unsigned 32-bit numbers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/base/result.hpp"
#include "core/json/json.hpp"
#include "platform/fs.hpp"
#include "saves/store/save_tree.hpp"

namespace ridod::saves {

// A folder's identity: the low half of its device, then the high and the
// low half of its inode number.
using DirectoryId = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;

// A file's identity as the save store compares it: the low half of its
// device, its inode number and its number of hard links.
struct SaveFileIdentity {
  std::uint32_t volume = 0;
  std::uint64_t file = 0;
  std::uint32_t links = 0;
  friend bool operator==(const SaveFileIdentity&, const SaveFileIdentity&) = default;
};
Result<SaveFileIdentity, IoError> read_file_identity(platform::File& file);
// The identity a rename task records for the staging folder it made; the
// folder is opened without following a link.
Result<DirectoryId, IoError> read_directory_id(const std::filesystem::path& folder);

struct Rename {
  std::filesystem::path relative;
  std::uint64_t version = 0;
  std::uint64_t next = 0;
  std::string before;
  std::string after;
  std::vector<FileDigest> blobs;
  // Read as given; written only when true.
  std::optional<bool> expect_blob_count;
  std::string display;
  std::optional<DirectoryId> stage_id;

  bool expects_blob_count() const { return expect_blob_count.value_or(false); }
  friend bool operator==(const Rename&, const Rename&) = default;
};
const json::RecordForm<Rename>& json_record(json::Tag<Rename>);

// The position of the field a key names, in `Rename`'s declared order
// (relative, version, next, before, after, blobs, expect_blob_count,
// display, stage_id), or none for a key to skip. Compared by length first,
// then byte for byte (so case counts). The record's readers find every
// key through it.
std::optional<std::size_t> match_save_stage_field(std::string_view key);

// The compact text of a rename; fails only for a path that is not valid
// Unicode.
Result<std::string, json::Error> write_rename_text(const Rename& rename);
// A rename from its text, or from the value a task row holds.
json::JsonResult<Rename> read_rename_text(std::string_view text);
json::JsonResult<Rename> read_rename_value(const json::Value& value);

}  // namespace ridod::saves
