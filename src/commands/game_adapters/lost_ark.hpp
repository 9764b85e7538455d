// The Lost Ark localization: one game file, the font archive "font.lpk",
// replaced by the package the program downloads and put back from the
// install ledger (or from its ".bak" copy) on reset.
//
// What this unit promises:
// - The install folder is the chosen folder, or its parent when the chosen
//   folder is the game's "EFGame" folder (any case).
// - The font is "EFGame/font.lpk", else "font.lpk" in the root (each part
//   found as the game finds it, exact name first), else the first file
//   named exactly "font.lpk" met by a depth-first walk that never enters a
//   linked folder and skips folders it cannot read.
// - `install_lost_ark_font` records the font in the ledger, with its
//   original kept as the ".bak" sibling, and saves the ledger before the
//   font is touched; the font is then replaced through a ".tmp" sibling,
//   so a kill at any point leaves the old or the new font and a ledger from
//   which the reset puts the original back. The caller holds the game-file
//   lock.
//
// Crash points (a test build ends the process at the step named by
// RIDOD_CRASH_AT): lostark-install.after-ledger-saved.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "commands/ledger/ledger_records.hpp"
#include "core/base/result.hpp"

namespace ridod::game_adapters {

inline constexpr std::string_view lost_ark_key = "lostark";
inline constexpr std::string_view patch_failed_prefix = "安装补丁失败: ";
inline constexpr std::string_view crash_lost_ark_after_ledger_saved = "lostark-install.after-ledger-saved";

// "在 <installPath> 下未找到 font.lpk"
std::string font_not_found_text(std::string_view install_path);

std::filesystem::path lost_ark_root_from_path(std::string_view install_path);
std::optional<std::filesystem::path> find_lost_ark_font(const std::filesystem::path& root);
// The first file named exactly `name` met by a depth-first walk.
std::optional<std::filesystem::path> find_file_named_recursive(const std::filesystem::path& root,
                                                               std::string_view name);
// The font, else the usual place whose ".bak" copy exists, else
// "EFGame/font.lpk" when that folder exists.
std::optional<std::filesystem::path> lost_ark_reset_target(const std::filesystem::path& root);

using ProgressNote = std::function<void(std::string_view stage, double percentage, std::string_view message)>;

Result<void, std::string> install_lost_ark_font(const std::filesystem::path& package, const std::filesystem::path& root,
                                                const std::filesystem::path& target, ledger::Ledger& ledger,
                                                const std::filesystem::path& ledger_path, const ProgressNote& note);

}  // namespace ridod::game_adapters
