// Taking one tool's mod out of a placed runtime that stays: its files, its
// folders, its enabled line of mods.txt and its record in the marker,
// under a journal.
//
// What this unit promises:
// - Nothing is written before the journal is open; a failure afterwards
//   rolls the game root and the ledger's records of the runtime key back
//   (unless the game was started meanwhile: then the journal stays for the
//   next engine operation on the root, which rolls it back first).
// - The game check runs before every folder removal and every write; a
//   running game stops the removal with nothing more written.
// - Only the removed mod's enabled lines leave mods.txt; every other line
//   stays byte for byte. A folder that now also holds a player's file
//   stays with its record.
// - A mod id the marker does not list changes nothing.
//
// Crash points: tool-mod-removal.after-files, tool-mod-removal.after-
// folders, tool-mod-removal.after-mods-list, tool-mod-removal.after-marker,
// and those of the journal, the durable writer and retiring a file.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <vector>
#include <string_view>

#include "commands/game_runtime/engine/running_check.hpp"
#include "commands/ledger/ledger_records.hpp"
#include "core/base/failure.hpp"
#include "core/base/result.hpp"

namespace ridod::runtime_engine {

inline constexpr std::string_view tool_marker_missing_text = "缺少 Mod 归属记录，未卸载工具";
inline constexpr std::string_view tool_removal_outside_journal_text = "工具 Mod 移除超出事务记录的文件";

inline constexpr std::string_view crash_tool_mod_after_files = "tool-mod-removal.after-files";
inline constexpr std::string_view crash_tool_mod_after_folders = "tool-mod-removal.after-folders";
inline constexpr std::string_view crash_tool_mod_after_mods_list = "tool-mod-removal.after-mods-list";
inline constexpr std::string_view crash_tool_mod_after_marker = "tool-mod-removal.after-marker";
inline constexpr std::array<std::string_view, 4> tool_mod_removal_crash_points = {
    crash_tool_mod_after_files, crash_tool_mod_after_folders, crash_tool_mod_after_mods_list,
    crash_tool_mod_after_marker};


// Deletes the files of a tool mod that the ledger records under (key,
// root), then lets the restore engine put back what they replaced.
Result<void, RuntimeStatus> restore_tool_mod_files_from_ledger(ledger::Ledger& ledger, std::string_view key,
                                                               std::string_view root_text,
                                                               const std::vector<std::filesystem::path>& mod_files);
// Removes the folders the ledger records as created inside a mod folder,
// innermost first, the game checked before each; a folder that still
// holds entries stays with its record.
Result<void, RuntimeStatus> remove_tool_mod_folders(ledger::Ledger& ledger, std::string_view key,
                                                    std::string_view root_text,
                                                    const std::filesystem::path& mod_folder,
                                                    const std::function<Result<void, RuntimeStatus>()>& game_check);

Result<void, RuntimeStatus> remove_tool_mod_for_mod_transaction(std::string_view game_key,
                                                                const std::filesystem::path& root,
                                                                std::string_view base,
                                                                const std::filesystem::path& ledger_path,
                                                                std::string_view mod_id, GameCheck check);

// The mods the root's placement marker lists that `kept` does not name,
// in the marker's order; none without a marker. Reads only.
Result<std::vector<std::string>, RuntimeStatus> tool_mods_leaving(const std::filesystem::path& root,
                                                                  std::string_view base,
                                                                  const std::vector<std::string>& kept);
// Every file taking those mods out may touch, for an outer journal to
// save first: the mods' files (each with its ".bak" sibling and the ".tmp"
// one a backup is restored through), mods.txt and the marker (each with
// its ".bak"); none for no mod. Reads only.
Result<std::vector<std::filesystem::path>, RuntimeStatus> tool_mods_removal_files(
    const std::filesystem::path& root, std::string_view base, const std::vector<std::string>& mod_ids);
// Takes out, one after another, every mod the marker lists that `kept`
// does not name, leaving the runtime and the kept mods as they are; no
// runtime package is needed. Inside an outer journal that saved
// `journalled`: a removal that would touch a file the outer journal did
// not save is refused before it changes anything
// ("工具 Mod 移除超出事务记录的文件"), so the outer journal can always undo it.
Result<void, RuntimeStatus> remove_tool_mods_within(std::string_view game_key, const std::filesystem::path& root,
                                                    std::string_view base, const std::filesystem::path& ledger_path,
                                                    const std::vector<std::string>& kept,
                                                    const std::vector<std::filesystem::path>& journalled,
                                                    GameCheck check);

}  // namespace ridod::runtime_engine
