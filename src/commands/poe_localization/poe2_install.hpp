// Pieces of the Path of Exile 2 language install that stand on their own:
// the memory check the commands run before preparing and applying, the
// choice of a cached package, and the check of one payload against the
// source index.
//
// What this unit promises:
// - The memory check passes at exactly the estimated peak and names both
//   numbers, in plain decimal digits, when it fails.
// - The package choice is four passes in cache order, the first hit of the
//   first pass that has one wins: source digest and Steam build (and the
//   wanted version); then source digest (with the wanted version); then,
//   without a wanted version, the first package; then the wanted version
//   alone. Every comparison is exact.
// - A payload is a problem, not a failure, when its source changed, its
//   source is missing or an added target already exists; only a read error
//   of the index is a failure.
// - The bundle files an index points at under names like ours are listed
//   as checked paths under the install folder: a stored name that would
//   leave the folder fails the listing instead of naming a file outside.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "commands/poe_localization/localization_plan.hpp"
#include "commands/poe_localization/package_checks.hpp"

namespace ridod::poe_localization {

inline constexpr std::uint64_t poe2_estimated_peak_memory = 2'362'232'013;

LocResult<void> check_available_memory(std::uint64_t available);

std::optional<std::size_t> choose_poe2_package(const std::vector<Poe2PackageMetadata>& packages,
                                               std::string_view client_build, std::string_view source_digest,
                                               const std::optional<std::string>& previous_version);

struct PayloadUsable {};
using PayloadCheck = std::variant<PayloadUsable, LocalizationPlanProblem>;
LocResult<PayloadCheck> check_poe2_payload(const BundleIndex& index, const Poe2Payload& payload);

// A bundle named like the program's own new bundles ("LibGGPK3/" in any
// letter case, followed by at least one byte).
bool index_has_libggpk3_bundles(const BundleIndex& index);

// The files below the install folder that the index's bundles named like
// ours are stored in ("Bundles2/" + the name as stored + ".bundle.bin"),
// read with the second game's limits; the first name that does not join
// safely under the folder is the failure.
LocResult<std::set<std::filesystem::path>> list_libggpk3_bundle_files(const std::filesystem::path& root,
                                                                      Bytes index_bytes);

// Whether an earlier localization left its marks in the folder without the
// ledger knowing: a lock file, a ".bak" or ".ridod-orig" copy of the index
// (any kind of entry, links included), or a non-empty "Bundles2/LibGGPK3".
LocResult<bool> find_legacy_poe2_residue(const std::filesystem::path& root);

// Whether the folder shows any trace of an earlier localization, as the
// restore asks before it declares an install the ledger does not know
// clean: the lock file, a ".bak" or ".ridod-orig" copy of the index, or a
// "Bundles2/LibGGPK3" entry even when empty (links count, unfollowed).
LocResult<bool> has_localization_traces(const std::filesystem::path& root);

}  // namespace ridod::poe_localization
