// The second game's language install: preparing a plan from a cached
// package, the checks its apply repeats, and the apply entry the language
// commands call.
//
// What this unit promises:
// - Preparing changes nothing in the game folder, the ledger or the
//   package cache; only the plan's staging folder is written.
// - The starting index is the client's own: the ledger's copy when our
//   own patch is installed, else the index on disk, which must carry
//   neither bundles named like ours nor marks of an older localization
//   (such a client needs Steam's file check first: "steamVerifyRequired").
// - Every payload is checked against the starting index; a changed or
//   missing source, or an added file that already exists, is skipped with
//   its reason (and "versionMismatch"), never written.
// - The Chinese language slot is switched on only when every one of the
//   219 Traditional Chinese tables has its Simplified Chinese counterpart
//   (in the game or from the package) and the UI settings file can be
//   made; otherwise the slot is skipped with "languageSlotSkipped" and
//   neither the Languages table nor the UI settings file is touched.
// - Apply takes the plan only after the folder has passed the official
//   client guard (so a refused apply keeps the plan); a plan for another
//   Steam build or a package no longer cached is refused, and the payloads
//   are checked again against the index the apply starts from.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/poe_localization/localization_plan.hpp"
#include "commands/poe_localization/localization_status.hpp"
#include "commands/poe_localization/plan_registry.hpp"
#include "commands/poe_localization/poe2_install.hpp"
#include "commands/poe_localization/poe2_status.hpp"
#include "commands/poe_localization/poe2_ui_settings.hpp"

namespace ridod::poe_localization {

inline constexpr std::size_t poe2_required_table_count = 219;
inline constexpr std::string_view poe2_traditional_folder = "data/balance/traditional chinese";
inline constexpr std::string_view poe2_simplified_folder = "data/balance/simplified chinese";

// A cached package read back with its payload bytes, in file order.
struct LoadedPoe2Package {
  Poe2PackageMetadata metadata;
  std::vector<Bytes> contents;
};

// Reads the cached archive of a package the caller listed, under the
// package cache's lock; the package store is the caller's.
using Poe2PackageLoader = std::function<LocResult<LoadedPoe2Package>(const Poe2PackageMetadata&)>;

struct Poe2PrepareRequest {
  std::filesystem::path root;
  std::string client_build;
  std::optional<std::string> previous_version;
  std::filesystem::path plans_dir;
  std::string plan_id;
  std::uint64_t now = 0;
  std::string languages_digest = std::string(poe2_languages_source_sha256());
  std::string ui_settings_digest = std::string(poe2_ui_settings_source_sha256());
};

// The display name of a problem in revalidation messages ("SourceChanged").
std::string_view problem_display_name(LocalizationPlanProblem problem);

LocResult<LocalizationPlan> prepare_poe2_localization_plan(const Poe2PrepareRequest& request,
                                                           const LocalizationLedger& ledger,
                                                           const std::vector<Poe2PackageMetadata>& packages,
                                                           const Poe2PackageLoader& load_package,
                                                           const poe_bundle::ChunkCodec& codec,
                                                           const ProgressSink& progress);

// The slot bytes back when every Traditional Chinese table is covered.
std::variant<Bytes, LocalizationPlanProblem> check_poe2_required_tables(std::optional<Bytes> slot,
                                                                        const BundleIndex& index,
                                                                        const std::vector<SkippedFile>& skipped,
                                                                        const std::vector<Replacement>& replacements);

LocResult<void> revalidate_poe2_plan(const Poe2PlanPart& part, const LocalizationPlan& plan,
                                     const LocalizationLedger& ledger, const BundleIndex& index);
LocResult<void> revalidate_poe2_payloads(const Poe2PlanPart& part, const std::vector<Payload>& targets,
                                         const BundleIndex& index);

struct Poe2ApplyCall {
  std::filesystem::path root;
  std::string client_build;
  std::string plan_id;
  bool confirmed = false;
  std::uint64_t now = 0;
  std::string verified_at;
  std::string languages_digest = std::string(poe2_languages_source_sha256());
};

LocResult<LocalizationStatusView> apply_poe2_localization_plan(LocalizationRegistry& registry,
                                                               const Poe2ApplyCall& call, LocalizationLedger& ledger,
                                                               const std::vector<Poe2PackageMetadata>& packages,
                                                               const PreCheck& check, const ProgressSink& progress);

}  // namespace ridod::poe_localization
