// Which kind of Path of Exile 2 client a folder holds, and the Steam build
// id the language packages are matched against.
//
// What this unit promises:
// - The folder is refused when it or a parent is a link, and must be a
//   folder ("未找到游戏目录").
// - The folder's own marks decide first ("Content.ggpk": official,
//   ".egstore": Epic), then the Steam app manifest whose install folder it
//   is, then the first install candidate at exactly that folder whose
//   region hint is "official" or "epic"; otherwise it is unrecognised.
// - A build id is taken only from a manifest with exactly one "appid" of
//   the game (2694490) and exactly one "buildid" of 1 to 32 ASCII digits.
// - The lookups of the game library (Steam manifests, install candidates)
//   are passed in, so this unit reads nothing but the folder.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/poe_localization/localization_errors.hpp"

namespace ridod::poe_localization {

inline constexpr std::string_view poe2_steam_app_id = "2694490";
inline constexpr std::string_view game_folder_missing_text = "未找到游戏目录";

enum class Poe2ClientKind { official, epic, steam, unrecognised };

struct Poe2ClientFacts {
  Poe2ClientKind kind = Poe2ClientKind::unrecognised;
  std::optional<std::string> steam_build_id;
  friend bool operator==(const Poe2ClientFacts&, const Poe2ClientFacts&) = default;
};

struct Poe2InstallCandidate {
  std::string path;
  std::optional<std::string> region_hint;
};

// What the game library answers about the second game.
struct Poe2InstallLookups {
  // The text of the Steam app manifest whose install folder is the folder.
  std::function<std::optional<std::string>(const std::filesystem::path& folder)> steam_app_manifest;
  std::function<std::vector<Poe2InstallCandidate>()> install_candidates;
};

std::optional<std::string> poe2_steam_build_id(std::string_view manifest);

LocResult<Poe2ClientFacts> find_poe2_install_for_check(const std::filesystem::path& folder,
                                                       const Poe2InstallLookups& lookups);

}  // namespace ridod::poe_localization
