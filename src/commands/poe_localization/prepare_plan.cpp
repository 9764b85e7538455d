// Prepares a Path of Exile 1 localization plan (see localization_plan.hpp).
#include "commands/poe_localization/staged_client.hpp"
#include "commands/poe_localization/localization_plan.hpp"
#include "games/poe_bundle/languages_table.hpp"

namespace ridod::poe_localization {

namespace stdfs = std::filesystem;
using K = LocalizationErrorKind;

namespace {

// Keeps the raw table next to its parsed form: digests and the slot patch work on the bytes, the
// slot state and row checks on the rows.
struct LoadedLanguages {
  Bytes bytes;
  poe_bundle::LanguagesTable table;
};

LocResult<LoadedLanguages> read_languages(const BundleIndex& index) {
  auto bytes = RIDOD_TRY(read_languages_bytes(index, languages_path));
  auto table = poe_bundle::parse_languages_table(bytes);
  if (!table) return fail(kind_message_error(K::languages_unsupported, table.error()));
  // The table is parsed before the bytes are moved out, so the order of these steps matters.
  return LoadedLanguages{std::move(bytes), std::move(*table)};
}

// Expects the table of the unpatched index; a table the patch does not accept is reported as
// unsupported and not written in part.
LocResult<Bytes> patched_languages(ByteView baseline) {
  auto patch = poe_bundle::patch_languages_french_slot(baseline);
  if (!patch) return fail(kind_message_error(K::languages_unsupported, patch.error()));
  return std::move(patch->bytes);
}

// The pointer leads into the given table and is valid only as long as that table lives. Null means
// there is no such row.
const poe_bundle::LanguagesRow* english_row(const poe_bundle::LanguagesTable& table) {
  for (const auto& row : table.rows) {
    if (row.name == "English") return &row;
  }
  return nullptr;
}

// Folds A to Z only and ignores the locale; all other bytes must be equal.
bool same_text_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// Works out an unpatched baseline index first, then collects replacements against it, then checks
// a requested rollback, and at last hands everything to build_localization_patch. Patching always
// starts from the baseline, so changing the language or version of an install never stacks one
// patch on another.
LocResult<LocalizationPlan> prepare_localization_plan(const PrepareRequest& request, const LocalizationLedger& ledger,
                                                      const std::vector<CachedPackage>& packages,
                                                      const poe_bundle::ChunkCodec& codec,
                                                      const ProgressSink& progress) {
  const auto limits = poe_bundle::poe1_read_limits;
  const auto root = RIDOD_TRY(canonicalize_no_reparse(request.root));
  if (path_entry_exists(root / "Content.ggpk")) {
    return fail(kind_message_text(K::official_client_confirmation, detail::ggpk_unsupported));
  }
  const auto index_file = RIDOD_TRY(join_checked_under_root(root, poe_bundle::index_path));
  auto current_bytes = RIDOD_TRY(read_file_capped_no_reparse(index_file, index_read_cap));
  const auto source_index_digest = localization_sha256_hex(current_bytes);
  // The bytes are passed without a move because they may still become the baseline further down.
  auto current_index = RIDOD_TRY(load_index_from_bytes(root, current_bytes, limits));
  const auto current_languages = RIDOD_TRY(read_languages(current_index));
  const auto source_languages_digest = localization_sha256_hex(current_languages.bytes);

  const auto receipt = ledger.find_poe_ledger_entry(root);
  // True only when the receipt names a language and the index on disk is exactly the one it
  // recorded as applied.
  const bool our_applied_index =
      receipt && receipt->language && receipt->applied_index_sha256 == source_index_digest;

  Bytes baseline_bytes;
  bool tracked = false;
  if (our_applied_index) {
    // With source A applied as B and B on disk, the installed files must verify and the backup
    // must hash to A before A becomes the baseline. A missing or differing backup asks for a
    // restore.
    RIDOD_TRY(verify_installed_localization(root, ledger, *receipt, current_index));
    auto backup = RIDOD_TRY(ledger.read_original_index_backup(root));
    if (!backup) return fail(kind_message_text(K::restore_required, "original index missing"));
    if (localization_sha256_hex(*backup) != receipt->source_index_sha256) {
      return fail(kind_message_text(K::restore_required, "original index differs"));
    }
    baseline_bytes = std::move(*backup);
    tracked = true;
  } else if (current_languages.table.slots == poe_bundle::SlotState::original) {
    baseline_bytes = std::move(current_bytes);
    tracked = ledger.ledger_has_install(root);
  } else {
    return fail(kind_message_text(K::restore_required, "untracked or partial language patch"));
  }

  // From here on this digest, not that of the index on disk, is what packages and history are
  // matched against.
  const auto baseline_digest = localization_sha256_hex(baseline_bytes);
  auto baseline_index = RIDOD_TRY(load_index_from_bytes(root, baseline_bytes, limits));
  const auto baseline_languages = RIDOD_TRY(read_languages(baseline_index));
  // The digest proves only that the backup is the recorded one, so the slots are looked at as
  // well. Exchanging them a second time would start from a patched table.
  if (baseline_languages.table.slots != poe_bundle::SlotState::original) {
    return fail(kind_message_text(K::restore_required, "baseline is already patched"));
  }

  PlanInputs inputs;
  if (request.language == Language::zh_cn) {
    // The candidates keep the order of the packages, so the chosen position is valid in both
    // lists.
    std::vector<PackageMetadata> candidates;
    for (const auto& p : packages) candidates.push_back(p.metadata);
    const auto chosen = select_package_metadata(candidates, baseline_digest, request.previous_version);
    if (!chosen) {
      // The error depends on the request: a rollback found no matching version, while a plain
      // install has to wait for a package.
      return fail(kind_message_text(request.previous_version ? K::no_compatible_previous : K::new_package_pending,
                                    "no native package"));
    }
    const auto& package = packages[*chosen];
    inputs.package = package.metadata;
    inputs.warnings = package_compatibility_warnings(package.metadata, baseline_digest);
    // The table is the core's own, whatever letter case the package uses;
    // this is said before the description's own path rules are applied.
    for (const auto& file : package.metadata.files) {
      if (poe_bundle::path_hash(file.path) == poe_bundle::path_hash(languages_path)) {
        return fail(kind_message_text(K::package_incompatible, "Languages must be generated by the core"));
      }
    }
    RIDOD_TRY(validate_package_metadata(package.metadata));
    // The loop below uses one position for the file records, the contents and the digests, so
    // their counts must agree.
    if (package.contents.size() != package.metadata.files.size()) {
      return fail(kind_message_text(K::package_incompatible, "invalid package description"));
    }
    inputs.replacements.push_back({std::string(languages_path), RIDOD_TRY(patched_languages(baseline_languages.bytes))});
    const auto languages_hash = poe_bundle::path_hash(languages_path);
    // The contents are in memory already: their digests are worked out
    // together, and each is compared in its turn below.
    const std::vector<ByteView> content_views(package.contents.begin(), package.contents.end());
    const auto content_digests = localization_sha256_hex_each(content_views);
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < package.metadata.files.size(); ++i) {
      const auto& file = package.metadata.files[i];
      const auto& content = package.contents[i];
      const auto hash = poe_bundle::path_hash(file.path);
      if (hash == languages_hash) {
        return fail(kind_message_text(K::package_incompatible, "Languages must be generated by the core"));
      }
      // Only the check matters here and the joined path is dropped: a package path that does not
      // stay under the install folder ends the plan.
      RIDOD_TRY(join_checked_under_root(root, file.path));
      // Unsigned addition wraps, and a sum smaller than before reveals it: a total of 10 plus a
      // size of 2^64 - 5 gives 5. The test must come before the addition, or the limit below would
      // see the small wrapped total.
      if (total + file.size < total) return fail(kind_message_text(K::package_incompatible, "size overflow"));
      total += file.size;
      if (file.size > package_file_limit || total > package_total_limit) {
        return fail(kind_message_text(K::package_incompatible, "package exceeds limit"));
      }
      RIDOD_TRY(verify_file_record(content, file, content_digests[i]));
      if (baseline_index.files.contains(hash)) {
        // A record that names a source digest is applied only if the baseline file still has it;
        // otherwise that one file is skipped and the plan goes on. Reading from the baseline keeps
        // an earlier patch of ours from looking like a changed source. A record without a digest
        // replaces the file unconditionally.
        if (file.source_sha256) {
          auto source = poe_bundle::read_virtual_file(baseline_index, file.path);
          if (!source) return fail(kind_message_error(K::write_verification_failed, source.error()));
          if (!*source) return fail(kind_message_text(K::write_verification_failed, "source target disappeared"));
          if (localization_sha256_hex(**source) != *file.source_sha256) {
            inputs.skipped.push_back({file.path, LocalizationPlanProblem::source_changed});
            continue;
          }
        }
        // The content is not copied: the view points into packages, which must stay unchanged
        // while the plan is built. The digest computed above goes along with it.
        inputs.replacements.push_back({file.path, {}, ByteView(content), content_digests[i]});
      } else {
        // A file the baseline index does not list is left out and reported, not added as a new
        // one.
        inputs.skipped.push_back({file.path, LocalizationPlanProblem::target_missing});
      }
    }
    // Parses the generated table again from the bytes that will be written, and confirms that the
    // slots are exchanged and the English row is untouched.
    for (const auto& r : inputs.replacements) {
      if (!same_text_ignoring_ascii_case(r.path, languages_path)) continue;
      auto rewritten = poe_bundle::parse_languages_table(r.bytes());
      if (!rewritten) return fail(kind_message_error(K::languages_unsupported, rewritten.error()));
      if (rewritten->slots != poe_bundle::SlotState::exchanged) {
        return fail(kind_message_text(K::package_incompatible, "CN must use the shared French slot"));
      }
      const auto* a = english_row(*rewritten);
      const auto* b = english_row(baseline_languages.table);
      // Both tables may lack the row, but one alone may not; when both have it, the rows must be
      // equal.
      if ((a == nullptr) != (b == nullptr) || (a && !(*a == *b))) {
        return fail(kind_message_text(K::package_incompatible, "English row changed"));
      }
      break;
    }
    inputs.version = package.metadata.version;
  } else {
    // For any other language the patched table is the only replacement and no package is
    // consulted, so the version is a fixed one.
    inputs.replacements.push_back({std::string(languages_path), RIDOD_TRY(patched_languages(baseline_languages.bytes))});
    inputs.version = std::string(french_slot_version);
  }

  if (request.previous_version) {
    if (!receipt) return fail(kind_message_text(K::no_compatible_previous, "no verified history"));
    const auto& wanted = *request.previous_version;
    bool in_history = false;
    // A history entry counts only if its language, version and unpatched index all match, so a
    // version once installed on another game build does not qualify.
    for (const auto& v : receipt->history) {
      if (v.language == request.language && v.version == wanted && v.source_index_sha256 == baseline_digest) {
        in_history = true;
      }
    }
    // With 1.2 installed, a request for 1.1 passes if the chosen package is 1.1 and the history
    // holds it for this baseline. A request for 1.2 is refused as already installed, and so is one
    // for a language other than the receipt's.
    if (receipt->language != request.language || (receipt->version && *receipt->version == wanted) ||
        inputs.version != wanted || !in_history) {
      return fail(kind_message_text(K::no_compatible_previous, "not a verified compatible version of this language"));
    }
  }

  inputs.root = root;
  // The moves come last because the digest, the loaded index and the table checks above needed
  // these values. The two source digests describe the client as found on disk, which differs from
  // the baseline when our patch is installed.
  inputs.baseline_index = std::move(baseline_bytes);
  inputs.baseline_digest = baseline_digest;
  inputs.source_index_digest = source_index_digest;
  inputs.source_languages_digest = source_languages_digest;
  inputs.previous_receipt = receipt;
  inputs.tracked = tracked;
  inputs.language = request.language;
  inputs.baseline = std::move(baseline_index);
  return build_localization_patch(std::move(inputs), ledger, request.plans_dir, request.plan_id, request.now, codec,
                                  progress);
}

}  // namespace ridod::poe_localization
