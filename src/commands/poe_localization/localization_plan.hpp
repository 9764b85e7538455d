// A prepared Path of Exile localization: the plan that prepare builds and
// stages, the progress it and apply report, and the two flows around it.
//
// What this unit promises:
// - Preparing never changes the game folder or the ledger. It decides the
//   baseline index (the client's own index, or the ledger's backup of it
//   when our own patch is installed), builds the patch in memory, proves
//   that the new index changes exactly the replaced files, refuses to plan
//   over destination files the ledger does not own, and writes every
//   output file with create-new into the plan's own staging folder
//   ("plans/<plan id>" outside the game folder), the index last.
// - Applying follows one order, with the ledger persisted after each step:
//   pending receipt; every destination registered (its original kept);
//   each new bundle created, noted and read back; the new index created
//   under a temporary name, noted, moved over the real one with the checked
//   move; everything read back; the committed receipt. A kill at any point
//   leaves a ledger that knows every file the apply may have created or
//   replaced, so the ledger's restore gives the client's own bytes back,
//   and a retry never writes over a file that is already there.
//   Crash points (RIDOD_CRASH_AT): poe-localization.apply.pending-receipt,
//   .registered, .bundle-written, .temporary-index, .index-moved,
//   .before-commit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "commands/ledger/ledger_records.hpp"
#include "commands/poe_localization/localization_ledger.hpp"
#include "commands/poe_localization/package_checks.hpp"
#include "games/poe_bundle/bundle_file.hpp"
#include "games/poe_bundle/bundle_index.hpp"

namespace ridod::poe_localization {

using ledger::Language;
using ledger::LocalizationPlanProblem;
using ledger::SkippedFile;
using ledger::Payload;
using poe_bundle::BundleIndex;

enum class LocalizationPhase : std::uint8_t {
  preparing,
  compressing_bundle,
  compressing_index,
  staging,
  ready,
  restoring,
  writing_bundle,
  writing_index,
  verifying,
  complete,
};

struct LocalizationProgress {
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> current;
  std::optional<std::uint64_t> chunks_done;
  std::optional<std::uint64_t> chunks_total;
  std::uint64_t completed = 0;
  LocalizationPhase phase = LocalizationPhase::preparing;
  friend bool operator==(const LocalizationProgress&, const LocalizationProgress&) = default;
};

using ProgressSink = std::function<void(const LocalizationProgress&)>;
// The caller's check of the folder (the game must not run from it).
using PreCheck = std::function<LocResult<void>(const std::filesystem::path&)>;

inline constexpr std::string_view french_slot_version = "poe-french-slot-v1";
inline constexpr std::uint64_t plan_lifetime_seconds = 600;

// What a plan of the second game carries beyond the shared plan: the
// Steam build it was made for, the package it installs, and whether it
// switches the Chinese language slot on (with its UI settings file).
struct Poe2PlanPart {
  std::string client_build;
  Poe2PackageMetadata package;
  bool language_slot_enabled = false;
  bool ui_settings_added = false;
  // The stock UI settings digest the plan was built against.
  std::string ui_settings_digest;
};

struct Poe2PlanSummary {
  std::string client_build;
  std::string package_client_build;
  std::string package_source_index_sha256;
  std::uint64_t estimated_peak_memory_bytes = 0;
  bool language_slot_enabled = false;
};

Poe2PlanSummary poe2_plan_summary(const Poe2PlanPart& part);

// The new bytes of one virtual file: its own (`content`), or, when
// `borrowed` is set, bytes of the caller's package, which outlives the
// build (a package of hundreds of megabytes is read where it lies, not
// copied to be read once). `sha256`, when set, is the digest of those
// bytes already worked out and checked (a package file's), taken as the
// target's digest instead of hashing the bytes once more.
struct Replacement {
  std::string path;
  Bytes content;
  std::optional<ByteView> borrowed;
  std::optional<std::string> sha256;
  ByteView bytes() const { return borrowed ? *borrowed : ByteView(content); }
};

struct PlanInputs {
  std::filesystem::path root;
  Bytes baseline_index;
  std::string baseline_digest;
  std::string source_index_digest;
  std::string source_languages_digest;
  std::string version;
  std::vector<Replacement> replacements;
  std::vector<SkippedFile> skipped;
  std::vector<LocalizationWarning> warnings;
  std::optional<Receipt> previous_receipt;
  std::optional<PackageMetadata> package;
  std::set<std::string> new_virtual_paths;
  bool tracked = false;
  Language language = Language::zh_tw;
  std::optional<BundleIndex> baseline;
  std::optional<Poe2PlanPart> poe2;
};

struct LocalizationPlan {
  std::string plan_id;
  std::string version;
  std::string baseline_digest;
  std::vector<Payload> targets;
  std::vector<Payload> physical;
  std::vector<LocalizationWarning> warnings;
  std::vector<SkippedFile> skipped;
  std::uint64_t expires_at = 0;
  Language language = Language::zh_tw;
  bool tracked = false;
  bool needs_confirmation = false;
  std::filesystem::path root;
  std::string source_index_digest;
  std::string source_languages_digest;
  Receipt receipt;
  std::filesystem::path staging_dir;
  std::optional<PackageMetadata> package;
  std::optional<Poe2PlanPart> poe2;
};

struct PrepareRequest {
  std::filesystem::path root;
  Language language = Language::zh_tw;
  std::optional<std::string> previous_version;
  std::filesystem::path plans_dir;
  std::string plan_id;
  std::uint64_t now = 0;
};

LocResult<LocalizationPlan> build_localization_patch(PlanInputs inputs, const LocalizationLedger& ledger,
                                                     const std::filesystem::path& plans_dir,
                                                     const std::string& plan_id, std::uint64_t now,
                                                     const poe_bundle::ChunkCodec& codec, const ProgressSink& progress);

LocResult<LocalizationPlan> prepare_localization_plan(const PrepareRequest& request, const LocalizationLedger& ledger,
                                                      const std::vector<CachedPackage>& packages,
                                                      const poe_bundle::ChunkCodec& codec,
                                                      const ProgressSink& progress);

// Crash points of the apply, in the order they are met.
namespace apply_crash {
inline constexpr std::string_view pending_receipt = "poe-localization.apply.pending-receipt";
inline constexpr std::string_view registered = "poe-localization.apply.registered";
// A restored Path of Exile 2 index proven the plan's baseline, about to be
// read once more for the payloads' check.
inline constexpr std::string_view index_read_again = "poe-localization.apply.index-read-again";
// A new bundle's bytes are all written and its read-back about to start.
inline constexpr std::string_view bundle_read_back = "poe-localization.apply.bundle-read-back";
inline constexpr std::string_view bundle_written = "poe-localization.apply.bundle-written";
inline constexpr std::string_view temporary_index = "poe-localization.apply.temporary-index";
inline constexpr std::string_view index_moved = "poe-localization.apply.index-moved";
inline constexpr std::string_view before_commit = "poe-localization.apply.before-commit";
// The k-th registration of a destination with the ledger, counted from 1;
// the temporary index is registered last.
inline std::string registration(std::size_t k) { return std::string(registered) + "-" + std::to_string(k); }
}  // namespace apply_crash

Receipt receipt_from_plan(const LocalizationPlan& plan);

LocResult<void> apply_prepared_plan(const LocalizationPlan& plan, LocalizationLedger& ledger, const PreCheck& check,
                                    const std::string& verified_at, const ProgressSink& progress);

}  // namespace ridod::poe_localization
