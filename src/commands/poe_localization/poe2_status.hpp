// What a Path of Exile 2 client folder holds and whether its Simplified
// Chinese slot can be installed, in the same record as the first game's
// status.
//
// What this unit promises:
// - A folder with "Content.ggpk" is refused ("PoE2 GGPK is read-only");
//   the index (256 MiB cap) and its load are the only other client reads
//   that fail the status, besides a residue query that fails for another
//   reason than not found and an unreadable ledger copy of the unpatched
//   index.
// - An installation is verified only when its receipt names a language,
//   its applied digest is the index's and its files verify; a receipt that
//   does not verify only turns facts stale.
// - A client changed behind the ledger's back (bundles named "LibGGPK3/",
//   or residue of an earlier localization the ledger does not know) needs
//   the game's own file check first: nothing is available.
// - The Languages table is judged by the slot recipe, which accepts only
//   the one table whose digest this build names (`RIDOD_POE2_LANGUAGES_SHA256`,
//   empty by default); without it the slot is never possible and the
//   language is offered as "languageSlotSkipped". Traditional Chinese is
//   never offered.
// - Nothing is written.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "commands/poe_localization/localization_status.hpp"
#include "commands/poe_localization/package_checks.hpp"

namespace ridod::poe_localization {

inline constexpr std::string_view poe2_languages_path = "data/balance/languages.dat";
inline constexpr std::string_view poe2_ggpk_read_only_detail = "PoE2 GGPK is read-only";

// The digest of the one Languages table the slot recipe accepts in this
// build (empty when the build names none).
std::string_view poe2_languages_source_sha256();

struct Poe2StatusRequest {
  std::filesystem::path root;  // the canonical install folder
  std::string client_build;
  std::string verified_at;
  std::string languages_digest = std::string(poe2_languages_source_sha256());
};

LocResult<LocalizationStatusView> poe2_client_status(const Poe2StatusRequest& request,
                                                     const LocalizationLedger& ledger,
                                                     const std::vector<Poe2PackageMetadata>& packages);

}  // namespace ridod::poe_localization
