// The Throne and Liberty localization: a ZIP package unpacked into the
// game's content tree, every written file recorded in the install ledger
// under "throneAndLiberty" so that the reset puts the originals back.
//
// A package has one of three layouts (names compared ignoring case): every
// entry under "Content/" (unpacked below the game's "TL" folder), every
// entry under "TL/Content/" (unpacked below the game folder), or one single
// "Game.locres" (which replaces the Russian text: the Russian language pak
// is emptied and the file goes to the Russian localization folder).
//
// What this unit promises:
// - Nothing in the game folder changes before every target is planned and
//   the ledger holding all of them is saved; a kill during the writes
//   leaves each target old or whole (".tmp" sibling and rename) and a
//   ledger from which the reset recovers.
// - Every target lies inside the game folder through plain names and no
//   link ("ZIP条目路径无效" otherwise); an entry name that is not a plain
//   relative path is refused the same way.
// - Existing game folders and files are found as the game finds them
//   (exact name first, else the single match ignoring case), so a package
//   written "CONTENT/..." lands in the game's own "Content".
// - Folders the install had to create are recorded, so the reset removes
//   them again once they are empty.
// The caller holds the game-file lock and saves the ledger afterwards
// whatever the outcome.
//
// Crash points (a test build ends the process at the step named by
// RIDOD_CRASH_AT): tl-install.after-ledger-saved, tl-install.after-file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/ledger/ledger_records.hpp"
#include "core/base/result.hpp"

namespace ridod::game_adapters {

inline constexpr std::string_view tl_key = "throneAndLiberty";
inline constexpr std::string_view tl_paks_missing_text = "这个目录里没有找到 TL\\Content\\Paks";
inline constexpr std::string_view zip_open_failed_prefix = "打开ZIP文件失败: ";
inline constexpr std::string_view zip_read_failed_prefix = "读取ZIP文件失败: ";
inline constexpr std::string_view zip_entry_failed_prefix = "读取ZIP条目失败: ";
inline constexpr std::string_view invalid_zip_entry_path_text = "ZIP条目路径无效";
inline constexpr std::string_view russian_pak_missing_text =
    "所选目录里没有俄服的语言包文件 TL\\Content\\Paks\\pakchunk-Localization-ru.pak，请确认区服和目录";
inline constexpr std::string_view pak_empty_failed_prefix = "置空 pak 失败 ";
inline constexpr std::string_view empty_file_digest = "cbf29ce484222325";
inline constexpr std::string_view tl_russian_pak = "TL/Content/Paks/pakchunk-Localization-ru.pak";
inline constexpr std::string_view tl_russian_locres = "TL/Content/Localization/Game/ru/Game.locres";
inline constexpr std::string_view tl_reset_target = "TL/Content/Paks/pakchunk-Localization-en.pak";
inline constexpr std::string_view crash_tl_after_ledger_saved = "tl-install.after-ledger-saved";
inline constexpr std::string_view crash_tl_after_file = "tl-install.after-file";

// <folder>/TL/Content/Paks is a folder.
bool has_tl_paks_dir(const std::filesystem::path& folder);
// The chosen folder, or its parent when it is the game's "TL" folder.
std::optional<std::filesystem::path> find_tl_game_root(std::string_view chosen);

Result<void, std::string> install_tl_localization_package(const std::filesystem::path& package,
                                                          const std::filesystem::path& root, ledger::Ledger& ledger,
                                                          const std::filesystem::path& ledger_path);

}  // namespace ridod::game_adapters
