// The save backup archive: the one file a cloud backup of a game's saves
// is. Three stored entries in this order: the descriptor
// "ridod-save-backup.json", the save tool's "mapping.yaml" and the tool's
// full backup "ludusavi-full.zip". Every save file is named below the
// virtual root "C:/__ridod_save_backup__", never by a real path.
//
// What it promises:
// - The descriptor reads from an object (unknown keys, a key twice or a
//   missing key refused) or an array, and is written compactly in order.
// - `validate_backup_descriptor` ties descriptor and mapping together: one
//   backup of the tool's name for the game, the one drive, every file
//   member in the mapping with its size, empty members only as markers,
//   and exactly the declared member ids.
// - `verify_tool_backup_zip` streams every entry of the tool's ZIP once
//   through SHA-256 and SHA-1 (read through a cap of its size + 1, so a
//   longer entry is caught without reading it all) and refuses a program's
//   signature whatever the name; the ZIP may hold no more than 2 GiB. The
//   entries are independent: after the cheap checks of all of them in
//   order, their contents are judged on a few threads.
// - `write_backup_archive` verifies first, then creates the output new and
//   removes it again on any write failure. The caller's `while_flushing`
//   runs once every byte of the archive is written, while the file is
//   flushed to disk beside it; a failed flush still fails the write and
//   removes the file. The tool's ZIP is summed (CRC-32) while it is
//   verified, so every entry's header is written final and the file is
//   only appended to: a watcher told of each block as it lands may read
//   the archive as it grows (the bundle digests it so), and is told when a
//   byte it was shown is written again (then it must read afresh).
// - Failures are `ArchiveFault`: invalid content or local storage.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "blocks/cloud_saves/format/backup_mapping.hpp"
#include "blocks/cloud_saves/legacy/legacy_snapshot.hpp"
#include "core/json/json.hpp"
#include "core/zip/reader.hpp"

namespace ridod::cloud_archive {

using cloud_legacy::ArchiveFault;
using cloud_legacy::ArchiveResult;

inline constexpr std::string_view descriptor_entry = "ridod-save-backup.json";
inline constexpr std::string_view mapping_entry = "mapping.yaml";
inline constexpr std::string_view tool_zip_entry = "ludusavi-full.zip";
inline constexpr std::string_view logical_root = "C:/__ridod_save_backup__";
inline constexpr std::uint64_t max_document_bytes = 4194304;
inline constexpr std::uint64_t max_tool_zip_bytes = 2147483648;
inline constexpr std::uint64_t max_archive_bytes = 2155872256;

// A small member of an opened archive by its exact name: its bytes, or
// none when no member has the name, it cannot be opened or read, its name
// is not UTF-8, it is a folder or a link, its name is absolute or climbs
// out of the archive, or it declares or yields more than 4 MiB (also one
// whose header claims less than it holds).
inline constexpr std::uint64_t max_small_member_bytes = max_document_bytes;
std::optional<std::string> read_small_archive_member(const zip::ZipArchive& archive, std::string_view name);

struct Member {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;
  friend bool operator==(const Member&, const Member&) = default;
};
const json::RecordForm<Member>& json_record(json::Tag<Member>);

struct Manifest {
  std::uint8_t format_version = 1;
  std::string game_key;
  std::string ludusavi_version;
  std::string logical_root;
  std::vector<Member> members;
  friend bool operator==(const Manifest&, const Manifest&) = default;
};
const json::RecordForm<Manifest>& json_record(json::Tag<Manifest>);

using MemberIds = std::set<std::string>;

// The mapping's one backup, or a refusal without detail.
Result<cloud_format::MappingBackup, std::monostate> validate_backup_descriptor(const Manifest& manifest,
                                                                               std::string_view mapping_text,
                                                                               std::string_view expected_game_key,
                                                                               const MemberIds& member_ids,
                                                                               std::string_view tool_game_name);

// "drive-C/__ridod_save_backup__/" + path for every member that is a file.
std::vector<std::pair<std::string, const Member*>> map_members_by_tool_entry_name(const std::vector<Member>& members);

struct EntryDigests {
  std::string sha256;
  std::string sha1;
  std::uint64_t bytes = 0;
};
// `first` fed first, then the rest of `reader` in 64 KiB blocks.
zip::ZipResult<EntryDigests> hash_zip_entry(std::string_view first, zip::ZipEntryReader& reader);

ArchiveResult<void> verify_tool_backup_zip(const Manifest& manifest, std::string_view mapping_text,
                                           std::string_view expected_game_key, const MemberIds& member_ids,
                                           std::string_view tool_game_name, const std::filesystem::path& tool_zip);

// What a caller may follow of the outer archive as it is written.
struct ArchiveWriteWatch {
  // After each block reaches the file: the number of bytes it now holds.
  std::function<void(std::uint64_t)> written;
  // Once every byte is written, while the disk flushes the file.
  std::function<void()> while_flushing;
  // Set when bytes already reported through `written` were written again:
  // whatever read them then read bytes the archive no longer holds.
  bool rewritten = false;
};

ArchiveResult<void> write_backup_archive(const Manifest& manifest, std::string_view mapping_text,
                                         const std::filesystem::path& tool_zip, const std::filesystem::path& output,
                                         const MemberIds& member_ids, std::string_view tool_game_name,
                                         const std::function<void()>& while_flushing = {});
ArchiveResult<void> write_backup_archive(const Manifest& manifest, std::string_view mapping_text,
                                         const std::filesystem::path& tool_zip, const std::filesystem::path& output,
                                         const MemberIds& member_ids, std::string_view tool_game_name,
                                         ArchiveWriteWatch& watch);

}  // namespace ridod::cloud_archive
