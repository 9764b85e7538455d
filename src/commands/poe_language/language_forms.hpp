// The answers of the language commands and the payload of their progress
// events, as JSON values.
//
// What this unit promises:
// - `LocalizationStatusView`: mechanism, localization (the facts; a fact
//   always with its four keys, "patchVersion" left out when none), tw, cn,
//   rollbackVersions, officialRepairRequired, skippedFiles (an empty array
//   when none), compatibilityConfirmation (null when none). An
//   availability has "confirmationReasons" only when the list is not
//   empty, and "reason" null when there is none.
// - `LocalizationPlanView`: planId, language, version, expiresAt,
//   sourceIndexSha256, targets, physicalFiles, restoresCurrent,
//   requiresIrreversibleConfirmation, confirmationReasons, skippedFiles.
// - The second game's status adds region, clientBuild, canRestore,
//   estimatedPeakMemoryBytes (Steam only), languageSlotEnabled and
//   partialPatchVersion (only while the slot is known to be off).
// - The reset answer is the restore counts, needsRepairFiles and status.
// - A progress event carries installPath as the command received it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "commands/ext_tools/facts_file.hpp"
#include "commands/ledger/file_checks.hpp"
#include "commands/poe_localization/localization_plan.hpp"
#include "commands/poe_localization/localization_status.hpp"
#include "commands/poe_localization/plan_registry.hpp"
#include "core/json/value.hpp"

namespace ridod::poe_language {

ext_tools::LocalizationFacts facts_of(const poe_localization::LocalizationFacts& facts);
// Facts of an install whose status cannot be read: three unknown facts.
ext_tools::LocalizationFacts unknown_facts();

json::Value status_json(const poe_localization::LocalizationStatusView& status);
// Replaces the "cn" entry by an unavailable "packageNotDownloaded".
void mark_package_not_downloaded(json::Value& status);

json::Value plan_json(const poe_localization::LocalizationPlanView& plan);

struct Poe2ClientFields {
  std::optional<std::string> region;
  std::optional<std::string> client_build;
  bool can_restore = false;
  bool steam = false;
  std::optional<bool> language_slot_enabled;
  std::optional<std::string> partial_patch_version;
};
json::Value client_json(json::Value status, const Poe2ClientFields& fields);

json::Value reset_json(const ledger::RestoreResultView& result, json::Value status);

json::Value progress_json(std::string_view install_path, std::string_view operation,
                          const poe_localization::LocalizationProgress& progress);

}  // namespace ridod::poe_language
