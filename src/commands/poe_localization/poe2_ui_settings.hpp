// The Simplified Chinese user-interface settings of the second game,
// derived from the one stock settings file the program knows.
//
// The game ships "metadata/ui/uisettings.tencent.xml" but not the settings
// of its Simplified Chinese slot. The rebuild takes the stock file, drops
// its installed-font element for "Art/2DArt/Fonts/msyh.ttf", keeps only the
// game's own Chinese faces in every fallback list (with "Noto Sans SC"
// always among them) and makes "Noto Sans SC" the typeface where the stock
// file names "Fontin" or "Microsoft YaHei". No font file is written: the
// faces it names must already be in the game.
//
// What this unit promises:
// - Only the stock file whose digest is the known one is rewritten; the
//   digest is a build setting (`RIDOD_POE2_UI_SETTINGS_SHA256`), empty by
//   default, so a build without it never adds the file. Tests pass theirs.
// - The rebuild never fails with a text: a read error, a file too long, a
//   wrong digest, bad UTF-16, a rewrite that does not fit, a missing or
//   unsigned font and a destination holding other bytes are all `Unusable`.
// - The rewrite works on UTF-16 code units line by line; a removed line
//   takes its line feed with it; it succeeds only when exactly one
//   installed-font line was removed and the font path is gone.
// - Adding the target changes the plan only on `NewFile`, and never twice
//   for one destination (compared without ASCII letter case).
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/poe_localization/localization_plan.hpp"

namespace ridod::poe_localization {

inline constexpr std::string_view poe2_ui_settings_source_path = "metadata/ui/uisettings.tencent.xml";
inline constexpr std::string_view poe2_ui_settings_destination_path = "metadata/ui/uisettings.simplified chinese.xml";
inline constexpr std::size_t poe2_ui_settings_max_len = 65'536;

struct Poe2RequiredFont {
  std::string_view file;
  std::string_view face;
};
inline constexpr Poe2RequiredFont poe2_required_fonts[] = {
    {"Art/2DArt/Fonts/NotoSansSC-Regular.ttf", "Noto Sans SC"},
    {"Art/2DArt/Fonts/NotoSansSC-SemiBold.ttf", "Noto Sans SC SemiBold"},
    {"Art/2DArt/Fonts/FZFWZhuZiAOldMincho-D.ttf", "FZFWZhuZiAOldMinchoD_POE2 D"},
    {"Art/2DArt/Fonts/FZFWZhuZiAOldMincho-E.ttf", "FZFWZhuZiAOldMinchoE_POE2 E"},
};

// The digest of the supported stock file this build was made with (empty
// when the build names none).
std::string_view poe2_ui_settings_source_sha256();

struct UiSettingsUnusable {};
struct UiSettingsAlreadyPresent {};
struct UiSettingsNewFile {
  Bytes bytes;
};
using UiSettingsRebuild = std::variant<UiSettingsUnusable, UiSettingsAlreadyPresent, UiSettingsNewFile>;

std::optional<std::u16string> rewrite_poe2_ui_settings_text(std::u16string_view text);

UiSettingsRebuild rebuild_poe2_ui_settings(const BundleIndex& index,
                                           std::string_view source_digest = poe2_ui_settings_source_sha256());

// The plan's parts the rebuilt file goes into.
struct UiSettingsTargets {
  std::vector<Replacement>& replacements;
  std::set<std::string>& new_virtual_paths;
  bool& ui_settings_added;
};

// The Languages bytes back, or "requiredFontsMissing".
std::variant<Bytes, LocalizationPlanProblem> add_poe2_ui_settings_target(
    const BundleIndex& index, UiSettingsTargets targets, Bytes languages,
    std::string_view source_digest = poe2_ui_settings_source_sha256());

}  // namespace ridod::poe_localization
