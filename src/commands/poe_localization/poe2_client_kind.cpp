/*
 * Tells which kind of client a folder holds by trying the cheapest and most direct evidence first
 * and stopping at the first match. Files in the folder come before the injected lookups, and a
 * lookup that is not set is skipped. Finding nothing is a successful, unrecognised result; errors
 * are kept for a folder that is linked, missing or not a folder.
 */
#include "commands/poe_localization/poe2_client_kind.hpp"

#include <algorithm>

#include "commands/poe_localization/guarded_files.hpp"
#include "discovery/file_texts.hpp"
#include "platform/fs.hpp"

namespace ridod::poe_localization {

// Duplicates are refused rather than resolved: two "buildid" values give no id, even if they are
// equal.
std::optional<std::string> poe2_steam_build_id(std::string_view manifest) {
  const auto app_ids = discovery::find_app_manifest_value(manifest, "appid");
  if (app_ids.size() != 1 || app_ids.front() != poe2_steam_app_id) return std::nullopt;
  const auto build_ids = discovery::find_app_manifest_value(manifest, "buildid");
  if (build_ids.size() != 1) return std::nullopt;
  const auto& id = build_ids.front();
  if (id.empty() || id.size() > 32) return std::nullopt;
  if (!std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return id;
}

LocResult<Poe2ClientFacts> find_poe2_install_for_check(const std::filesystem::path& folder,
                                                       const Poe2InstallLookups& lookups) {
  RIDOD_TRY(reject_reparse_points_in_path(folder));
  auto status = platform::metadata_no_follow(folder);
  if (!status || !status->is_directory()) return fail(std::string(game_folder_missing_text));
  if (path_entry_exists(folder / "Content.ggpk")) return Poe2ClientFacts{Poe2ClientKind::official, std::nullopt};
  if (path_entry_exists(folder / ".egstore")) return Poe2ClientFacts{Poe2ClientKind::epic, std::nullopt};
  if (lookups.steam_app_manifest) {
    if (const auto manifest = lookups.steam_app_manifest(folder)) {
      // A manifest without a usable build id does not end the search; the install candidates are
      // still asked.
      if (auto build = poe2_steam_build_id(*manifest)) return Poe2ClientFacts{Poe2ClientKind::steam, std::move(build)};
    }
  }
  if (lookups.install_candidates) {
    for (const auto& candidate : lookups.install_candidates()) {
      // Path equality is lexical and does not consult the disk, so the candidate must be spelled
      // like `folder`.
      if (std::filesystem::path(candidate.path) != folder) continue;
      if (candidate.region_hint == "official") return Poe2ClientFacts{Poe2ClientKind::official, std::nullopt};
      if (candidate.region_hint == "epic") return Poe2ClientFacts{Poe2ClientKind::epic, std::nullopt};
    }
  }
  return Poe2ClientFacts{};
}

}  // namespace ridod::poe_localization
