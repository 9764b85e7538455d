// What a community-mod transaction keeps on disk beside the store: the
// file check of a mod version's folder, the transaction folder of a game
// root and its snapshot of the root's state entries ("state.bin"), and the
// release of store versions and receipts nothing uses any more.
//
// What this unit promises:
// - `verify_managed_mod_files` passes only a folder holding exactly the
//   declared files (ASCII case ignored), each of the declared size and
//   SHA-256; folders themselves are not compared; a link anywhere in the
//   tree is refused. Nothing is written.
// - The transaction folder is "mods/transactions/<game>-<root id>"; the
//   game key must be ASCII letters and digits ("Mod 游戏标识无效").
// - "state.bin" is {"entries":[...]} compact, at most 8 MiB, written
//   durably; it holds the root's entries in state-file order.
// - Putting a snapshot back replaces the root's entries at the end of the
//   state and deletes "mods/state.json" when it did not exist before and
//   nothing is left in it.
// - Releasing deletes a superseded store version (or receipt) only when no
//   entry of the current state and no other pending transaction names it;
//   the two tests are made apart.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "commands/community_mods/mod_records.hpp"
#include "content_rules/mods_catalog.hpp"
#include "core/base/failure.hpp"
#include "core/base/result.hpp"

namespace ridod::mod_transaction {

using community_mods::Entry;

inline constexpr std::uint64_t max_metadata_bytes = 8388608;
inline constexpr std::string_view game_key_invalid_text = "Mod 游戏标识无效";
inline constexpr std::string_view file_check_mismatch_text = "受管 Mod 文件校验不符";
inline constexpr std::string_view file_list_mismatch_text = "受管 Mod 文件清单不符";
inline constexpr std::string_view snapshot_scope_text = "Mod 状态快照作用域不符";

bool is_valid_mod_game_key(std::string_view game);

Result<void, RuntimeStatus> verify_managed_mod_files(const std::filesystem::path& folder,
                                                     const content_rules::ModEntry& entry);
Result<std::filesystem::path, RuntimeStatus> verify_stored_mod_version(const std::filesystem::path& data_folder,
                                                                       const content_rules::ModEntry& entry);

Result<std::filesystem::path, RuntimeStatus> mod_transaction_dir(const std::filesystem::path& data_folder,
                                                                 std::string_view game,
                                                                 const std::filesystem::path& root);
std::vector<Entry> select_root_state_entries(const std::vector<Entry>& entries, std::string_view game,
                                             const std::filesystem::path& root);

Result<void, RuntimeStatus> write_mod_state_snapshot(const std::filesystem::path& path,
                                                     const std::vector<Entry>& entries);
Result<std::vector<Entry>, RuntimeStatus> read_mod_state_snapshot(const std::filesystem::path& transaction_dir);
Result<void, RuntimeStatus> check_mod_state_snapshot(const std::vector<Entry>& snapshot, std::string_view game,
                                                     std::string_view root_id,
                                                     const std::filesystem::path& data_folder);
Result<void, RuntimeStatus> restore_mod_state_snapshot(const std::filesystem::path& data_folder,
                                                       std::string_view game, std::string_view root_id,
                                                       const std::vector<Entry>& snapshot, bool state_existed);

// Store versions and receipts other pending transactions still name.
struct PendingModClaims {
  std::set<std::pair<std::string, std::string>> versions;
  std::set<std::string> receipts;
  // A malformed pending folder might name anything.
  bool everything = false;
};

Result<void, RuntimeStatus> release_superseded_mod_content(const std::filesystem::path& data_folder,
                                                           std::string_view game, const std::filesystem::path& root,
                                                           const std::vector<Entry>& snapshot,
                                                           const std::vector<Entry>& current,
                                                           const PendingModClaims& claims);

// Deletes a folder tree after refusing links on its chain; absent is done.
Result<void, RuntimeStatus> remove_dir_tree_checked(const std::filesystem::path& folder);
// Whether the path's own metadata can be read.
bool path_exists(const std::filesystem::path& path);

}  // namespace ridod::mod_transaction
