// The player's edits of a community mod's files kept across reinstalls,
// updates and switches.
//
// Before a commit places mods into a game folder, the files the player
// changed there since the program placed them are captured and kept in
// the mod's user folder "mods/user/<root id>/<mod id>" ("index.json" and,
// under "files", the copies); each mod about to be placed gets a complete
// staged copy in which the player's copies stand in for the shipped files.
//
// What this unit promises:
// - Only files the install ledger records under the game's "-runtime" key
//   for this root are ever captured; a file whose bytes equal the shipped
//   ones drops the kept copy of its path.
// - Nothing outside the call's fresh staging folder is written: the user
//   folders' changes come back as writes and removals that the mod
//   transaction applies inside its own journal.
// - The staging folder is "mods/staging/user-<process id>-<ns since the
//   epoch>-<sequence>", never one an earlier run left; the caller removes
//   it when its step ends (a `StagingFolder` does).
// - The limits (200 entries per list, 64 MiB per mod for the kept, the
//   captured and the staged files, 1 MiB per index) fail the call with
//   their texts; the first error ends it.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "commands/community_mods/mod_records.hpp"
#include "commands/ledger/ledger_records.hpp"
#include "content_rules/mods_catalog.hpp"
#include "core/base/failure.hpp"
#include "core/base/result.hpp"

namespace ridod::player_configs {

inline constexpr std::string_view config_list_too_long_text = "Mod 玩家配置清单超过上限";
inline constexpr std::string_view config_path_repeated_text = "Mod 玩家配置路径重复";
inline constexpr std::string_view config_folder_mismatch_text = "Mod 玩家配置目录不符";
inline constexpr std::string_view config_copies_too_large_text = "Mod 玩家配置超过上限";
inline constexpr std::string_view captured_files_too_large_text = "Mod 玩家文件超过上限";
inline constexpr std::string_view staged_files_too_large_text = "Mod 放置文件超过上限";
inline constexpr std::string_view config_receipt_scope_text = "Mod 玩家配置回执作用域不符";
inline constexpr std::uint64_t max_index_bytes = 1048576;
inline constexpr std::size_t max_index_entries = 200;
inline constexpr std::uint64_t max_mod_bytes = 67108864;

// "mods/user/<root id>/<mod id>"; an invalid mod id is refused.
Result<std::filesystem::path, RuntimeStatus> mods_user_dir(const std::filesystem::path& data_folder,
                                                           std::string_view root_id, std::string_view mod_id);

struct StageInputs {
  std::filesystem::path data_folder;
  std::filesystem::path root;
  std::string game;
  // The folder under the root that holds "ue4ss".
  std::string base;
  ledger::Ledger ledger;
  // The state file as it is on disk.
  community_mods::State current;
  // The release every mod the operation keeps installed ends up with.
  std::vector<content_rules::ModEntry> targets;
  // This operation's verified packages: mod id to their folder.
  std::map<std::string, std::filesystem::path> downloaded;
  // The mods the commit places.
  std::set<std::string> place;
  // The mods whose receipt no longer stands for their entry: nothing of
  // theirs is captured, since only the receipt tells their files, and
  // their kept copies stay as they are.
  std::set<std::string> set_aside;
};

class StagingFolder;
struct PlayerConfigStage {
  std::filesystem::path staging_dir;
  // Removes the staging folder once the last copy of the stage is gone,
  // also when the call fails part way.
  std::shared_ptr<StagingFolder> owner;
  // Absolute paths in user folders: new contents, or none to remove.
  std::map<std::filesystem::path, std::optional<std::string>> writes;
  // Mod id to its staged folder.
  std::map<std::string, std::filesystem::path> staged;
};

Result<PlayerConfigStage, RuntimeStatus> stage_player_mod_configs(const StageInputs& in);

// The user-folder paths the writes touch, for the journal.
std::vector<std::filesystem::path> written_paths(const PlayerConfigStage& stage);
// Applies the writes (each file flushed, parents created) and removals.
Result<void, RuntimeStatus> apply_player_config_writes(const PlayerConfigStage& stage);

// Removes a staging folder when dropped.
class StagingFolder {
public:
  StagingFolder() = default;
  explicit StagingFolder(std::filesystem::path folder) : folder_(std::move(folder)) {}
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  ~StagingFolder();

private:
  std::filesystem::path folder_;
};

}  // namespace ridod::player_configs
