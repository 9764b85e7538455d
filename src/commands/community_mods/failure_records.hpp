// The last failed community-mod operation of one game root, kept in
// "mods/failures/<game>-<root id>.json" so the mods page shows it after a
// restart until the user dismisses it.
//
// What this unit promises:
// - The game key must be non-empty ASCII letters and digits ("Mod 失败记录
//   游戏标识无效" otherwise); the root id is the program's one root-path
//   hash, so the file name never carries the root's text.
// - A record is used only when it is a regular file of at most 8 MiB with
//   no link on its path, parses, has schema 1, the game and root id asked
//   for, an opId of 1 to 160 bytes, at most 100000 valid mod ids in each
//   list, a reason (when present) of 1 to 128 bytes and an RFC 3339 `at`.
//   Anything else is logged ("[mods] failure record ignored at <path>:
//   <why>"), set aside as "<name>.bad" (replacing an older one) and read
//   as no record; a failed set-aside is logged and the file stays.
// - Writes go through the durable writer; readers and writers take no
//   lock themselves: callers hold `mods_failure_lock()`.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "commands/community_mods/state_file.hpp"

namespace ridod::community_mods {

inline constexpr std::string_view failure_game_invalid_text = "Mod 失败记录游戏标识无效";
inline constexpr std::string_view failure_record_invalid_text = "Mod 失败记录作用域或字段无效";
inline constexpr std::uint64_t max_failure_record_bytes = 8388608;
inline constexpr std::size_t max_failure_mod_ids = 100000;

// The program's one process-wide lock around failure records.
std::mutex& mods_failure_lock();

// The root id of a game root (the program's one root-path hash).
std::string mod_root_id(const std::filesystem::path& root);

Result<std::filesystem::path, RuntimeStatus> mods_failure_record_path(const std::filesystem::path& data_folder,
                                                                      std::string_view game,
                                                                      const std::filesystem::path& root);
// The checks of a parsed record against the game and root asked for.
bool is_valid_failure_record(const Stored& stored, std::string_view game, std::string_view root_id);

Result<void, RuntimeStatus> write_mods_failure_record(const std::filesystem::path& data_folder, std::string_view game,
                                                      const std::filesystem::path& root, const LastFailure& failure);
// None when there is no usable record; an error only for a refused path.
Result<std::optional<LastFailure>, RuntimeStatus> read_mods_failure_record(const std::filesystem::path& data_folder,
                                                                           std::string_view game,
                                                                           const std::filesystem::path& root);
Result<std::optional<LastFailure>, RuntimeStatus> read_mods_failure_record_locked(
    const std::filesystem::path& data_folder, std::string_view game, const std::filesystem::path& root);

}  // namespace ridod::community_mods
