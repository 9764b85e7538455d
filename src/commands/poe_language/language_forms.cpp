/*
 * Turns the records of the localization library into the JSON the language commands answer and the
 * progress events carry. Small local helpers write one record, a list, an availability or a fact,
 * and the public functions assemble the larger objects from them. A second-game status is built in
 * layers: status_json makes the object, mark_package_not_downloaded may replace one entry in it,
 * and client_json adds the client's own keys to the same object. reset_json nests a finished
 * status under its own key. Nothing here keeps state between calls or reports an error; a value
 * that cannot be written becomes null.
 */
#include "commands/poe_language/language_forms.hpp"

#include "commands/poe_localization/poe2_install.hpp"
#include "core/json/json.hpp"

namespace ridod::poe_language {

namespace pl = poe_localization;

namespace {

// Our own records always write; a failure would be a fault of the record.
template <class T>
json::Value value_of(const T& record) {
  // A failed write yields a null value instead of an error, so the surrounding answer still goes
  // out with its key present.
  auto value = json::to_value(record);
  return value ? std::move(*value) : json::Value();
}

// Order and length are kept: an item that cannot be written stays as a null element, and an empty
// list gives an empty array rather than null.
template <class T>
json::Value array_of(const std::vector<T>& items) {
  json::Array out;
  for (const auto& item : items) out.push_back(value_of(item));
  return json::Value(std::move(out));
}

// The switch has no default, so a compiler with enum warnings on can point out a new reason that
// has no word yet.
std::string_view reason_word(pl::AvailabilityReason reason) {
  switch (reason) {
    case pl::AvailabilityReason::restore_required: return "restoreRequired";
    case pl::AvailabilityReason::missing_compatible_package: return "missingCompatiblePackage";
    case pl::AvailabilityReason::version_mismatch: return "versionMismatch";
    case pl::AvailabilityReason::ggpk_unsupported: return "ggpkUnsupported";
    case pl::AvailabilityReason::steam_verify_required: return "steamVerifyRequired";
    case pl::AvailabilityReason::language_slot_skipped: return "languageSlotSkipped";
    case pl::AvailabilityReason::missing_index: return "missingIndex";
    case pl::AvailabilityReason::unsupported_language: return "unsupportedLanguage";
  }
  // Reached only by a value outside the listed enumerators; the reader then gets an empty string,
  // not null.
  return "";
}

json::Value availability_json(const pl::CompatibilityAvailability& availability) {
  json::Object out;
  out.insert_or_assign("available", availability.available);
  out.insert_or_assign("reason", availability.reason ? json::Value(reason_word(*availability.reason)) : json::Value());
  if (!availability.confirmation_reasons.empty()) {
    out.insert_or_assign("confirmationReasons", array_of(availability.confirmation_reasons));
  }
  return json::Value(std::move(out));
}

// Copies a fact into the type of the tools' facts file. Only ok and stale are carried across by
// name; every other state, including one added later, falls back to unknown.
ext_tools::Fact fact_of(const pl::Fact& fact) {
  ext_tools::FactState state = ext_tools::FactState::unknown;
  if (fact.state == pl::FactState::ok) state = ext_tools::FactState::ok;
  if (fact.state == pl::FactState::stale) state = ext_tools::FactState::stale;
  return ext_tools::Fact{fact.value, fact.source, fact.verified_at, state};
}

}  // namespace

ext_tools::LocalizationFacts facts_of(const pl::LocalizationFacts& facts) {
  ext_tools::LocalizationFacts out{fact_of(facts.installed_language), fact_of(facts.language),
                                   fact_of(facts.chat_language), std::nullopt};
  // Stays nullopt when the library found no patch version, which differs from a present fact whose
  // state is unknown.
  if (facts.patch_version) out.patch_version = fact_of(*facts.patch_version);
  return out;
}

ext_tools::LocalizationFacts unknown_facts() { return ext_tools::LocalizationFacts{}; }

json::Value status_json(const pl::LocalizationStatusView& status) {
  json::Object out;
  out.insert_or_assign("mechanism", status.mechanism);
  out.insert_or_assign("localization", value_of(facts_of(status.localization)));
  out.insert_or_assign("tw", availability_json(status.tw));
  out.insert_or_assign("cn", availability_json(status.cn));
  json::Array versions;
  for (const auto& v : status.rollback_versions) versions.emplace_back(v);
  out.insert_or_assign("rollbackVersions", json::Value(std::move(versions)));
  out.insert_or_assign("officialRepairRequired", status.official_repair_required);
  out.insert_or_assign("skippedFiles", array_of(status.skipped_files));
  out.insert_or_assign("compatibilityConfirmation", status.compatibility_confirmation
                                                        ? value_of(*status.compatibility_confirmation)
                                                        : json::Value());
  return json::Value(std::move(out));
}

// Replaces the whole entry, so confirmationReasons written earlier by availability_json disappear
// with it. It has to run after status_json, and a value that is not an object is left untouched.
void mark_package_not_downloaded(json::Value& status) {
  if (!status.is_object()) return;
  status.as_object().insert_or_assign(
      "cn", json::Value(json::Object{{"available", false}, {"reason", json::Value("packageNotDownloaded")}}));
}

json::Value plan_json(const pl::LocalizationPlanView& plan) {
  json::Object out;
  out.insert_or_assign("planId", plan.plan_id);
  out.insert_or_assign("language", value_of(plan.language));
  out.insert_or_assign("version", plan.version);
  out.insert_or_assign("expiresAt", plan.expires_at);
  out.insert_or_assign("sourceIndexSha256", plan.source_index_sha256);
  out.insert_or_assign("targets", array_of(plan.targets));
  out.insert_or_assign("physicalFiles", array_of(plan.physical_files));
  out.insert_or_assign("restoresCurrent", plan.restores_current);
  out.insert_or_assign("requiresIrreversibleConfirmation", plan.requires_irreversible_confirmation);
  out.insert_or_assign("confirmationReasons", array_of(plan.confirmation_reasons));
  out.insert_or_assign("skippedFiles", array_of(plan.skipped_files));
  // The summary's keys go flat into the plan object, not under a key of their own; a plan without
  // a summary lacks all five instead of carrying nulls.
  if (plan.poe2_summary) {
    const auto& summary = *plan.poe2_summary;
    out.insert_or_assign("clientBuild", summary.client_build);
    out.insert_or_assign("packageClientBuild", summary.package_client_build);
    out.insert_or_assign("packageSourceIndexSha256", summary.package_source_index_sha256);
    out.insert_or_assign("estimatedPeakMemoryBytes", summary.estimated_peak_memory_bytes);
    out.insert_or_assign("languageSlotEnabled", summary.language_slot_enabled);
  }
  return json::Value(std::move(out));
}

// Takes the status by value and extends it in place, keeping the keys it already has. A status
// that is not an object is replaced by an empty one, so the client fields are answered even
// without the rest.
json::Value client_json(json::Value status, const Poe2ClientFields& fields) {
  if (!status.is_object()) status = json::Value(json::Object{});
  auto& out = status.as_object();
  out.insert_or_assign("region", fields.region ? json::Value(*fields.region) : json::Value());
  out.insert_or_assign("clientBuild", fields.client_build ? json::Value(*fields.client_build) : json::Value());
  out.insert_or_assign("canRestore", fields.can_restore);
  // The figure is the library's constant, not a measurement of this install; for other clients the
  // key is absent.
  if (fields.steam) out.insert_or_assign("estimatedPeakMemoryBytes", pl::poe2_estimated_peak_memory);
  out.insert_or_assign("languageSlotEnabled",
                       fields.language_slot_enabled ? json::Value(*fields.language_slot_enabled) : json::Value());
  // Comparing the optional with false holds only for a known false. An unknown slot (nullopt)
  // therefore gives languageSlotEnabled null and no partialPatchVersion, while false with a
  // version gives both keys.
  if (fields.language_slot_enabled == false && fields.partial_patch_version) {
    out.insert_or_assign("partialPatchVersion", *fields.partial_patch_version);
  }
  return status;
}

// The status goes into the same object as the restore counts, so write_restore_result has to give
// an object; its shape is not checked here.
json::Value reset_json(const ledger::RestoreResultView& result, json::Value status) {
  auto out = ledger::write_restore_result(result);
  out.as_object().insert_or_assign("status", std::move(status));
  return out;
}

json::Value progress_json(std::string_view install_path, std::string_view operation,
                          const pl::LocalizationProgress& progress) {
  // Indexed by the numeric value of the phase, so the words must stand in the order of the
  // library's enumerators: value 3 gives "staging", value 5 "restoring". Inserting or moving an
  // enumerator without changing this table would mislabel phases, and one past the tenth word
  // would read beyond the array.
  static constexpr std::string_view phases[] = {"preparing", "compressingBundle", "compressingIndex", "staging",
                                                "ready",     "restoring",         "writingBundle",    "writingIndex",
                                                "verifying", "complete"};
  json::Object out;
  out.insert_or_assign("installPath", install_path);
  out.insert_or_assign("operation", operation);
  out.insert_or_assign("phase", phases[static_cast<std::size_t>(progress.phase)]);
  out.insert_or_assign("completed", progress.completed);
  // An unknown total is sent as null, whereas current and the chunk counts below are left out
  // entirely when they have no value.
  out.insert_or_assign("total", progress.total ? json::Value(*progress.total) : json::Value());
  if (progress.current) out.insert_or_assign("current", *progress.current);
  if (progress.chunks_done) out.insert_or_assign("chunksDone", *progress.chunks_done);
  if (progress.chunks_total) out.insert_or_assign("chunksTotal", *progress.chunks_total);
  return json::Value(std::move(out));
}

}  // namespace ridod::poe_language
