// Taking the whole runtime out of one game root while keeping what the
// player added to its mod list.
//
// `remove_runtime_from_root` deletes the runtime's own lines from
// "ue4ss/Mods/mods.txt" (the mod names of the placement marker, or, when
// the marker is gone, the verified names the caller passes), deletes the
// files recorded under the runtime's mod folders, and lets the install
// ledger's restore engine put back or remove every other file the runtime
// placed.
//
// What this unit promises:
// - Nothing changes while the game runs from the root (checked first, and
//   again before mods.txt is written and before files are deleted), or
//   while an unfinished runtime journal cannot be rolled back, or when a
//   record of the root points outside it, or when a mod name breaks the
//   name rule ("Mod 还原名称不符" comes before any change).
// - The folders the runtime created leave only when they are empty: a
//   folder that holds the player's mods.txt lines or mods stays (and is
//   tried again later as a deferred empty folder).
// - The player's lines of mods.txt survive byte for byte and in order; a
//   mods.txt that only a failure to look at it made "empty" is never
//   written (only "not found" reads as empty).
// - No journal: the ledger is the safety net. It is stored after the
//   mods.txt step and again after the restore, so a kill at any point
//   followed by another run ends with the originals back and the player's
//   lines kept (filtering filtered content changes nothing).
// - Inside a community-mod transaction (`restore_runtime_mod_files`) the
//   transaction's journal has saved every file the removal may touch
//   (`runtime_removal_files`) before it starts, so a kill leaves, once
//   recovered, the runtime with its mods or the game as before it came.
//
// Crash points: runtime-removal.after-mods-written, runtime-removal.
// after-mods-recorded, runtime-removal.after-mod-files, and those of the
// restore engine and the durable writer.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/game_runtime/engine/running_check.hpp"
#include "commands/ledger/file_checks.hpp"
#include "core/base/failure.hpp"
#include "core/base/result.hpp"

namespace ridod::runtime_engine {

inline constexpr std::string_view marker_lost_text = "Mod 归属记号丢失，需要已验证清单里的 Mod 名称才能保留玩家行";
inline constexpr std::string_view mod_restore_name_text = "Mod 还原名称不符";
inline constexpr std::string_view restore_outside_journal_text = "运行库还原超出事务记录的文件";

inline constexpr std::string_view crash_removal_after_mods_written = "runtime-removal.after-mods-written";
inline constexpr std::string_view crash_removal_after_mods_recorded = "runtime-removal.after-mods-recorded";
inline constexpr std::string_view crash_removal_after_mod_files = "runtime-removal.after-mod-files";
inline constexpr std::array<std::string_view, 3> removal_crash_points = {
    crash_removal_after_mods_written, crash_removal_after_mods_recorded, crash_removal_after_mod_files};

// Every game check on the way uses `check`.
Result<ledger::RestoreResultView, RuntimeStatus> remove_runtime_from_root(
    const std::filesystem::path& root, std::string_view game_key, std::string_view base,
    const std::filesystem::path& ledger_path, const std::vector<std::string>& verified_mod_names,
    GameCheck check = GameCheck::at_install);

// The files `remove_runtime_from_root` may create, change or delete in the
// root, worked out as it would before it changes anything: every file the
// ledger records for the runtime there, the backup it records for it and
// the temporary sibling a restore copies through, and the mod list. None
// when the ledger records nothing of the runtime at the root (nothing of
// ours to take out). Reads only.
Result<std::optional<std::vector<std::filesystem::path>>, RuntimeStatus> runtime_removal_files(
    const std::filesystem::path& root, std::string_view game_key, std::string_view base,
    const std::filesystem::path& ledger_path);

// The runtime's files of the root put back to what they were before the
// runtime came, keeping the player's lines of the mod list (the names are
// the mod folders to leave out of it when the placement marker is gone),
// inside an outer journal that saved `journalled` first: a removal that
// would touch a file the outer journal did not save is refused before it
// changes anything ("运行库还原超出事务记录的文件"), so the outer journal
// can always undo it.
Result<ledger::RestoreResultView, RuntimeStatus> restore_runtime_mod_files(
    const std::filesystem::path& root, std::string_view game_key, std::string_view base,
    const std::filesystem::path& ledger_path, const std::vector<std::string>& mod_folder_names,
    const std::vector<std::filesystem::path>& journalled);

}  // namespace ridod::runtime_engine
