// The cloud bundle of a local snapshot: the one archive "backup.zip" a
// cloud backup of a game's saves is, made by the save tool from the
// snapshot's own files.
//
// What the unit promises:
// - The snapshot is unpacked into the work folder's "source" (the one
//   unpack, proved against the receipt); the snapshot folder is only read.
// - The members are the ones the installed version declares: the
//   snapshot's receipt must record exactly those ids (else `integrity`).
// - Members are collected in ascending id order and hashed once (the
//   unpack's proof of the restored copy measures them; the collection
//   takes those digests, and measures only a file they do not cover or
//   whose size is no longer the measured one): logs,
//   temp, cache and overlay folders, the tool's and the game's transient
//   files (".gone", ".ini.new", "v" + digits + ".new"), paths a bundle may
//   not carry and files starting with a program's signature are deleted
//   from the work copy and left out; a member with nothing left is one
//   empty marker ("<id>/"); a bundle of markers only is `not_created`.
// - The tool backs "source" up under the virtual root
//   "C:/__ridod_save_backup__" (its "config.yaml" in "config", its backup
//   path "archive"); "archive" must then hold one folder, the listing one
//   full backup; the archive writer checks the tool's ZIP against the
//   members before it writes "backup.zip" in the work folder.
// - The archive is read once, each block as soon as it has landed and the
//   last ones while the disk flushes it, for its size, SHA-256 and CRC-64;
//   with the modification time read from the same open file once it is
//   written, that is the verification the archive's upload starts from
//   instead of reading it whole again (none when the file moved while its
//   end was read).
// - Every refusal is `integrity`; an unwritable configuration or archive
//   `io`; the tool's own failures pass on. The work folder is the caller's
//   to remove.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blocks/cloud_saves/archive/backup_archive.hpp"
#include "blocks/cloud_saves/transfer/journal.hpp"
#include "saves/store/save_error.hpp"
#include "saves/store/save_tree.hpp"
#include "saves/tool/save_tool_run.hpp"

namespace ridod::cloud_bundle {

inline constexpr std::string_view bundle_tool_version = "0.31.0";

struct BundleTool {
  const saves::SaveToolHandle* handle = nullptr;
  saves::SaveToolHost host;
  std::chrono::milliseconds time_limit{300000};
};

struct Bundle {
  std::filesystem::path path;  // the work folder's "backup.zip"
  std::uint64_t size = 0;
  std::string sha256;
  // What the one pass over the archive proved, for its upload.
  std::optional<cloud_transfer::VerifiedArchive> verified;
};

// Walks `folder` below the "source" root and appends what may travel.
// With `measured` (member id to the tree a walk of "source" measured), a
// file the tree holds at its present size takes the tree's digest.
saves::SaveResult<void> collect_bundle_members(const std::filesystem::path& source_root,
                                               const std::filesystem::path& folder,
                                               std::vector<cloud_archive::Member>& members,
                                               const saves::RootTreeMap* measured = nullptr);

// The only folder in the tool's backup path.
saves::SaveResult<std::filesystem::path> find_single_tool_game_folder(const std::filesystem::path& archive);

// `member_ids` are the save members the installed version declares; the
// snapshot's receipt must record exactly those.
saves::SaveResult<Bundle> build_cloud_bundle(const std::filesystem::path& snapshot_folder, std::string_view game_key,
                                             const std::vector<std::string>& member_ids,
                                             const std::filesystem::path& work_folder, const BundleTool& tool);

// The backup code a page is told for a bundle's error.
std::string backup_code_for_save_error(const saves::SaveError& error);

}  // namespace ridod::cloud_bundle
