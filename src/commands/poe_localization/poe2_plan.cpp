// Prepares and applies a plan of the second game (see poe2_plan.hpp).
#include "commands/poe_localization/poe2_plan.hpp"

#include <algorithm>
#include <set>

#include "commands/poe_localization/staged_client.hpp"
#include "core/crypto/sha256.hpp"
#include "games/poe_bundle/client_files.hpp"
#include "games/poe_bundle/languages_table.hpp"
#include "games/poe_bundle/path_table.hpp"
#include "platform/fs.hpp"

namespace ridod::poe_localization {

namespace stdfs = std::filesystem;
using K = LocalizationErrorKind;

namespace {

// Bytes outside A to Z come back unchanged, so the comparison below depends on no locale and
// leaves the bytes of multi-byte characters as they are.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// The index a plan is built on. The tracked flag says whether the ledger already knows the install
// and is handed on with the plan's inputs.
struct SourceChoice {
  Bytes bytes;
  bool tracked = false;
};

// Picks between the ledger's copy and the index on disk. The bytes in current are moved into the
// result on the last path only, so the caller has to hash and parse them before the call.
LocResult<SourceChoice> choose_poe2_source_index(const stdfs::path& root, const LocalizationLedger& ledger,
                                                 const std::optional<Receipt>& receipt, Bytes current,
                                                 const std::string& source_index_digest,
                                                 const BundleIndex& current_index) {
  // The patch counts as installed only if the receipt names a language and the index on disk still
  // has the digest the receipt recorded as applied. An index rewritten since then falls through to
  // the checks for an untouched client.
  if (receipt && receipt->language && receipt->applied_index_sha256 == source_index_digest) {
    RIDOD_TRY(verify_installed_localization(root, ledger, *receipt, current_index));
    auto copy = RIDOD_TRY(ledger.read_original_index_backup(root));
    if (!copy) return fail(kind_message_text(K::restore_required, "original index missing"));
    // The copy has to hash to the receipt's source digest. Otherwise the next patch would be built
    // on an index the receipt does not describe.
    if (localization_sha256_hex(*copy) != receipt->source_index_sha256) {
      return fail(kind_message_text(K::restore_required, "original index differs"));
    }
    return SourceChoice{std::move(*copy), true};
  }
  // Reaching this point with such bundles means the index is not the one the receipt applied, yet
  // it is not the game's own either, so no starting index can be derived from it.
  if (index_has_libggpk3_bundles(current_index)) {
    return fail(kind_message_text(K::restore_required, "steamVerifyRequired"));
  }
  // The search for older marks runs only for an install the ledger does not know. A known install
  // can have such files of its own and must not be refused for them.
  const bool known = ledger.ledger_has_install(root);
  if (!known && RIDOD_TRY(find_legacy_poe2_residue(root))) {
    return fail(kind_message_text(K::restore_required, "steamVerifyRequired"));
  }
  return SourceChoice{std::move(current), known};
}

// The slot recipe's output, none when the table is not the one it knows.
std::optional<Bytes> poe2_slot_bytes(const BundleIndex& index, std::string_view recipe,
                                     std::string_view languages_digest) {
  // The table must hash to the digest the recipe was made for. An empty digest matches nothing.
  // Each way to end without bytes is later reported by check_poe2_required_tables as
  // source_changed.
  auto bytes = read_languages_bytes(index, poe2_languages_path);
  if (!bytes || languages_digest.empty() || localization_sha256_hex(*bytes) != languages_digest) return std::nullopt;
  const auto digest = crypto::sha256(std::span<const std::uint8_t>(*bytes));
  poe_bundle::Sha256 expected{};
  std::copy(digest.begin(), digest.end(), expected.begin());
  auto patched = poe_bundle::patch_poe2_languages_recipe(*bytes, recipe, expected);
  if (!patched) return std::nullopt;
  return std::move(patched->bytes);
}

// The paths the path table lists below one folder record.
std::optional<std::vector<std::string>> list_index_folder(const BundleIndex& index, std::string_view folder) {
  const auto hash = poe_bundle::path_hash(folder);
  const poe_bundle::PathRepRecord* rep = nullptr;
  // The loop does not stop at a hit, so the last record wins if two carry the same hash.
  for (const auto& r : index.path_reps) {
    if (r.hash == hash) rep = &r;
  }
  if (rep == nullptr) return std::nullopt;
  // The path table is a bundle nested in the index: the index file is unpacked first, and the
  // inner bundle is then read from path_bundle_offset within that payload.
  auto file = poe_bundle::open_source_file(index.source, poe_bundle::index_path);
  if (!file) return std::nullopt;
  const auto limits = poe_bundle::limits_of(index.source);
  auto payload = poe_bundle::read_bundle_range(**file, std::nullopt, limits);
  if (!payload) return std::nullopt;
  poe_bundle::MemorySource rest(*payload, index.path_bundle_offset);
  // Offset and size count within the unpacked inner bundle, and the range takes start and end:
  // offset 100 with size 40 gives 100 and 140. The offset is widened first so that the sum is
  // formed in 64 bits.
  auto range = poe_bundle::read_bundle_range(
      rest, poe_bundle::ByteRange{rep->offset, static_cast<std::uint64_t>(rep->offset) + rep->size}, limits);
  if (!range) return std::nullopt;
  auto paths = poe_bundle::decode_path_prefix_program(*range);
  if (!paths) return std::nullopt;
  return std::move(*paths);
}

}  // namespace

Poe2PlanSummary poe2_plan_summary(const Poe2PlanPart& part) {
  return Poe2PlanSummary{part.client_build, part.package.client_build.value, part.package.source_index_sha256,
                         poe2_estimated_peak_memory, part.language_slot_enabled};
}

// The switch has no default, so a compiler can warn when a new enumerator lacks a name. The last
// return serves only values outside the enumeration.
std::string_view problem_display_name(LocalizationPlanProblem problem) {
  switch (problem) {
    case LocalizationPlanProblem::source_changed: return "SourceChanged";
    case LocalizationPlanProblem::target_missing: return "TargetMissing";
    case LocalizationPlanProblem::target_already_exists: return "TargetAlreadyExists";
    case LocalizationPlanProblem::required_tables_missing: return "RequiredTablesMissing";
    case LocalizationPlanProblem::required_fonts_missing: return "RequiredFontsMissing";
  }
  return "SourceChanged";
}

// Decides in a fixed order: no slot bytes, no folder listing, a wrong table count, then the first
// table without a counterpart. On success the same slot bytes are moved back out unchanged.
std::variant<Bytes, LocalizationPlanProblem> check_poe2_required_tables(std::optional<Bytes> slot,
                                                                        const BundleIndex& index,
                                                                        const std::vector<SkippedFile>& skipped,
                                                                        const std::vector<Replacement>& replacements) {
  using P = LocalizationPlanProblem;
  if (!slot) return P::source_changed;
  const auto listed = list_index_folder(index, poe2_traditional_folder);
  if (!listed) return P::required_tables_missing;
  const std::string prefix = std::string(poe2_traditional_folder) + "/";
  std::set<std::string> names;
  // Names are lowered before they enter the set, so two spellings of one table count once. Only
  // direct children count: "a.datc64" is taken, "sub/a.datc64" is not.
  for (const auto& path : *listed) {
    std::string lower = path;
    for (auto& c : lower) c = ascii_lower(c);
    if (!lower.starts_with(prefix)) continue;
    const auto rest = lower.substr(prefix.size());
    if (rest.size() > 6 && rest.ends_with(".datc64") && rest.find('/') == std::string::npos) names.insert(rest);
  }
  // The count must match exactly. Both 218 and 220 names refuse the slot, so a game update that
  // adds a table turns it off until the constant is changed.
  if (names.size() != poe2_required_table_count) return P::required_tables_missing;
  for (const auto& name : names) {
    const std::string p = std::string(poe2_simplified_folder) + "/" + name;
    // A skipped payload refuses the slot even when the game has a file at that path, so this test
    // has to come before the lookup in the index.
    for (const auto& s : skipped) {
      if (equal_ignoring_ascii_case(p, s.path)) return P::required_tables_missing;
    }
    // The game's own file is enough. The replacements matter only when the index lacks the path,
    // and they are compared without regard to case because a package path keeps its own spelling.
    bool covered = index.files.contains(poe_bundle::path_hash(p));
    for (const auto& r : replacements) {
      if (!covered && equal_ignoring_ascii_case(p, r.path)) covered = true;
    }
    if (!covered) return P::required_tables_missing;
  }
  return std::move(*slot);
}

// Data flows one way: the index on disk gives the starting index, its digest selects the package,
// the package's payloads are checked against it, the slot is decided from what remained, and
// build_localization_patch gets the collected inputs.
LocResult<LocalizationPlan> prepare_poe2_localization_plan(const Poe2PrepareRequest& request,
                                                           const LocalizationLedger& ledger,
                                                           const std::vector<Poe2PackageMetadata>& packages,
                                                           const Poe2PackageLoader& load_package,
                                                           const poe_bundle::ChunkCodec& codec,
                                                           const ProgressSink& progress) {
  const auto limits = poe_bundle::poe2_read_limits;
  const auto root = RIDOD_TRY(canonicalize_no_reparse(request.root));
  if (path_entry_exists(root / "Content.ggpk")) {
    return fail(kind_message_text(K::official_client_confirmation, poe2_ggpk_read_only_detail));
  }
  const auto index_file = RIDOD_TRY(join_checked_under_root(root, poe_bundle::index_path));
  auto current_bytes = RIDOD_TRY(read_file_capped_no_reparse(index_file, index_read_cap));
  const auto source_index_digest = localization_sha256_hex(current_bytes);
  // The bytes are passed without a move because choose_poe2_source_index takes them over below and
  // may return them as the baseline.
  auto current_index = RIDOD_TRY(load_index_from_bytes(root, current_bytes, limits));
  std::string source_languages_digest;
  // This digest describes the table in the index on disk, which may be the patched one. If the
  // table cannot be read the string stays empty, and that alone keeps the slot from being built
  // further down.
  if (auto languages = read_languages_bytes(current_index, poe2_languages_path)) {
    source_languages_digest = localization_sha256_hex(*languages);
  }
  const auto receipt = ledger.find_poe_ledger_entry(root);
  auto source = RIDOD_TRY(choose_poe2_source_index(root, ledger, receipt, std::move(current_bytes),
                                                   source_index_digest, current_index));
  // The two digests differ when the patch is installed. With an original index A and a patched
  // index B on disk, baseline_digest is A and source_index_digest is B. Packages are matched
  // against A.
  const auto baseline_digest = localization_sha256_hex(source.bytes);

  const auto chosen = choose_poe2_package(packages, request.client_build, baseline_digest, request.previous_version);
  if (!chosen) {
    return fail(kind_message_text(request.previous_version ? K::no_compatible_previous : K::new_package_pending,
                                  "no Steam native package"));
  }
  const auto& metadata = packages[*chosen];
  RIDOD_TRY(validate_language_package_manifest(metadata));
  // Going back needs an installed Simplified Chinese receipt and a history record for this very
  // source. With version 3 installed and version 2 in the history, asking for 2 passes, while
  // asking for 3 fails as already installed.
  if (request.previous_version) {
    bool in_history = false;
    if (receipt) {
      for (const auto& v : receipt->history) {
        if (v.language == Language::zh_cn && v.version == *request.previous_version &&
            v.source_index_sha256 == baseline_digest) {
          in_history = true;
        }
      }
    }
    if (!receipt || receipt->language != Language::zh_cn ||
        (receipt->version && *receipt->version == *request.previous_version) || !in_history) {
      return fail(kind_message_text(K::no_compatible_previous, "no verified previous package for this source"));
    }
  }
  // The archive is read only after the manifest and history checks, so a refused request never
  // calls the loader.
  auto loaded = RIDOD_TRY(load_package(metadata));
  auto source_index = RIDOD_TRY(load_index_from_bytes(root, source.bytes, limits));

  PlanInputs inputs;
  inputs.replacements.reserve(loaded.metadata.files.size() + 2);
  // The package choice can fall back to a package for another build or source. Such a package is
  // still used, and the warning records the difference.
  if (metadata.client_build.value != request.client_build || metadata.source_index_sha256 != baseline_digest) {
    inputs.warnings.push_back(LocalizationWarning::version_mismatch);
  }
  // Entry i of contents belongs to entry i of files. The bound on both lists keeps the index in
  // range if one is shorter, and the bytes of accepted files are moved out of the package.
  for (std::size_t i = 0; i < loaded.metadata.files.size() && i < loaded.contents.size(); ++i) {
    const auto& file = loaded.metadata.files[i];
    const auto checked = RIDOD_TRY(check_poe2_payload(source_index, file));
    if (const auto* problem = std::get_if<LocalizationPlanProblem>(&checked)) {
      inputs.skipped.push_back({file.path, *problem});
      continue;
    }
    if (file.op == PackageEntryOp::add) inputs.new_virtual_paths.insert(file.path);
    inputs.replacements.push_back({file.path, std::move(loaded.contents[i])});
  }
  // This comes before the slot is looked at, so a plan can never consist of the Languages table
  // and the UI settings file alone.
  if (inputs.replacements.empty()) {
    return fail(kind_message_text(K::package_incompatible, "no verified PoE2 targets after source checks"));
  }
  const auto has_mismatch = [&] {
    return std::find(inputs.warnings.begin(), inputs.warnings.end(), LocalizationWarning::version_mismatch) !=
           inputs.warnings.end();
  };
  // Skipped payloads raise the same warning as a package for another build, and the test keeps it
  // from being listed twice.
  if (!inputs.skipped.empty() && !has_mismatch()) inputs.warnings.push_back(LocalizationWarning::version_mismatch);

  Poe2PlanPart part{request.client_build, metadata, false, false, request.ui_settings_digest};
  std::optional<Bytes> slot;
  // The recipe runs on the starting index rather than the one on disk, so with the patch installed
  // it still sees the original table.
  if (!source_languages_digest.empty()) slot = poe2_slot_bytes(source_index, metadata.recipe_id, request.languages_digest);
  auto tables = check_poe2_required_tables(std::move(slot), source_index, inputs.skipped, inputs.replacements);
  std::optional<LocalizationPlanProblem> slot_problem;
  if (auto* bytes = std::get_if<Bytes>(&tables)) {
    // The UI settings file goes in only together with the slot.
    auto replacements = inputs.replacements;
    // The call below gets references to these copies and may change them before it reports a
    // problem. They are moved into the inputs only on success, so a failed slot leaves the
    // package's own replacements as they were.
    auto new_paths = inputs.new_virtual_paths;
    bool added = false;
    auto with_fonts = add_poe2_ui_settings_target(source_index, UiSettingsTargets{replacements, new_paths, added},
                                                  std::move(*bytes), request.ui_settings_digest);
    if (auto* languages = std::get_if<Bytes>(&with_fonts)) {
      inputs.replacements = std::move(replacements);
      inputs.new_virtual_paths = std::move(new_paths);
      part.ui_settings_added = added;
      inputs.replacements.push_back({std::string(poe2_languages_path), std::move(*languages)});
      part.language_slot_enabled = true;
    } else {
      slot_problem = std::get<LocalizationPlanProblem>(with_fonts);
    }
  } else {
    slot_problem = std::get<LocalizationPlanProblem>(tables);
  }
  // A slot problem does not stop the plan. The entry is added after the version check above, so a
  // skipped slot alone does not raise version_mismatch.
  if (slot_problem) {
    inputs.warnings.push_back(LocalizationWarning::language_slot_skipped);
    inputs.skipped.push_back({std::string(poe2_languages_path), *slot_problem});
  }

  inputs.root = root;
  inputs.baseline_index = std::move(source.bytes);
  inputs.baseline_digest = baseline_digest;
  // This is the digest of the index on disk, not of the baseline. revalidate_poe2_plan compares it
  // with the receipt's source digest to learn which index the payloads were checked against.
  inputs.source_index_digest = source_index_digest;
  inputs.source_languages_digest = source_languages_digest;
  inputs.version = metadata.package_version;
  inputs.previous_receipt = receipt;
  inputs.tracked = source.tracked;
  inputs.language = Language::zh_cn;
  inputs.baseline = std::move(source_index);
  inputs.poe2 = std::move(part);
  return build_localization_patch(std::move(inputs), ledger, request.plans_dir, request.plan_id, request.now, codec,
                                  progress);
}

LocResult<void> revalidate_poe2_payloads(const Poe2PlanPart& part, const std::vector<Payload>& targets,
                                         const BundleIndex& index) {
  // The UI settings file is rebuilt only to compare the kind of outcome. If the plan replaced an
  // existing file and the rebuild now yields a new one, or the other way round, the plan has
  // expired.
  if (part.language_slot_enabled) {
    const auto rebuilt = rebuild_poe2_ui_settings(index, part.ui_settings_digest);
    if (std::holds_alternative<UiSettingsUnusable>(rebuilt)) {
      return fail(kind_message_text(K::plan_expired, "PoE2 font inputs changed"));
    }
    if (std::holds_alternative<UiSettingsNewFile>(rebuilt) != part.ui_settings_added) {
      return fail(kind_message_text(K::plan_expired, "PoE2 UISettings add destination changed"));
    }
  }
  // Payloads skipped during preparation are not among the targets. They are passed over here, or
  // their known problem would expire every plan that has one.
  std::set<std::string, std::less<>> paths;
  for (const auto& t : targets) paths.insert(t.path);
  for (const auto& file : part.package.files) {
    if (!paths.contains(file.path)) continue;
    auto checked = check_poe2_payload(index, file);
    // Unlike in preparation, a read error and a payload problem end the same way here: the plan
    // expires.
    if (!checked) return fail(kind_message_text(K::plan_expired, checked.error()));
    if (const auto* problem = std::get_if<LocalizationPlanProblem>(&*checked)) {
      return fail(kind_message_text(K::plan_expired, file.path + ": " + std::string(problem_display_name(*problem))));
    }
  }
  return ok;
}

// When the plan was made over an installed patch, the given index already holds replaced files and
// the package's source checks would not fit it. The payloads are then checked against the ledger's
// copy, once its digest matches the receipt.
LocResult<void> revalidate_poe2_plan(const Poe2PlanPart& part, const LocalizationPlan& plan,
                                     const LocalizationLedger& ledger, const BundleIndex& index) {
  if (plan.source_index_digest == plan.receipt.source_index_sha256) {
    return revalidate_poe2_payloads(part, plan.targets, index);
  }
  auto copy = RIDOD_TRY(ledger.read_original_index_backup(plan.root));
  if (!copy) return fail(kind_message_text(K::plan_expired, "original index missing"));
  if (localization_sha256_hex(*copy) != plan.receipt.source_index_sha256) {
    return fail(kind_message_text(K::plan_expired, "original index changed"));
  }
  const auto original = RIDOD_TRY(load_index_from_bytes(plan.root, std::move(*copy), poe_bundle::poe2_read_limits));
  return revalidate_poe2_payloads(part, plan.targets, original);
}

LocResult<LocalizationStatusView> apply_poe2_localization_plan(LocalizationRegistry& registry,
                                                               const Poe2ApplyCall& call, LocalizationLedger& ledger,
                                                               const std::vector<Poe2PackageMetadata>& packages,
                                                               const PreCheck& check, const ProgressSink& progress) {
  // The guard is held until the function returns, so the closing status read belongs to the same
  // operation as the apply.
  auto guard = RIDOD_TRY(registry.begin_localization_operation(call.root));
  const auto root = RIDOD_TRY(canonicalize_no_reparse(call.root));
  if (path_entry_exists(root / "Content.ggpk")) {
    return fail(kind_message_text(K::official_client_confirmation, poe2_ggpk_read_only_detail));
  }
  auto plan = RIDOD_TRY(
      registry.take_prepared_localization_plan(root, call.plan_id, call.confirmed, call.now, PlanEdition::poe2));
  // The plan is consumed whatever follows; its staging folder goes with it.
  struct DropStaging {
    // A reference into plan. It stays valid because drop is declared after plan and is therefore
    // destroyed first.
    const stdfs::path& folder;
    ~DropStaging() {
      // An empty path means there is nothing to remove. The result is dropped because a destructor
      // cannot return it, and the outcome of the apply stands either way.
      if (!folder.empty()) (void)platform::remove_tree(folder);
    }
  } drop{plan.staging_dir};
  const auto& part = *plan.poe2;
  if (part.client_build != call.client_build) {
    return fail(kind_message_text(K::plan_expired, "Steam build changed"));
  }
  // The whole metadata is compared, so a package listed under the same version but with other
  // contents in its manifest is refused as well.
  const bool listed = std::any_of(packages.begin(), packages.end(),
                                  [&](const Poe2PackageMetadata& p) { return p == part.package; });
  if (!listed) return fail(kind_message_text(K::package_incompatible, detail::native_catalog_changed));
  // The receipt has to be completed before the apply, which is handed the plan with this receipt
  // in it. A plan without warnings leaves the confirmation as it was.
  if (!plan.warnings.empty()) {
    plan.receipt.compatibility_confirmation =
        ledger::CompatibilityConfirmation{plan.warnings, part.package.source_index_sha256};
  }
  RIDOD_TRY(apply_prepared_plan(plan, ledger, check, call.verified_at, progress));
  Poe2StatusRequest request{root, call.client_build, call.verified_at, call.languages_digest};
  // The files are already in place here. A failed status read is returned as an error but does not
  // undo the apply.
  auto status = RIDOD_TRY(poe2_client_status(request, ledger, packages));
  if (progress) progress({1, std::nullopt, std::nullopt, std::nullopt, 1, LocalizationPhase::complete});
  return status;
}

}  // namespace ridod::poe_localization
