// What a Path of Exile 1 client folder holds and what can be installed on
// it, as the front end asks before it offers a language.
//
// What this unit promises:
// - The single-archive layout ("Content.ggpk" present, whatever it is) is
//   answered at once without reading a bundle: nothing is available and an
//   official repair is required.
// - Otherwise the index is read (256 MiB cap) and the Languages table
//   decoded; failures there are the status's only failures besides a
//   failed read of the ledger's original-index copy and a chosen package
//   that fails its check. A receipt that no longer matches the disk is no
//   failure: its facts turn stale and the client becomes "restoreRequired".
// - Nothing is written.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands/poe_localization/localization_ledger.hpp"
#include "commands/poe_localization/package_checks.hpp"

namespace ridod::poe_localization {

enum class FactState { ok, unknown, stale };

struct Fact {
  std::optional<std::string> value;
  std::optional<std::string> source;
  std::optional<std::string> verified_at;
  FactState state = FactState::unknown;
  friend bool operator==(const Fact&, const Fact&) = default;
};

struct LocalizationFacts {
  Fact installed_language;
  Fact language;
  Fact chat_language;
  std::optional<Fact> patch_version;
};

enum class AvailabilityReason {
  restore_required,
  missing_compatible_package,
  version_mismatch,
  ggpk_unsupported,
  steam_verify_required,
  language_slot_skipped,
  missing_index,
  unsupported_language,
};

struct CompatibilityAvailability {
  bool available = false;
  std::optional<AvailabilityReason> reason;
  std::vector<LocalizationWarning> confirmation_reasons;
};

enum class LanguageSlot { yes, no, unknown };

struct LocalizationStatusView {
  std::string mechanism;
  LocalizationFacts localization;
  CompatibilityAvailability tw;
  CompatibilityAvailability cn;
  std::vector<std::string> rollback_versions;
  bool official_repair_required = false;
  std::vector<ledger::SkippedFile> skipped_files;
  std::optional<ledger::CompatibilityConfirmation> compatibility_confirmation;
  LanguageSlot language_slot = LanguageSlot::unknown;
};

LocResult<LocalizationStatusView> client_localization_status(const std::filesystem::path& root,
                                                             const LocalizationLedger& ledger,
                                                             const std::vector<PackageMetadata>& packages,
                                                             const std::string& verified_at);
LocResult<bool> client_language_patched(const std::filesystem::path& root);
bool digest_matches(std::string_view digest, ByteView bytes);
bool clean_restore_confirmed(const std::filesystem::path& root, const LocalizationLedger& ledger,
                             const std::vector<std::string>& paths);

std::string_view language_text(ledger::Language language);

// What the reset needs of the program around it: where the ledger lives,
// the running-game check, and the recording of the installation's facts.
struct ResetEnvironment {
  std::filesystem::path ledger_path;
  std::function<LocResult<void>(const std::filesystem::path&)> check;
  std::function<void(const std::filesystem::path&)> record_facts;
};

inline constexpr std::string_view ggpk_reset_refused_text = "官方客户端无法一键还原，出问题请用官方启动器修复";

// The reset command's body: the originals back from the ledger (unless the
// index is still the one the receipt started from and nothing is
// recorded), then a clean baseline receipt. The game-file lock is held
// only around the ledger work.
LocResult<ledger::RestoreResultView> reset_poe_localization_blocking(const ResetEnvironment& environment,
                                                                     const std::filesystem::path& folder);
LocResult<ledger::RestoreResultView> record_clean_poe_baseline(const std::optional<Receipt>& before, bool unchanged,
                                                               const ResetEnvironment& environment,
                                                               const std::filesystem::path& root);

}  // namespace ridod::poe_localization
